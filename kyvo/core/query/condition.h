// Conditions: predicates over one stored row image of one table.
//
// Conditions are small immutable values shared through `ConditionPtr`. Query execution
// calls `MatchWith` once per candidate row, with one column locator for the whole query; the scan planner (query_plan.cc) looks at a
// condition's `Kind()` and reads the public fields of the comparison kinds and of
// `AndCondition` to turn comparisons on an indexed column into a key range (it plans no
// range for `OrCondition`). `Match` tests the encoded row in place and never decodes it.
//
// A comparison orders values the way the column type does (types/type_ops.h): int8 and
// int64 as unsigned numbers, int16 and int32 as signed numbers, byte columns bytewise
// with trailing zero bytes ignored. That is the order of the type's index keys as an
// index scan yields them, so a query returns the same rows with and without an index.
// `Order` reads an integer column in the other signedness: the object-mapping layer
// sets it from the record field that fills the column (a signed field in an "int64"
// column compares as signed numbers).
//
// Decisions of this module:
//   - `Fields` returns the column names the condition reads: its own `Field` for the
//     comparison kinds and `LikeCondition`, the union in first-seen order for `Not`,
//     `And` and `Or`.
//   - The comparison makers compare a number (an integer of any kind, or a floating
//     value) with an integer column by its mathematical value, in the column's reading
//     (`Order`; TypeOps::Place): a number the reading holds becomes the value of the kind
//     the type code calls for (uint8 for 1, int16 for 2, int32 for 3, uint64 for 4); a
//     fraction compares as the held value just below it with the operator adjusted
//     (x < 12.5 is x <= 12, x > 12.5 is x > 12, x = 12.5 matches nothing); a number
//     beyond the reading gives a comparison that holds for every value the column holds
//     (x >= least) or for none (x < least). So `x < 256` on an int8 column holds for
//     every row and `x = 4294967308` on an int32 column for none, with and without an
//     index, and an index range is clamped to the column's values or empty. Any other
//     mismatch of value and type is kept as given; `Match` then gives false and the
//     planner does not turn it into a range.
//   - A text value compared with a byte column (types 5 to 10) is legal for `Match`; the
//     planner only forms ranges from byte-sequence values (see key_range.h).
//   - Case-insensitive `Like` lower-cases text and pattern per UTF-8 code point with
//     Unicode's simple mapping (util/utf8_lower.h), never per byte and never through the
//     process's locale.
//   - A null `ConditionPtr` inside `Not`, `And` or `Or` behaves as the empty
//     conjunction: it matches every row and reads no column. An empty `Or` matches no
//     row.
#ifndef KYVO_CORE_QUERY_CONDITION_H_
#define KYVO_CORE_QUERY_CONDITION_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/value.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

class Table;
class Condition;
class ColumnLocator;

// Conditions are immutable once made, so one instance can be shared by many queries.
using ConditionPtr = std::shared_ptr<const Condition>;

// The concrete kind of a condition, so callers can dispatch without dynamic_cast.
enum class ConditionKind : std::uint8_t { kEq, kGe, kGt, kLe, kLt, kLike, kNot, kAnd, kOr };

// A predicate over one row image (the version byte followed by the slots of that
// version's columns) of a table.
class Condition {
 public:
  virtual ~Condition() = default;

  // The column names the condition reads, each once, in first-seen order.
  virtual std::vector<std::string> Fields() const = 0;

  // Whether the row image `row` of `table` satisfies the condition. Never fails: an
  // unknown column, a column the row's version lacks, a short row or a value of the wrong
  // kind all give false (a negation of such a comparison gives true). Locates the
  // columns for this one row; a query testing many rows uses MatchWith.
  bool Match(std::span<const std::uint8_t> row, const Table& table) const;

  // As Match, for a row of `columns.table()`, finding the columns through `columns`,
  // which the query makes once for all its rows (column_locator.h).
  virtual bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const = 0;

  // The concrete kind; the object is of the class named after it.
  virtual ConditionKind Kind() const = 0;
};

// The common record of the five comparison kinds. `Type` (not the column's declared
// type) decides how many bytes of the row are read and how they are compared; `Order`
// how an integer slot's bits order (byte types ignore it).
class ComparisonCondition : public Condition {
 public:
  std::vector<std::string> Fields() const override;

  std::string Field;
  kyvo::Value Value;
  types::FieldType Type = 0;
  types::NumberOrder Order = types::NumberOrder::kOfType;
};

// Stored value equals `Value` (text equality, trailing zeros ignored, for byte types).
class EqCondition final : public ComparisonCondition {
 public:
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kEq; }
};

// Stored value >= `Value` in the type's order.
class GeCondition final : public ComparisonCondition {
 public:
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kGe; }
};

// Stored value > `Value` in the type's order.
class GtCondition final : public ComparisonCondition {
 public:
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kGt; }
};

// Stored value <= `Value` in the type's order.
class LeCondition final : public ComparisonCondition {
 public:
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kLe; }
};

// Stored value < `Value` in the type's order.
class LtCondition final : public ComparisonCondition {
 public:
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kLt; }
};

// The column's stored bytes, trailing zeros removed, match `Pattern` ("%" is the only
// wildcard). `Like` makes case-sensitive ones; fill the record directly for the other.
class LikeCondition final : public Condition {
 public:
  std::vector<std::string> Fields() const override;
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kLike; }

  std::string Field;
  std::string Pattern;
  bool CaseSensitive = true;
};

// The opposite of `Cond`.
class NotCondition final : public Condition {
 public:
  std::vector<std::string> Fields() const override;
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kNot; }

  ConditionPtr Cond;
};

// Every member holds, tested in order and stopping at the first false; empty is true.
class AndCondition final : public Condition {
 public:
  std::vector<std::string> Fields() const override;
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kAnd; }

  std::vector<ConditionPtr> Conditions;
};

// At least one member holds, tested in order and stopping at the first true; empty is
// false.
class OrCondition final : public Condition {
 public:
  std::vector<std::string> Fields() const override;
  bool MatchWith(std::span<const std::uint8_t> row, ColumnLocator& columns) const override;
  ConditionKind Kind() const override { return ConditionKind::kOr; }

  std::vector<ConditionPtr> Conditions;
};

// Comparison makers. Each copies its arguments into a new condition; a number `value`
// on an integer type is placed among the type's values (see the module comment), which
// may change the comparison's kind and value.
ConditionPtr Eq(std::string field, kyvo::Value value, types::FieldType typ);
ConditionPtr Ge(std::string field, kyvo::Value value, types::FieldType typ);
ConditionPtr Gt(std::string field, kyvo::Value value, types::FieldType typ);
ConditionPtr Le(std::string field, kyvo::Value value, types::FieldType typ);
ConditionPtr Lt(std::string field, kyvo::Value value, types::FieldType typ);

// The comparison of kind `kind` (kEq, kGe, kGt, kLe or kLt) reading an integer column in
// `order`. REQUIRES: `kind` is one of the five comparison kinds.
ConditionPtr Comparison(ConditionKind kind, std::string field, kyvo::Value value,
                        types::FieldType typ,
                        types::NumberOrder order = types::NumberOrder::kOfType);

// A case-sensitive pattern condition on `field`.
ConditionPtr Like(std::string field, std::string pattern);

// The negation of `cond`.
ConditionPtr Not(ConditionPtr cond);

// The conjunction of `conditions`, in the given order.
ConditionPtr And(std::vector<ConditionPtr> conditions);

// The conjunction of the arguments, in call order; `And()` matches every row.
template <typename... C>
ConditionPtr And(C... conditions) {
  return And(std::vector<ConditionPtr>{ConditionPtr(std::move(conditions))...});
}

// The disjunction of `conditions`, in the given order.
ConditionPtr Or(std::vector<ConditionPtr> conditions);

// The disjunction of the arguments, in call order; `Or()` matches no row.
template <typename... C>
ConditionPtr Or(C... conditions) {
  return Or(std::vector<ConditionPtr>{ConditionPtr(std::move(conditions))...});
}

// Byte-wise pattern match where "%" stands for any run of bytes, the empty run included,
// and every other byte matches only itself. The leading, middle and trailing parts of the
// pattern never overlap in `str`.
bool likeMatch(std::string_view str, std::string_view pattern);

}  // namespace kyvo::core

#endif  // KYVO_CORE_QUERY_CONDITION_H_
