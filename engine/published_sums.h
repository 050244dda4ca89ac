#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// Reading the checksum files that distributions publish beside their images.
// Pure text functions: nothing here touches the file system or the network.
// Any thread.

// The names of the checksum files looked for beside an image published as
// `image_name`, in the order they are tried: "SHA256SUMS", "SHA256SUMS.txt",
// "sha256sum.txt", "CHECKSUM", "{image_name}.sha256".
std::vector<std::string> sums_file_names(const std::string& image_name);

// The suffixes of a detached signature beside a checksum file, in the order
// they are tried.
inline constexpr std::array<std::string_view, 4> SIGNATURE_SUFFIXES = {".gpg", ".sign", ".asc",
                                                                       ".sig"};

// The largest checksum or signature file that is read; real ones are a few
// kilobytes.
inline constexpr std::size_t MAX_SUMS_BYTES = 1048576;

// True when `text` is an OpenPGP clear-signed message (its first line is
// "-----BEGIN PGP SIGNED MESSAGE-----").
bool is_clear_signed(std::string_view text);

// The signed body of a clear-signed message read lexically: the lines between
// the armor headers and "-----BEGIN PGP SIGNATURE-----", dash-escaping
// undone. Empty when `text` is not clear-signed. It says nothing about the
// signature; it lets a file be recognised before the signature is checked.
std::string clear_signed_body(std::string_view text);

// The SHA-256 that `text` publishes for the file `published_name`, in lower
// case, or nullopt. Understood lines: GNU "{hex}  {name}" and "{hex} *{name}"
// (with sha256sum's backslash escapes), BSD "SHA256 ({name}) = {hex}"; a name
// written "./{name}" also matches. A text whose only non-empty line is a bare
// digest publishes that digest for any name. Other lines are skipped, and hex
// is accepted in either case. The first matching line wins.
std::optional<std::string> find_published_digest(std::string_view text,
                                                 std::string_view published_name);

// True when `text` is 64 hexadecimal characters, in either case.
bool is_sha256_hex(std::string_view text);

// The file name under which a URL publishes its file: the last segment of
// the URL's path (query and fragment cut), percent-decoded. Empty when the
// path ends in "/" or is empty.
std::string published_name_from_url(std::string_view url);

// The URL of `name` in the folder of `url`: `url` with its query, fragment
// and last path segment replaced by `name` (not escaped).
std::string sibling_url(std::string_view url, std::string_view name);

// The last segment of the URL's path as written, without decoding.
std::string raw_last_segment(std::string_view url);

}  // namespace kestrum
