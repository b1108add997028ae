// A small reader for the JSON lines that `kyvo import` takes: each line one flat JSON
// object whose values are strings, numbers, true/false or null. The one nested form
// accepted is {"hex": "..."}, the way `dump --format jsonl` prints bytes that are not
// UTF-8, so a dump can be imported again.
//
// The reader follows RFC 8259 for what it accepts: string escapes including \uXXXX with
// surrogate pairs, the number grammar, no trailing commas, strings of valid UTF-8 without
// raw control characters. Duplicate keys are refused. Numbers are kept as their text and
// converted by the caller, which knows the column type.
#ifndef KYVO_TOOLS_KYVO_JSONL_H_
#define KYVO_TOOLS_KYVO_JSONL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"

namespace kyvo::cli {

// One value of a JSON line.
struct JsonScalar {
  enum class Kind { kNull, kBool, kNumber, kString, kHex };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // kNumber: the literal as written; kString: the decoded UTF-8 text.
  std::string text{};
  // kHex: the bytes of {"hex": "..."}.
  Bytes bytes{};
  // kNumber: whether the literal has a fraction or an exponent.
  bool fractional = false;
};

// A flat object: its members in the order written.
using JsonObject = std::vector<std::pair<std::string, JsonScalar>>;

// Parses one line (without its line end; a trailing CR is allowed). Fails with a
// one-line message naming the byte position of the fault.
Result<JsonObject> ParseJsonLine(std::string_view line);

// Whether `line` holds nothing but blanks (spaces, tabs, a trailing CR).
bool IsBlankLine(std::string_view line);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_JSONL_H_
