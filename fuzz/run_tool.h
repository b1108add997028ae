// Runs the `kyvo` tool in-process for the fuzz targets, the way its program would run
// it, with string streams for its input and output. The targets look only at the exit
// status: what the tool prints on a damaged file or a bad argument is not checked, only
// that it gets there.
#ifndef KYVO_FUZZ_RUN_TOOL_H_
#define KYVO_FUZZ_RUN_TOOL_H_

#include <string>
#include <string_view>
#include <vector>

namespace kyvo::fuzz {

// Runs the tool with `args` (the arguments after the program name), feeding `input` as
// standard input, and returns its exit status.
int RunTool(const std::vector<std::string>& args, std::string_view input = {});

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_RUN_TOOL_H_
