#include "archive/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

TEST(AsciiLowerTest, LowersOnlyTheAsciiCapitals) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"", ""},
      {"Ubuntu-24.04.ISO", "ubuntu-24.04.iso"},
      {"AZ", "az"},
      {"@[`{", "@[`{"},                                  // the neighbours of A-Z and a-z
      {"\xC3\x84\xC3\x96.Iso", "\xC3\x84\xC3\x96.iso"},  // "ÄÖ": UTF-8 left alone
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace kestrum
