// The row commands: insert and import.
//
// Both build every row before the first insert: each named column must be an active
// column of the table and each value must suit its type (values.h). The first column,
// when it is a live integer column without a value, gets an automatic key as the
// object-mapping layer numbers records (core/auto_key.h): one above the greatest
// non-negative key the table and the rows before it hold, 1 when there is none; negative
// keys never count (the table's row count plus one for a table without a primary-key
// tree). For a table whose primary index is a primary-key tree (type 2), which refuses a
// key it already holds, every row's key is checked against the table and against the
// other rows before anything is written. The rows go in in one transaction: a failure
// stores none of them. `insert` reports the key it stored.
#include <fstream>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/auto_key.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/util/bytes.h"
#include "tools/kyvo/commands.h"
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
  // primary-key tree (1 when there is none), else the row count plus one.
  std::uint64_t FirstAutomaticKey(core::Table& t) {
    const core::IndexMeta* p = PrimaryIndex(t);
    ordered_ = p != nullptr && p->IndexType == core::page::IndexTypePrimary;
    return t.NextAutomaticKey();
  }

 private:
  const core::Table& t_;
  bool ordered_ = false;  // the table has a primary-key tree: keys are unique and ordered
};

// The key of `row` in the table's primary-key tree, if the table has one (type 2).
std::optional<Bytes> PrimaryKey(core::Table& t, const Row& row) {
  const core::IndexMeta* p = PrimaryIndex(t);
  if (p == nullptr || p->IndexType != core::page::IndexTypePrimary) return std::nullopt;
  const Bytes image = t.serializeRow(row);
  return t.indexMeta().extractIndexKey(image, *p, t.Fields(), t.activeVersion(), t.versions());
}

// Whether the table's primary-key tree holds `key`.
bool KeyStored(core::Table& t, const Bytes& key) {
  const core::IndexMeta* p = PrimaryIndex(t);
  core::index::IndexHandler* h = core::index::Compose().GetHandler(p->IndexType);
  if (h == nullptr) return false;
  bool found = false;
  const core::index::ByteView k(key);
  (void)h->RangeScan(t.handle(), p->EntryPage, k, k, true, true, false, [&](core::index::ByteView) {
    found = true;
    return false;
  });
  return found;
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
    const std::string text = key->size() == 8 ? std::to_string(LoadBE64(key->data())) : "given";
    if (auto [it, fresh] = seen.try_emplace(*key, i); !fresh) {
      return Fail(Prefix(labels[i]) + "key " + text + " repeats the key of " + labels[it->second]);
    }
    if (KeyStored(t, *key)) {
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
    (void)db.Rollback();
    (void)db.Close();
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
    if (eq == std::string::npos) return Fail("expected COL=VALUE, got " + Quoted(arg));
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

Result<int> RunImport(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  std::ifstream file;
  std::istream* in = &io.in;
  if (a.args.size() == 3 && a.args[2] != "-") {
    file.open(a.args[2], std::ios::binary);
    if (!file) return Fail(Quoted(a.args[2]) + ": cannot open for reading");
    in = &file;
  }
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  RowBuilder builder(t);

  std::vector<Row> rows;
  std::vector<std::string> labels;
  std::uint64_t next = builder.FirstAutomaticKey(t);
  std::string line;
  for (std::size_t lineNo = 1; std::getline(*in, line); ++lineNo) {
    if (IsBlankLine(line)) continue;
    const std::string label = "line " + std::to_string(lineNo);
    const std::string prefix = Prefix(label);
    Result<JsonObject> obj = ParseJsonLine(line);
    if (!obj) return Fail(prefix + obj.error().message());
    Row row;
    for (const auto& [name, value] : *obj) {
      Result<FieldType> type = builder.Column(name, row);
      if (!type) return Fail(prefix + type.error().message());
      Result<Value> v = ValueFromJson(value, *type, name);
      if (!v) return Fail(prefix + v.error().message());
      // A JSON null leaves the column without a value.
      if (std::holds_alternative<NoValue>(*v)) continue;
      row.push_back({name, std::move(*v)});
    }
    if (Status st = builder.FillKey(row, &next); !st) {
      return Fail(prefix + st.error().message());
    }
    rows.push_back(std::move(row));
    labels.push_back(label);
  }
  if (in->bad()) return Fail("reading the input failed");
  if (Status st = CheckKeys(t, rows, labels); !st) return Fail(st.error());
  Result<std::vector<std::uint64_t>> pks = InsertAll(**db, t, rows, labels, path);
  if (!pks) return Fail(pks.error());
  io.out << "imported " << pks->size() << (pks->size() == 1 ? " row" : " rows") << " into table "
         << Quoted(t.Name()) << "\n";
  return 0;
}

}  // namespace kyvo::cli
