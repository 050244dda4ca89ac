/*
 * Checks which UEFI firmware find_uefi_firmware picks from folders of JSON descriptors. The
 * fixture makes two folders and a few dummy flash files in a temporary directory, a helper builds
 * descriptor text that names such files, and each test writes descriptors and then searches the
 * folders. The order in which the folders are passed matters, since a file in the first hides one
 * of the same name in the second.
 */
#include "engine/machines/firmware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_files.h"

namespace kestrum {
namespace {

using quillfen_test::write_file;

// A descriptor as QEMU's firmware interop format writes one.
std::string descriptor(const std::string& code, const std::string& vars,
                       const std::string& features, const std::string& machines = "\"pc-q35-*\"",
                       const std::string& interface = "uefi",
                       const std::string& architecture = "x86_64") {
  // `machines` and `features` are pasted between the brackets as they are, so callers pass them
  // with their JSON quotes and commas; an empty `features` gives an empty list. The other values
  // get their quotes here.
  return R"({"description": "test", "interface-types": [")" + interface +
         R"("], "mapping": {"device": "flash", "executable": {"filename": ")" + code +
         R"(", "format": "raw"}, "nvram-template": {"filename": ")" + vars +
         R"(", "format": "raw"}}, "targets": [{"architecture": ")" + architecture +
         R"(", "machines": [)" + machines + R"(]}], "features": [)" + features +
         R"(], "tags": []})";
}

class FirmwareTest : public ::testing::Test {
 protected:
  FirmwareTest() {
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    for (const char* name : {"plain.fd", "secure.fd", "vars.fd"})
      write_file(_dir / name, "flash");
  }
  std::string file(const std::string& name) const { return _dir / name; }

  // Must stay declared before `first` and `second`, whose initialisers use it; members are
  // initialised in order of declaration.
  quillfen_test::TempDir _dir;
  const std::string first = _dir / "etc";
  const std::string second = _dir / "share";
};

TEST_F(FirmwareTest, PlainUefiIsPreferredToSecureBootAndEnrolledKeysAreNeverTaken) {
  // The numbers in the names run against the preference: the enrolled one sorts first and the
  // plain one last, so a search that took the first by name would fail here.
  write_file(second + "/40-enrolled.json",
             descriptor(file("secure.fd"), file("vars.fd"),
                        R"("requires-smm", "secure-boot", "enrolled-keys")"));
  write_file(second + "/50-secure.json",
             descriptor(file("secure.fd"), file("vars.fd"), R"("requires-smm", "secure-boot")"));
  write_file(second + "/60-plain.json",
             descriptor(file("plain.fd"), file("vars.fd"), "\"acpi-s3\""));
  std::optional<UefiFirmware> found = find_uefi_firmware({first, second});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->code, file("plain.fd"));
  EXPECT_EQ(found->vars_template, file("vars.fd"));
  EXPECT_FALSE(found->requires_smm);

  // Without a plain one, Secure Boot without keys starts unsigned loaders too.
  std::filesystem::remove(second + "/60-plain.json");
  found = find_uefi_firmware({first, second});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->code, file("secure.fd"));
  EXPECT_TRUE(found->requires_smm);

  std::filesystem::remove(second + "/50-secure.json");
  EXPECT_FALSE(find_uefi_firmware({first, second}).has_value());
}

TEST_F(FirmwareTest, DescriptorsThatDoNotFitArePassedOver) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"not json", "{ this is not"},
      {"bios", descriptor(file("plain.fd"), file("vars.fd"), "", "\"pc-q35-*\"", "bios")},
      {"other architecture",
       descriptor(file("plain.fd"), file("vars.fd"), "", "\"virt-*\"", "uefi", "aarch64")},
      {"no q35", descriptor(file("plain.fd"), file("vars.fd"), "", "\"pc-i440fx-*\"")},
      {"missing code", descriptor(file("gone.fd"), file("vars.fd"), "")},
      {"missing vars", descriptor(file("plain.fd"), file("gone.fd"), "")},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so the search sees one descriptor at a time.
    write_file(second + "/50-case.json", c.text);
    EXPECT_FALSE(find_uefi_firmware({first, second}).has_value()) << c.label;
  }
  // A fitting one is found whatever else lies beside it.
  write_file(second + "/70-good.json", descriptor(file("plain.fd"), file("vars.fd"), ""));
  EXPECT_TRUE(find_uefi_firmware({first, second}).has_value());
  // A folder that does not exist counts as empty and raises no error.
  EXPECT_FALSE(find_uefi_firmware({_dir / "none"}).has_value());
}

TEST_F(FirmwareTest, AFileInAnEarlierFolderHidesTheOneOfTheSameName) {
  write_file(second + "/60-edk2.json", descriptor(file("plain.fd"), file("vars.fd"), ""));
  write_file(first + "/60-edk2.json", descriptor(file("secure.fd"), file("vars.fd"), ""));
  // The hidden descriptor is the plain one, which would win by preference, so hiding must come
  // before choosing.
  EXPECT_EQ(find_uefi_firmware({first, second})->code, file("secure.fd"));
  // An empty file there hides it altogether, as QEMU's own lookup does.
  write_file(first + "/60-edk2.json", "");
  EXPECT_FALSE(find_uefi_firmware({first, second}).has_value());
}

}  // namespace
}  // namespace kestrum
