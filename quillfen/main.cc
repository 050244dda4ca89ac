#include <cstdio>
#include <string>
#include <string_view>

#include "archive/constants.h"
#include "window/quillfen_app_main.h"

int main(int argc, char** argv) {
  // The one word the program answers without a window, so that packaging and
  // users can ask which build this is; everything else goes to the window.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    const std::string line = "quillfen " + std::string(kestrum::APP_VERSION) + "\n";
    return std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
  }
  return kestrum::window::run_quillfen(argc, argv);
}
