// RFC 4180 CSV as `kyvo dump --format csv` writes it and `kyvo import --format csv`
// reads it: records of fields separated by commas; a field holding a comma, a quote, CR
// or LF is quoted, with each quote inside written twice; records end with CRLF.
//
// The reader takes one record at a time from a stream, so a whole input is never held.
// It accepts what RFC 4180 allows plus a bare LF as a record end and a last record
// without an end. It refuses, with a message naming the line and the column (byte
// position in the line, from 1): a quote inside an unquoted field, anything but a comma
// or a record end after a closing quote, a quoted field the input ends in, and a record
// longer than kMaxCsvRecordBytes (so that one missing quote cannot make it hold a whole
// input). An empty line is a record of one empty field; the caller decides what it means.
#ifndef KYVO_TOOLS_KYVO_CSV_H_
#define KYVO_TOOLS_KYVO_CSV_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/error.h"

namespace kyvo::cli {

// The longest record the reader takes, in bytes of input.
inline constexpr std::size_t kMaxCsvRecordBytes = std::size_t{1} << 20;

// Appends `fields` as one record, CRLF included, quoting the fields that need it.
void AppendCsvRecord(std::string& out, const std::vector<std::string>& fields);

// Reads the records of one input in order.
class CsvReader {
 public:
  // Reads from `in`, which must outlive the reader.
  explicit CsvReader(std::istream& in) : in_(*in.rdbuf()) {}

  // The next record's fields into `fields`; false at the end of the input (then `fields`
  // is empty). Fails on a malformed record, or when the stream fails.
  Result<bool> Next(std::vector<std::string>& fields);

  // The line (from 1) the record last returned began on.
  std::uint64_t line() const { return recordLine_; }
  // How many bytes of input the reader has taken so far.
  std::uint64_t bytesRead() const { return bytes_; }

 private:
  // The next byte, or -1 at the end of the input.
  int Take();
  // A message about the byte just taken: "line L, column C: what".
  Error Fault(std::string_view what) const;

  std::streambuf& in_;
  std::uint64_t line_ = 1;    // the line of the next byte
  std::uint64_t column_ = 0;  // the column of the byte just taken
  std::uint64_t recordLine_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_CSV_H_
