/*
 * Runs one kyvo command. ParseArgs turns the arguments into a ParsedArgs; a help request prints to
 * `out`. Otherwise the command name picks a function from a fixed table, and that function's
 * Result becomes the exit status, with an error printed as a single line on `err`.
 */
#include "tools/kyvo/cli.h"

#include <istream>
#include <ostream>
#include <string_view>
#include <utility>

#include "tools/kyvo/args.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/help.h"

namespace kyvo::cli {

namespace {

using CommandFn = Result<int> (*)(const ParsedArgs&, Io&);

CommandFn Lookup(std::string_view name) {
  static constexpr std::pair<std::string_view, CommandFn> kTable[] = {
      {"info", RunInfo},
      {"tables", RunTables},
      {"schema", RunSchema},
      {"dump", RunDump},
      {"count", RunCount},
      {"create", RunCreate},
      {"add-column", RunAddColumn},
      {"drop-column", RunDropColumn},
      {"create-index", RunCreateIndex},
      {"insert", RunInsert},
      {"import", RunImport},
      {"update", RunUpdate},
      {"delete", RunDelete},
      {"check", RunCheck},
  };
  // A linear scan over the fixed table; a name it does not hold yields nullptr.
  for (const auto& [n, fn] : kTable) {
    if (n == name) return fn;
  }
  return nullptr;
}

}  // namespace

int Run(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err,
        bool errIsTerminal) {
  Result<ParsedArgs> parsed = ParseArgs(args);
  if (!parsed) {
    err << "kyvo: " << parsed.error().message() << "\n";
    return kExitError;
  }
  if (parsed->help) {
    out << (parsed->command.empty() ? GeneralHelp() : CommandHelp(parsed->command));
    return kExitOk;
  }
  CommandFn fn = Lookup(parsed->command);
  // The error stream reaches the command, for progress drawing, only when it is a terminal.
  Io io{in, out, errIsTerminal ? &err : nullptr};
  Result<int> status = fn(*parsed, io);
  if (!status) {
    // `out` is flushed before the error line, so output the command already wrote comes before the
    // message.
    out.flush();
    err << "kyvo: " << parsed->command << ": " << status.error().message() << "\n";
    return kExitError;
  }
  out.flush();
  return *status;
}

}  // namespace kyvo::cli
