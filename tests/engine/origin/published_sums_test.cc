#include "engine/origin/published_sums.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/errors.h"

namespace kestrum {
namespace {

const std::string A = std::string(64, 'a');
const std::string B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string B_UPPER = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// What find_published_digest gives for a text: a digest, nothing, or the
// message of its refusal.
std::string lookup(const std::string& text, const std::string& name) {
  try {
    return find_published_digest(text, name, "SUMS").value_or("(none)");
  } catch (const KestrumError& error) {
    return std::string("refused: ") + error.what();
  }
}

TEST(PublishedDigestTest, ReadsEveryLineFormThatSha256sumReads) {
  const std::string none = "(none)";
  const std::string unreadable = "refused: Unreadable checksum line for distro.iso in SUMS";
  struct Case {
    std::string what;
    std::string text;
    std::string name;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"GNU text mode", A + "  other.iso\n" + B + "  distro.iso\n", "distro.iso", B},
      {"GNU binary mode", B + " *distro.iso\n", "distro.iso", B},
      {"GNU with CRLF ends", A + "  x.iso\r\n" + B + "  distro.iso\r\n", "distro.iso", B},
      {"GNU with ./", B + "  ./distro.iso\n", "distro.iso", B},
      {"GNU escaped name", "\\" + B + "  a\\\\b\\nc.iso\n", "a\\b\nc.iso", B},
      {"GNU, tab then the mode mark", B + "\t*distro.iso\n", "distro.iso", B},
      {"one blank", A + " other.iso\n" + B + " distro.iso\n", "distro.iso", B},
      {"one tab", B + "\tdistro.iso\n", "distro.iso", B},
      {"leading blanks", "  \t" + B + "  distro.iso\n", "distro.iso", B},
      {"BSD", "SHA256 (distro.iso) = " + B + "\n", "distro.iso", B},
      {"BSD without blanks", "SHA256(distro.iso)=" + B + "\n", "distro.iso", B},
      {"BSD escaped name", "\\SHA256 (a\\nb.iso) = " + B + "\n", "a\nb.iso", B},
      {"BSD name with parentheses", "SHA256 (x (1).iso) = " + B + "\n", "x (1).iso", B},
      {"upper-case hex is lowered", B_UPPER + "  distro.iso\n", "distro.iso", B},
      {"identical lines agree", B + "  distro.iso\n" + B_UPPER + " *distro.iso\n", "distro.iso", B},
      {"bare digest alone", "\n" + B_UPPER + "\n\n", "anything.iso", B},
      {"other algorithms beside a SHA-256 line",
       "# Fedora-39.iso: 2295853056 bytes\nSHA512 (distro.iso) = " + std::string(128, 'c') +
           "\nMD5 (distro.iso) = " + std::string(32, 'd') + "\nSHA256 (distro.iso) = " + B + "\n",
       "distro.iso", B},
      {"a comment naming the image", "# " + A + "  distro.iso\n" + B + "  distro.iso\n",
       "distro.iso", B},
      {"no line for the image", A + "  other.iso\n", "distro.iso", none},
      {"matched by published, not sanitised name", B + "  My Distro.iso\n", "My_Distro.iso", none},
      {"published name with a space", B + "  My Distro.iso\n", "My Distro.iso", B},
      {"a name that only ends like the image", B + "  old-distro.iso\n", "distro.iso", none},
      {"two bare digests name nothing", A + "\n" + B + "\n", "distro.iso", none},
      {"a bare digest among other lines", B + "\nsomething else\n", "distro.iso", none},
      {"empty", "", "distro.iso", none},
      // Lines whose order decided the outcome, or that were passed over.
      {"two digests for the image", B + "  distro.iso\n" + A + "  distro.iso\n", "distro.iso",
       "refused: Published checksums disagree for distro.iso"},
      {"GNU and BSD lines disagree", "SHA256 (distro.iso) = " + A + "\n" + B + "  distro.iso\n",
       "distro.iso", "refused: Published checksums disagree for distro.iso"},
      {"a digest one character short", B.substr(1) + "  distro.iso\n", "distro.iso", unreadable},
      {"a digest one character long", B + "0  distro.iso\n", "distro.iso", unreadable},
      {"a SHA-512 digest in GNU form", std::string(128, 'c') + "  distro.iso\n", "distro.iso",
       unreadable},
      {"a SHA-256 tag with a short digest", "SHA256 (distro.iso) = " + B.substr(2) + "\n",
       "distro.iso", unreadable},
      {"only another algorithm's tag", "SHA512 (distro.iso) = " + std::string(128, 'c') + "\n",
       "distro.iso", unreadable},
      {"a bad escape", "\\" + B + "  distro\\x.iso\n" + B + "  distro.iso\n", "distro.iso", B},
      {"one-blank form after the two-blank form", A + "  other.iso\n" + B + " distro.iso\n",
       "distro.iso", unreadable},
      {"two-blank form after the one-blank form", A + " other.iso\n" + B + "  distro.iso\n",
       "distro.iso", unreadable},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookup(c.text, c.name), c.result) << c.what;
}

TEST(PublishedDigestTest, AFileMentionsTheImageWhenAnyLineNamesIt) {
  EXPECT_TRUE(mentions_file(B + "  distro.iso\n", "distro.iso"));
  EXPECT_TRUE(mentions_file(B.substr(1) + "  distro.iso\n", "distro.iso"));
  EXPECT_TRUE(mentions_file("MD5 (distro.iso) = " + std::string(32, 'd') + "\n", "distro.iso"));
  EXPECT_TRUE(mentions_file(B + "\n", "distro.iso"));
  EXPECT_FALSE(mentions_file(B + "  other.iso\n# distro.iso\n", "distro.iso"));
}

TEST(PublishedDigestTest, ClearSignedBodyIsOnlyWhatTheSignatureCovers) {
  const std::string message =
      "-----BEGIN PGP SIGNED MESSAGE-----\n"
      "Hash: SHA256\n"
      "\n"
      "SHA256 (distro.iso) = " +
      B +
      "\n"
      "- -----not a real armor line\n"
      "-----BEGIN PGP SIGNATURE-----\n"
      "\n"
      "iHUEARYIAB0WIQ==\n"
      "-----END PGP SIGNATURE-----\n" +
      A + "  appended.iso\n";
  EXPECT_TRUE(is_clear_signed(message));
  EXPECT_FALSE(is_clear_signed(B + "  distro.iso\n"));
  const std::string body = clear_signed_body(message);
  EXPECT_EQ(body, "SHA256 (distro.iso) = " + B + "\n-----not a real armor line\n");
  EXPECT_EQ(find_published_digest(body, "distro.iso", "SUMS"), B);
  EXPECT_EQ(find_published_digest(body, "appended.iso", "SUMS"), std::nullopt);
  EXPECT_EQ(clear_signed_body(B + "  distro.iso\n"), "");

  // Lines before the block are no part of it either.
  const std::string prefixed = A + "  distro.iso\r\n" + message;
  EXPECT_TRUE(is_clear_signed(prefixed));
  EXPECT_EQ(clear_signed_body(prefixed), body);
  EXPECT_EQ(clear_signed_block(prefixed),
            message.substr(0, message.find("-----END")) + "-----END PGP SIGNATURE-----\n");
  EXPECT_EQ(clear_signed_block("-----BEGIN PGP SIGNED MESSAGE-----\nunfinished\n"), "");
}

TEST(PublishedSumsUrlTest, NamesAndNeighboursOfAnImageUrl) {
  struct Case {
    std::string url;
    std::string published;
    std::string sums_url;
    std::string raw_last;
  };
  const std::vector<Case> cases = {
      {"https://h.example/pub/12/distro.iso", "distro.iso", "https://h.example/pub/12/SHA256SUMS",
       "distro.iso"},
      {"https://h.example/pub/My%20Distro.iso?x=1#top", "My Distro.iso",
       "https://h.example/pub/SHA256SUMS", "My%20Distro.iso"},
      {"https://u:p@h.example/a.iso", "a.iso", "https://u:p@h.example/SHA256SUMS", "a.iso"},
      {"http://h.example", "", "http://h.example/SHA256SUMS", ""},
      {"http://h.example/pub/", "", "http://h.example/pub/SHA256SUMS", ""},
      {"ftp://h.example/bad%zzname.iso", "bad%zzname.iso", "ftp://h.example/SHA256SUMS",
       "bad%zzname.iso"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(published_name_from_url(c.url), c.published) << c.url;
    EXPECT_EQ(sibling_url(c.url, "SHA256SUMS"), c.sums_url) << c.url;
    EXPECT_EQ(raw_last_segment(c.url), c.raw_last) << c.url;
  }
  EXPECT_EQ(sums_file_names("My%20Distro.iso"),
            (std::vector<std::string>{"SHA256SUMS", "SHA256SUMS.txt", "sha256sum.txt", "CHECKSUM",
                                      "My%20Distro.iso.sha256"}));
}

}  // namespace
}  // namespace kestrum
