// Key ranges: how comparisons on an index's leading column become the bounds of a range
// scan. The scan planner (query_plan.cc) asks for a range on each candidate index.
//
// A key is the column's bytes exactly as a row image stores them (big-endian integers,
// zero-filled fixed-width bytes), so bounds and index keys compare bytewise as unsigned
// byte strings, a shorter string first when it begins the longer one. Signed numbers
// therefore order by their two's-complement bytes: negatives after every non-negative.
//
// Decision of this module: a bound is formed only from a value of the kind the index
// column's type calls for (uint8, int16, int32, uint64 for types 1-4; a byte sequence for
// every other type). A comparison with any other value, text included, is not expressed
// as a range and stays in the remaining condition, where `Match` applies its own rules.
#ifndef KYVO_CORE_KEY_RANGE_H_
#define KYVO_CORE_KEY_RANGE_H_

#include <optional>
#include <string_view>

#include "kyvo/common/value.h"
#include "kyvo/core/condition.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

// A key range over an index's leading column and the part of the condition it does not
// express. A bound of std::nullopt is open; an empty key is a real bound.
struct KeyRange {
  std::optional<Bytes> startKey;
  std::optional<Bytes> endKey;
  bool startInclusive = false;
  bool endInclusive = false;
  ConditionPtr remaining;

  bool HasBound() const { return startKey.has_value() || endKey.has_value(); }
};

// The key range that `cond` gives on an index whose leading column is `fieldName` of
// type `ft`, with the conditions it does not express as `remaining`. Comparisons on the
// column become bounds and conjunctions combine them (the tighter bound wins; at equal
// keys an exclusive bound beats an inclusive one); anything else is left as remaining.
// Bounds may cross, which gives an empty range.
KeyRange condToRange(const ConditionPtr& cond, std::string_view fieldName, types::FieldType ft);

// The key a comparison value makes on a column of type `ft`: the bytes a row image
// stores for that value, `GetSize(ft)` wide, a longer byte sequence cut to the width.
// std::nullopt when `value` is not of the kind `ft` calls for.
std::optional<Bytes> encodeIndexKey(const kyvo::Value& value, types::FieldType ft);

}  // namespace kyvo::core

#endif  // KYVO_CORE_KEY_RANGE_H_
