/*
 * Turns where and order clauses into core queries and runs them against the typed table's stored
 * table. Clauses collected by addWhere wait until a run. Each run takes the table latch, then
 * validates the clauses against the active columns, builds a core::Query and finds, scans, counts,
 * deletes, updates or spools rows. Operator words are parsed case-insensitively, and condition
 * values are brought to the column's stored type first. nextRecord reads a spooled image without
 * the latch and holds it only while decoding.
 */
#include "kyvo/query.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/query/result_spool.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/mapping/convert.h"
#include "kyvo/mapping/model.h"
#include "kyvo/table_base.h"

namespace kyvo {
namespace {

// Several spellings map to one operator, for example "<>" and "!=" both give kNe. No word appears
// twice, so the order of entries does not change any lookup. "like" is kept apart in kLikeWord.
constexpr std::array<std::pair<std::string_view, WhereOp>, 15> kOperatorWords = {{
    {"=", WhereOp::kEq},
    {"==", WhereOp::kEq},
    {"eq", WhereOp::kEq},
    {"!=", WhereOp::kNe},
    {"<>", WhereOp::kNe},
    {"<", WhereOp::kLt},
    {"lt", WhereOp::kLt},
    {"<=", WhereOp::kLe},
    {"le", WhereOp::kLe},
    {"lte", WhereOp::kLe},
    {">", WhereOp::kGt},
    {"gt", WhereOp::kGt},
    {">=", WhereOp::kGe},
    {"ge", WhereOp::kGe},
    {"gte", WhereOp::kGe},
}};
constexpr std::string_view kLikeWord = "like";

// Operator words are ASCII: they compare with ASCII case folded, whatever the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Only 'A' to 'Z' are folded, so "LTE" equals "lte". Any other byte, including one that is not
  // ASCII, must match exactly. Strings of different lengths never match.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::optional<WhereOp> ParseWhereOp(std::string_view word) {
  // "like" is tried first, then each table word in turn. For example "Gte" gives kGe, and "=>"
  // gives nullopt, which buildCondition reports as an unknown operator.
  if (EqualsIgnoringCase(word, kLikeWord)) return WhereOp::kLike;
  for (const auto& [w, op] : kOperatorWords) {
    if (EqualsIgnoringCase(word, w)) return op;
  }
  return std::nullopt;
}

core::ConditionKind ComparisonKind(WhereOp op) {
  switch (op) {
    case WhereOp::kLt:
      return core::ConditionKind::kLt;
    case WhereOp::kLe:
      return core::ConditionKind::kLe;
    case WhereOp::kGt:
      return core::ConditionKind::kGt;
    case WhereOp::kGe:
      return core::ConditionKind::kGe;
    // A not-equal condition is built as equality here, and buildCondition wraps it in core::Not.
    default:  // kEq, kNe (negated by the caller)
      return core::ConditionKind::kEq;
  }
}

Value normalizeCondValue(const Value& value, std::uint8_t code) {
  // A type code with no TypeOps leaves the value as the caller gave it.
  const core::types::TypeOps* ops = core::types::OpsFor(code);
  if (ops == nullptr) return value;
  // A number stays as given: the comparison compares it with an integer column by its
  // mathematical value (core::Comparison), never by its bits cut to the width. NaN, no
  // number at all, stays too and so matches nothing.
  const bool floating =
      std::holds_alternative<double>(value) || std::holds_alternative<float>(value);
  // For an integer column, a float, double, or value that Place accepts is returned unchanged.
  // Every other value, and every value for a column that is not an integer, goes through
  // Normalize.
  if (ops->IsInteger() && (floating || ops->Place(value))) return value;
  return ops->Normalize(value);
}

namespace internal {

void QueryBase::addWhere(std::string field, std::string op, Value value) {
  wheres_.push_back(whereClause{std::move(field), std::move(op), std::move(value)});
}

const ModelInfo& QueryBase::model() const { return table_->model(); }

Result<ColumnRef> QueryBase::resolveColumn(std::string_view name, std::string_view clause) const {
  const core::Table& stored = CoreTable(*table_);
  const FieldDef* field = nullptr;
  ColumnRef ref;
  // A name that is an active stored column wins. Its type is the stored one, and the first
  // described field with that column name supplies only the number order.
  if (std::optional<core::types::FieldType> type = stored.GetActiveFieldType(name)) {
    ref.column = std::string(name);
    ref.type = *type;
    for (const FieldDef& f : model().AllFields) {
      if (f.ColName == name) {
        field = &f;
        break;
      }
    }
  } else {
    // Otherwise the description is searched by column name or field name, first match wins. For
    // example, name "Age" on a field whose ColName is "age" resolves to column "age".
    for (const FieldDef& f : model().AllFields) {
      if (f.ColName == name || f.Name == name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      return Fail(Error::Define(ErrNoSuchColumn.id(),
                                "kyvo: " + std::string(clause) + ": no such column " +
                                    Quoted(name) + " in table " + Quoted(table_->name()) +
                                    " or its record type"));
    }
    ref.column = field->ColName;
    // A described field's column may be active under its column name, or not at all (it
    // was dropped): then the description gives the type.
    ref.type = stored.GetActiveFieldType(field->ColName).value_or(field->FieldType);
  }
  // A column not in the description keeps the default order of ColumnRef.
  if (field != nullptr) ref.order = NumberOrderOf(field->Kind);
  return ref;
}

Result<CoreCondition> QueryBase::buildCondition(const whereClause& clause) const {
  const std::optional<WhereOp> op = ParseWhereOp(clause.op);
  if (!op) {
    return Fail(Error::Define(ErrUnknownOperator.id(),
                              "kyvo: where " + Quoted(clause.field) + ": unknown operator " +
                                  Quoted(clause.op) +
                                  " (use = == eq != <> < lt <= le lte > gt >= ge gte like)"));
  }
  Result<ColumnRef> col = resolveColumn(clause.field);
  if (!col) return Fail(col.error());
  if (*op == WhereOp::kLike) {
    // The pattern is the text as the caller gave it, never padded.
    if (const std::string* pattern = std::get_if<std::string>(&clause.value)) {
      // A like pattern goes to core::Like as given, without normalizing to the column type.
      return core::Like(col->column, *pattern);
    }
  }
  core::ConditionPtr cond = core::Comparison(
      ComparisonKind(*op), col->column, normalizeCondValue(clause.value, col->type), col->type,
      col->order);
  if (*op == WhereOp::kNe) return core::Not(std::move(cond));
  return cond;
}

Status QueryBase::validate() const {
  // Each condition is built only to surface its error and then discarded. The first failing where
  // clause, then the first failing order field, is returned.
  for (const whereClause& w : wheres_) {
    if (Result<core::ConditionPtr> c = buildCondition(w); !c) return Fail(c.error());
  }
  for (const orderClause& o : orders_) {
    if (Result<ColumnRef> c = resolveColumn(o.field, "order by"); !c) return Fail(c.error());
  }
  return {};
}

Result<core::Query> QueryBase::buildCoreQuery(bool ordered) const {
  core::Query q(CoreTable(*table_));
  core::ConditionPtr cond;
  for (const whereClause& w : wheres_) {
    Result<core::ConditionPtr> c = buildCondition(w);
    if (!c) return Fail(c.error());
    // Conditions nest left to right in clause order: three clauses c1, c2, c3 give And(And(c1,
    // c2), c3).
    cond = cond ? core::And(std::move(cond), std::move(*c)) : std::move(*c);
  }
  if (cond) q.Where(std::move(cond));
  for (const orderClause& o : orders_) {
    // Order fields are resolved even when ordered is false, so countRows still fails on an unknown
    // order column.
    Result<ColumnRef> col = resolveColumn(o.field, "order by");
    if (!col) return Fail(col.error());
    if (ordered) q.OrderBy(core::SortField{col->column, o.desc, col->order});
  }
  // Zero or negative limit and offset add no clause.
  if (limit_ > 0) q.Limit(limit_);
  if (offset_ > 0) q.Offset(offset_);
  return q;
}

Result<std::vector<core::ResultRow>> QueryBase::findRows() const {
  // The clauses are checked against the table's columns, and the query built and run,
  // under one hold of the latch: a schema change or a rollback on another thread
  // rewrites the column list these read.
  auto latch = CoreTable(*table_).handle().Lock();
  if (Status st = validate(); !st) return Fail(st.error());
  Result<core::Query> q = buildCoreQuery();
  if (!q) return Fail(q.error());
  return q->Find();
}

Status QueryBase::scanImages(const core::ImageConsumer& consumer) const {
  auto latch = CoreTable(*table_).handle().Lock();  // as in findRows
  if (Status st = validate(); !st) return Fail(st.error());
  Result<core::Query> q = buildCoreQuery();
  if (!q) return Fail(q.error());
  return q->ScanImages(consumer);
}

Result<std::uint64_t> QueryBase::countRows() const {
  auto latch = CoreTable(*table_).handle().Lock();  // as in findRows
  if (Status st = validate(); !st) return Fail(st.error());
  Result<core::Query> q = buildCoreQuery(/*ordered=*/false);
  if (!q) return Fail(q.error());
  return q->Count();
}

Status QueryBase::scanImages(std::size_t recordSize,
                             const std::function<void(std::size_t)>& reserve,
                             const core::ImageConsumer& consumer) const {
  auto latch = CoreTable(*table_).handle().Lock();  // as in findRows
  if (Status st = validate(); !st) return Fail(st.error());
  Result<core::Query> q = buildCoreQuery();
  if (!q) return Fail(q.error());
  // The reserve callback sees the hint before any image reaches the consumer, still under the
  // latch.
  reserve(sizeHint(*q, recordSize));
  return q->ScanImages(consumer);
}

std::size_t QueryBase::sizeHint(const core::Query& q, std::size_t recordSize) const {
  // The hint starts from q.MaxRows(), less the offset (negative offset counts as 0). With where
  // clauses it is capped at 16 MiB divided by recordSize, where a zero recordSize counts as 1.
  // Then it is capped by a positive limit and finally by 2^20.
  constexpr std::uint64_t kMaxHint = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGuessBytes = std::uint64_t{16} << 20;
  // Example: MaxRows 1000 and offset 100 give 900. With a where clause and recordSize 64 the cap
  // is 262144, so 900 stays. Limit 50 then gives 50.
  std::uint64_t n = q.MaxRows();
  const auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(offset_, 0));
  n = n > offset ? n - offset : 0;
  if (!wheres_.empty()) n = std::min(n, kGuessBytes / std::max<std::size_t>(recordSize, 1));
  if (limit_ > 0) n = std::min(n, static_cast<std::uint64_t>(limit_));
  return static_cast<std::size_t>(std::min(n, kMaxHint));
}

Result<std::uint64_t> QueryBase::deleteRows() const {
  auto latch = CoreTable(*table_).handle().Lock();  // as in findRows
  if (Status st = validate(); !st) return Fail(st.error());
  Result<core::Query> q = buildCoreQuery();
  if (!q) return Fail(q.error());
  Result<std::uint64_t> n = q->Delete();
  // A core failure keeps its error but gains the "kyvo: delete: " prefix. updateRows does the same
  // with "kyvo: update: ".
  if (!n) return Fail(Error::Wrap("kyvo: delete: ", n.error()));
  return n;
}

Result<std::uint64_t> QueryBase::updateRows(const core::RowChange& change) const {
  auto latch = CoreTable(*table_).handle().Lock();  // as in findRows
  if (Status st = validate(); !st) return Fail(st.error());
  Result<core::Query> q = buildCoreQuery();
  if (!q) return Fail(q.error());
  Result<std::uint64_t> n = q->Update(change);
  if (!n) return Fail(Error::Wrap("kyvo: update: ", n.error()));
  return n;
}

Result<std::optional<Bytes>> QueryBase::changedImage(std::span<const std::uint8_t> oldImage,
                                                     const void* before,
                                                     const void* after) const {
  return table_->changedImage(oldImage, before, after);
}

void QueryBase::decode(std::span<const std::uint8_t> image, void* record) const {
  table_->decodeRecord(image, record);
}

Result<std::shared_ptr<core::ResultSpool>> QueryBase::spoolRows() const {
  auto latch = CoreTable(*table_).handle().Lock();  // as in findRows
  if (Status st = validate(); !st) return Fail(st.error());
  Result<core::Query> q = buildCoreQuery();
  if (!q) return Fail(q.error());
  // Every matching image is copied into the spool, using kSortMemoryBytes as its memory budget.
  // Records can then be decoded one by one later, taking the latch only per row.
  auto rows = std::make_shared<core::ResultSpool>(core::kSortMemoryBytes);
  Status appended;  // the first failure to keep a row, which ends the scan
  Status st = q->ScanImages([&](std::span<const std::uint8_t> image) {
    // Returning false on the first failed Append stops the scan. The scan's own status is checked
    // first, then the saved append error.
    appended = rows->Append(image);
    return static_cast<bool>(appended);
  });
  if (!st) return Fail(st.error());
  if (!appended) return Fail(appended.error());
  return rows;
}

Result<bool> QueryBase::nextRecord(core::ResultSpool& rows, void* record) const {
  Bytes image;
  // An error or a false result from the spool is passed back as it is. Only a real image is
  // decoded.
  Result<bool> got = rows.Next(&image);
  if (!got || !*got) return got;
  // The latch is held only for decoding, because decoding reads the table's schema, which another
  // thread may change between rows.
  auto latch = CoreTable(*table_).handle().Lock();
  decode(image, record);
  return true;
}

}  // namespace internal
}  // namespace kyvo
