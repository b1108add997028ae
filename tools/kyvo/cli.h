// The entry point of the `kyvo` tool: parses the command line, prints help, runs one
// command and turns its outcome into an exit status. main.cc calls it with the process's
// streams; tests call it with string streams.
//
// Exit status: 0 on success; 1 when `check` finds problems; 2 on any error, which is
// printed as one line "kyvo: <message>" on the error stream.
#ifndef KYVO_TOOLS_KYVO_CLI_H_
#define KYVO_TOOLS_KYVO_CLI_H_

#include <iosfwd>
#include <span>
#include <string>

namespace kyvo::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;
inline constexpr int kExitError = 2;

// Runs the tool with the arguments after the program name. `in` is read by `import`
// without a file; results go to `out`, error lines to `err`. When `errIsTerminal`,
// `import` draws its progress on `err` too.
int Run(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err,
        bool errIsTerminal = false);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_CLI_H_
