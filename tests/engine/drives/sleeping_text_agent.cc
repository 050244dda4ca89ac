// A stand-in for polkit's text agent that handles no signal itself, as the
// real one is a program that does not: started as
// `NAME --process PID,START --fallback --notify-fd N`, it appends one line
// "{pid} {blocked} {ignored}" (the SigBlk and SigIgn masks it was started
// with, in hex) to the file $SLEEPING_AGENT_LOG, closes descriptor N to say
// it has registered, and sleeps until a signal ends it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string blocked = "?", ignored = "?";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:\t"))
      blocked = line.substr(8);
    else if (line.starts_with("SigIgn:\t"))
      ignored = line.substr(8);
  }
  if (const char* log = std::getenv("SLEEPING_AGENT_LOG")) {
    std::ofstream out(log, std::ios::app);
    out << ::getpid() << ' ' << blocked << ' ' << ignored << '\n';
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--notify-fd") == 0)
      ::close(std::atoi(argv[i + 1]));
  }
  for (;;)
    ::pause();
}
