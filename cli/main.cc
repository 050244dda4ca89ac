#include <iostream>

#include "cli/kestrum_cli.h"

int main(int argc, char** argv) {
  return kestrum::run_kestrum(argc, argv, std::cout, std::cerr);
}
