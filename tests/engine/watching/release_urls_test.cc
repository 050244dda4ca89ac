/*
 * Exercises the steps from a download address to the newer releases beside it, using literal
 * strings, so no network is touched. A URL is taken apart around its version segment, a listing
 * page is reduced to the entries of its own folder, names are compared by the text around their
 * numbers, and checksum lines are read with that same comparison as a filter. The tests share no
 * state.
 */
#include "engine/watching/release_urls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/watching/listed_images.h"

namespace kestrum {
namespace {

TEST(WatchTargetTest, FindsTheFolderImageAndLastVersionSegment) {
  struct Case {
    std::string url;
    std::string folder, image, listing, version, below;
  };
  // The query is dropped and %20 is decoded in the image name, while a URL ending in "/" has no
  // image. "1..2" is no version, although it holds only digits and dots.
  const std::vector<Case> cases = {
      {"https://m.org/debian-cd/12.9.0/amd64/iso-cd/",
       "https://m.org/debian-cd/12.9.0/amd64/iso-cd/", "", "https://m.org/debian-cd/", "12.9.0",
       "/amd64/iso-cd/"},
      {"https://m.org/fedora/41/Workstation/x86_64/iso/F-41.iso?mirror=1",
       "https://m.org/fedora/41/Workstation/x86_64/iso/", "F-41.iso", "https://m.org/fedora/", "41",
       "/Workstation/x86_64/iso/"},
      {"http://m.org/ubuntu/24.04/", "http://m.org/ubuntu/24.04/", "", "http://m.org/ubuntu/",
       "24.04", "/"},
      // A segment with letters beside its digits is no version.
      {"ftp://m.org/pub/debian-12/current/a%20b.iso", "ftp://m.org/pub/debian-12/current/",
       "a b.iso", "", "", ""},
      {"https://m.org/a/1..2/x/", "https://m.org/a/1..2/x/", "", "", "", ""},
  };
  for (const Case& c : cases) {
    const WatchTarget target = watch_target(c.url);
    EXPECT_EQ(target.folder, c.folder) << c.url;
    EXPECT_EQ(target.image, c.image) << c.url;
    EXPECT_EQ(target.listing, c.listing) << c.url;
    EXPECT_EQ(target.version, c.version) << c.url;
    EXPECT_EQ(target.below, c.below) << c.url;
  }
  // A bare host has no folder to watch, with or without its "/", so it is refused like text that
  // is no URL.
  for (const std::string bad : {"https://m.org", "https://m.org/", "not a url"})
    EXPECT_THROW(watch_target(bad), KestrumError) << bad;
}

TEST(ListedEntriesTest, KeepsTheFolderOwnEntriesOnly) {
  const std::string page =
      "<a href=\"?C=N;O=D\">Name</a><a href=\"/pub/\">Parent Directory</a>"
      "<a href=\"../\">up</a><a href=\"./\">here</a>"
      "<a href=\"12.9.0/\">12.9.0/</a>\n<A HREF='12.10.0/'>b</A>"
      "<a class=x href=13.0.0/>unquoted</a>"
      "<a href=\"12.9.0/\">again</a>"
      "<a href=\"/pub/debian/14.0.0/\">absolute path</a>"
      "<a href=\"http://m.org/pub/debian/15.0.0/\">absolute url</a>"
      "<a href=\"http://other.org/pub/debian/16.0.0/\">another host</a>"
      "<a href=\"17.0.0/?C=M\">sorting</a><a href=\"18.0.0/#top\">fragment</a>"
      "<a href=\"12.9.0/amd64/\">deeper</a>"
      "<a href=\"r&amp;d%20notes.txt\">escaped</a><a href=\"&#49;&#x39;.0/\">numeric</a>"
      "<a href=\"two&#10;lines/\">control</a><a name=\"x\">no href</a><a data-href=\"20.0.0/\" "
      "href=\"21.0.0/\">odd attribute</a>";
  // Entries keep page order and a repeated link counts once. Absolute links into this folder are
  // cut to their last part, as with 14.0.0/ and 15.0.0/. Character references are decoded, so
  // &#49;&#x39; becomes 19, but percent escapes stay; a name with a decoded line feed is dropped.
  EXPECT_EQ(listed_entries(page, "http://m.org/pub/debian/"),
            (std::vector<std::string>{"12.9.0/", "12.10.0/", "13.0.0/", "14.0.0/", "15.0.0/",
                                      "r&d%20notes.txt", "19.0/", "21.0.0/"}));
  // The percent escapes kept in an entry are decoded only here, where the closing "/" goes too.
  EXPECT_EQ(entry_name("r&d%20notes.txt"), "r&d notes.txt");
  EXPECT_EQ(entry_name("12.9.0/"), "12.9.0");
}

TEST(ShapeTest, NamesAgreeOnTheTextBetweenTheirNumbers) {
  EXPECT_TRUE(has_shape_of("debian-12.10.0-amd64-netinst.iso", "debian-12.9.0-amd64-netinst.iso"));
  // Shape says nothing about order: an older 12.8.0 matches as well as a newer 12.10.0.
  EXPECT_TRUE(has_shape_of("debian-12.8.0-amd64-netinst.iso", "debian-12.9.0-amd64-netinst.iso"));
  EXPECT_FALSE(has_shape_of("debian-12.9.0-arm64-netinst.iso", "debian-12.9.0-amd64-netinst.iso"));
  // Each run of digits is a number of its own, so 12.9 lacks the last ".0" and does not match
  // 12.9.0.
  EXPECT_FALSE(has_shape_of("debian-12.9-amd64-netinst.iso", "debian-12.9.0-amd64-netinst.iso"));
  EXPECT_TRUE(has_shape_of("anything.iso", ""));
  EXPECT_EQ(escape_segment("a b&c+d~e.iso"), "a%20b%26c+d~e.iso");
}

TEST(ListedDigestsTest, ReadsGnuAndBsdLinesOfTheShape) {
  const std::string a(64, 'a');
  // Upper case on purpose: the digest must come back in lower case.
  const std::string b(64, 'B');
  const std::string c(64, 'c');
  const std::string text = "# comment\n" + a + "  debian-12.9.0-amd64-netinst.iso\n" + b +
                           " *./debian-12.9.0-amd64-DVD-1.iso\n" + c +
                           "  debian-12.9.0-amd64-netinst.iso.torrent\n" + c +
                           "  sub/debian-12.9.0-amd64-netinst.iso\n"
                           "SHA256 (Fedora-41-x86_64.iso) = " +
                           c + "\n";
  // An empty shape lets every image through, yet the .torrent line and the one in sub/ are still
  // left out. The "*" and "./" before a name are stripped.
  const std::vector<ListedDigest> all = listed_digests(text, "SHA256SUMS", "");
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].name, "debian-12.9.0-amd64-netinst.iso");
  EXPECT_EQ(all[0].sha256, a);
  EXPECT_EQ(all[1].name, "debian-12.9.0-amd64-DVD-1.iso");
  EXPECT_EQ(all[1].sha256, std::string(64, 'b'));
  EXPECT_EQ(all[2].name, "Fedora-41-x86_64.iso");
  // The 12.8.0 name selects the 12.9.0 netinst line; the DVD and Fedora names differ in more than
  // numbers.
  const std::vector<ListedDigest> shaped =
      listed_digests(text, "SHA256SUMS", "debian-12.8.0-amd64-netinst.iso");
  ASSERT_EQ(shaped.size(), 1U);
  EXPECT_EQ(shaped[0].name, "debian-12.9.0-amd64-netinst.iso");
  // Lines that disagree about one image fail closed.
  EXPECT_THROW(listed_digests(a + "  x-1.iso\n" + c + "  x-1.iso\n", "SHA256SUMS", ""),
               KestrumError);
}

}  // namespace
}  // namespace kestrum
