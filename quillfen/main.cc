#include "window/quillfen_app_main.h"

int main(int argc, char** argv) {
  return run_quillfen(argc, argv);
}
