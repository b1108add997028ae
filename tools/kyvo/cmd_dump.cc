// The query commands: dump runs one query on a table and prints the rows, count prints
// how many rows a condition keeps.
//
// Every --where expression (expr.h) becomes a tree of the engine's conditions: each
// comparison the condition the typed query layer would build for the same column,
// operator word and value (values.h converts the value to the column's stored form),
// joined with `And`, `Or` and `Not` as written; several --where are joined with one
// `And`. Integer columns are compared and sorted in the tool's reading of them (int64 as
// signed numbers, values.h) and printed the same way. The engine plans the query on an
// index where it can; the answer is the same either way. Columns named by --where,
// --order and --select must be active columns of the table.
//
// dump prints each row as the engine finds it (the output writer may hold a window of
// rows, output.h), so its memory does not grow with the table; only a sort that the
// index order does not serve gathers the matching rows first. A query that fails part
// way (an index scan that breaks) has printed the rows found before the fault; the
// error line follows them. count has the engine count the matching rows without
// decoding them.
#include <charconv>
#include <ostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/database.h"
#include "tools/kyvo/expr.h"
#include "tools/kyvo/output.h"
#include "tools/kyvo/values.h"

namespace kyvo::cli {

namespace {

using core::ConditionPtr;
using core::types::FieldType;

// A non-negative count for --limit or --offset.
Result<std::int64_t> ParseCount(const std::string& option, const std::string& text) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return Fail("--" + option + " takes a whole number of rows (0 or more), got " + Quoted(text));
  }
  return n;
}

Result<FieldType> ActiveColumn(const core::Table& t, const std::string& name) {
  std::optional<FieldType> type = t.GetActiveFieldType(name);
  if (!type) return Fail("no column " + Quoted(name) + " in table " + Quoted(t.Name()));
  return *type;
}

// The condition of one comparison, as the typed query layer builds it.
Result<ConditionPtr> BuildComparison(const core::Table& t, const WhereExpr& e) {
  Result<FieldType> type = ActiveColumn(t, e.column);
  if (!type) return Fail(type.error());
  // The pattern of `like` is the text as given, never converted.
  if (e.op == WhereOp::kLike) return core::Like(e.column, e.value);
  Result<Value> v = CondValueFromText(e.value, *type, e.column);
  if (!v) return Fail(v.error());
  ConditionPtr c =
      core::Comparison(ComparisonKind(e.op), e.column, std::move(*v), *type, ReadingOf(*type));
  if (e.op == WhereOp::kNe) return core::Not(std::move(c));
  return c;
}

// The condition of a parsed --where expression.
Result<ConditionPtr> BuildCondition(const core::Table& t, const WhereExpr& e) {
  if (e.kind == WhereExpr::Kind::kCompare) return BuildComparison(t, e);
  std::vector<ConditionPtr> operands;
  for (const WhereExpr& operand : e.operands) {
    Result<ConditionPtr> c = BuildCondition(t, operand);
    if (!c) return Fail(c.error());
    operands.push_back(std::move(*c));
  }
  if (e.kind == WhereExpr::Kind::kNot) return core::Not(std::move(operands.front()));
  if (e.kind == WhereExpr::Kind::kOr) return core::Or(std::move(operands));
  return core::And(std::move(operands));
}

// Splits "COL", "COL:asc" or "COL:desc".
Result<core::SortField> ParseOrder(const core::Table& t, const std::string& text) {
  core::SortField f{text, false};
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    const std::string dir = text.substr(colon + 1);
    if (dir == "desc" || dir == "asc") {
      f.Field = text.substr(0, colon);
      f.Descending = dir == "desc";
    } else if (!t.GetActiveFieldType(text)) {
      return Fail("bad --order " + Quoted(text) + ": use COL, COL:asc or COL:desc");
    }
  }
  Result<FieldType> type = ActiveColumn(t, f.Field);
  if (!type) return Fail(type.error());
  f.Order = ReadingOf(*type);
  return f;
}

Result<std::vector<std::string>> ParseSelect(const core::Table& t, const std::string& text) {
  std::vector<std::string> cols;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string name =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (Result<FieldType> type = ActiveColumn(t, name); !type) return Fail(type.error());
    cols.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return cols;
}

// The condition of every --where, joined with `And`; none without a --where.
Result<ConditionPtr> WhereCondition(const core::Table& t, const ParsedArgs& a) {
  std::vector<ConditionPtr> conds;
  for (const std::string& w : a.Values("where")) {
    Result<WhereExpr> e = ParseWhere(w);
    if (!e) return Fail(e.error());
    Result<ConditionPtr> c = BuildCondition(t, *e);
    if (!c) return Fail(c.error());
    conds.push_back(std::move(*c));
  }
  if (conds.empty()) return ConditionPtr{};
  if (conds.size() == 1) return conds.front();
  return core::And(std::move(conds));
}

}  // namespace

Result<core::Query> FilteredQuery(core::Table& t, const ParsedArgs& a) {
  core::Query q(t);
  Result<ConditionPtr> cond = WhereCondition(t, a);
  if (!cond) return Fail(cond.error());
  if (*cond) q.Where(std::move(*cond));
  return q;
}

Result<int> RunDump(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  Format format = Format::kTable;
  if (std::optional<std::string> f = a.Value("format")) {
    std::optional<Format> parsed = ParseFormat(*f);
    if (!parsed) return Fail("--format takes table, jsonl or csv, got " + Quoted(*f));
    format = *parsed;
  }
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  if (std::optional<std::string> v = a.Value("limit")) {
    Result<std::int64_t> n = ParseCount("limit", *v);
    if (!n) return Fail(n.error());
    limit = *n;
  }
  if (std::optional<std::string> v = a.Value("offset")) {
    Result<std::int64_t> n = ParseCount("offset", *v);
    if (!n) return Fail(n.error());
    offset = *n;
  }

  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kRead);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;

  Result<core::Query> filtered = FilteredQuery(t, a);
  if (!filtered) return Fail(filtered.error());
  core::Query& q = *filtered;
  for (const std::string& o : a.Values("order")) {
    Result<core::SortField> f = ParseOrder(t, o);
    if (!f) return Fail(f.error());
    q.OrderBy(std::move(*f));
  }
  q.Limit(limit).Offset(offset);
  std::vector<std::string> columns = t.GetActiveFieldNames();
  const bool selecting = a.Value("select").has_value();
  if (selecting) {
    Result<std::vector<std::string>> cols = ParseSelect(t, *a.Value("select"));
    if (!cols) return Fail(cols.error());
    columns = *cols;
  }
  const std::unordered_set<std::string> selected(columns.begin(), columns.end());
  // Each column's type, looked up once rather than per value.
  std::vector<std::pair<std::string, FieldType>> types;
  for (const std::string& c : t.GetActiveFieldNames()) {
    types.emplace_back(c, t.GetActiveFieldType(c).value_or(0));
  }
  auto typeOf = [&types](const std::string& name) -> FieldType {
    for (const auto& [n, type] : types) {
      if (n == name) return type;
    }
    return 0;
  };
  std::vector<OutputColumn> header;
  for (const std::string& c : columns) header.push_back({c, IsIntegerType(typeOf(c))});

  std::unique_ptr<RowWriter> w = MakeRowWriter(format, io.out);
  w->Begin(header);
  Status st = q.scan([&](core::ResultRow&& r) {
    // Only the selected columns, each in the row's own order.
    if (selecting) {
      std::erase_if(r, [&](const core::types::FieldValue& fv) {
        return !selected.contains(fv.FieldName);
      });
    }
    for (core::types::FieldValue& fv : r) fv.Value = Shown(fv.Value, typeOf(fv.FieldName));
    w->Row(r);
    return true;
  });
  if (!st) return Fail("query failed: " + st.error().message());
  if (Status closed = CloseDb(**db, path); !closed) return Fail(closed.error());
  w->End();
  return 0;
}

Result<int> RunCount(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kRead);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  Result<core::Query> q = FilteredQuery(t, a);
  if (!q) return Fail(q.error());
  Result<std::uint64_t> n = q->Count();
  if (!n) return Fail("query failed: " + n.error().message());
  if (Status closed = CloseDb(**db, path); !closed) return Fail(closed.error());
  io.out << *n << "\n";
  return 0;
}

}  // namespace kyvo::cli
