#include "archive/rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <locale>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/archive/test_files.h"

namespace kestrum {
namespace {

// ---- utc_now ----------------------------------------------------------------

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks the shape YYYY-MM-DDTHH:MM:SSZ and returns the time it names.
std::int64_t parse_utc(const std::string& text) {
  EXPECT_EQ(text.size(), 20u) << text;
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < shape.size() && i < text.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text << " at " << i;
    } else {
      EXPECT_EQ(text[i], shape[i]) << text << " at " << i;
    }
  }
  std::tm parts{};
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &parts.tm_year, &parts.tm_mon,
                        &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec),
            6)
      << text;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts));
}

TEST(ArchiveRules, UtcNowIsTheCurrentSecondAndEqualWithinOneSecond) {
  bool same_second_seen = false;
  for (int attempt = 0; attempt < 5 && !same_second_seen; ++attempt) {
    const std::int64_t before = system_seconds();
    const std::string first = utc_now();
    const std::string second = utc_now();
    const std::int64_t after = system_seconds();

    const std::int64_t first_time = parse_utc(first);
    EXPECT_GE(first_time, before);
    EXPECT_LE(first_time, after);
    EXPECT_LE(first, second);
    EXPECT_LE(parse_utc(second), after);
    if (before == after) {
      same_second_seen = true;
      EXPECT_EQ(first_time, before);
      EXPECT_EQ(first, second);
    }
  }
  EXPECT_TRUE(same_second_seen) << "every attempt straddled a second boundary";
}

// ---- sanitize_name ----------------------------------------------------------

struct NameCase {
  std::string input;
  std::string expected;
};

TEST(ArchiveRules, SanitizeName) {
  const std::vector<NameCase> cases = {
      {"  Ubuntu 24.04 Desktop amd64.iso  ", "Ubuntu_24.04_Desktop_amd64.iso"},
      {"Fedora-Workstation-Live-x86_64-40.iso", "Fedora-Workstation-Live-x86_64-40.iso"},
      {"kali linux.iso\n", "kali_linux.iso"},
      {"d\303\251bian 12.iso", "d_bian_12.iso"},
      {"name+rev(1).ISO", "name_rev_1_.ISO"},
      {"   ", ""},
      {"", ""},
      {".", "."},
      {"..", ".."},
      {"a/b", "a_b"},
      {"tab\tinside", "tab_inside"},
      {std::string("nul\0byte", 8), "nul_byte"},
      // Every White_Space character and U+001C..U+001F go at both ends.
      {"\t\n\v\f\r name \r\n", "name"},
      {"\034\035name\036\037", "name"},
      {"\xc2\x85\xc2\xa0name\xe1\x9a\x80", "name"},  // U+0085 U+00A0 | U+1680
      {"\xe2\x80\x80\xe2\x80\x8aname\xe2\x80\xa8\xe2\x80\xa9",
       "name"},                                              // U+2000 U+200A | U+2028 U+2029
      {"\xe2\x80\xafname\xe2\x81\x9f\xe3\x80\x80", "name"},  // U+202F | U+205F U+3000
      // Inside the name a space character is one "_", whatever its length.
      {"a\302\240b\343\200\200c", "a_b_c"},
      // Not White_Space: U+200B ZERO WIDTH SPACE and U+FEFF stay as one "_".
      {"\xe2\x80\x8bx\xef\xbb\xbf", "_x_"},
      // One "_" per code point: 2, 3 and 4 bytes long.
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "___"},
      // Bytes that are not valid UTF-8 count one character each.
      {"\xff", "_"},
      {"\x80", "_"},
      {"a\300\257b", "a__b"},                 // overlong "/", two bytes
      {"\xe0\x80\xaf", "___"},                // overlong, three bytes
      {"\xf0\x8f\xbf\xbf", "____"},           // overlong, four bytes
      {"\xed\xa0\x80", "___"},                // a surrogate
      {"\xf4\x90\x80\x80", "____"},           // above U+10FFFF
      {"\xf5\x80\x80\x80", "____"},           // lead byte of no valid form
      {"\xf8\x88\x80\x80\x80", "_____"},      // five-byte form
      {"\xe2\x82", "__"},                     // truncated at the end
      {"\xe2\x82x", "__x"},                   // truncated before ASCII
      {"\xf0\x9f\x98", "___"},                // truncated four-byte form
      {" \xe2\x80", "__"},                    // truncated U+2028 is not space
      {"\xe2\x80\xa8\xff\xe2\x80\xa8", "_"},  // spaces around an invalid byte
      {"x \x80", "x__"},                      // a stray byte ends the name, not the space
      {"x\xe3\x80\x80\xbf", "x__"},
  };
  for (const NameCase& c : cases) {
    const std::string result = sanitize_name(c.input);
    EXPECT_EQ(result, c.expected) << "input: \"" << c.input << "\"";
    EXPECT_EQ(sanitize_name(result), result) << "not idempotent: \"" << c.input << "\"";
  }
}

TEST(ArchiveRules, SanitizeNameOnArbitraryBytesGivesStableSafeText) {
  std::mt19937 random(20240501);
  // Bytes around the UTF-8 boundaries are the interesting ones.
  const std::vector<unsigned char> bytes = {0x00, 0x09, 0x1c, 0x20, 0x2e, 0x41, 0x5f, 0x7f,
                                            0x80, 0x85, 0x8f, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2,
                                            0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xff};
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      input += static_cast<char>(bytes[random() % bytes.size()]);
    }
    const std::string result = sanitize_name(input);
    EXPECT_LE(result.size(), input.size());
    for (const char c : result) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-')
          << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    }
    ASSERT_EQ(sanitize_name(result), result);
  }
}

// ---- categorize_iso ---------------------------------------------------------

TEST(ArchiveRules, CategorizeIso) {
  const std::vector<NameCase> cases = {
      {"kali-linux-2024.iso", "security"},
      {"Parrot-security.iso", "security"},
      {"blackarch-linux-full.iso", "security"},
      {"kali-ubuntu-remix.iso", "security"},
      {"ubuntu-24.04.iso", "general"},
      {"debian-rescue.iso", "general"},
      {"linuxmint-21.iso", "general"},
      {"Fedora-Workstation.iso", "general"},
      {"archlinux.iso", "general"},
      {"openSUSE-Leap.iso", "general"},
      {"tails-aarch64.iso", "general"},
      {"research-notes.iso", "general"},
      {"tails-amd64.iso", "privacy"},
      {"details.iso", "privacy"},
      {"Qubes-R4.iso", "privacy"},
      {"Whonix-Gateway.iso", "privacy"},
      {"systemrescue-11.iso", "recovery"},
      {"clonezilla-live.iso", "recovery"},
      {"RESCUE.ISO", "recovery"},
      {"d_bian_12.iso", "other"},
      {"windows-server.iso", "other"},
      {"", "other"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(categorize_iso(c.input), c.expected) << "name: " << c.input;
  }
}

// ---- human_bytes ------------------------------------------------------------

// A numeric punctuation with a decimal comma, for the C++ global locale.
class CommaPunct : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// Puts the process into locales with a decimal comma for the C library and
// for C++ streams, restoring both at the end. The C locale is taken from the
// installed ones, else compiled into a temporary directory with localedef.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale() : _saved_cpp(std::locale()) {
    _saved_c = std::setlocale(LC_ALL, nullptr);
    if (const char* locpath = std::getenv("LOCPATH")) {
      _saved_locpath = locpath;
    }
    if (!try_installed()) {
      try_compiled();
    }
    std::locale::global(std::locale(std::locale(), new CommaPunct));
  }
  ~DecimalCommaLocale() {
    std::locale::global(_saved_cpp);
    std::setlocale(LC_ALL, _saved_c.c_str());
    if (_saved_locpath) {
      ::setenv("LOCPATH", _saved_locpath->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // The name of the C locale in force, or empty when none with a comma exists.
  const std::string& c_locale() const { return _c_locale; }

 private:
  static constexpr const char* kCandidates[] = {"de_DE.UTF-8", "de_DE.utf8",  "de_DE",
                                                "fr_FR.UTF-8", "fr_FR.utf8",  "ru_RU.UTF-8",
                                                "nl_NL.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"};

  bool try_installed() { return try_names(kCandidates); }

  bool try_names(std::span<const char* const> names) {
    for (const char* name : names) {
      if (std::setlocale(LC_ALL, name) != nullptr &&
          std::string(std::localeconv()->decimal_point) == ",") {
        _c_locale = name;
        return true;
      }
    }
    std::setlocale(LC_ALL, _saved_c.c_str());
    return false;
  }

  // A locale that only defines a decimal comma; localedef -c writes it despite
  // the categories it leaves out (and then exits non-zero, so its status is not
  // a verdict: setlocale is).
  void try_compiled() {
    testing::write_file(_compiled / "comma.src",
                        "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
                        "END LC_NUMERIC\n");
    const std::string command = "localedef -c -i '" + (_compiled / "comma.src") +
                                "' -f ANSI_X3.4-1968 '" + (_compiled / "quillfen_comma") +
                                "' >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    ::setenv("LOCPATH", _compiled.path().c_str(), 1);
    const char* const compiled[] = {"quillfen_comma"};
    try_names(compiled);
  }

  std::locale _saved_cpp;
  std::string _saved_c;
  std::optional<std::string> _saved_locpath;
  testing::TempDir _compiled;
  std::string _c_locale;
};

TEST(ArchiveRules, HumanBytesUsesAPointAndRoundsHalfToEvenInAnyLocale) {
  DecimalCommaLocale comma;
  // The locales are really in force: the usual number formatting now writes a comma.
  std::ostringstream stream;
  stream.setf(std::ios::fixed);
  stream.precision(2);
  stream << 1.5;
  ASSERT_EQ(stream.str(), "1,50");
  if (comma.c_locale().empty()) {
    std::cout << "[ NOTE     ] no C locale with a decimal comma; checked with C++ streams only\n";
  } else {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", 1.5);
    ASSERT_STREQ(text, "1,50") << comma.c_locale();
  }

  constexpr std::int64_t kMB = 1048576;
  constexpr std::int64_t kTB = kMB * kMB;
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0.00 B"},
      {1, "1.00 B"},
      {512, "512.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1024 + 512, "1.50 KB"},
      {1024 + 128, "1.12 KB"},  // 1.125: a tie, to even
      {1024 + 384, "1.38 KB"},  // 1.375: a tie, to even
      {1024 + 129, "1.13 KB"},  // just above the tie
      {kMB - 1, "1024.00 KB"},  // tested against 1024 before rounding
      {kMB, "1.00 MB"},
      {2000 * kMB, "1.95 GB"},
      {4294967295, "4.00 GB"},
      {kTB, "1.00 TB"},
      {kTB * 1024, "1024.00 TB"},
      {-(1024 + 512), "-1.50 KB"},
      {-1, "-1.00 B"},
      {std::numeric_limits<std::int64_t>::max(), "8388608.00 TB"},
      {std::numeric_limits<std::int64_t>::min(), "-8388608.00 TB"},
  };
  for (const auto& [size, expected] : cases) {
    EXPECT_EQ(human_bytes(size), expected) << "size: " << size;
  }
}

}  // namespace
}  // namespace kestrum
