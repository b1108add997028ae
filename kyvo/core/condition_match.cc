// Evaluation of conditions on encoded row images (`Match` of every kind).
#include <algorithm>
#include <string_view>
#include <variant>

#include "kyvo/core/condition.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/types.h"
#include "kyvo/core/util/utf8_lower.h"

namespace kyvo::core {
namespace {

// Where the column named `field` starts in `row`, or std::nullopt when the table has no
// such column or the row's schema version does not hold it. Also gives the column's
// type code as the column list holds it.
struct Located {
  std::size_t offset;
  types::FieldType columnType;
};

std::optional<Located> Locate(std::span<const std::uint8_t> row, const Table& table,
                              std::string_view field) {
  const int pos = table.findFieldIndex(field);
  if (pos < 0) return std::nullopt;
  const std::optional<std::uint16_t> offset = table.getVersionedOffset(row, pos);
  if (!offset) return std::nullopt;
  return Located{*offset, table.Fields()[static_cast<std::size_t>(pos)].FieldType};
}

// Whether `value` is of a kind that `typ` can be compared with: the exact integer kind
// for types 1 to 4, text or a byte sequence for 5 to 10. Other codes compare with
// nothing.
bool ValueFitsType(const kyvo::Value& value, types::FieldType typ) {
  switch (typ) {
    case 1:
      return std::holds_alternative<std::uint8_t>(value);
    case 2:
      return std::holds_alternative<std::int16_t>(value);
    case 3:
      return std::holds_alternative<std::int32_t>(value);
    case 4:
      return std::holds_alternative<std::uint64_t>(value);
    default:
      return types::LookupType(typ) != nullptr &&
             (std::holds_alternative<std::string>(value) || std::holds_alternative<Bytes>(value));
  }
}

enum class Op { kEq, kGe, kGt, kLe, kLt };

bool MatchComparison(const ComparisonCondition& c, Op op, std::span<const std::uint8_t> row,
                     const Table& table) {
  if (!ValueFitsType(c.Value, c.Type)) return false;
  const std::optional<Located> at = Locate(row, table, c.Field);
  if (!at) return false;
  const std::size_t off = at->offset;
  switch (op) {
    case Op::kEq:
      return Table::compareValue(row, off, c.Type, c.Value);
    case Op::kGe:
      return Table::compareGreaterOrEqual(row, off, c.Type, c.Value);
    case Op::kLe:
      return Table::compareLessOrEqual(row, off, c.Type, c.Value);
    case Op::kGt:
      return Table::compareGreater(row, off, c.Type, c.Value);
    case Op::kLt:
      return Table::compareLess(row, off, c.Type, c.Value);
  }
  return false;
}

}  // namespace

bool EqCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  return MatchComparison(*this, Op::kEq, row, table);
}
bool GeCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  return MatchComparison(*this, Op::kGe, row, table);
}
bool GtCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  return MatchComparison(*this, Op::kGt, row, table);
}
bool LeCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  return MatchComparison(*this, Op::kLe, row, table);
}
bool LtCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  return MatchComparison(*this, Op::kLt, row, table);
}

bool LikeCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  const std::optional<Located> at = Locate(row, table, Field);
  if (!at) return false;
  // The width comes from the column's own code; a dropped column's code has bit 7 set,
  // which no registry entry has, so it never matches.
  const std::size_t width = types::GetSize(at->columnType);
  if (width == 0 || at->offset + width > row.size()) return false;
  auto slot = row.subspan(at->offset, width);
  while (!slot.empty() && slot.back() == 0) slot = slot.first(slot.size() - 1);
  const std::string_view text(reinterpret_cast<const char*>(slot.data()), slot.size());
  if (CaseSensitive) return likeMatch(text, Pattern);
  return likeMatch(util::LowerUTF8(text), util::LowerUTF8(Pattern));
}

bool NotCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  return !(Cond == nullptr || Cond->Match(row, table));
}

bool AndCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  return std::all_of(Conditions.begin(), Conditions.end(),
                     [&](const ConditionPtr& c) { return c == nullptr || c->Match(row, table); });
}

}  // namespace kyvo::core
