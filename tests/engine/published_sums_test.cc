#include "engine/published_sums.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrum {
namespace {

const std::string A = std::string(64, 'a');
const std::string B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string B_UPPER = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(PublishedDigestTest, FindsTheImageLineInEachFormat) {
  struct Case {
    std::string what;
    std::string text;
    std::string name;
    std::optional<std::string> digest;
  };
  const std::vector<Case> cases = {
      {"GNU text mode", A + "  other.iso\n" + B + "  distro.iso\n", "distro.iso", B},
      {"GNU binary mode", B + " *distro.iso\n", "distro.iso", B},
      {"GNU with CRLF ends", A + "  x.iso\r\n" + B + "  distro.iso\r\n", "distro.iso", B},
      {"GNU with ./", B + "  ./distro.iso\n", "distro.iso", B},
      {"GNU escaped name", "\\" + B + "  a\\\\b\\nc.iso\n", "a\\b\nc.iso", B},
      {"BSD", "SHA256 (distro.iso) = " + B + "\n", "distro.iso", B},
      {"BSD name with parentheses", "SHA256 (x (1).iso) = " + B + "\n", "x (1).iso", B},
      {"upper-case hex is lowered", B_UPPER + "  distro.iso\n", "distro.iso", B},
      {"bare digest alone", "\n" + B_UPPER + "\n\n", "anything.iso", B},
      {"other algorithms and comments skipped",
       "# Fedora-39.iso: 2295853056 bytes\nSHA512 (distro.iso) = " + std::string(128, 'c') +
           "\nMD5 (distro.iso) = " + std::string(32, 'd') + "\nSHA256 (distro.iso) = " + B + "\n",
       "distro.iso", B},
      {"first matching line wins", B + "  distro.iso\n" + A + "  distro.iso\n", "distro.iso", B},
      {"no line for the image", A + "  other.iso\n", "distro.iso", std::nullopt},
      {"matched by published, not sanitised name", B + "  My Distro.iso\n", "My_Distro.iso",
       std::nullopt},
      {"published name with a space", B + "  My Distro.iso\n", "My Distro.iso", B},
      {"a name that only ends like the image", B + "  old-distro.iso\n", "distro.iso",
       std::nullopt},
      {"a digest one character short", B.substr(1) + "  distro.iso\n", "distro.iso", std::nullopt},
      {"one space only", B + " distro.iso\n", "distro.iso", std::nullopt},
      {"two bare digests name nothing", A + "\n" + B + "\n", "distro.iso", std::nullopt},
      {"a bare digest among other lines", B + "\nsomething else\n", "distro.iso", std::nullopt},
      {"empty", "", "distro.iso", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_published_digest(c.text, c.name), c.digest) << c.what;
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
  EXPECT_EQ(find_published_digest(body, "distro.iso"), B);
  EXPECT_EQ(find_published_digest(body, "appended.iso"), std::nullopt);
  EXPECT_EQ(clear_signed_body(B + "  distro.iso\n"), "");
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
