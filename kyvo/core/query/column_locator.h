// Where one query finds the columns it reads in row images. A condition names its
// columns, and a sort key its column, by name; a row image holds the slots of its own
// schema version. Locating a column in a row therefore takes two lookups: the name in
// the table's column list, and the column's offset in the row's version. A query makes
// one locator and passes it to every condition test and sort of its rows: each name is
// looked up once, and its offset in each version once (on the first row of that
// version); every later row costs one array read.
//
// A comparison condition is made ready the same way: on its first row the locator finds
// its column and its type's behaviour and prepares its value (types::TypeOps::Prepare),
// so every later row costs the array read and one slot comparison.
//
// Callers: query execution (query_exec.cc) makes one per scan; conditions
// (condition_match.cc) locate their columns and compare their values through it.
//
// Decisions:
//   - Columns are kept by the address of the name string the caller passes (a
//     condition's or sort key's own `Field`, which lives as long as the query), then by
//     its text: one entry per distinct string, so the common lookup compares pointers.
//   - Comparisons are kept by the address of the condition, which lives as long as the
//     query and does not change meanwhile.
//   - The table must not change its schema while the locator is used; a query holds the
//     engine latch throughout, which keeps schema changes out.
#ifndef KYVO_CORE_QUERY_COLUMN_LOCATOR_H_
#define KYVO_CORE_QUERY_COLUMN_LOCATOR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

class ComparisonCondition;
class Table;

class ColumnLocator {
 public:
  // A locator for rows of `table`, which must outlive it and keep its schema meanwhile.
  explicit ColumnLocator(const Table& table) : table_(&table) {}

  // Where a column starts in a row, and its type code as the column list holds it
  // (dropped bit included).
  struct Located {
    std::size_t offset;
    types::FieldType columnType;
  };

  // Where the column named `field` starts in the row image `row`, or std::nullopt when
  // the table has no such column or the row's schema version does not hold it.
  // `field` must stay alive, unchanged, as long as the locator.
  std::optional<Located> Locate(std::span<const std::uint8_t> row, const std::string& field);

  // The slot of `c`'s column in `row` compared with `c`'s value in `c`'s type and order:
  // -1, 0 or 1 as the stored value orders before, with or after it; none when the row
  // does not hold the whole slot or the value compares with nothing of that type.
  // `c` must stay alive, unchanged, as long as the locator.
  std::optional<int> Compare(std::span<const std::uint8_t> row, const ComparisonCondition& c) {
    // Every row of a scan asks for the same few conditions: the last one asked for is
    // kept at hand, and a row of a version already seen costs one array read here.
    if (row.empty()) return std::nullopt;
    const Comparison& p = last_ != nullptr && last_->key == &c ? *last_ : comparisonFor(c);
    if (!p.usable) return std::nullopt;
    std::int32_t offset = p.column->offsets[row[0]];
    if (offset < 0) {
      const std::optional<Located> at = locate(row, *p.column);
      if (!at) return std::nullopt;
      offset = static_cast<std::int32_t>(at->offset);
    }
    const auto at = static_cast<std::size_t>(offset);
    if (at > row.size() || row.size() - at < p.width) return std::nullopt;
    return p.ops->CompareSlotTo(row.subspan(at, p.width), p.value);
  }

  // The position of the column named `field` in the table's column list, or -1.
  int Position(const std::string& field);

  const Table& table() const { return *table_; }

 private:
  // Offsets per version number: kUnknown until the first row of that version is seen.
  static constexpr std::int32_t kUnknown = -2;
  static constexpr std::int32_t kAbsent = -1;

  struct Column {
    const std::string* key;  // the caller's string this entry answers for
    int position;            // in the table's column list; -1 when there is none
    types::FieldType type;
    std::array<std::int32_t, 256> offsets;  // by version number
  };

  // A comparison condition made ready: its column, its type's behaviour and slot width,
  // and its prepared value. Not `usable` when the registry holds no such type or the
  // value compares with nothing of it.
  struct Comparison {
    const ComparisonCondition* key;
    Column* column;
    const types::TypeOps* ops;
    std::size_t width;
    types::TypeOps::Comparand value;
    bool usable;
  };

  Column& columnFor(const std::string& field);
  std::optional<Located> locate(std::span<const std::uint8_t> row, Column& c);
  // Finds or makes `c`'s entry and keeps it as the last one asked for.
  const Comparison& comparisonFor(const ComparisonCondition& c);

  const Table* table_;
  std::vector<std::unique_ptr<Column>> columns_;
  std::vector<std::unique_ptr<Comparison>> comparisons_;
  const Comparison* last_ = nullptr;  // one of comparisons_
};

}  // namespace kyvo::core

#endif  // KYVO_CORE_QUERY_COLUMN_LOCATOR_H_
