// The commands that change stored rows: update and delete.
//
// Both choose rows as dump and count do (--where, FilteredQuery) and refuse to run
// without --where unless given --all, so that a forgotten condition never changes every
// row; --all and --where together are refused as contradictory. The rows are found
// first and then changed or deleted in one transaction: a failure in any row changes
// none. Each prints how many rows it changed.
//
// update takes COL=VALUE assignments: each column must be an active column of the table,
// named once, and each value must suit its type, checked as insert checks it (values.h,
// the same messages; a value the column cannot hold exactly is refused). A row is
// rewritten under the table's active schema version with the assigned columns replaced
// and every other column as the row holds it. A row the assignments leave as it was is
// not rewritten and not counted. Changing the key of a primary-key table moves the row;
// a key another row holds (also one that an earlier row of the same update took) is
// refused with insert's message and nothing is changed.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/common/shortened.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/query/query.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/database.h"
#include "tools/kyvo/values.h"

namespace kyvo::cli {

namespace {

using core::types::FieldType;
using core::types::FieldValue;

// "1 row", "2 rows".
std::string Rows(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// Checks the choice of rows: --where, or --all for every row, not both.
Status RequireChoice(const ParsedArgs& a, std::string_view verb) {
  const bool where = a.Has("where");
  if (where && a.Has("all")) return Fail("--where and --all cannot be given together");
  if (!where && !a.Has("all")) {
    return Fail("no --where given: name the rows to " + std::string(verb) +
                " with --where EXPR, or give --all for every row");
  }
  return {};
}

// The COL=VALUE assignments of update, each checked against the table as insert checks
// its values.
Result<std::vector<FieldValue>> ParseAssignments(const core::Table& t,
                                                 std::span<const std::string> args) {
  std::vector<FieldValue> sets;
  for (const std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return Fail("expected COL=VALUE, got " + Quoted(Shortened(arg)));
    const std::string name = arg.substr(0, eq);
    const std::optional<FieldType> type = t.GetActiveFieldType(name);
    if (!type) return Fail("no column " + Quoted(name) + " in table " + Quoted(t.Name()));
    for (const FieldValue& fv : sets) {
      if (fv.FieldName == name) return Fail("column " + Quoted(name) + " given twice");
    }
    Result<Value> v = ValueFromText(std::string_view(arg).substr(eq + 1), *type, name);
    if (!v) return Fail(v.error());
    sets.push_back({name, std::move(*v)});
  }
  return sets;
}

}  // namespace

Result<int> RunUpdate(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  if (Status st = RequireChoice(a, "update"); !st) return Fail(st.error());
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  Result<std::vector<FieldValue>> sets =
      ParseAssignments(t, std::span(a.args).subspan(2));
  if (!sets) return Fail(sets.error());
  Result<core::Query> q = FilteredQuery(t, a);
  if (!q) return Fail(q.error());

  Bytes lastImage;  // the image of the row being stored, for the duplicate key message
  std::uint64_t changed = 0;
  const Status st = ChangeAndClose(**db, path, [&]() -> Status {
    Result<std::uint64_t> n =
        q->Update([&](std::span<const std::uint8_t> image) -> Result<std::optional<Bytes>> {
          std::vector<FieldValue> values = t.deserializeRow(image);
          const Bytes before = t.serializeRow(values);
          for (const FieldValue& set : *sets) {
            bool replaced = false;
            for (FieldValue& v : values) {
              if (v.FieldName == set.FieldName) {
                v.Value = set.Value;
                replaced = true;
              }
            }
            if (!replaced) values.push_back(set);
          }
          Bytes after = t.serializeRow(values);
          if (after == before) return std::optional<Bytes>{};
          lastImage = after;
          return std::optional<Bytes>{std::move(after)};
        });
    if (!n) {
      // Looked up now: the failed statement has put the catalog back.
      const core::IndexMeta* primary = PrimaryIndex(t);
      if (primary != nullptr && Is(n.error(), core::index::btree::ErrDuplicateKey)) {
        const std::optional<Bytes> key = t.indexMeta().extractIndexKey(
            lastImage, *primary, t.Fields(), t.activeVersion(), t.versions());
        const std::string text =
            key && key->size() == 8 ? std::to_string(LoadBE64(key->data())) : "given";
        return Fail("table " + Quoted(t.Name()) + " already holds a row with key " + text);
      }
      return Fail(n.error());
    }
    changed = *n;
    return {};
  });
  if (!st) return Fail(st.error());
  io.out << "updated " << Rows(changed) << " in table " << Quoted(a.args[1]) << "\n";
  return 0;
}

Result<int> RunDelete(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  if (Status st = RequireChoice(a, "delete"); !st) return Fail(st.error());
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  Result<core::Query> q = FilteredQuery(t, a);
  if (!q) return Fail(q.error());
  std::uint64_t deleted = 0;
  const Status st = ChangeAndClose(**db, path, [&]() -> Status {
    Result<std::uint64_t> n = q->Delete();
    if (!n) return Fail(n.error());
    deleted = *n;
    return {};
  });
  if (!st) return Fail(st.error());
  io.out << "deleted " << Rows(deleted) << " from table " << Quoted(a.args[1]) << "\n";
  return 0;
}

}  // namespace kyvo::cli
