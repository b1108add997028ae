// The dump command.
#include "tools/kyvo/commands.h"

namespace kyvo::cli {

Result<int> RunDump(const ParsedArgs&, Io&) { return Fail("not available yet"); }

}  // namespace kyvo::cli
