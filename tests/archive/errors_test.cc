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

// Code that must tell failures apart asks for the kind, so the message can
// say anything; a plain message gets the general kind.
TEST(ArchiveErrors, EachErrorCarriesAKind) {
  EXPECT_EQ(KestrumError("anything").kind(), ErrorKind::failed);
  EXPECT_EQ(KestrumError(std::string("locked"), ErrorKind::busy).kind(), ErrorKind::busy);
  EXPECT_EQ(KestrumCancelled().kind(), ErrorKind::cancelled);
  EXPECT_STREQ(KestrumCancelled().what(), "Cancelled");
  for (const auto& [err, kind] :
       {std::pair{ENOENT, ErrorKind::not_found}, std::pair{EACCES, ErrorKind::failed}}) {
    try {
      throw_system_error(err, "p");
    } catch (const KestrumError& error) {
      EXPECT_EQ(error.kind(), kind) << err;
    }
  }
}

}  // namespace
}  // namespace kestrum
