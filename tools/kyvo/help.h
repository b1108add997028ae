// The help texts of the `kyvo` tool: the overview printed by `kyvo --help` and the page
// of each command printed by `kyvo COMMAND --help`.
#ifndef KYVO_TOOLS_KYVO_HELP_H_
#define KYVO_TOOLS_KYVO_HELP_H_

#include <string_view>

namespace kyvo::cli {

// The overview: usage, every command with a one-line summary, exit codes.
std::string_view GeneralHelp();

// The help page of `command` (usage, description, every option); the overview for a
// name that is not a command.
std::string_view CommandHelp(std::string_view command);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_HELP_H_
