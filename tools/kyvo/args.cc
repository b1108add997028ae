/*
 * Holds the tool's command table and checks a command line against it. Commands() builds the table
 * once as a function-local static, and FindCommand searches it linearly by name. ParseArgs picks
 * the command, makes one pass looking only for a help request, then a second pass that splits the
 * rest into positional arguments and (name, value) option pairs, and finally checks the positional
 * count. The ParsedArgs accessors scan the stored options in the order they were given.
 */
#include "tools/kyvo/args.h"

#include <algorithm>

namespace kyvo::cli {

const std::vector<CommandSpec>& Commands() {
  // Built on first call and kept for the program's lifetime, so FindCommand can hand out pointers
  // into it. Each option entry reads {name, takesValue, repeatable}.
  static const std::vector<CommandSpec> kCommands = {
      {.name = "info", .minArgs = 1, .maxArgs = 1},
      {.name = "tables", .minArgs = 1, .maxArgs = 1},
      {.name = "schema", .minArgs = 2, .maxArgs = 2},
      {.name = "dump",
       .minArgs = 2,
       .maxArgs = 2,
       .options = {{"where", true, true},
                   {"order", true, true},
                   {"limit", true, false},
                   {"offset", true, false},
                   {"select", true, false},
                   {"format", true, false}}},
      {.name = "count", .minArgs = 2, .maxArgs = 2, .options = {{"where", true, true}}},
      {.name = "create",
       .minArgs = 3,
       .maxArgs = kUnbounded,
       .options = {{"time", false, false}},
       .readOnly = false},
      {.name = "add-column", .minArgs = 3, .maxArgs = 3, .readOnly = false},
      {.name = "drop-column", .minArgs = 3, .maxArgs = 3, .readOnly = false},
      {.name = "create-index", .minArgs = 5, .maxArgs = 5, .readOnly = false},
      {.name = "insert", .minArgs = 2, .maxArgs = kUnbounded, .readOnly = false},
      {.name = "import",
       .minArgs = 2,
       .maxArgs = 3,
       .options = {{"format", true, false}, {"quiet", false, false}},
       .readOnly = false},
      {.name = "update",
       .minArgs = 3,
       .maxArgs = kUnbounded,
       .options = {{"where", true, true}, {"all", false, false}},
       .readOnly = false},
      {.name = "delete",
       .minArgs = 2,
       .maxArgs = 2,
       .options = {{"where", true, true}, {"all", false, false}},
       .readOnly = false},
      {.name = "check", .minArgs = 1, .maxArgs = 1},
  };
  return kCommands;
}

const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool ParsedArgs::Has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(),
                     [&](const auto& o) { return o.first == name; });
}

// Returns the first match. A flag yields an empty string rather than nullopt, so test flags with
// Has.
std::optional<std::string> ParsedArgs::Value(std::string_view name) const {
  for (const auto& [n, v] : options) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> ParsedArgs::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : options) {
    if (n == name) out.push_back(v);
  }
  return out;
}

namespace {

bool IsHelp(std::string_view a) { return a == "--help" || a == "-h"; }

std::string CountText(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

}  // namespace

Result<ParsedArgs> ParseArgs(std::span<const std::string> argv) {
  ParsedArgs out;
  if (argv.empty()) return Fail("no command given (try kyvo --help)");
  // Help given in place of a command returns at once and leaves command empty.
  if (IsHelp(argv[0])) {
    out.help = true;
    return out;
  }
  const CommandSpec* cmd = FindCommand(argv[0]);
  if (cmd == nullptr) {
    return Fail("unknown command \"" + argv[0] + "\" (try kyvo --help)");
  }
  out.command = argv[0];
  // A help request wins over every other mistake on the line.
  bool optionsEnded = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--") optionsEnded = true;
    if (!optionsEnded && IsHelp(argv[i])) {
      out.help = true;
      return out;
    }
  }

  optionsEnded = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Only "--" prefixes mark options, so "-7" and "Score=-5" stay positional.
    if (optionsEnded || !a.starts_with("--")) {
      out.args.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // The name is split at the first '='. "--limit=5" gives "limit" and "5"; "--where=A=b" gives
    // the value "A=b".
    std::string name = a.substr(2);
    std::optional<std::string> inlineValue;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    auto opt = std::find_if(cmd->options.begin(), cmd->options.end(),
                            [&](const OptionSpec& o) { return o.name == name; });
    if (opt == cmd->options.end()) {
      return Fail("unknown option --" + name + " for " + out.command);
    }
    // Has sees only the options stored so far, so the second occurrence is the one that fails.
    if (!opt->repeatable && out.Has(name)) {
      return Fail("option --" + name + " given more than once");
    }
    std::string value;
    if (opt->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < argv.size()) {
        // The next word is taken as the value even if it starts with "--": "--where --limit"
        // stores "--limit" as the where value.
        value = argv[++i];
      } else {
        return Fail("option --" + name + " needs a value");
      }
    } else if (inlineValue) {
      return Fail("option --" + name + " takes no value");
    }
    out.options.emplace_back(std::move(name), std::move(value));
  }

  const std::size_t n = out.args.size();
  // The check runs only after every option is consumed, so option values never count as
  // positionals.
  if (n < cmd->minArgs || n > cmd->maxArgs) {
    // Chooses the wording of the count. For create (3, unbounded) it reads "at least 3 arguments",
    // for info (1, 1) "1 argument", and for import (2, 3) "2 to 3 arguments".
    std::string want = cmd->maxArgs == kUnbounded ? "at least " + CountText(cmd->minArgs)
                       : cmd->minArgs == cmd->maxArgs
                           ? CountText(cmd->minArgs)
                           : std::to_string(cmd->minArgs) + " to " + CountText(cmd->maxArgs);
    return Fail(out.command + " takes " + want + ", got " + std::to_string(n) + " (try kyvo " +
                out.command + " --help)");
  }
  return out;
}

}  // namespace kyvo::cli
