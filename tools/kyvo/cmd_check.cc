// The check command: runs the integrity check and prints its report.
#include <ostream>
#include <string>
#include <vector>

#include "kyvo/core/file/vfs.h"
#include "tools/kyvo/check/checker.h"
#include "tools/kyvo/cli.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/database.h"

namespace kyvo::cli {

// Checks that the path names a file, then runs the checker on it. If the checker cannot run, the
// failure is reported with the quoted path.
Result<int> RunCheck(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  if (Status st = RequireFile(path); !st) return Fail(st.error());
  Result<check::CheckReport> report = check::CheckFile(path, core::DefaultFileSystem());
  if (!report) return Fail(Quoted(path) + ": " + report.error().message());
  for (const std::string& n : report->notes) io.out << n << "\n";
  // Notes are printed whether or not problems were found. Only an empty problem list prints "ok"
  // and returns kExitOk.
  if (report->problems.empty()) {
    io.out << "ok\n";
    return kExitOk;
  }
  for (const std::string& p : report->problems) io.out << p << "\n";
  return kExitProblems;
}

}  // namespace kyvo::cli
