// Key ranges: how comparisons on an index's leading column become the runs of keys a
// range scan reads. The scan planner (query_plan.cc) asks for a range on each candidate
// index.
//
// A key is the column's bytes exactly as a row image stores them (big-endian integers,
// zero-filled fixed-width bytes), and keys sort bytewise. Bounds are taken in the
// column type's value order (types/type_ops.h), so the tighter of two bounds is the
// tighter in value order, and the bounds then become runs of keys (`KeySpans`): one run
// for unsigned numbers and byte columns, up to two for signed numbers, whose negatives'
// keys sort after the non-negatives'. Scanning the runs in list order yields the rows in
// ascending value order, which is what an index scan serving an `OrderBy` relies on.
//
// Decisions of this module:
//   - A comparison forms a bound only when its `Type` is the column's type and its value
//     is of the kind that type calls for (uint8, int16, int32, uint64 for types 1-4; a
//     byte sequence for every other type). Any other comparison, text values included,
//     stays in the remaining condition, where `Match` applies the same order.
//   - All bounds of one range are taken in one reading of the column: that of the first
//     comparison on the column that forms a bound (`Order` of ComparisonCondition).
//     Comparisons in another reading stay in the remaining condition.
//   - Disjunctions, negations and patterns form no bound.
#ifndef KYVO_CORE_QUERY_KEY_RANGE_H_
#define KYVO_CORE_QUERY_KEY_RANGE_H_

#include <optional>
#include <string_view>
#include <vector>

#include "kyvo/common/value.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

// A key range over an index's leading column and the part of the condition it does not
// express.
struct KeyRange {
  // Whether the condition bounds the column at all. A bounded range whose bounds leave no
  // value has no runs.
  bool bounded = false;
  // The runs of keys to scan, in ascending value order.
  std::vector<types::KeySpan> spans;
  // The reading of the column the bounds were taken in; null when not bounded.
  const types::TypeOps* order = nullptr;
  ConditionPtr remaining;

  bool HasBound() const { return bounded; }
};

// The key range that `cond` gives on an index whose leading column is `fieldName` of
// type `ft`, with the conditions it does not express as `remaining`. Comparisons on the
// column become bounds and conjunctions combine them (the tighter bound in value order
// wins; at equal values an exclusive bound beats an inclusive one); anything else is left
// as remaining. Bounds may cross, which gives an empty range.
KeyRange condToRange(const ConditionPtr& cond, std::string_view fieldName, types::FieldType ft);

// The key a comparison value makes on a column of type `ft`: the bytes a row image
// stores for that value, `GetSize(ft)` wide, a longer byte sequence cut to the width.
// std::nullopt when `value` is not of the kind `ft` calls for or `ft` is no column type.
std::optional<Bytes> encodeIndexKey(const kyvo::Value& value, types::FieldType ft);

}  // namespace kyvo::core

#endif  // KYVO_CORE_QUERY_KEY_RANGE_H_
