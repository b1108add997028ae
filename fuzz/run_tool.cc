/*
 * Feeds `input` to the tool's entry point through string streams, throws away what it prints, and
 * returns only its status.
 */
#include "fuzz/run_tool.h"

#include <sstream>

#include "tools/kyvo/cli.h"

namespace kyvo::fuzz {

int RunTool(const std::vector<std::string>& args, std::string_view input) {
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  std::ostringstream err;
  return cli::Run(args, in, out, err);
}

}  // namespace kyvo::fuzz
