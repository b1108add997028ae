#include "tools/kyvo/output.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "kyvo/core/util/utf8.h"
#include "tools/kyvo/csv.h"

namespace kyvo::cli {

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "table") return Format::kTable;
  if (name == "jsonl") return Format::kJsonl;
  if (name == "csv") return Format::kCsv;
  return std::nullopt;
}

namespace {

// Decodes the UTF-8 sequence at `s[i]`, advancing `i`; none for a malformed sequence.
std::optional<char32_t> DecodeUtf8(std::span<const std::uint8_t> s, std::size_t& i) {
  char32_t cp = 0;
  const std::size_t n = core::util::DecodeUtf8(
      std::string_view(reinterpret_cast<const char*>(s.data()) + i, s.size() - i), &cp);
  if (n == 0) return std::nullopt;
  i += n;
  return cp;
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool IsCombining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B || c == 0x200D;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Text of a byte value: the trimmed bytes when they are UTF-8, else 0x + hex.
std::string BytesText(std::span<const std::uint8_t> b) {
  b = TrimZeros(b);
  if (IsValidUtf8(b)) return std::string(b.begin(), b.end());
  return "0x" + HexString(b);
}

}  // namespace

bool IsValidUtf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    if (!DecodeUtf8(b, i)) return false;
  }
  return true;
}

std::span<const std::uint8_t> TrimZeros(std::span<const std::uint8_t> b) {
  std::size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) --n;
  return b.first(n);
}

std::string HexString(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xF]);
  }
  return out;
}

std::size_t DisplayWidth(std::string_view utf8) {
  std::span<const std::uint8_t> b = AsBytes(utf8);
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < b.size()) {
    std::optional<char32_t> c = DecodeUtf8(b, i);
    if (!c) {  // not expected for valid input; count the byte and go on
      ++i;
      ++width;
      continue;
    }
    width += IsCombining(*c) ? 0 : IsWide(*c) ? 2 : 1;
  }
  return width;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string JsonValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoValue>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string out;
          if (IsValidUtf8(AsBytes(x))) {
            AppendJsonString(out, x);
          } else {
            out = "{\"hex\": \"" + HexString(AsBytes(x)) + "\"}";
          }
          return out;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          std::span<const std::uint8_t> b = TrimZeros(x);
          if (!IsValidUtf8(b)) return "{\"hex\": \"" + HexString(b) + "\"}";
          std::string out;
          AppendJsonString(out,
                           std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
          return out;
        } else if constexpr (std::is_floating_point_v<T>) {
          // JSON has no NaN or infinity.
          if (x != x || x - x != 0) return "null";
          return ValueToString(Value(x));
        } else {
          return ValueToString(Value(x));
        }
      },
      v);
}

std::string PlainText(const Value& v) {
  if (std::holds_alternative<NoValue>(v)) return "";
  if (const Bytes* b = std::get_if<Bytes>(&v)) return BytesText(*b);
  if (const std::string* s = std::get_if<std::string>(&v)) {
    if (IsValidUtf8(AsBytes(*s))) return *s;
    return "0x" + HexString(AsBytes(*s));
  }
  return ValueToString(v);
}

namespace {

const Value* FindValue(const std::vector<core::types::FieldValue>& row, std::string_view name) {
  for (const core::types::FieldValue& fv : row) {
    if (fv.FieldName == name) return &fv.Value;
  }
  return nullptr;
}

// Escapes control characters so that a cell stays on one line.
std::string TableCell(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The table format measures its columns on the first kMeasuredRows rows: while it has
// no more, it holds them and prints them at End exactly fitted; once the window is full
// it prints the header and the held rows and then each further row as it comes, in the
// same widths (a later, wider cell runs past its column). So a dump of any size holds
// at most one window of rows and its first lines come out at once.
constexpr std::size_t kMeasuredRows = 1000;

class TableWriter : public RowWriter {
 public:
  explicit TableWriter(std::ostream& out) : out_(out) {}

  void Begin(const std::vector<OutputColumn>& columns) override { columns_ = columns; }

  void Row(const std::vector<core::types::FieldValue>& row) override {
    std::vector<std::string> cells;
    cells.reserve(columns_.size());
    for (const OutputColumn& c : columns_) {
      const Value* v = FindValue(row, c.name);
      cells.push_back(v == nullptr ? "" : TableCell(PlainText(*v)));
    }
    ++count_;
    if (!widths_.empty()) {
      PrintLine(cells, widths_);
      return;
    }
    held_.push_back(std::move(cells));
    if (held_.size() >= kMeasuredRows) PrintHeld();
  }

  void End() override {
    if (widths_.empty()) PrintHeld();
    out_ << "(" << count_ << (count_ == 1 ? " row)" : " rows)") << "\n";
  }

 private:
  // Fixes the widths from the header and the held rows and prints them all.
  void PrintHeld() {
    std::vector<std::string> header;
    for (const OutputColumn& c : columns_) {
      header.push_back(TableCell(c.name));
      widths_.push_back(DisplayWidth(header.back()));
    }
    for (const auto& cells : held_) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        widths_[i] = std::max(widths_[i], DisplayWidth(cells[i]));
      }
    }
    PrintLine(header, widths_);
    std::vector<std::string> rule;
    for (std::size_t w : widths_) rule.push_back(std::string(w, '-'));
    PrintLine(rule, widths_);
    for (const auto& cells : held_) PrintLine(cells, widths_);
    held_.clear();
    held_.shrink_to_fit();
    // A table without columns has no widths to fix: it prints its header once all the
    // same, and every later (empty) row as it comes.
    if (widths_.empty()) widths_.push_back(0);
  }

  void PrintLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += "  ";
      const std::size_t pad = widths[i] - std::min(widths[i], DisplayWidth(cells[i]));
      const bool last = i + 1 == cells.size();
      if (columns_[i].numeric) {
        line.append(pad, ' ');
        line += cells[i];
      } else {
        line += cells[i];
        if (!last) line.append(pad, ' ');
      }
    }
    // Empty cells at the end of a line leave no trailing blanks.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out_ << line << "\n";
  }

  std::ostream& out_;
  std::vector<OutputColumn> columns_;
  std::vector<std::vector<std::string>> held_;  // rows not yet printed (the window)
  std::vector<std::size_t> widths_;             // empty until the widths are fixed
  std::uint64_t count_ = 0;
};

class JsonlWriter : public RowWriter {
 public:
  explicit JsonlWriter(std::ostream& out) : out_(out) {}

  void Begin(const std::vector<OutputColumn>&) override {}

  void Row(const std::vector<core::types::FieldValue>& row) override {
    std::string line = "{";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += ", ";
      const std::string& name = row[i].FieldName;
      if (IsValidUtf8(AsBytes(name))) {
        AppendJsonString(line, name);
      } else {
        // A key must be a string: show a name that is not UTF-8 by its hex bytes.
        AppendJsonString(line, "0x" + HexString(AsBytes(name)));
      }
      line += ": ";
      line += JsonValue(row[i].Value);
    }
    line += "}\n";
    out_ << line;
  }

  void End() override {}

 private:
  std::ostream& out_;
};

class CsvWriter : public RowWriter {
 public:
  explicit CsvWriter(std::ostream& out) : out_(out) {}

  void Begin(const std::vector<OutputColumn>& columns) override {
    names_.clear();
    std::vector<std::string> header;
    for (const OutputColumn& c : columns) {
      names_.push_back(c.name);
      header.push_back(c.name);
    }
    Print(header);
  }

  void Row(const std::vector<core::types::FieldValue>& row) override {
    std::vector<std::string> cells;
    for (const std::string& name : names_) {
      const Value* v = FindValue(row, name);
      cells.push_back(v == nullptr ? "" : PlainText(*v));
    }
    Print(cells);
  }

  void End() override {}

 private:
  void Print(const std::vector<std::string>& cells) {
    std::string line;
    AppendCsvRecord(line, cells);
    out_ << line;
  }

  std::ostream& out_;
  std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<RowWriter> MakeRowWriter(Format format, std::ostream& out) {
  switch (format) {
    case Format::kJsonl:
      return std::make_unique<JsonlWriter>(out);
    case Format::kCsv:
      return std::make_unique<CsvWriter>(out);
    case Format::kTable:
      break;
  }
  return std::make_unique<TableWriter>(out);
}

}  // namespace kyvo::cli
