// The `kyvo` command-line tool: inspect, query, change and check a database file.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/kyvo/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kyvo::cli::Run(args, std::cin, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
