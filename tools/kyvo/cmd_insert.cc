// The row commands: insert and import.
//
// Each named column must be an active column of the table and each value must suit its
// type (values.h). The first column, when it is a live integer column without a value,
// gets an automatic key as the object-mapping layer numbers records (core/auto_key.h):
// one above the greatest non-negative key the table and the rows before it hold, 1 when
// there is none; negative keys never count (one above the number of rows ever inserted,
// deleted ones included, for a table without a primary-key tree). For a table whose primary index is a primary-key tree
// (type 2), which refuses a key it already holds, every row's key is looked up before the
// row goes in. The rows go in in one transaction: a failure stores none of them. `insert`
// reports the key it stored.
//
// import streams: it reads one input record, checks it and inserts it before it reads
// the next, so it holds one record of input at a time (the transaction spills to the
// file once it outgrows the cache). A fault in any record rolls the whole import back.
// A repeated key is found in the table itself; when the row holding it came from this
// import (its pk is one this import numbered), the message names that row's input line,
// found from the pk: rows are numbered one after another, and the import remembers only
// where the input lines stop following the rows one for one (blank lines, records
// spanning several lines).
//
// Progress: on a terminal, import redraws one line on the error stream (rows so far,
// rows per second, the share of the input read when its size is known) at most four
// times a second, and ends it with a line break. It is silent when the error stream is
// not a terminal or with --quiet.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/common/shortened.h"
#include "kyvo/core/auto_key.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/util/bytes.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/csv.h"
#include "tools/kyvo/database.h"
#include "tools/kyvo/jsonl.h"
#include "tools/kyvo/output.h"
#include "tools/kyvo/values.h"

namespace kyvo::cli {

namespace {

using core::types::FieldType;
using core::types::FieldValue;
using Row = std::vector<FieldValue>;

// Collects the values of one row and checks each column.
class RowBuilder {
 public:
  explicit RowBuilder(const core::Table& t) : t_(t) {}

  // The type of live column `name`, checking it was not given before in this row.
  Result<FieldType> Column(const std::string& name, const Row& row) const {
    std::optional<FieldType> type = t_.GetActiveFieldType(name);
    if (!type) return Fail("no column " + Quoted(name) + " in table " + Quoted(t_.Name()));
    for (const FieldValue& fv : row) {
      if (fv.FieldName == name) return Fail("column " + Quoted(name) + " given twice");
    }
    return *type;
  }

  // The live integer key column (the first column), or nullptr.
  const core::types::FieldInfo* KeyColumn() const {
    if (t_.Fields().empty()) return nullptr;
    const core::types::FieldInfo& first = t_.Fields()[0];
    if (core::util::IsHighBitSet(first.FieldType) || !IsIntegerType(first.FieldType)) return nullptr;
    return &first;
  }

  // The row's value of the key column, or nullptr.
  const Value* KeyValue(const Row& row) const {
    const core::types::FieldInfo* key = KeyColumn();
    if (key == nullptr) return nullptr;
    for (const FieldValue& fv : row) {
      if (fv.FieldName == key->FieldName) return &fv.Value;
    }
    return nullptr;
  }

  // Gives the key column the automatic key `*next` when the row has no value for it, and
  // keeps `*next` above every non-negative key of a primary-key tree seen so far.
  Status FillKey(Row& row, std::uint64_t* next) const {
    const core::types::FieldInfo* key = KeyColumn();
    if (key == nullptr) return {};
    if (const Value* given = KeyValue(row)) {
      if (ordered_ && key->FieldType == 4) {
        if (const auto* k = std::get_if<std::uint64_t>(given)) {
          *next = core::AutomaticKeyAfterGiven(*next, *k);
        }
      }
      return {};
    }
    if (*next == core::kNoAutomaticKey) {
      return Fail("no automatic key is left above the greatest key");
    }
    // An int64 key takes the number as its stored bits, so every key up to the greatest
    // unsigned one can be given; the narrower columns take it as text would give it.
    Value v = *next;
    if (key->FieldType != 4) {
      Result<Value> parsed = ValueFromText(std::to_string(*next), key->FieldType, key->FieldName);
      if (!parsed) return Fail(parsed.error());
      v = *parsed;
    }
    row.insert(row.begin(), FieldValue{key->FieldName, v});
    ++*next;
    return {};
  }

  // Where automatic keys start: one above the greatest non-negative key of a
  // primary-key tree (1 when there is none), else one above the rows ever inserted.
  std::uint64_t FirstAutomaticKey(core::Table& t) {
    const core::IndexMeta* p = PrimaryIndex(t);
    ordered_ = p != nullptr && core::index::UniqueKeys(p->IndexType);
    return t.NextAutomaticKey();
  }

 private:
  const core::Table& t_;
  bool ordered_ = false;  // the table has a primary-key tree: keys are unique and ordered
};

// The key of `row` in the table's primary-key tree, if the table has one (type 2).
std::optional<Bytes> PrimaryKey(core::Table& t, const Row& row) {
  const core::IndexMeta* p = PrimaryIndex(t);
  if (p == nullptr || !core::index::UniqueKeys(p->IndexType)) return std::nullopt;
  const Bytes image = t.serializeRow(row);
  return t.indexMeta().extractIndexKey(image, *p, t.Fields(), t.activeVersion(), t.versions());
}

// A key as messages show it: the number of an 8-byte key, else "given".
std::string KeyText(const Bytes& key) {
  return key.size() == 8 ? std::to_string(LoadBE64(key.data())) : "given";
}

// The pk of the row the table's primary-key tree holds under `key`, if any: the lookup the
// mapping layer's Update, Delete and Upsert make (core::Table::FindRowByKey). Fails when
// a page on the way cannot be read. REQUIRES: `key` came from PrimaryKey.
Result<std::optional<std::uint64_t>> StoredPK(core::Table& t, const Bytes& key) {
  Result<std::optional<core::index::RowRef>> row = t.FindRowByKey(key);
  if (!row) return Fail(row.error());
  if (!*row || (*row)->stored.size() < 8) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{LoadBE64((*row)->stored.data())};
}

// "line 3: " for messages about a row labelled "line 3"; nothing for an unlabelled row.
std::string Prefix(const std::string& label) { return label.empty() ? "" : label + ": "; }

// Checks that no row repeats a key of the table or of an earlier row. `labels` name the
// rows in messages.
Status CheckKeys(core::Table& t, const std::vector<Row>& rows,
                 const std::vector<std::string>& labels) {
  std::map<Bytes, std::size_t> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::optional<Bytes> key = PrimaryKey(t, rows[i]);
    if (!key) continue;
    const std::string text = KeyText(*key);
    if (auto [it, fresh] = seen.try_emplace(*key, i); !fresh) {
      return Fail(Prefix(labels[i]) + "key " + text + " repeats the key of " + labels[it->second]);
    }
    Result<std::optional<std::uint64_t>> stored = StoredPK(t, *key);
    if (!stored) return Fail(Prefix(labels[i]) + "key lookup failed: " + stored.error().message());
    if (*stored) {
      return Fail(Prefix(labels[i]) + "table " + Quoted(t.Name()) +
                  " already holds a row with key " + text);
    }
  }
  return {};
}

// Inserts the rows in order, in one transaction, and closes the database: either every
// row is stored or none. Returns the pks.
Result<std::vector<std::uint64_t>> InsertAll(core::DB& db, core::Table& t,
                                             const std::vector<Row>& rows,
                                             const std::vector<std::string>& labels,
                                             const std::string& path) {
  auto failed = [&](const std::string& message) {
    IgnoreError(db.Rollback(), "the failure that stops the insert is the one reported");
    IgnoreError(db.Close(), "the failure that stops the insert is the one reported");
    return Fail(message + "; nothing was stored");
  };
  if (Status st = db.Begin(); !st) return failed(Quoted(path) + ": " + st.error().message());
  std::vector<std::uint64_t> pks;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Result<std::uint64_t> pk = t.InsertRow(rows[i]);
    if (!pk) {
      return failed(Prefix(labels[i]) + "insert failed after " + std::to_string(i) +
                    " rows: " + pk.error().message());
    }
    pks.push_back(*pk);
  }
  if (Status st = db.Commit(); !st)
    return failed(Quoted(path) + ": commit: " + st.error().message());
  if (Status st = CloseDb(db, path); !st) return Fail(st.error());
  return pks;
}

}  // namespace

Result<int> RunInsert(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  RowBuilder builder(t);

  Row row;
  for (std::size_t i = 2; i < a.args.size(); ++i) {
    const std::string& arg = a.args[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return Fail("expected COL=VALUE, got " + Quoted(Shortened(arg)));
    const std::string name = arg.substr(0, eq);
    Result<FieldType> type = builder.Column(name, row);
    if (!type) return Fail(type.error());
    Result<Value> v = ValueFromText(std::string_view(arg).substr(eq + 1), *type, name);
    if (!v) return Fail(v.error());
    row.push_back({name, std::move(*v)});
  }
  std::uint64_t next = builder.FirstAutomaticKey(t);
  if (Status st = builder.FillKey(row, &next); !st) return Fail(st.error());
  const std::vector<Row> rows = {row};
  const std::vector<std::string> labels = {""};
  if (Status st = CheckKeys(t, rows, labels); !st) return Fail(st.error());
  Result<std::vector<std::uint64_t>> pks = InsertAll(**db, t, rows, labels, path);
  if (!pks) return Fail(pks.error());
  io.out << "inserted 1 row into table " << Quoted(t.Name());
  if (const Value* key = builder.KeyValue(row)) {
    io.out << " (key " << PlainText(Shown(*key, t.Fields()[0].FieldType)) << ")\n";
  } else {
    io.out << " (pk " << pks->front() << ")\n";
  }
  return 0;
}

namespace {

// The input line each imported row began on, from its ordinal (0 for the first row):
// kept as the points where the lines stop following the rows one for one.
class LineMap {
 public:
  void Add(std::uint64_t ordinal, std::uint64_t line) {
    if (jumps_.empty() || jumps_.back().second + (ordinal - jumps_.back().first) != line) {
      jumps_.emplace_back(ordinal, line);
    }
  }
  // REQUIRES: `ordinal` was added.
  std::uint64_t LineOf(std::uint64_t ordinal) const {
    auto it = std::upper_bound(jumps_.begin(), jumps_.end(), ordinal,
                               [](std::uint64_t o, const auto& j) { return o < j.first; });
    --it;
    return it->second + (ordinal - it->first);
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> jumps_;  // (ordinal, line)
};

// The progress line of an import on a terminal.
class Progress {
 public:
  // Draws on `out` (none: silent); `total` is the input's size in bytes, 0 when unknown.
  Progress(std::ostream* out, std::uint64_t total) : out_(out), total_(total) {}

  // Redraws when a quarter of a second has passed since the last drawing.
  void Update(std::uint64_t rows, std::uint64_t bytesRead) {
    if (out_ == nullptr || (rows & 0x3FF) != 0) return;  // the clock is read every 1024 rows
    const Clock::time_point now = Clock::now();
    if (now - drawn_ < kInterval) return;
    Draw(rows, bytesRead, now);
  }
  // Draws the final figures and ends the line.
  void Finish(std::uint64_t rows, std::uint64_t bytesRead) {
    if (out_ == nullptr) return;
    Draw(rows, bytesRead, Clock::now());
    *out_ << "\n" << std::flush;
  }
  // Ends a line drawn so far, so that an error message starts on a line of its own.
  void Abandon() {
    if (out_ != nullptr && drawn_ != start_) *out_ << "\n" << std::flush;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{250};

  void Draw(std::uint64_t rows, std::uint64_t bytesRead, Clock::time_point now) {
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::ostringstream line;
    line << "\r" << rows << (rows == 1 ? " row" : " rows") << ", "
         << static_cast<std::uint64_t>(seconds > 0 ? static_cast<double>(rows) / seconds : 0)
         << " rows/s";
    if (total_ > 0) {
      line << ", " << std::min<std::uint64_t>(100, bytesRead * 100 / total_) << "% of the input";
    }
    line << "\x1b[K";  // clears what a longer earlier drawing left
    *out_ << line.str() << std::flush;
  }

  std::ostream* out_;
  std::uint64_t total_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_ = start_;
};

// The size of the input when it is a regular file (its size in bytes), else 0.
std::uint64_t InputSize(std::istream& in) {
  const std::istream::pos_type here = in.tellg();
  if (here == std::istream::pos_type(-1)) {
    in.clear();
    return 0;
  }
  in.seekg(0, std::ios::end);
  const std::istream::pos_type end = in.tellg();
  in.seekg(here);
  if (end == std::istream::pos_type(-1) || !in) {
    in.clear();
    return 0;
  }
  return static_cast<std::uint64_t>(end - here);
}

// One record of JSON lines input: the next non-blank line, as a row. Returns false at
// the end of the input.
class JsonLinesReader {
 public:
  JsonLinesReader(std::istream& in, RowBuilder& builder) : in_(in), builder_(builder) {}

  Result<bool> Next(Row& row, std::uint64_t& line) {
    while (std::getline(in_, text_)) {
      bytes_ += text_.size() + 1;
      line = ++lineNo_;
      if (IsBlankLine(text_)) continue;
      const std::string prefix = "line " + std::to_string(line) + ": ";
      Result<JsonObject> obj = ParseJsonLine(text_);
      if (!obj) return Fail(prefix + obj.error().message());
      row.clear();
      for (const auto& [name, value] : *obj) {
        Result<FieldType> type = builder_.Column(name, row);
        if (!type) return Fail(prefix + type.error().message());
        Result<Value> v = ValueFromJson(value, *type, name);
        if (!v) return Fail(prefix + v.error().message());
        // A JSON null leaves the column without a value.
        if (std::holds_alternative<NoValue>(*v)) continue;
        row.push_back({name, std::move(*v)});
      }
      return true;
    }
    if (in_.bad()) return Fail(std::string("reading the input failed: ") + std::strerror(errno));
    return false;
  }

  std::uint64_t bytesRead() const { return bytes_; }

 private:
  std::istream& in_;
  RowBuilder& builder_;
  std::string text_;
  std::uint64_t lineNo_ = 0;
  std::uint64_t bytes_ = 0;
};

// The value of one CSV field for column `column` of `type`, as dump --format csv prints
// values: an empty field gives no value; in a text column, "0x" and hex digits whose
// bytes are not UTF-8 stand for those bytes (dump prints only such bytes that way, so
// any other text, "0x41" included, is the text itself).
Result<Value> ValueFromCsv(std::string_view text, FieldType type, std::string_view column) {
  if (text.empty()) return Value{NoValue{}};
  if (!IsIntegerType(type) && text.starts_with("0x") && text.size() % 2 == 0) {
    std::string bytes;
    bool hex = true;
    auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    };
    for (std::size_t i = 2; i < text.size() && hex; i += 2) {
      const int hi = digit(text[i]);
      const int lo = digit(text[i + 1]);
      hex = hi >= 0 && lo >= 0;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
    if (hex && !IsValidUtf8(raw)) return ValueFromText(bytes, type, column);
  }
  return ValueFromText(text, type, column);
}

// One record of CSV input after its header line, as a row. Returns false at the end of
// the input. Empty lines are skipped.
class CsvRowReader {
 public:
  CsvRowReader(std::istream& in, RowBuilder& builder) : csv_(in), builder_(builder) {}

  Result<bool> Next(Row& row, std::uint64_t& line) {
    if (!headerRead_) {
      headerRead_ = true;
      Result<bool> got = csv_.Next(fields_);
      if (!got) return Fail(got.error());
      if (!*got) return false;
      Row names;  // the header's columns, to refuse one named twice
      for (const std::string& name : fields_) {
        Result<FieldType> type = builder_.Column(name, names);
        if (!type) return Fail("line 1: " + type.error().message());
        names.push_back({name, Value{NoValue{}}});
        columns_.emplace_back(name, *type);
      }
    }
    while (true) {
      Result<bool> got = csv_.Next(fields_);
      if (!got) return Fail(got.error());
      if (!*got) return false;
      line = csv_.line();
      if (fields_.size() == 1 && fields_[0].empty() && columns_.size() > 1) continue;
      const std::string prefix = "line " + std::to_string(line) + ": ";
      if (fields_.size() != columns_.size()) {
        return Fail(prefix + std::to_string(fields_.size()) +
                    (fields_.size() == 1 ? " field" : " fields") + ", the header names " +
                    std::to_string(columns_.size()) +
                    (columns_.size() == 1 ? " column" : " columns"));
      }
      row.clear();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        const auto& [name, type] = columns_[i];
        Result<Value> v = ValueFromCsv(fields_[i], type, name);
        if (!v) return Fail(prefix + v.error().message());
        if (std::holds_alternative<NoValue>(*v)) continue;
        row.push_back({name, std::move(*v)});
      }
      return true;
    }
  }

  std::uint64_t bytesRead() const { return csv_.bytesRead(); }

 private:
  CsvReader csv_;
  RowBuilder& builder_;
  bool headerRead_ = false;
  std::vector<std::pair<std::string, FieldType>> columns_;  // named by the header
  std::vector<std::string> fields_;
};

// The records of an import input in its format.
class ImportReader {
 public:
  ImportReader(bool csv, std::istream& in, RowBuilder& builder) {
    if (csv) {
      csv_.emplace(in, builder);
    } else {
      json_.emplace(in, builder);
    }
  }
  Result<bool> Next(Row& row, std::uint64_t& line) {
    return csv_ ? csv_->Next(row, line) : json_->Next(row, line);
  }
  std::uint64_t bytesRead() const { return csv_ ? csv_->bytesRead() : json_->bytesRead(); }

 private:
  std::optional<CsvRowReader> csv_;
  std::optional<JsonLinesReader> json_;
};

}  // namespace

Result<int> RunImport(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  bool csv = false;
  if (std::optional<std::string> f = a.Value("format")) {
    if (*f != "jsonl" && *f != "csv") return Fail("--format takes jsonl or csv, got " + Quoted(*f));
    csv = *f == "csv";
  }
  std::ifstream file;
  std::istream* in = &io.in;
  if (a.args.size() == 3 && a.args[2] != "-") {
    // A directory opens as a stream but cannot be read: say so, with the system's words.
    std::error_code ec;
    if (std::filesystem::is_directory(a.args[2], ec)) {
      return Fail(Quoted(a.args[2]) + ": cannot read: " + std::strerror(EISDIR));
    }
    file.open(a.args[2], std::ios::binary);
    if (!file) {
      return Fail(Quoted(a.args[2]) + ": cannot open for reading: " + std::strerror(errno));
    }
    in = &file;
  }
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  RowBuilder builder(t);
  ImportReader reader(csv, *in, builder);
  Progress progress(a.Has("quiet") ? nullptr : io.progress, io.progress ? InputSize(*in) : 0);

  std::uint64_t next = builder.FirstAutomaticKey(t);
  // Rows this import stores are numbered from here on (Table::InsertRow): one above the
  // rows ever inserted, which deleted rows still count.
  const std::uint64_t firstPK = t.RowsInserted() + 1;
  LineMap lines;
  // Any fault from here on rolls back what the import stored so far.
  auto failed = [&](const std::string& message) {
    progress.Abandon();
    IgnoreError((*db)->Rollback(), "the failure that stops the import is the one reported");
    IgnoreError((*db)->Close(), "the failure that stops the import is the one reported");
    return Fail(message);
  };
  if (Status st = (*db)->Begin(); !st) return failed(Quoted(path) + ": " + st.error().message());
  std::uint64_t count = 0;
  Row row;
  std::uint64_t line = 0;
  while (true) {
    Result<bool> more = reader.Next(row, line);
    if (!more) return failed(more.error().message());
    if (!*more) break;
    const std::string prefix = "line " + std::to_string(line) + ": ";
    if (Status st = builder.FillKey(row, &next); !st) return failed(prefix + st.error().message());
    if (std::optional<Bytes> key = PrimaryKey(t, row)) {
      Result<std::optional<std::uint64_t>> stored = StoredPK(t, *key);
      if (!stored) return failed(prefix + "key lookup failed: " + stored.error().message());
      if (const std::optional<std::uint64_t>& pk = *stored) {
        if (*pk >= firstPK) {
          return failed(prefix + "key " + KeyText(*key) + " repeats the key of line " +
                        std::to_string(lines.LineOf(*pk - firstPK)));
        }
        return failed(prefix + "table " + Quoted(t.Name()) + " already holds a row with key " +
                      KeyText(*key));
      }
    }
    if (Result<std::uint64_t> pk = t.InsertRow(row); !pk) {
      return failed(prefix + "insert failed after " + std::to_string(count) +
                    " rows: " + pk.error().message() + "; nothing was stored");
    }
    lines.Add(count, line);
    ++count;
    progress.Update(count, reader.bytesRead());
  }
  if (Status st = (*db)->Commit(); !st) {
    return failed(Quoted(path) + ": commit: " + st.error().message() + "; nothing was stored");
  }
  if (Status st = CloseDb(**db, path); !st) return Fail(st.error());
  progress.Finish(count, reader.bytesRead());
  io.out << "imported " << count << (count == 1 ? " row" : " rows") << " into table "
         << Quoted(t.Name()) << "\n";
  return 0;
}

}  // namespace kyvo::cli
