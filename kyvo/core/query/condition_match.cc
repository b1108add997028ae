// Evaluation of conditions on encoded row images (`Match` of every kind).
#include <algorithm>
#include <optional>
#include <string_view>

#include "kyvo/core/query/column_locator.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/types/types.h"
#include "kyvo/core/util/utf8_lower.h"

namespace kyvo::core {
namespace {

// The five relations a comparison kind reduces to; MatchComparison turns each into a sign test on
// one three-way result.
enum class Op { kEq, kGe, kGt, kLe, kLt };

// Gets one three-way result from the locator: negative when the row's value lies below the
// condition's value, zero when equal, positive when above. For example, S32 holding -5 against 3
// gives a negative result, so kLt holds and kGt does not. Every relation is then answered from
// that single result.
bool MatchComparison(const ComparisonCondition& c, Op op, std::span<const std::uint8_t> row,
                     ColumnLocator& columns) {
  // A type the registry does not hold, or a value that is none of the type's comparison
  // values, compares with nothing.
  const std::optional<int> cmp = columns.Compare(row, c);
  // An empty result means the two values cannot be compared. Every relation then fails, so Ge and
  // Lt on the same row can both be false.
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

// Builds a locator for this call only and passes it down. MatchWith hands the same locator to
// every member of an And, Or or Not tree.
bool Condition::Match(std::span<const std::uint8_t> row, const Table& table) const {
  ColumnLocator columns(table);
  return MatchWith(row, columns);
}

bool EqCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  return MatchComparison(*this, Op::kEq, row, columns);
}
bool GeCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  return MatchComparison(*this, Op::kGe, row, columns);
}
bool GtCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  return MatchComparison(*this, Op::kGt, row, columns);
}
bool LeCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  return MatchComparison(*this, Op::kLe, row, columns);
}
bool LtCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  return MatchComparison(*this, Op::kLt, row, columns);
}

bool LikeCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  // A row whose version lacks the column, a damaged version byte or an unknown name gives no
  // location. The row then fails even the pattern "%".
  const std::optional<ColumnLocator::Located> at = columns.Locate(row, Field);
  if (!at) return false;
  // The width comes from the column's own code; a dropped column's code has bit 7 set,
  // which no registry entry has, so it never matches.
  const std::size_t width = types::GetSize(at->columnType);
  // Rejects a code with no width and a slot running past the row's end. For example, a row cut to
  // 12 bytes cannot hold Name, so it never matches.
  if (width == 0 || at->offset + width > row.size()) return false;
  auto slot = row.subspan(at->offset, width);
  while (!slot.empty() && slot.back() == 0) slot = slot.first(slot.size() - 1);
  const std::string_view text(reinterpret_cast<const char*>(slot.data()), slot.size());
  if (CaseSensitive) return likeMatch(text, Pattern);
  // Lowers both sides per code point, so "Ä" meets "ä" but never plain "a".
  return likeMatch(util::LowerUTF8(text), util::LowerUTF8(Pattern));
}

bool NotCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  // A null member counts as matching, so Not(nullptr) is false.
  return !(Cond == nullptr || Cond->MatchWith(row, columns));
}

bool AndCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  // A null member counts as true, and an empty list is true. all_of stops at the first member that
  // fails.
  return std::all_of(Conditions.begin(), Conditions.end(),
                     [&](const ConditionPtr& c) { return c == nullptr || c->MatchWith(row, columns); });
}

// An empty list is false. A null member counts as true, so it alone makes the Or match.
bool OrCondition::MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const {
  return std::any_of(Conditions.begin(), Conditions.end(),
                     [&](const ConditionPtr& c) { return c == nullptr || c->MatchWith(row, columns); });
}

}  // namespace kyvo::core
