/*
 * Derives a key range on an index's leading column from a condition tree. condToRange first takes
 * a reading with FirstReading: the TypeOps of the first comparison on the column, found
 * depth-first through conjunctions. Collect then walks comparisons and conjunctions in that
 * reading. It turns each matching comparison into lower and upper KeyLimits, keeps the tighter one
 * per side through Tighter, and gathers every other member into the remaining condition. The
 * reading's KeySpans turns the final limits into runs of keys.
 */
#include "kyvo/core/query/key_range.h"

#include <utility>
#include <vector>

namespace kyvo::core {
namespace {

using types::KeyLimit;
using types::TypeOps;

// The column a range is formed on, and the reading its bounds are taken in.
struct Column {
  std::string_view name;
  types::FieldType type;
  const TypeOps* ops;
};

// Bounds taken from a condition, and the part of it they do not express.
struct Collected {
  KeyLimit lower;
  KeyLimit upper;
  // Set once any comparison contributed; a limit without a key leaves that side open.
  bool bounded = false;
  ConditionPtr remaining;
};

Collected Unbounded(ConditionPtr cond) {
  Collected c;
  c.remaining = std::move(cond);
  return c;
}

bool IsComparison(ConditionKind k) {
  return k == ConditionKind::kEq || k == ConditionKind::kGe || k == ConditionKind::kGt ||
         k == ConditionKind::kLe || k == ConditionKind::kLt;
}

// The key of a comparison on `name` of type `type` whose value makes one.
std::optional<Bytes> KeyOf(const ComparisonCondition& c, std::string_view name,
                           types::FieldType type) {
  // Both the name and the comparison's type must match the column, and the value must encode for
  // that type, or no key forms.
  if (c.Field != name || c.Type != type) return std::nullopt;
  return encodeIndexKey(c.Value, type);
}

// The reading of the first comparison in `cond` (through conjunctions) that bounds the
// column; null when none does.
const TypeOps* FirstReading(const ConditionPtr& cond, std::string_view name,
                            types::FieldType type) {
  if (!cond) return nullptr;
  if (IsComparison(cond->Kind())) {
    const auto& c = static_cast<const ComparisonCondition&>(*cond);
    // The key only tests that a bound forms; the reading comes from the comparison's own Order.
    return KeyOf(c, name, type) ? types::OpsFor(type, c.Order) : nullptr;
  }
  if (cond->Kind() == ConditionKind::kAnd) {
    for (const ConditionPtr& member : static_cast<const AndCondition&>(*cond).Conditions) {
      if (const TypeOps* ops = FirstReading(member, name, type)) return ops;
    }
  }
  return nullptr;
}

Collected Collect(const ConditionPtr& cond, const Column& col);

Collected ComparisonBounds(const ConditionPtr& cond, const ComparisonCondition& c,
                           const Column& col) {
  // A comparison in another reading stays whole in remaining, so rows are still checked in its own
  // order.
  if (types::OpsFor(col.type, c.Order) != col.ops) return Unbounded(cond);
  std::optional<Bytes> key = KeyOf(c, col.name, col.type);
  if (!key) return Unbounded(cond);
  Collected r;
  r.bounded = true;
  switch (cond->Kind()) {
    case ConditionKind::kEq:
      // Copied, not moved, since the upper limit takes the same key.
      r.lower = {key, true};
      r.upper = {std::move(key), true};
      break;
    case ConditionKind::kGe:
      r.lower = {std::move(key), true};
      break;
    case ConditionKind::kGt:
      r.lower = {std::move(key), false};
      break;
    case ConditionKind::kLe:
      r.upper = {std::move(key), true};
      break;
    // Collect passes only the five comparison kinds here, so kLt is the one left.
    default:  // kLt
      r.upper = {std::move(key), false};
      break;
  }
  return r;
}

// Whether `candidate` bounds tighter than `held` from below (sign 1) or above (sign -1).
bool Tighter(const KeyLimit& candidate, const KeyLimit& held, int sign, const TypeOps& ops) {
  if (!candidate.key) return false;
  if (!held.key) return true;
  // Negating for upper limits makes a positive c mean tighter on either side.
  const int c = ops.CompareSlots(*candidate.key, *held.key) * sign;
  // At equal values an exclusive candidate beats any held limit and an inclusive one never does:
  // held Ge 3 gives way to Gt 3, but held Gt 3 stays against Ge 3.
  return candidate.inclusive ? c > 0 : c >= 0;
}

Collected ConjunctionBounds(const ConditionPtr& cond, const AndCondition& a, const Column& col) {
  Collected out;
  std::vector<ConditionPtr> rest;
  for (const ConditionPtr& member : a.Conditions) {
    Collected r = Collect(member, col);
    if (!r.bounded) {
      // Null members are dropped rather than kept as remaining.
      if (member) rest.push_back(member);
      continue;
    }
    out.bounded = true;
    if (Tighter(r.lower, out.lower, 1, *col.ops)) out.lower = std::move(r.lower);
    if (Tighter(r.upper, out.upper, -1, *col.ops)) out.upper = std::move(r.upper);
    // A nested conjunction's leftover joins as one member, either a single condition or its own
    // And.
    if (r.remaining) rest.push_back(std::move(r.remaining));
  }
  // Returning the original pointer keeps remaining identical to the input when nothing bounds.
  if (!out.bounded) return Unbounded(cond);
  // One leftover is passed on unwrapped; with none, remaining stays null.
  if (rest.size() == 1) {
    out.remaining = std::move(rest.front());
  } else if (rest.size() > 1) {
    out.remaining = And(std::move(rest));
  }
  return out;
}

Collected Collect(const ConditionPtr& cond, const Column& col) {
  if (!cond) return Unbounded(cond);
  if (IsComparison(cond->Kind())) {
    return ComparisonBounds(cond, static_cast<const ComparisonCondition&>(*cond), col);
  }
  if (cond->Kind() == ConditionKind::kAnd) {
    return ConjunctionBounds(cond, static_cast<const AndCondition&>(*cond), col);
  }
  return Unbounded(cond);
}

}  // namespace

KeyRange condToRange(const ConditionPtr& cond, std::string_view fieldName, types::FieldType ft) {
  KeyRange range;
  // The early returns hand the whole condition back as remaining.
  range.remaining = cond;
  const TypeOps* ops = FirstReading(cond, fieldName, ft);
  if (ops == nullptr) return range;
  Collected c = Collect(cond, Column{fieldName, ft, ops});
  if (!c.bounded) return range;
  range.bounded = true;
  range.order = ops;
  // Crossing limits can give no runs, and a signed range that crosses zero gives two.
  range.spans = ops->KeySpans(c.lower, c.upper);
  range.remaining = std::move(c.remaining);
  return range;
}

std::optional<Bytes> encodeIndexKey(const kyvo::Value& value, types::FieldType ft) {
  const TypeOps* ops = types::OpsFor(ft);
  // Keys are encoded in the type's default reading; a type with no ops gives nullopt.
  return ops ? ops->EncodeKey(value) : std::nullopt;
}

}  // namespace kyvo::core
