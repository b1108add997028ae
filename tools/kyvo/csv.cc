// The RFC 4180 reader and writer of the tool (csv.h).
//
// The reader is a small state machine over the bytes of one record: at the start of a
// field, inside an unquoted field, inside a quoted field, and just after a quote in a
// quoted field (a second quote is a quote of the text; a comma or a record end closes
// the field). A CR ends a record only together with a following LF; elsewhere in an
// unquoted field it is text, as RFC 4180 does not allow it there but dump never writes
// it unquoted either.
#include "tools/kyvo/csv.h"

namespace kyvo::cli {

void AppendCsvRecord(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& s = fields[i];
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
      out += s;
      continue;
    }
    out.push_back('"');
    for (char c : s) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out += "\r\n";
}

int CsvReader::Take() {
  const int c = in_.sbumpc();
  if (c == std::char_traits<char>::eof()) return -1;
  ++bytes_;
  ++column_;
  return c;
}

Error CsvReader::Fault(std::string_view what) const {
  return Error("line " + std::to_string(line_) + ", column " + std::to_string(column_) + ": " +
               std::string(what));
}

Result<bool> CsvReader::Next(std::vector<std::string>& fields) {
  fields.clear();
  const std::uint64_t start = bytes_;
  int c = Take();
  if (c < 0) return false;
  recordLine_ = line_;
  fields.emplace_back();
  enum class State { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted } state = State::kFieldStart;
  // Ends the line just taken (an LF): the next byte is on a new line.
  auto newLine = [this] {
    ++line_;
    column_ = 0;
  };
  // Whether byte `b` (with the one after it, for CR LF) ends the record outside quotes.
  auto endsRecord = [&](int b) {
    if (b == '\r' && in_.sgetc() == '\n') b = Take();
    if (b != '\n') return false;
    newLine();
    return true;
  };
  for (;; c = Take()) {
    if (bytes_ - start > kMaxCsvRecordBytes) {
      return Fail(Fault("record longer than " + std::to_string(kMaxCsvRecordBytes) + " bytes"));
    }
    if (c < 0) {
      if (state == State::kQuoted) return Fail(Fault("the input ends inside a quoted field"));
      return true;  // a last record without a line end
    }
    std::string& field = fields.back();
    switch (state) {
      case State::kFieldStart:
      case State::kUnquoted:
        if (c == ',') {
          fields.emplace_back();
          state = State::kFieldStart;
        } else if (endsRecord(c)) {
          return true;
        } else if (c == '"') {
          if (state == State::kUnquoted) return Fail(Fault("a quote inside an unquoted field"));
          state = State::kQuoted;
        } else {
          field.push_back(static_cast<char>(c));
          state = State::kUnquoted;
        }
        break;
      case State::kQuoted:
        if (c == '"') {
          state = State::kQuoteInQuoted;
        } else {
          if (c == '\n') newLine();
          field.push_back(static_cast<char>(c));
        }
        break;
      case State::kQuoteInQuoted:
        if (c == '"') {
          field.push_back('"');
          state = State::kQuoted;
        } else if (c == ',') {
          fields.emplace_back();
          state = State::kFieldStart;
        } else if (endsRecord(c)) {
          return true;
        } else {
          return Fail(Fault("expected a comma or a line end after a closing quote"));
        }
        break;
    }
  }
}

}  // namespace kyvo::cli
