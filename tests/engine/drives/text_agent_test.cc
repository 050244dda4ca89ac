// Polkit's text agent as a child process: its arguments, the wait for its
// registration, its end, and a missing program.
#include "engine/drives/text_agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/engine/drives/fake_text_agent.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/built_paths.h"
#include "tests/support/shared_helpers.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::lines_of;

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Whether `pid` runs, an ended process not yet reaped counting as gone.
bool process_runs(pid_t pid) {
  const std::string stat = quillfen_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
         stat[name_end + 2] != 'X';
}

// Writes an agent to `path` that records its pid in `path`.pid, runs
// `before` (shell words), registers at once, then sleeps until ended.
void write_sleeping_agent(const std::string& path, const std::string& before) {
  write_file(path, "#!/bin/sh\necho $$ > '" + path + ".pid'\n" + before +
                       "\neval \"exec $5>&-\"\nwhile :; do sleep 0.05; done\n");
  ::chmod(path.c_str(), 0755);
}

class TextAgentTest : public EngineTest {};

TEST_F(TextAgentTest, StartsForThisProcessAsAFallbackWaitsForRegistrationAndEndsIt) {
  const std::string agent_path = dir / "pkttyagent";
  const std::string log = dir / "agent.log";
  write_fake_text_agent(agent_path, log);
  pid_t pid = -1;
  {
    const TextAgent agent = TextAgent::start(agent_path);
    pid = agent.pid();
    ASSERT_GT(pid, 0);
    // start returns only once the agent has closed its notify descriptor.
    EXPECT_EQ(read_file(log), "agent registered\n");
    const std::vector<std::string> args = lines_of(read_file(agent_path + ".args"));
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "--process");
    EXPECT_TRUE(args[1].starts_with(std::to_string(::getpid()) + ",")) << args[1];
    EXPECT_GT(args[1].size(), std::to_string(::getpid()).size() + 1);
    EXPECT_EQ(args[2], "--fallback");
    EXPECT_EQ(args[3], "--notify-fd");
    EXPECT_EQ(read_file(agent_path + ".pid"), std::to_string(pid) + "\n");
    EXPECT_TRUE(process_exists(pid));
  }
  // Ended and reaped when the object goes.
  EXPECT_EQ(read_file(log), "agent registered\nagent stopped\n");
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(TextAgentTest, TheAgentTakesSignalsAsIfStartedFromAShell) {
  // As the command line runs: the stop signals blocked, and one ignored.
  const std::string log = dir / "agent.log";
  ASSERT_EQ(::setenv("SLEEPING_AGENT_LOG", log.c_str(), 1), 0);
  sigset_t stop_signals, old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask), 0);
  struct sigaction ignore {
  }, old_quit{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGQUIT, &ignore, &old_quit), 0);
  pid_t pid = -1;
  auto ended = std::async(std::launch::async, [&pid] {
    // A thread of its own inherits the mask, as the command's threads do.
    const TextAgent agent = TextAgent::start(SLEEPING_AGENT);
    pid = agent.pid();
  });
  const bool stopped = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::unsetenv("SLEEPING_AGENT_LOG");
  const std::string record = read_file(log);
  if (!stopped) {
    // An agent that cannot be stopped is killed, so that the test fails
    // instead of hanging.
    ::kill(std::stoi(record), SIGKILL);
    ended.wait();
  }
  EXPECT_TRUE(stopped) << "the agent was waited for without end";
  ASSERT_GT(pid, 0);
  EXPECT_EQ(record, std::to_string(pid) + " 0000000000000000 0000000000000000\n");
  EXPECT_FALSE(process_runs(pid));
}

TEST_F(TextAgentTest, AnAgentThatIgnoresTheRequestToEndIsKilled) {
  const std::string agent_path = dir / "stubborn-agent";
  write_sleeping_agent(agent_path, "trap '' TERM");
  pid_t pid = -1;
  auto ended = std::async(std::launch::async, [&] {
    const TextAgent agent = TextAgent::start(agent_path);
    pid = agent.pid();
  });
  if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Lets the stop return, so that the test can fail instead of hanging.
    ::kill(read_file(agent_path + ".pid").empty() ? 0 : std::stoi(read_file(agent_path + ".pid")),
           SIGKILL);
    ended.wait();
    FAIL() << "the agent was waited for without end";
  }
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_runs(pid));
}

TEST_F(TextAgentTest, TheAgentEndsWithTheProcessThatStartedIt) {
  const std::string agent_path = dir / "agent";
  write_sleeping_agent(agent_path, "");
  // A process that starts an agent and ends at once, as a second Ctrl-C
  // ends kestrum, without stopping it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TextAgent agent = TextAgent::start(agent_path);
    _exit(agent.pid() > 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const pid_t agent = std::stoi(read_file(agent_path + ".pid"));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !process_runs(agent);
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!gone)
    ::kill(agent, SIGKILL);
  EXPECT_TRUE(gone);
}

TEST_F(TextAgentTest, AMissingProgramIsNoAgentAndNoFailure) {
  for (const std::string& program : {dir / "no-such-agent", std::string("kestrum-no-such-agent")}) {
    SCOPED_TRACE(program);
    TextAgent agent;
    EXPECT_NO_THROW(agent = TextAgent::start(program));
    EXPECT_EQ(agent.pid(), -1);
  }
}

TEST_F(TextAgentTest, AnAgentThatEndsAtOnceIsWaitedForNoLonger) {
  // pkttyagent ends with 127 when it cannot register, for instance because
  // polkit is not there.
  const std::string agent_path = dir / "failing-agent";
  write_file(agent_path, "#!/bin/sh\nexit 127\n");
  ::chmod(agent_path.c_str(), 0755);
  const auto started = std::chrono::steady_clock::now();
  {
    const TextAgent agent = TextAgent::start(agent_path, std::chrono::seconds(30));
    EXPECT_GT(agent.pid(), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kestrum::engine_test
