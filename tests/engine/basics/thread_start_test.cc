// A thread the system cannot give is a KestrumError with the system's
// message, never a std::system_error out of the engine: shown in a child
// process that runs as an unprivileged user allowed no more processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/basics/file_ops.h"
#include "engine/basics/hash_stream.h"
#include "engine/basics/hash_write_queue.h"
#include "engine/basics/thread_start.h"
#include "engine/drives/block_pipe.h"
#include "engine/reading/written_bytes_hasher.h"
#include "tests/engine/fault_helpers.h"

namespace kestrum::engine_test {
namespace {

// A `prepare` for run_in_child: the process becomes the user nobody, allowed
// `processes` processes and threads in all (the child itself is one of them).
std::function<void()> at_most(rlim_t processes) {
  return [processes] {
    const struct rlimit limit = {processes, processes};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      throw std::runtime_error("cannot become nobody");
  };
}

TEST(ThreadStartTest, AThreadTheSystemCannotGiveIsAKestrumError) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to become another user";
  const FileOps ops;
  struct Case {
    std::string what;
    std::function<void()> start;
    // Processes and threads allowed: 0 lets no thread start; 2 lets the
    // child start one thread and not a second.
    rlim_t processes = 0;
  };
  const std::vector<Case> cases = {
      {"a plain thread", [] { start_thread([] {}).join(); }},
      {"a hash stream", [] { HashStream stream(Phase::hashing, 0, {}); }},
      {"a block pipe",
       [] { BlockPipe pipe(4096, [](std::byte*, std::size_t) -> std::size_t { return 0; }); }},
      {"a read-back hasher",
       [&ops] {
         const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
         WrittenBytesHasher hasher(null.get(), "/dev/null", ops);
       }},
      {"a hash-and-write queue", [] { HashWriteQueue queue(nullptr, {}); }},
      // Its hasher starts and its writer cannot: the hasher must be ended,
      // not left to end the process.
      {"the second worker of a hash-and-write queue", [] { HashWriteQueue queue(nullptr, {}); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildOutcome ended = run_in_child(at_most(c.processes), [&c] {
      try {
        c.start();
      } catch (const KestrumError& error) {
        throw std::runtime_error(std::string("KestrumError: ") + error.what());
      }
    });
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.message,
              "KestrumError: Cannot start a thread: Resource temporarily unavailable");
  }
  // Where threads may start, they do.
  EXPECT_EQ(run_in_child({}, [] { start_thread([] {}).join(); }).message, "");
}

}  // namespace
}  // namespace kestrum::engine_test
