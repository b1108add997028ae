// The check command: runs the integrity check and prints its report.
#include <ostream>
#include <string>
#include <vector>

#include "tools/kyvo/check/checker.h"
#include "tools/kyvo/cli.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/database.h"

namespace kyvo::cli {

Result<int> RunCheck(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  if (Status st = RequireFile(path); !st) return Fail(st.error());
  Result<std::vector<std::string>> problems = check::CheckDatabase(path);
  if (!problems) return Fail(Quoted(path) + ": " + problems.error().message());
  if (problems->empty()) {
    io.out << "ok\n";
    return kExitOk;
  }
  for (const std::string& p : *problems) io.out << p << "\n";
  return kExitProblems;
}

}  // namespace kyvo::cli
