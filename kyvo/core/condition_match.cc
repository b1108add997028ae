// Evaluation of conditions on encoded row images (`Match` of every kind).
#include <algorithm>
#include <optional>
#include <string_view>

#include "kyvo/core/condition.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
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

enum class Op { kEq, kGe, kGt, kLe, kLt };

bool MatchComparison(const ComparisonCondition& c, Op op, std::span<const std::uint8_t> row,
                     const Table& table) {
  // A type the registry does not hold compares with nothing.
  const types::TypeOps* ops = types::OpsFor(c.Type, c.Order);
  if (ops == nullptr) return false;
  const std::optional<Located> at = Locate(row, table, c.Field);
  if (!at) return false;
  const std::optional<int> cmp = ops->CompareAt(row, at->offset, c.Value);
  if (!cmp) return false;
  switch (op) {
    case Op::kEq:
      return *cmp == 0;
    case Op::kGe:
      return *cmp >= 0;
    case Op::kLe:
      return *cmp <= 0;
    case Op::kGt:
      return *cmp > 0;
    case Op::kLt:
      return *cmp < 0;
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

bool OrCondition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  return std::any_of(Conditions.begin(), Conditions.end(),
                     [&](const ConditionPtr& c) { return c == nullptr || c->Match(row, table); });
}

}  // namespace kyvo::core
