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

// True when `text` holds an OpenPGP clear-signed block: a line
// "-----BEGIN PGP SIGNED MESSAGE-----", wherever it is in the file.
bool is_clear_signed(std::string_view text);

// The first clear-signed block of `text`, from its "-----BEGIN PGP SIGNED
// MESSAGE-----" line through its "-----END PGP SIGNATURE-----" line, each
// line ended by "\n". This is all that is handed to the signature check, so
// that lines before or after the block never count. Empty when `text` holds
// no complete block.
std::string clear_signed_block(std::string_view text);

// The signed body of the first clear-signed block read lexically: the lines
// between the armor headers and "-----BEGIN PGP SIGNATURE-----", dash-escaping
// undone. Empty when `text` holds no block. It says nothing about the
// signature; it lets a file be recognised before the signature is checked.
std::string clear_signed_body(std::string_view text);

// The SHA-256 that `text` (the checksum file `file_name`) publishes for the
// file `published_name`, in lower case, or nullopt. Lines are read as
// `sha256sum -c` reads them: "#" comments and empty lines skipped; leading
// blanks ignored; a leading "\" marks a name with "\\", "\n" and "\r"
// escapes; GNU "{hex}  {name}", "{hex} *{name}" and the one-blank form
// "{hex} {name}" or "{hex}\t{name}" (which, as in sha256sum, may not be
// mixed with the others in one file: the first such line decides); BSD
// "SHA256 ({name}) = {hex}", also without the blanks. A name written
// "./{name}" also matches, and hex is accepted in either case. A text whose
// only non-empty line is a bare digest publishes that digest for any name.
// Fails closed: throws KestrumError "Published checksums disagree for
// {name}" when readable lines for the name give different digests, and
// "Unreadable checksum line for {name} in {file}" when a line naming it is
// not a readable SHA-256 line (a digest of another length, a form sha256sum
// rejects), or when the only lines naming it carry another algorithm's tag.
// Any thread.
std::optional<std::string> find_published_digest(std::string_view text,
                                                 std::string_view published_name,
                                                 std::string_view file_name);

// True when `text` has something to say about `published_name`: a line that
// names it, readable or not, or a lone bare digest. A checksum file for
// which this is false is passed over in the search beside an image.
bool mentions_file(std::string_view text, std::string_view published_name);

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
