#include <iostream>

#include "cli/kestrum_cli.h"
#include "cli/signal_stop.h"

int main(int argc, char** argv) {
  // Before anything else, so that no thread takes the two signals itself.
  kestrum::cli::SignalStop signals;
  const int status = kestrum::run_kestrum(argc, argv, std::cout, std::cerr, signals.token());
  // A cancelled operation ends with 128 + the signal that cancelled it.
  if (status == kestrum::EXIT_CANCELLED && signals.received() != 0)
    return 128 + signals.received();
  return status;
}
