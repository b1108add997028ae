// Queries over one table: building (query.cc), scan planning (query_plan.cc, with the key
// ranges of key_range.h) and execution (query_exec.cc).
//
// A `Query` gathers a condition, sort fields, a limit, an offset and a column selection.
// `Find` asks the planner for a key range on one index whose leading column the condition
// constrains; with one, the index's `RangeScan` yields the candidate rows of each run of
// keys the range covers and only the rest of the condition is tested on them; without
// one, every data page of the table's primary (or time) index is read and the whole
// condition is tested. Matching rows are decoded, ordered, offset, limited and projected.
// The typed query layer builds its queries through this interface.
//
// Conditions, key ranges, index order and the in-memory sort all order a column's values
// the same way, the column type's (types/type_ops.h): int8 and int64 as unsigned numbers,
// int16 and int32 as signed numbers, byte columns bytewise with trailing zeros ignored;
// an integer column may be read in the other signedness (`NumberOrder`) by a condition
// or a sort key. So a query returns the same rows whether or not an index serves it.
//
// Decisions of this module:
//   - A query on a table is made with the constructor `Query(table)`; the table itself
//     knows nothing of the query engine.
//   - `Select` sets the returned columns; grouping and having are not offered.
//   - An index whose leading column is dropped (or of an unknown type) is never chosen:
//     its keys would be empty and an empty bound would admit every key.
//   - A plan on a time index (type 1) keeps the whole condition as remaining condition:
//     the time index only picks data pages, whose rows still have to be tested.
//   - The index order serves a single `OrderBy` on the planned column only for the
//     B+tree indexes (types 2, 3, 5), which keep key order across their whole structure;
//     plans on chained indexes (types 1, 4) sort in memory.
//   - The index order serves a sort key only when the range was taken in the same
//     reading of the column as the sort key asks for; a range over signed numbers is two
//     runs of keys, scanned negatives first (last when descending).
//   - A sort holds at most its sort memory of rows (`SortMemory`); more spill to a
//     temporary file as sorted runs that are merged as the rows go out (query_exec.cc).
//   - The sort is a strict weak order: a row lacking a sort key's value orders
//     before every row that has one, ascending or descending; values of different kinds
//     order by kind. Rows equal on every key keep scan order.
#ifndef KYVO_CORE_QUERY_QUERY_H_
#define KYVO_CORE_QUERY_QUERY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/catalog/index_meta_page.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/key_range.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

class Table;
class ColumnLocator;

// A scan through an index that stores no rows met an entry whose row the table's
// primary index cannot give because a page it needs cannot be read (the read error is
// wrapped): the scan fails rather than return fewer rows.
inline const Error ErrIndexRowMissing =
    Error::Define("kyvo.core.ErrIndexRowMissing", "an index entry names a row that cannot be read");

// The memory a query's sort may fill with gathered rows before it spills them to a
// temporary file, unless the query sets another (`Query::SortMemory`).
inline constexpr std::size_t kSortMemoryBytes = std::size_t{16} << 20;

// One sort key: a column name, its direction and the reading of an integer column.
struct SortField {
  std::string Field;
  bool Descending = false;
  types::NumberOrder Order = types::NumberOrder::kOfType;
};

// A result row: the live columns of the row's schema version, in that version's order.
using ResultRow = std::vector<types::FieldValue>;

// Receives result rows in order; returns true to go on, false to stop.
using RowConsumer = std::function<bool(ResultRow&&)>;

// Receives result rows in order as row images (the version byte followed by the slots of
// that version's columns), viewed in place: the view is valid only during the call.
// Returns true to go on, false to stop.
using ImageConsumer = std::function<bool(std::span<const std::uint8_t>)>;

// Receives the rows a scan finds as the row's number (pk) and its image, viewed in
// place: the view is valid only during the call. Returns true to go on, false to stop.
using StoredConsumer = std::function<bool(std::uint64_t pk, std::span<const std::uint8_t> image)>;

// Computes the new image of a row from its current one (the version byte followed by the
// slots of that version's columns): a new image encoded under the table's active version
// replaces the row, none leaves it as it is, an error stops the update.
using RowChange = std::function<Result<std::optional<Bytes>>(std::span<const std::uint8_t> image)>;

// The access path the planner chose: one index and a key range on it.
struct scanPlan {
  IndexMeta meta;                          // copy of the chosen catalog record
  index::IndexHandler* handler = nullptr;  // registered for meta.IndexType
  // The runs of keys to scan, in ascending value order of the leading column (at most
  // two; none when the bounds leave no value).
  std::vector<types::KeySpan> ranges;
  const types::TypeOps* order = nullptr;  // the reading of the column the range follows
  bool isPrimary = false;  // the kind stores rows: the scan yields stored rows, not pks
  ConditionPtr remainingCond;
};

// A query on one table. The table must outlive the query. Builders return the query
// itself so calls chain: `Query(t).Where(c).OrderBy("Age", true).Limit(10).Find()`.
class Query {
 public:
  // A query on `table` with no condition, no order, no limit, no offset, all columns.
  explicit Query(Table& table);

  // Returns only the named columns; empty returns all. Unknown names are ignored.
  Query& Select(std::vector<std::string> columns);
  // Sets the condition, replacing an earlier one. Join several with `And` first.
  Query& Where(ConditionPtr cond);
  // Appends a sort key; earlier keys are more significant.
  Query& OrderBy(std::string field, bool descending = false);
  Query& OrderBy(SortField key);
  // At most `n` rows; 0 or less means no limit.
  Query& Limit(std::int64_t n);
  // Skips the first `n` rows; 0 or less skips none.
  Query& Offset(std::int64_t n);
  // The memory, in bytes, a sort the index order does not serve may fill with gathered
  // rows (their images and bookkeeping) before it writes them, sorted, to a temporary
  // file; the merge of those runs then reads each through a buffer of its share of the
  // same memory (at least 4 KiB). kSortMemoryBytes unless set.
  Query& SortMemory(std::size_t bytes);

  // Runs the query and returns the result rows, projected to the selected columns. Fails
  // only with an error of an index range scan, and then returns no rows.
  Result<std::vector<ResultRow>> Find() const;

  // Runs the query and hands each result row to `consumer` in order as a row image, with
  // the condition, order, offset and limit applied (the column selection is not: images
  // are whole rows). Rows are tested in place; only a query that sorts in memory copies
  // the images of its matching rows. Holds the engine latch throughout.
  Status ScanImages(const ImageConsumer& consumer) const;

  // The number of rows Find would return, with the condition, offset and limit applied,
  // counted as the scan finds them: no row is decoded, copied or sorted, and the scan
  // ends once the limit is reached. Without a condition the table's live-row count is
  // the answer and nothing is read. When no condition is left to test on the rows (a key
  // range on the primary-key tree that covers it), the rows are counted from the tree's
  // keys without reading them, as each key names one stored row. Fails as Find does.
  // Holds the engine latch.
  Result<std::uint64_t> Count() const;

  // Deletes every row the query yields (its condition, order, offset and limit apply;
  // the column selection does not) and returns how many. All or nothing: on failure no
  // row is deleted. Holds the engine latch.
  Result<std::uint64_t> Delete() const;

  // Hands the image of every row the query yields to `change` and replaces the row by
  // the image it returns (Table::UpdateRow); returns how many rows were replaced. The
  // rows are found first, then changed, so a row that moves is not met again. All or
  // nothing: on any failure, of `change` or of a write, no row is changed. Holds the
  // engine latch.
  Result<std::uint64_t> Update(const RowChange& change) const;

  // The steps of `Find`, exposed for the typed layer and for tests.

  // The access path for the current condition, or std::nullopt for a full scan.
  std::optional<scanPlan> buildScanPlan() const;

  // An upper bound of the rows the query yields, before its offset and limit, as far as
  // the plan tells without reading rows: on a primary-key index over an integer column,
  // the number of keys its bounded ranges span (1 for an equality); the table's row
  // count otherwise (never more).
  std::uint64_t MaxRows() const;
  // Runs the query and hands each result row (not projected) to `consumer` in order.
  Status scan(const RowConsumer& consumer) const;
  // An index scan with `plan`, a full scan without one; no ordering, offset or limit.
  Status executeScan(const StoredConsumer& consumer, const std::optional<scanPlan>& plan) const;
  // Yields the images of the rows in `plan`'s runs of keys, run by run, that pass its
  // remaining condition.
  Status indexScan(const scanPlan& plan, const StoredConsumer& consumer) const;
  // Yields the image of every row of the table's primary (or time) index that passes
  // the condition, in the index's order.
  Status fullTableScan(const StoredConsumer& consumer) const;
  // Stable sort of row images by the sort keys, each in its column type's order (in the
  // key's reading); a row without a value for a key orders before every row with one.
  void sortImages(std::vector<Bytes>& images) const;
  // Keeps only the selected columns of each row, in the row's own order.
  void project(std::vector<ResultRow>& rows) const;

  Table& table() const { return *table_; }
  const std::vector<std::string>& selectCols() const { return selectCols_; }
  const ConditionPtr& whereCond() const { return whereCond_; }
  const std::vector<SortField>& orderBys() const { return orderBys_; }
  std::int64_t limit() const { return limit_; }
  std::int64_t offset() const { return offset_; }

 private:
  // The number of rows the query yields before its offset and limit, counted from the
  // keys of the table's primary-key tree, when no condition is left to test on the rows
  // (no condition, or a plan on that tree that covers all of it); nullopt otherwise.
  std::optional<std::uint64_t> countKeys(const std::optional<scanPlan>& plan) const;
  // The sorted, offset and limited rows of `plan`'s scan, gathered in memory up to the
  // sort memory and spilled and merged beyond it (see query_exec.cc). A failure to spill
  // is returned as ErrSortSpill (sort_spill.h).
  Status sortedScan(const std::optional<scanPlan>& plan, const ImageConsumer& consumer) const;
  // Whether a plan's index order already gives the order the sort keys ask for.
  bool indexOrderServes(const scanPlan& plan) const;
  // Tests the stored row `stored` (its pk, then its image) against `cond` (none passes),
  // finding its columns through `columns`, and hands it on when it passes; a row too
  // short to hold a pk is passed over. False once the consumer stops.
  bool emitRow(index::ByteView stored, const ConditionPtr& cond, ColumnLocator& columns,
               const StoredConsumer& consumer) const;
  // emitRow for each row of a run a scan hands out, until the consumer stops.
  bool emitRun(std::span<const index::ByteView> rows, const ConditionPtr& cond,
               ColumnLocator& columns, const StoredConsumer& consumer) const;
  // The rows the query yields, in order, as (pk, image) copies: what Delete and Update
  // change.
  Result<std::vector<std::pair<std::uint64_t, Bytes>>> matchedRows() const;

  Table* table_;
  std::vector<std::string> selectCols_;
  ConditionPtr whereCond_;
  std::vector<SortField> orderBys_;
  std::int64_t limit_ = 0;
  std::int64_t offset_ = 0;
  std::size_t sortBytes_ = kSortMemoryBytes;
};

// The name of the index's leading column in `fields`, or "" when its position is past
// the end of the list.
std::string fieldNameFromMeta(const IndexMeta& meta, const std::vector<types::FieldInfo>& fields);

// The type code of the index's leading column as the column list holds it (dropped bit
// included), or 0 when its position is past the end of the list.
types::FieldType fieldTypeFromMeta(const IndexMeta& meta,
                                   const std::vector<types::FieldInfo>& fields);

// The value of the first entry of `row` named `field`, or nullptr.
const kyvo::Value* findFieldValue(const ResultRow& row, std::string_view field);

// -1, 0 or 1 as `a` orders before, with or after `b` by their kinds alone: integers
// numerically (16- and 32-bit ones signed), byte sequences bytewise with a prefix first;
// values of different kinds by kind; every other kind, no value included, compares equal.
// The sort uses it only for a value its column's type does not order.
int compareFieldValues(const kyvo::Value& a, const kyvo::Value& b);

}  // namespace kyvo::core

#endif  // KYVO_CORE_QUERY_QUERY_H_
