// Typed queries: read the records of a typed table (kyvo/table.h) with conditions
// written as a column name, an operator word and a plain value, such as
// `people.Where("Score", ">=", 90)`. The clauses are translated into the engine's query
// (kyvo/core/query.h), each value converted to the stored form of its column, and every
// returned row is converted into a new record.
//
// Operator words, matched exactly (letter case included):
//   "=", "==", "eq"          equal            "!=", "<>"          not equal
//   "<", "lt"                less             "<=", "le", "lte"   less or equal
//   ">", "gt"                greater          ">=", "ge", "gte"   greater or equal
//   "like" with a text value: the text is a pattern ("%" matches any run), not converted
// Any other word, and "like" with a value that is not text, means equality.
//
// The column type that converts a clause's value is the stored table's active column of
// that name, else the type of the record field whose column name or field name it is,
// else 4 (int64). The condition always names the column as the caller wrote it.
//
// Decision (the fluent interface): a typed query offers `Where` (adds a clause; all
// clauses must hold), `OrderBy`, `Limit` and `Offset`, handed to the engine as written.
// Limits and offsets of 0 or less are not handed on.
#ifndef KYVO_QUERY_H_
#define KYVO_QUERY_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/convert.h"
#include "kyvo/core/condition.h"
#include "kyvo/core/query.h"
#include "kyvo/core/types/types.h"
#include "kyvo/model.h"
#include "kyvo/record.h"

namespace kyvo {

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
  std::string field;  // column name
  bool desc = false;
};

// `value` in the form the engine holds a column of type `code`: the low 8 bits of
// `toUint64` as uint8_t (1), the low 16 or 32 bits as int16_t or int32_t (2, 3),
// `toUint64` as uint64_t (4); for other codes a text becomes `toFixedBytes` of the code's
// registered width (12 for "dynamic", none for an unknown code), any other value stays
// as it is.
Value normalizeCondValue(const Value& value, core::types::FieldType code);

namespace internal {

// The clauses of a typed query and the record-type-independent steps that turn them into
// the engine's query. `Query<T>` adds the typed entry points.
class QueryBase {
 public:
  // A query on `table` with nothing set. `table` must outlive the query.
  explicit QueryBase(const TableBase& table) : table_(&table) {}

  // Appends a clause; all clauses must hold.
  void addWhere(std::string field, std::string op, Value value);

  // The engine's query: the clauses joined by `And` two at a time (three clauses give
  // And(And(c1, c2), c3)), then the sort keys (unless `ordered` is false), the limit and
  // the offset when above 0.
  core::Query buildCoreQuery(bool ordered = true) const;

  // The engine's condition for one clause (see the operator table above).
  core::ConditionPtr buildCondition(const whereClause& clause) const;

  // The column type of `name`: the stored table's active column, else the first
  // described field whose column name or field name is `name`, else 4.
  core::types::FieldType findFieldType(std::string_view name) const;

  // Runs the engine's query; its error is returned as it came.
  Result<std::vector<core::ResultRow>> findRows() const;

  // Runs the engine's query and hands each result row to `consumer` as a row image, in
  // order (without `ordered`, the sort keys are left out: for counting). Holds the
  // engine latch throughout.
  Status scanImages(const core::ImageConsumer& consumer, bool ordered = true) const;

  // Fills the record at `record` from a result row image (see scanImages).
  void decode(std::span<const std::uint8_t> image, void* record) const;

  // How many records to make room for before the query runs: at most the rows its plan
  // can yield (core::Query::MaxRows) less the offset, and at most the limit. Room that
  // is not filled is never touched, so an upper bound costs no memory; bounded all the
  // same, since the count comes from the file.
  std::size_t sizeHint() const;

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

// A query on a typed table of record type T. A plain value: building it changes only the
// query, and `Find` may run it again, each time against the table's current rows.
template <class T>
class Query : public internal::QueryBase {
  static_assert(internal::Described<T> && std::is_default_constructible_v<T>,
                "kyvo: Query<T> takes a default-constructible struct described with "
                "KYVO_RECORD");

 public:
  explicit Query(const internal::TableBase& table) : internal::QueryBase(table) {}

  // Adds the condition `field` `op` `value`; every condition added must hold.
  Query& Where(std::string field, std::string op, Value value) {
    addWhere(std::move(field), std::move(op), std::move(value));
    return *this;
  }
  // Appends a sort key on column `field`; earlier keys are more significant.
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

  // Runs the query and returns new records in the engine's order. Fails with the
  // engine's error, unchanged.
  Result<std::vector<T>> Find() const {
    std::vector<T> records;
    records.reserve(sizeHint());
    Status st = scanImages([&](std::span<const std::uint8_t> image) {
      decode(image, &records.emplace_back());
      return true;
    });
    if (!st) return Fail(st.error());
    return records;
  }

  // The number of records Find would return, without making them.
  Result<std::uint64_t> Count() const {
    std::uint64_t n = 0;
    Status st = scanImages(
        [&n](std::span<const std::uint8_t>) {
          ++n;
          return true;
        },
        /*ordered=*/false);
    if (!st) return Fail(st.error());
    return n;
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
