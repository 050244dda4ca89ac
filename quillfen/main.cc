#include <iostream>

#include "window/quillfen_app.h"
#include "window/quillfen_app_main.h"
#include "window/quillfen_command_line.h"

int main(int argc, char** argv) {
  // Read before any window exists, so that --help, --version and a wrong
  // command line are answered without a display.
  const kestrum::window::QuillfenCommandLine command_line =
      kestrum::window::read_quillfen_command_line(argc, argv, std::cout, std::cerr);
  if (command_line.exit_status)
    return *command_line.exit_status;
  return kestrum::window::run_quillfen(argc, argv, [&](kestrum::window::QuillfenApp& window) {
    window.offer_files(command_line.files);
  });
}
