// Polkit's text agent as a child process: its arguments, the wait for its
// registration, its end, and a missing program.
#include "engine/drives/text_agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "tests/engine/drives/fake_text_agent.h"
#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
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
