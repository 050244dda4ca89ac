#include "engine/fetching/url_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kestrum {
namespace {

struct NameCase {
  std::string url;
  std::string name;
};

bool only_safe_characters(const std::string& name) {
  for (const char c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!safe) {
      return false;
    }
  }
  return true;
}

TEST(FileNameFromUrl, TakesTheLastPathSegmentSanitisedWithAnIsoEnding) {
  const std::vector<NameCase> cases = {
      // The path component alone counts: query and fragment are cut.
      {"https://example.org/pub/distro-1.0.iso", "distro-1.0.iso"},
      {"https://example.org/pub/distro-1.0.iso?mirror=3", "distro-1.0.iso"},
      {"https://example.org/pub/distro-1.0.iso#top", "distro-1.0.iso"},
      {"https://example.org/pub/distro-1.0.iso?a=/b/c.iso#/d.iso", "distro-1.0.iso"},
      {"https://example.org/pub/distro-1.0.ISO", "distro-1.0.ISO"},
      {"https://example.org/pub/file.IsO", "file.IsO"},
      {"https://example.org/pub/latest/", "latest.iso"},
      {"https://example.org/", "download.iso"},
      {"https://example.org", "download.iso"},
      {"https://example.org?x=/a.iso", "download.iso"},
      {"https://example.org#/a.iso", "download.iso"},
      {"https://example.org/get?id=7", "get.iso"},
      // No percent-decoding: the escape's "%" is sanitised like any other.
      {"https://example.org/pub/My%20Distro.iso", "My_20Distro.iso"},
      {"https://example.org/pub/%2e%2e", "_2e_2e.iso"},
      {"https://example.org/x.iso%2F..%2Fetc", "x.iso_2F.._2Fetc.iso"},
      {"https://example.org/pub/image.img", "image.img.iso"},
      {"https://example.org/pub/.iso", ".iso"},
      // ";" parameters of the last segment, for http, https and ftp only.
      {"http://example.org/pub/file.iso;type=i", "file.iso"},
      {"https://example.org/pub/file.iso;type=i", "file.iso"},
      {"ftp://example.org/pub/file.iso;type=i", "file.iso"},
      {"FTP://example.org/pub/file.iso;type=i", "file.iso"},
      {"https://example.org/pub/files;v=2/", "files_v_2.iso"},
      {"https://example.org/pub/;x", "pub.iso"},
      {"gopher://example.org/pub/file.iso;type=i", "file.iso_type_i.iso"},
      // Empty and "." segments are dropped; ".." is an ordinary segment.
      {"https://example.org//double//slash.iso//", "slash.iso"},
      {"https://example.org/pub/./", "pub.iso"},
      {"https://example.org/pub/x.iso/.", "x.iso"},
      {"https://example.org/pub/..", "...iso"},
      {"https://example.org/a/../b/", "b.iso"},
      // The authority never counts as a path, whatever it holds.
      {"https://user:pw@example.org:8080/x.iso", "x.iso"},
      {"https://user:pw@example.org:8080", "download.iso"},
      {"https://example.org/pub/a b.iso", "a_b.iso"},
      {"https://example.org/pub/\xC3\xBCn\xC3\xAF.iso", "_n_.iso"},
      {"https://example.org/pub/ ", ".iso"},
      // Texts without a scheme or authority are paths through and through.
      {"pub/x.iso", "x.iso"},
      {"mailto:someone@example.org", "someone_example.org.iso"},
      {"", "download.iso"},
  };
  for (const NameCase& c : cases) {
    const std::string name = file_name_from_url(c.url);
    EXPECT_EQ(name, c.name) << c.url;
    // Whatever the URL, the name stays inside tmp and is a plain file name.
    EXPECT_TRUE(only_safe_characters(name)) << c.url;
    ASSERT_GE(name.size(), 4u) << c.url;
    std::string ending = name.substr(name.size() - 4);
    for (char& ch : ending) {
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(ending, ".iso") << c.url;
  }
}

TEST(UrlScheme, IsTheLowerCasedSchemeOrEmpty) {
  const std::vector<NameCase> cases = {
      {"HTTPS://example.org/x.iso", "https"},
      {"ftp://example.org/x.iso", "ftp"},
      {"file:///etc/passwd", "file"},
      {"h3+x-y.z:rest", "h3+x-y.z"},
      {"localhost:8080/x.iso", "localhost"},
      {"1http://example.org/", ""},
      {"example.org/x.iso", ""},
      {"//example.org/x.iso", ""},
      {":x", ""},
      {"http", ""},
      {"", ""},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(url_scheme(c.url), c.name) << c.url;
  }
}

TEST(RedactUrl, HidesTheValuesOfSecretQueryParameters) {
  const std::vector<NameCase> cases = {
      {"https://h/x.iso?token=abc", "https://h/x.iso?token=***"},
      {"https://h/x.iso?id=7&KEY=k1&mirror=2", "https://h/x.iso?id=7&KEY=***&mirror=2"},
      {"https://h/x.iso?Signature=s&sig=t;auth=u",
       "https://h/x.iso?Signature=***&sig=***;auth=***"},
      {"https://h/x.iso?password=p&Secret=q", "https://h/x.iso?password=***&Secret=***"},
      {"https://b.s3.amazonaws.com/x.iso?X-Amz-Credential=AK%2F1&X-Amz-Signature=f00&v=1",
       "https://b.s3.amazonaws.com/x.iso?X-Amz-Credential=***&X-Amz-Signature=***&v=1"},
      {"https://h/x.iso?x-amz-security-token=z", "https://h/x.iso?x-amz-security-token=***"},
      // The fragment, other names, names that only contain a secret word,
      // and parameters without a value stay as they are.
      {"https://h/x.iso?token=a#token=b", "https://h/x.iso?token=***#token=b"},
      {"https://h/x.iso#?token=b", "https://h/x.iso#?token=b"},
      {"https://h/x.iso?tokens=a&monkey=b&keyring=c",
       "https://h/x.iso?tokens=a&monkey=b&keyring=c"},
      {"https://h/x.iso?token&key=&=token", "https://h/x.iso?token&key=&=token"},
      {"https://h/x.iso?", "https://h/x.iso?"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(redact_url(c.url), c.name) << c.url;
  }
}

TEST(RedactUrl, HidesThePasswordOfTheUserInformation) {
  const std::vector<NameCase> cases = {
      {"https://user:secret@host/x.iso", "https://user:***@host/x.iso"},
      {"ftp://u:p@host:21/pub/x.iso", "ftp://u:***@host:21/pub/x.iso"},
      {"HTTP://User:Pw@Host/X.iso", "HTTP://User:***@Host/X.iso"},
      {"https://:pw@host/", "https://:***@host/"},
      {"https://user:secret@host", "https://user:***@host"},
      // A password holding "@" is hidden whole.
      {"https://user:p@ss@host/x.iso", "https://user:***@host/x.iso"},
      {"https://user:s:e:c@host/x.iso", "https://user:***@host/x.iso"},
      // Nothing to hide: no password, an empty one, a port, or an "@" that is
      // not in the authority.
      {"https://user@host/x.iso", "https://user@host/x.iso"},
      {"https://user:@host/x.iso", "https://user:@host/x.iso"},
      {"https://host:8080/x.iso", "https://host:8080/x.iso"},
      {"https://host/x.iso?login=a:b@c", "https://host/x.iso?login=a:b@c"},
      {"https://u:pw@host/x.iso?token=t", "https://u:***@host/x.iso?token=***"},
      {"https://host/a:b@c.iso", "https://host/a:b@c.iso"},
      {"https://host#a:b@c", "https://host#a:b@c"},
      {"mailto:a:b@example.org", "mailto:a:b@example.org"},
      {"", ""},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(redact_url(c.url), c.name) << c.url;
  }
}

}  // namespace
}  // namespace kestrum
