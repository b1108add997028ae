// Typed queries: read the records of a typed table (kyvo/table.h) with conditions
// written as a column name, an operator word and a plain value, such as
// `people.Where("Score", ">=", 90)`. The clauses are translated into the engine's query
// (kyvo/core/query/query.h), each value converted to the stored form of its column, and every
// returned row is converted into a new record.
//
// Operator words, matched regardless of letter case ("GT", "Like"):
//   "=", "==", "eq"          equal            "!=", "<>"          not equal
//   "<", "lt"                less             "<=", "le", "lte"   less or equal
//   ">", "gt"                greater          ">=", "ge", "gte"   greater or equal
//   "like" with a text value: the text is a pattern ("%" matches any run), not converted;
//   with any other value it means equality.
// Any other word is refused with ErrUnknownOperator, naming the word.
//
// Names: a `Where` or `OrderBy` names an active column of the stored table, or a field
// of the record type by its field name or its column name; the clause then applies to
// that field's column. Any other name is refused with ErrNoSuchColumn (kyvo/table_base.h),
// naming it. The column's stored type converts the clause's value (the record field's
// column type when the column is not active, as after a drop); when the record type has
// a field for the column, an integer column is read in that field's signedness
// (`NumberOrderOf`), so a signed field in an "int64" column compares and sorts as signed
// numbers and an unsigned one as unsigned numbers.
//
// Decisions: a typed query offers `Where` (adds a clause; all clauses must hold),
// `OrderBy`, `Limit` and `Offset`; `Delete` and `Update` remove or change the records it
// yields (its order, limit and offset apply), all or nothing (see kyvo/table.h). Every way of running a query checks its clauses first
// (`validate`) and fails on the first refused one without reading the table. Limits and
// offsets of 0 or less are not handed on.
#ifndef KYVO_QUERY_H_
#define KYVO_QUERY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/record.h"

namespace kyvo {

// The engine's side of a query, declared only: the public headers name no engine type
// beyond these declarations (kyvo/query.cc builds the engine's query).
namespace core {
class Condition;
class Query;
class ResultSpool;
enum class ConditionKind : std::uint8_t;
namespace types {
struct FieldValue;
enum class NumberOrder : std::uint8_t;
}  // namespace types
}  // namespace core
struct ModelInfo;

namespace internal {
class TableBase;
}  // namespace internal

// One condition of a typed query.
struct whereClause {
  std::string field;  // the column name, or a record field's name
  std::string op;     // the operator word
  Value value;
};

// One sort key of a typed query.
struct orderClause {
  std::string field;  // the column name, or a record field's name
  bool desc = false;
};

// A `Where` names an operator word that is none of the words above.
inline const Error ErrUnknownOperator =
    Error::Define("kyvo.ErrUnknownOperator", "unknown operator");

// The comparison an operator word stands for.
enum class WhereOp { kEq, kNe, kLt, kLe, kGt, kGe, kLike };

// The comparison `word` names (see the table above), matched regardless of letter case;
// none for any other word, the empty word included.
std::optional<WhereOp> ParseWhereOp(std::string_view word);

// The engine's condition kind of a comparison operator (kNe is the negation of kEq).
// REQUIRES: `op` is not kLike.
core::ConditionKind ComparisonKind(WhereOp op);

// `value` in the form the engine compares a column of type `code` with: a number on an
// integer type (1 to 4) as given, since the comparison places it among the column's
// values by its mathematical value (core/query/condition.h); a text or byte sequence as
// the bytes a byte column stores; anything else as the column type normalises it
// (core/types/type_ops.h); for a code the registry does not hold, `value` unchanged.
Value normalizeCondValue(const Value& value, std::uint8_t code);

namespace internal {

// The column a `Where` or `OrderBy` name resolves to (see the top of this file).
struct ColumnRef {
  std::string column;                // the stored column's name
  std::uint8_t type = 0;             // the type code that converts comparison values
  core::types::NumberOrder order{};  // integer reading (kOfType, the first, by default)
};

// The engine's condition, a result row, and the callbacks of the engine's scans and
// changes (core/query/condition.h, core/query/query.h), spelled out.
using CoreCondition = std::shared_ptr<const core::Condition>;
using CoreRow = std::vector<core::types::FieldValue>;
using ImageConsumer = std::function<bool(std::span<const std::uint8_t>)>;
using RowChange = std::function<Result<std::optional<Bytes>>(std::span<const std::uint8_t> image)>;

// The clauses of a typed query and the record-type-independent steps that turn them into
// the engine's query. `Query<T>` adds the typed entry points.
class QueryBase {
 public:
  // A query on `table` with nothing set. `table` must outlive the query.
  explicit QueryBase(const TableBase& table) : table_(&table) {}

  // Appends a clause; all clauses must hold.
  void addWhere(std::string field, std::string op, Value value);

  // Checks every clause and sort key: each name must resolve (`resolveColumn`) and each
  // operator word must be one (`ParseWhereOp`). Fails with the first that does not, with
  // ErrNoSuchColumn or ErrUnknownOperator naming it. Every operation that runs the query
  // calls it first.
  Status validate() const;

  // The engine's query: the clauses joined by `And` two at a time (three clauses give
  // And(And(c1, c2), c3)), then the sort keys (unless `ordered` is false), the limit and
  // the offset when above 0. Fails as `validate` does.
  Result<core::Query> buildCoreQuery(bool ordered = true) const;

  // The engine's condition for one clause (see the operator table above). Fails as
  // `validate` does for that clause.
  Result<CoreCondition> buildCondition(const whereClause& clause) const;

  // The column `name` stands for: an active column of the stored table, else the column
  // of the first described field whose column name or field name is `name`. Fails with
  // ErrNoSuchColumn for any other name; `clause` ("where", "order by") goes into the
  // message.
  Result<ColumnRef> resolveColumn(std::string_view name, std::string_view clause = "where") const;

  // Runs the engine's query after `validate`; the engine's error is returned as it came.
  Result<std::vector<CoreRow>> findRows() const;

  // Runs the engine's query after `validate` and hands each result row to `consumer` as
  // a row image, in order. Holds the engine latch throughout.
  Status scanImages(const ImageConsumer& consumer) const;
  // The number of rows the engine's query yields (core::Query::Count), after `validate`;
  // the sort keys are left out, as they do not change the count.
  Result<std::uint64_t> countRows() const;
  // As scanImages, in order, first handing `reserve` the number of records of
  // `recordSize` bytes to make room for (see sizeHint); the query is built once for both.
  Status scanImages(std::size_t recordSize, const std::function<void(std::size_t)>& reserve,
                    const ImageConsumer& consumer) const;

  // Deletes the rows the engine's query yields, after `validate`, in one statement.
  // Returns how many. Fails as `validate` does or with "kyvo: delete: <engine error>".
  Result<std::uint64_t> deleteRows() const;
  // Replaces each row the engine's query yields by the image `change` gives, after
  // `validate`, in one statement; returns how many rows were replaced. Fails as
  // `validate` does or with "kyvo: update: <error>" (of `change` or of the engine).
  Result<std::uint64_t> updateRows(const RowChange& change) const;
  // The new image of a row whose record changed from `before` to `after`
  // (TableBase::changedImage).
  Result<std::optional<Bytes>> changedImage(std::span<const std::uint8_t> oldImage,
                                            const void* before, const void* after) const;

  // Fills the record at `record` from a result row image (see scanImages).
  void decode(std::span<const std::uint8_t> image, void* record) const;

  // Runs the engine's query after `validate` and gathers its rows, in order, into a spool
  // that holds up to the engine's sort memory (core::kSortMemoryBytes) in memory and the
  // rest in a temporary file (core/query/result_spool.h), under one hold of the latch.
  // Fails as `validate` does, or with the engine's error.
  Result<std::shared_ptr<core::ResultSpool>> spoolRows() const;
  // Reads the next row of `rows` into the record at `record`, decoded under the latch
  // (a schema change on another thread rewrites what decoding reads): true, or false
  // after the last row. Fails with the spool's error.
  Result<bool> nextRecord(core::ResultSpool& rows, void* record) const;

  // How many records of `recordSize` bytes to make room for before `q` (this query, as
  // buildCoreQuery made it) runs: at most the rows its plan can yield
  // (core::Query::MaxRows) less the offset, and at most the limit. Room that is not
  // filled is never touched, but a block beyond what the allocator recycles (tens of MiB)
  // is mapped and unmapped per query: so a bound that is not exact (a query with
  // conditions) makes room for at most 16 MiB of records, and more grow as found. Bounded
  // all the same, since the count comes from the file.
  std::size_t sizeHint(const core::Query& q, std::size_t recordSize) const;

  // The description of the queried table's record type.
  const ModelInfo& model() const;

  const std::vector<whereClause>& wheres() const { return wheres_; }
  const std::vector<orderClause>& orders() const { return orders_; }
  std::int64_t limit() const { return limit_; }
  std::int64_t offset() const { return offset_; }

 protected:
  const TableBase* table_;
  std::vector<whereClause> wheres_;
  std::vector<orderClause> orders_;
  std::int64_t limit_ = 0;
  std::int64_t offset_ = 0;
};

}  // namespace internal

// The records a query found, read one at a time at the caller's pace (made by
// Query<T>::OpenCursor). The query runs to its end when the cursor is opened and its rows
// are kept: up to the query's memory budget in memory, the rest in a temporary file
// removed with the cursor. Between calls nothing of the database is held, so the caller
// may query and change the database while reading; the cursor yields the records as they
// were when it was opened. The table must outlive the cursor.
template <class T>
class Cursor {
 public:
  // The next record into `*record`: true, or false after the last (then `*record` is
  // unchanged). Fails with core::ErrSortSpill when the temporary file cannot be read.
  Result<bool> Next(T* record) {
    T next{};
    Result<bool> got = query_.nextRecord(*rows_, &next);
    if (got && *got) *record = std::move(next);
    return got;
  }

 private:
  template <class>
  friend class Query;
  Cursor(internal::QueryBase query, std::shared_ptr<core::ResultSpool> rows)
      : query_(std::move(query)), rows_(std::move(rows)) {}

  internal::QueryBase query_;
  std::shared_ptr<core::ResultSpool> rows_;
};

// A query on a typed table of record type T. A plain value: building it changes only the
// query, and `Find` may run it again, each time against the table's current rows.
template <class T>
class Query : public internal::QueryBase {
  static_assert(internal::Described<T> && std::is_default_constructible_v<T>,
                "kyvo: Query<T> takes a default-constructible struct described with "
                "KYVO_RECORD");

 public:
  explicit Query(const internal::TableBase& table) : internal::QueryBase(table) {}

  // Adds the condition `field` `op` `value` (`field` a column, or a field of the record
  // type); every condition added must hold.
  Query& Where(std::string field, std::string op, Value value) {
    addWhere(std::move(field), std::move(op), std::move(value));
    return *this;
  }
  // Appends a sort key on `field` (a column, or a field of the record type); earlier keys
  // are more significant.
  Query& OrderBy(std::string field, bool desc = false) {
    orders_.push_back(orderClause{std::move(field), desc});
    return *this;
  }
  // Returns at most `n` records; 0 or less means no limit.
  Query& Limit(std::int64_t n) {
    limit_ = n;
    return *this;
  }
  // Skips the first `n` records; 0 or less skips none.
  Query& Offset(std::int64_t n) {
    offset_ = n;
    return *this;
  }

  // Runs the query and returns new records in the engine's order. Fails as `validate`
  // does, or with the engine's error, unchanged.
  Result<std::vector<T>> Find() const {
    std::vector<T> records;
    Status st = scanImages(
        sizeof(T), [&records](std::size_t n) { records.reserve(n); },
        [&](std::span<const std::uint8_t> image) {
          decode(image, &records.emplace_back());
          return true;
        });
    if (!st) return Fail(st.error());
    return records;
  }

  // The number of records Find would return, without making them: the engine counts
  // the matching rows as it finds them. Fails as Find does.
  Result<std::uint64_t> Count() const { return countRows(); }

  // Deletes every record Find would return and returns how many, in one statement: on
  // failure none is deleted. Fails as Find does, or with "kyvo: delete: <error>".
  Result<std::uint64_t> Delete() const { return deleteRows(); }

  // Calls `fn` with a modifiable copy of each record Find would return (the records are
  // found first, then changed) and stores what it made of it, as Table<T>::Update would
  // store it: a changed key moves the record to the new key (a key another record holds
  // fails with the engine's duplicate key error). Returns how many records changed; a
  // record `fn` leaves as it was is not rewritten and not counted. All or nothing: a value
  // a column cannot hold (the insert's errors) or any other failure changes no record.
  // Fails as Find does, or with "kyvo: update: <error>". `fn` runs while the engine is
  // held; it must not change the database itself.
  template <class Fn>
  Result<std::uint64_t> Update(Fn&& fn) const {
    return updateRows([&](std::span<const std::uint8_t> image) -> Result<std::optional<Bytes>> {
      T before{};
      decode(image, &before);
      T after = before;
      fn(after);
      return changedImage(image, &before, &after);
    });
  }

  // Runs the query and returns a cursor over the records Find would return, in the same
  // order (see Cursor above). Memory holds at most the engine's sort memory of records
  // (16 MiB); a larger answer goes to a temporary file. Fails as Find
  // does, or with core::ErrSortSpill when the temporary file fails.
  Result<kyvo::Cursor<T>> OpenCursor() const {
    Result<std::shared_ptr<core::ResultSpool>> rows = spoolRows();
    if (!rows) return Fail(rows.error());
    return kyvo::Cursor<T>(*this, std::move(*rows));
  }

  // Calls `fn` with each record Find would return, in the same order, one at a time and
  // without building a list. When `fn` returns a bool, false stops the walk. `fn` runs
  // while the engine is held for the query; it may use the database from the same thread.
  template <class Fn>
  Status ForEach(Fn&& fn) const {
    return scanImages([&](std::span<const std::uint8_t> image) {
      T record{};
      decode(image, &record);
      if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const T&>, bool>) {
        return static_cast<bool>(fn(std::as_const(record)));
      } else {
        fn(std::as_const(record));
        return true;
      }
    });
  }
};

}  // namespace kyvo

#endif  // KYVO_QUERY_H_
