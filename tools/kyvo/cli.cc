#include "tools/kyvo/cli.h"

#include <istream>
#include <ostream>

#include "tools/kyvo/args.h"
#include "tools/kyvo/help.h"

namespace kyvo::cli {

int Run(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err) {
  (void)in;
  Result<ParsedArgs> parsed = ParseArgs(args);
  if (!parsed) {
    err << "kyvo: " << parsed.error().message() << "\n";
    return kExitError;
  }
  if (parsed->help) {
    out << (parsed->command.empty() ? GeneralHelp() : CommandHelp(parsed->command));
    return kExitOk;
  }
  err << "kyvo: " << parsed->command << ": not available yet\n";
  return kExitError;
}

}  // namespace kyvo::cli
