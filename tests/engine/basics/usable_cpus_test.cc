/*
 * Checks the CPU count read from a quota text and the count this process may use under its
 * affinity mask. The mask is narrowed only in a forked child, so the test process keeps its own.
 */
#include "engine/basics/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "engine/basics/ordered_work.h"

namespace kestrum::engine_test {
namespace {

TEST(CpusOfCpuMax, ReadsTheQuotaOverThePeriodRoundedUp) {
  const struct {
    std::string text;
    // No value means the text sets no limit or is malformed, a zero period included. A valid quota
    // gives at least 1: 150000 over 100000 is 1.5 and becomes 2, while 0 becomes 1.
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},  // a part of a CPU counts as one
      {"50000 100000\n", 1u},
      {"1 100000", 1u},
      {"0 100000", 1u},
      {"1500000 100000", 15u},
      {"100000 50000", 2u},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-100000 100000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000 100000 7", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

// The CPUs this process's affinity mask allows.
std::size_t allowed_cpus(cpu_set_t& set) {
  // Cleared first, so a failed call leaves a count of 0, which the caller's ASSERT_GE turns into
  // the end of the test.
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

TEST(UsableCpus, FollowsTheAffinityMaskNotTheCoreCount) {
  cpu_set_t set;
  const std::size_t allowed = allowed_cpus(set);
  ASSERT_GE(allowed, 1u);
  EXPECT_GE(usable_cpus(), 1u);
  EXPECT_LE(usable_cpus(), allowed);
  EXPECT_EQ(hash_workers(), usable_cpus());

  // A child held to the first allowed CPU, as `taskset -c` would, may use one.
  int first = 0;
  // Ends because at least one CPU was asserted to be in the set.
  while (!CPU_ISSET(first, &set))
    ++first;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone and leaves by _exit, which skips the exit
  // handlers and buffered output it inherited from the test process.
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0)
      ::_exit(2);
    ::_exit(usable_cpus() == 1 && hash_workers() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another count, 2: the mask could not be set";
}

}  // namespace
}  // namespace kestrum::engine_test
