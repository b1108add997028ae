// Command-line parsing of the `kyvo` tool: the table of commands with their positional
// arguments and options, and the parser that checks an argument list against it.
//
// Syntax: `kyvo COMMAND ARG... [--option VALUE | --option=VALUE | --flag]...`. Options
// may stand anywhere after the command; `--` ends option parsing, so a later argument
// that starts with "--" is positional. `--help` (or `-h`) anywhere asks for the help of
// the command (or of the tool, before a command). Only arguments that start with "--"
// are options, so values such as "Score=-5" stay positional.
#ifndef KYVO_TOOLS_KYVO_ARGS_H_
#define KYVO_TOOLS_KYVO_ARGS_H_

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyvo/common/error.h"

namespace kyvo::cli {

// One option of a command.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takesValue = false;
  bool repeatable = false;
};

// One command: its name, how many positional arguments it takes and which options.
struct CommandSpec {
  std::string_view name;
  std::size_t minArgs = 0;
  std::size_t maxArgs = 0;  // kUnbounded for a variable list
  std::vector<OptionSpec> options{};
  bool readOnly = true;  // never changes the database file
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Every command of the tool, in the order the general help lists them.
const std::vector<CommandSpec>& Commands();

// The command named `name`, or nullptr.
const CommandSpec* FindCommand(std::string_view name);

// A parsed command line.
struct ParsedArgs {
  // Empty when no command was given (only possible together with `help`).
  std::string command;
  std::vector<std::string> args;
  // Options in the order given, as (name, value); flags have an empty value.
  std::vector<std::pair<std::string, std::string>> options;
  bool help = false;

  // Whether option `name` was given.
  bool Has(std::string_view name) const;
  // The value of option `name`, if given (options that may not repeat appear once).
  std::optional<std::string> Value(std::string_view name) const;
  // Every value of option `name`, in the order given.
  std::vector<std::string> Values(std::string_view name) const;
};

// Parses the arguments after the program name. Fails with a one-line message for an
// unknown command or option, a missing option value, a repeated option that may not
// repeat, and a wrong number of positional arguments. A help request is never an error:
// the result then has `help` set and its other fields are only as complete as parsing
// got.
Result<ParsedArgs> ParseArgs(std::span<const std::string> argv);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_ARGS_H_
