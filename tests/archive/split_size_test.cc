/*
 * Fixes which typed texts count as a split size in MB and which of two messages a refused one
 * gets. parse_split_mb first needs a well-formed whole number; anything else gets the ">= 100"
 * message, as do numbers below the floor. Only a real number above 4095 gets the "<= 4095"
 * message. check_split_mb applies the same range to a value that is already an integer, with a
 * floor the caller chooses.
 */
#include "archive/split_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/errors.h"

namespace kestrum {
namespace {

TEST(ArchiveSplitSize, AcceptedTexts) {
  // Accepted are white space around the number, one leading "+", single "_" between digits, and
  // decimal digits of any script listed, even mixed: "1\331\2400" is "1", the Arabic-Indic zero
  // and "0", so 100. The bytes are written in octal because such an escape ends after three
  // digits, while a hex escape would swallow the digits that follow.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"100", 100},
      {"2000", 2000},
      {"+150", 150},
      {"2_000", 2000},
      {"1_0_0", 100},
      {"0100", 100},
      {"000_100", 100},
      {" 2000 ", 2000},
      {"\t\n2000\r\n", 2000},
      {"\0342000\037", 2000},                                      // U+001C, U+001F around
      {"\343\200\2002000\302\240", 2000},                          // U+3000, U+00A0 around
      {"\331\242\331\240\331\240\331\240", 2000},                  // Arabic-Indic
      {"\357\274\222\357\274\220\357\274\220\357\274\220", 2000},  // full width
      {"\340\245\247\340\245\246\340\245\246", 100},               // Devanagari
      {"\360\235\237\217\360\235\237\216\360\235\237\216", 100},   // mathematical bold
      {"\360\236\223\261\360\236\223\260\360\236\223\260", 100},   // Nag Mundari
      {"\360\237\257\261\360\237\257\260\360\237\257\260", 100},   // segmented digits
      {"1\331\2400", 100},                                         // scripts mixed
      {"+\357\274\221_\357\274\220\357\274\220", 100},             // sign, "_" and full width
      {"4095", 4095},  // the largest whose parts fit FAT32
      {"+4_095", 4095},
      {"0004095", 4095},
  };
  for (const auto& [text, expected] : cases) {
    // Caught inside the loop so that one refused text is reported by name and the remaining ones
    // are still tried.
    try {
      EXPECT_EQ(parse_split_mb(text), expected) << "text: \"" << text << "\"";
    } catch (const KestrumError& error) {
      ADD_FAILURE() << "text: \"" << text << "\" refused: " << error.what();
    }
  }
}

TEST(ArchiveSplitSize, RefusedTextsAllGetTheSameMessage) {
  // The whole text is checked before its size: 400 nines followed by "x" are not a number, so they
  // must not be reported as too large. A minus sign before 400 nines is a number below the floor,
  // although it fits no 64-bit integer.
  const std::vector<std::string> cases = {
      // Below 100.
      "99", "-500", "0", "-0", "099", "-100", "-1_000", std::string(400, '0').append("1"),
      // Not a whole number.
      "", "   ", "+", "-", "1e3", "12.5", "100.0", "2 000", "1\302\240000", "1,000", "_100", "100_",
      "1__000", "+_100", "_", "++100", "+-100", "+ 100", "100 MB", "abc", "0x100",
      "\357\274\221e\357\274\223",  // full-width 1e3
      "\302\262\302\262\302\262",   // superscript twos are not decimal digits
      "\342\205\253\342\205\253",   // Roman numerals neither
      "1\341\247\23200",            // U+19DA follows a digit block but is no digit
      "\342\200\213100",            // zero width space is not white space
      // Bytes that are not UTF-8.
      "\377100", "100\377", "1\33100",
      // Below 100 and not a number, however long the digit string.
      "-" + std::string(400, '9'), std::string(400, '9') + "x", std::string(400, '9') + "_"};
  for (const std::string& text : cases) {
    try {
      const std::int64_t value = parse_split_mb(text);
      ADD_FAILURE() << "text: \"" << text << "\" accepted as " << value;
    } catch (const KestrumError& error) {
      EXPECT_STREQ(error.what(), "Split size must be an integer >= 100 MB") << "text: " << text;
    }
  }
}

TEST(ArchiveSplitSize, NumbersWhosePartsPassFat32AreTooLarge) {
  // Some values sit where arithmetic would overflow. 8796093022208 is 2^43, and times 2^20 bytes
  // it reaches 2^63, one past the largest int64. 18446744073709551616 is 2^64, which would wrap to
  // 0 in 64 bits and then look too small.
  for (const std::string& text :
       {std::string("4096"), std::string("5000"), std::string("+4_096"),
        std::string("8796093022208"), std::string("9223372036854775807"),
        std::string("+18_446_744_073_709_551_616"), std::string("99999999999999999999"),
        std::string(400, '9'), " 0" + std::string(30, '9') + " "}) {
    try {
      const std::int64_t value = parse_split_mb(text);
      ADD_FAILURE() << "text: \"" << text << "\" accepted as " << value;
    } catch (const KestrumError& error) {
      EXPECT_STREQ(error.what(), "Split size must be an integer <= 4095 MB") << "text: " << text;
    }
  }
}

TEST(ArchiveSplitSize, TheLargestSizeIsTheLargestWholeMbWhosePartFitsFat32) {
  // With 1048576 bytes to the MB, 4095 MB are 4293918720 bytes. 4096 MB are 4294967296, one byte
  // more than the 4294967295 a FAT32 file can hold.
  EXPECT_LE(MAX_SPLIT_MB * BYTES_PER_MB, FAT32_LIMIT);
  EXPECT_GT((MAX_SPLIT_MB + 1) * BYTES_PER_MB, FAT32_LIMIT);
}

TEST(ArchiveSplitSize, CheckedValuesAndTheHelpText) {
  struct Case {
    std::int64_t value;
    // The floor handed to check_split_mb. It also appears in the refusal, so 0 with a floor of 1
    // reports ">= 1 MB".
    std::int64_t smallest;
    const char* refusal;  // nullptr when accepted
  };
  const std::vector<Case> cases = {
      {100, MIN_SPLIT_MB, nullptr},
      {4095, MIN_SPLIT_MB, nullptr},
      {99, MIN_SPLIT_MB, "Split size must be an integer >= 100 MB"},
      {0, MIN_SPLIT_MB, "Split size must be an integer >= 100 MB"},
      {-5, MIN_SPLIT_MB, "Split size must be an integer >= 100 MB"},
      {4096, MIN_SPLIT_MB, "Split size must be an integer <= 4095 MB"},
      {INT64_MAX, MIN_SPLIT_MB, "Split size must be an integer <= 4095 MB"},
      // A smaller floor, as the engine's tests set it, moves only the floor.
      {1, 1, nullptr},
      {0, 1, "Split size must be an integer >= 1 MB"},
      {4096, 1, "Split size must be an integer <= 4095 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " from " + std::to_string(c.smallest));
    try {
      check_split_mb(c.value, c.smallest);
      // Reached only when nothing was thrown, so a case that expects a refusal fails here.
      EXPECT_EQ(c.refusal, nullptr) << "accepted";
    } catch (const KestrumError& error) {
      EXPECT_STREQ(error.what(), c.refusal ? c.refusal : "(accepted)");
    }
  }
  // The help text spells out both bounds and the default, so changing a bound means changing this
  // expectation as well.
  EXPECT_EQ(split_size_help(),
            "Part size in MB for images too large for FAT32 (default 2000, from 100 to 4095)");
}

// The text is 404 digits long but its value is 2000: the limit applies to the value, not to the
// number of digits.
TEST(ArchiveSplitSize, LongRunOfLeadingZerosIsStillANumber) {
  EXPECT_EQ(parse_split_mb(std::string(400, '0').append("2000")), 2000);
}

}  // namespace
}  // namespace kestrum
