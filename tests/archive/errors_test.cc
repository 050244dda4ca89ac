#include "archive/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kestrum {
namespace {

TEST(ArchiveErrors, SystemMessageIsStrerrorThenPath) {
  for (const int err : {ENOENT, EISDIR, EEXIST, ENOTDIR}) {
    EXPECT_EQ(system_message(err, "/some/path"), std::string(std::strerror(err)) + ": /some/path");
  }
}

TEST(ArchiveErrors, ThrowSystemErrorCarriesTheMessage) {
  try {
    throw_system_error(EISDIR, "relative/dir");
    FAIL() << "no exception";
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()), system_message(EISDIR, "relative/dir"));
  }
}

}  // namespace
}  // namespace kestrum
