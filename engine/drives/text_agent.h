#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestrum {

// Polkit's text agent for this process, as a fallback: it asks for
// authorisation on the terminal only when no desktop agent serves the
// session. When the object goes it is asked to end (SIGTERM), killed
// (SIGKILL) after STOP_GRACE when it has not, and reaped; it is killed too
// when the thread that started it ends, so that it never outlives this
// process. One thread: the one that started it.
class TextAgent {
 public:
  // No agent.
  TextAgent() = default;

  // Starts `program` (a name looked up on the PATH, or a path) as
  // `program --process PID,START --fallback --notify-fd N` for this process,
  // with the terminal as its standard streams, no signal blocked and every
  // signal's action the default one, and returns once it has
  // registered (it closes descriptor N) or has ended (another agent serves
  // the session, or polkit is not there), or after `wait_at_most`. A program
  // that is not found, or cannot be started, is no failure: the object then
  // holds no agent and the calls go on without one. Never throws.
  static TextAgent start(const std::string& program = "pkttyagent",
                         std::chrono::milliseconds wait_at_most = std::chrono::seconds(10));

  ~TextAgent();
  TextAgent(TextAgent&& other) noexcept;
  TextAgent& operator=(TextAgent&& other) noexcept;
  TextAgent(const TextAgent&) = delete;
  TextAgent& operator=(const TextAgent&) = delete;

  // The agent's process id while it runs; -1 when there is none.
  pid_t pid() const { return _pid; }

  // How long an agent has to end after SIGTERM before it is killed.
  static constexpr std::chrono::milliseconds STOP_GRACE{2000};

 private:
  explicit TextAgent(pid_t pid) : _pid(pid) {}
  void stop();

  pid_t _pid = -1;
};

// Starts an agent for the calls that may need authorisation, or none; the
// returned object ends it. A seam, so that tests see the agent come and go.
using TextAgentStarter = std::function<TextAgent()>;

// The starter of a command-line program: polkit's text agent when standard
// input is a terminal, else none (the window's session has its own agent).
TextAgentStarter terminal_text_agent();

}  // namespace kestrum
