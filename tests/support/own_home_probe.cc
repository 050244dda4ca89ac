// Runs own_home_test.sh from a test whose command is one of our executables,
// the way every GoogleTest case runs: the check then sees what such tests see.
#include <unistd.h>

#include <cstdio>

#include "tests/support/built_paths.h"

int main() {
  ::execlp("bash", "bash", OWN_HOME_TEST, "--fresh", static_cast<char*>(nullptr));
  std::perror("bash");
  return 1;
}
