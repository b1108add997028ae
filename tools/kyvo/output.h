// Output formats of `kyvo dump`: an aligned table for people, JSON lines and RFC 4180
// CSV, plus the text helpers they share (UTF-8 validation, display width, JSON string
// escaping).
//
// Values arrive as the dump command hands them on: integers of any width and signedness
// (dump widens them to the tool's reading of their column, values.h) and byte sequences
// of the column's full width for text columns. Every format prints integers in decimal
// and text columns with their trailing zero bytes removed. Bytes that are not valid UTF-8 after trimming print
// as {"hex": "..."} in JSON and as "0x" followed by lower-case hex digits in the table
// and CSV formats. In the table format control characters are escaped (\n, \t, \r,
// \xNN) so that a value never breaks the alignment.
#ifndef KYVO_TOOLS_KYVO_OUTPUT_H_
#define KYVO_TOOLS_KYVO_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/value.h"
#include "kyvo/core/types/types.h"

namespace kyvo::cli {

enum class Format { kTable, kJsonl, kCsv };

// "table", "jsonl" or "csv"; none for anything else.
std::optional<Format> ParseFormat(std::string_view name);

// Whether `b` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::span<const std::uint8_t> b);

// `b` without its trailing zero bytes.
std::span<const std::uint8_t> TrimZeros(std::span<const std::uint8_t> b);

// Lower-case hex digits of `b`.
std::string HexString(std::span<const std::uint8_t> b);

// Columns a terminal gives `utf8`: 2 for East Asian wide and full-width characters, 0
// for combining marks, 1 for the rest. REQUIRES: valid UTF-8.
std::size_t DisplayWidth(std::string_view utf8);

// Appends `s` as a JSON string literal, quotes included. Control characters, the quote
// and the backslash are escaped; other bytes are copied. REQUIRES: valid UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

// A value as a JSON value: a number, a string, {"hex": "..."}, true/false or null.
std::string JsonValue(const Value& v);

// A value as plain text for the table and CSV formats (before CSV quoting or table
// escaping); no value gives the empty text.
std::string PlainText(const Value& v);

// One column of the table and CSV formats.
struct OutputColumn {
  std::string name;
  bool numeric = false;  // right-aligned in the table format
};

// Writes rows in one format. `Begin` is called once before the rows and `End` once after
// them. Each row is printed as it comes, except that the table format holds the first
// rows (up to a window of 1000) to measure its columns on them.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // `columns` are the columns of the table and CSV formats, in output order; a row's
  // value for a column is found by name, and a value the row lacks prints empty. JSON
  // lines ignore them and print each row's own columns in the row's order.
  virtual void Begin(const std::vector<OutputColumn>& columns) = 0;
  virtual void Row(const std::vector<core::types::FieldValue>& row) = 0;
  virtual void End() = 0;
};

// A writer for `format` that prints to `out`, which must outlive it.
std::unique_ptr<RowWriter> MakeRowWriter(Format format, std::ostream& out);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_OUTPUT_H_
