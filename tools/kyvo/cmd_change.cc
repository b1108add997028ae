// The schema commands: create, add-column, drop-column and create-index.
//
// Decisions:
// - `create` checks everything the engine would refuse (name lengths, column count,
//   schema area size, row size, repeated names) before it opens the file, so a refused
//   table never creates a file; table and column names must not be empty.
// - `add-column` of a dropped column's name brings that column back; the engine keeps
//   the type it had, so a different type is refused instead of silently ignored.
// - `drop-column` refuses the key column of the table's primary index: rows written
//   without it would have no key and could not be stored.
// - `create-index` takes index type codes 1 to 5. Codes 1 and 2 (primary kinds) are only
//   accepted for a table without a live primary index and on an int64 column. The engine
//   enters the rows already stored into a new secondary or compose index; the command
//   reports how many of them have a value for the column and so got an entry. Names take
//   at most 24 bytes (the engine would cut them).
#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/util/bytes.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/database.h"
#include "tools/kyvo/values.h"

namespace kyvo::cli {

namespace {

using core::types::FieldInfo;
using core::types::FieldType;

struct ColumnSpec {
  std::string name;
  FieldType type = 0;
};

// Parses "COL:TYPE"; the type follows the last colon, so names may hold colons.
Result<ColumnSpec> ParseColumnSpec(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("expected COL:TYPE, got " + Quoted(text));
  }
  ColumnSpec c;
  c.name = std::string(text.substr(0, colon));
  if (c.name.empty()) return Fail("empty column name in " + Quoted(text));
  if (c.name.size() > core::kMaxFieldNameLen) {
    return Fail("column name " + Quoted(c.name) + " is longer than 255 bytes");
  }
  Result<FieldType> type = ParseColumnType(text.substr(colon + 1));
  if (!type) return Fail(type.error());
  c.type = *type;
  return c;
}

Result<std::vector<FieldInfo>> ParseColumns(std::span<const std::string> specs) {
  std::vector<FieldInfo> cols;
  std::set<std::string> names;
  for (const std::string& s : specs) {
    Result<ColumnSpec> c = ParseColumnSpec(s);
    if (!c) return Fail(c.error());
    if (!names.insert(c->name).second) return Fail("column " + Quoted(c->name) + " given twice");
    cols.push_back({c->type, c->name});
  }
  if (cols.size() > core::kMaxCreateFields) {
    return Fail("a table takes at most 254 columns, got " + std::to_string(cols.size()));
  }
  if (cols.front().FieldType != 4) {
    return Fail("the first column must be int64 (it holds the row key), " +
                Quoted(cols.front().FieldName) + " is " + TypeName(cols.front().FieldType));
  }
  // The schema area: twice the schema text of the new table, at least 256 bytes.
  std::size_t text = 1;
  std::size_t row = core::kPKSize + 1;
  for (const FieldInfo& f : cols) {
    text += f.FieldName.size() + 2;
    row += core::types::GetSize(f.FieldType);
  }
  if (std::max<std::size_t>(2 * text, core::table_info::kMinAllocateSize) >
      core::table_info::kMaxAllocateSize) {
    return Fail("the column names are too long to fit one table record");
  }
  if (row > core::kMaxStoredRowSize) {
    return Fail("rows of these columns take " + std::to_string(row) +
                " bytes, more than a data page holds (" + std::to_string(core::kMaxStoredRowSize) +
                ")");
  }
  return cols;
}

// The live column `name` of `t` and its position, or an error.
Result<std::pair<std::size_t, FieldType>> LiveColumn(const core::Table& t, std::string_view name) {
  std::optional<FieldType> type = t.GetActiveFieldType(name);
  if (!type) return Fail("no column " + Quoted(name) + " in table " + Quoted(t.Name()));
  return std::make_pair(static_cast<std::size_t>(t.findFieldIndex(name)), *type);
}

// The number of rows stored by `t`'s primary index that have a key for index `meta`:
// the rows the engine entered into `meta` when it created it. Fails with the read error
// of an index page.
Result<std::size_t> RowsWithKey(const core::Table& t, const core::IndexMeta& meta) {
  const core::IndexMeta* primary = PrimaryIndex(t);
  if (primary == nullptr) return 0;
  core::index::IndexHandler* h = core::index::Compose().GetHandler(primary->IndexType);
  if (h == nullptr) return 0;
  Result<std::vector<core::page::PageID>> ids = h->GetDataPageIDs(t.handle(), primary->EntryPage);
  if (!ids) return Fail(ids.error());
  std::size_t n = 0;
  for (core::page::PageID id : *ids) {
    for (const Bytes& row : h->ReadDataPageRows(t.handle(), id)) {
      if (row.size() <= core::kPKSize) continue;
      if (t.indexMeta().extractIndexKey(std::span(row).subspan(core::kPKSize), meta, t.Fields(),
                                        t.activeVersion(), t.versions())) {
        ++n;
      }
    }
  }
  return n;
}

}  // namespace

Result<int> RunCreate(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  const std::string& name = a.args[1];
  if (name.empty()) return Fail("empty table name");
  if (name.size() > core::kMaxTableNameLen) {
    return Fail("table name " + Quoted(name) + " is longer than 24 bytes");
  }
  Result<std::vector<FieldInfo>> cols = ParseColumns(std::span(a.args).subspan(2));
  if (!cols) return Fail(cols.error());
  const bool time = a.Has("time");

  FileState state;
  Result<std::unique_ptr<core::DB>> db = OpenForCreate(path, state);
  if (!db) return Fail(db.error());
  if ((*db)->FindTable(name) != nullptr) {
    IgnoreError((*db)->Close(), "the refusal is the one reported; nothing was changed");
    UndoNewDatabase(path, state);
    return Fail("table " + Quoted(name) + " already exists in " + Quoted(path));
  }
  // The table and its primary index are one commit: a crash or a refusal leaves the file
  // with both or with neither, never a table without its index.
  auto abandon = [&](const std::string& message) {
    // Rolls the open transaction back; the refusal is the one reported.
    IgnoreError((*db)->Close(), "the refusal that abandons the create is the one reported");
    UndoNewDatabase(path, state);
    return Fail(message);
  };
  const std::string what = "create table " + Quoted(name) + ": ";
  if (Status st = (*db)->Begin(); !st) return abandon(what + st.error().message());
  Result<core::Table*> t = (*db)->CreateTable(name, *cols);
  if (!t) return abandon(what + t.error().message());
  const std::string index = "pk_" + name;
  const std::uint8_t type = time ? core::page::IndexTypeTime : core::page::IndexTypePrimary;
  Result<core::IndexMeta> m = (*t)->CreateIndex(index, type, {0});
  if (!m) return abandon("create index " + Quoted(index) + ": " + m.error().message());
  if (Status st = (*db)->Commit(); !st) {
    return abandon(what + st.error().message() + "; nothing was changed");
  }
  if (Status st = CloseDb(**db, path); !st) return Fail(st.error());
  io.out << "created table " << Quoted(name) << " with " << cols->size()
         << (cols->size() == 1 ? " column" : " columns") << " and primary index "
         << Quoted(m->Name()) << " (type " << static_cast<int>(type) << ")\n";
  return 0;
}

Result<int> RunAddColumn(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  Result<ColumnSpec> c = ParseColumnSpec(a.args[2]);
  if (!c) return Fail(c.error());
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  if (t.GetActiveFieldType(c->name)) {
    return Fail("table " + Quoted(t.Name()) + " already has a column " + Quoted(c->name));
  }
  const int pos = t.findFieldIndex(c->name);
  const bool revive = pos >= 0;
  if (revive) {
    const FieldType old =
        t.Fields()[pos].FieldType & static_cast<FieldType>(~core::types::kDroppedBit);
    if (old != c->type) {
      return Fail("column " + Quoted(c->name) + " was dropped as " + TypeName(old) +
                  "; adding it again brings it back with that type, not " + TypeName(c->type));
    }
  }
  if (Status st = ChangeAndClose(**db, path, [&]() -> Status {
        if (Status added = t.AddField(c->type, c->name); !added) {
          return Fail("add column " + Quoted(c->name) + ": " + added.error().message());
        }
        return {};
      });
      !st) {
    return Fail(st.error());
  }
  io.out << (revive ? "brought back column " : "added column ") << Quoted(c->name) << " ("
         << TypeName(c->type) << ") to table " << Quoted(t.Name()) << ", schema version "
         << static_cast<int>(t.activeVersion()) << "\n";
  return 0;
}

Result<int> RunDropColumn(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  const std::string& col = a.args[2];
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  Result<std::pair<std::size_t, FieldType>> live = LiveColumn(t, col);
  if (!live) return Fail(live.error());
  if (const core::IndexMeta* p = PrimaryIndex(t); p != nullptr && p->FieldIDs[0] == live->first) {
    return Fail("column " + Quoted(col) + " is the key of primary index " + Quoted(p->Name()) +
                " and cannot be dropped");
  }
  if (Status st = ChangeAndClose(**db, path, [&]() -> Status {
        if (Status dropped = t.DropField(col); !dropped) {
          return Fail("drop column " + Quoted(col) + ": " + dropped.error().message());
        }
        return {};
      });
      !st) {
    return Fail(st.error());
  }
  io.out << "dropped column " << Quoted(col) << " from table " << Quoted(t.Name())
         << ", schema version " << static_cast<int>(t.activeVersion()) << "\n";
  return 0;
}

Result<int> RunCreateIndex(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  const std::string& name = a.args[2];
  const std::string& col = a.args[4];
  if (name.empty()) return Fail("empty index name");
  if (name.size() > core::index_meta::kNameLen) {
    return Fail("index name " + Quoted(name) + " is longer than 24 bytes");
  }
  const std::string& code = a.args[3];
  if (code.size() != 1 || code[0] < '1' || code[0] > '5') {
    return Fail("index type must be 1 to 5, got " + Quoted(code) +
                " (see kyvo create-index --help)");
  }
  const auto type = static_cast<std::uint8_t>(code[0] - '0');

  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  Result<std::pair<std::size_t, FieldType>> live = LiveColumn(t, col);
  if (!live) return Fail(live.error());
  for (const core::IndexMeta& m : t.indexMeta().metas()) {
    if (!m.IsDeleted() && m.Name() == name) {
      return Fail("table " + Quoted(t.Name()) + " already has an index " + Quoted(name));
    }
  }
  const core::IndexMeta* primary = PrimaryIndex(t);
  const bool primaryKind = core::index::StoresRows(type);
  if (primaryKind && primary != nullptr) {
    return Fail("table " + Quoted(t.Name()) + " already has primary index " +
                Quoted(primary->Name()));
  }
  if (primaryKind && live->second != 4) {
    return Fail("a primary index (type 1 or 2) needs an int64 column, " + Quoted(col) + " is " +
                TypeName(live->second));
  }
  core::index::IndexHandler* handler = core::index::Compose().GetHandler(type);
  if (handler == nullptr) return Fail("no handler is registered for index type " + code);

  const std::vector<std::uint8_t> positions = {static_cast<std::uint8_t>(live->first)};
  // The engine enters the rows already stored into the new index before declaring it.
  std::size_t entered = 0;
  if (Status st = ChangeAndClose(**db, path, [&]() -> Status {
        Result<core::IndexMeta> meta = t.CreateIndex(name, type, positions);
        if (!meta) return Fail("create index " + Quoted(name) + ": " + meta.error().message());
        if (primaryKind) return {};
        Result<std::size_t> rows = RowsWithKey(t, *meta);
        if (!rows) return Fail(rows.error());
        entered = *rows;
        return {};
      });
      !st) {
    return Fail(st.error());
  }
  io.out << "created index " << Quoted(name) << " (type " << static_cast<int>(type)
         << ") on column " << Quoted(col) << " of table " << Quoted(t.Name()) << ", " << entered
         << (entered == 1 ? " stored row" : " stored rows") << " entered\n";
  return 0;
}

}  // namespace kyvo::cli
