/*
 * Turns a condition tree into bounds for a range scan over an index's leading column. Single
 * comparisons on that column become one or two bounds. Conjunctions merge their members' bounds,
 * keeping the tighter one, and gather the unmatched members into a remaining condition. Every
 * other condition comes back unbounded with the whole condition as remaining. `encodeIndexKey`
 * produces bound bytes in the same layout a row image stores.
 */
#include "kyvo/core/key_range.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "kyvo/common/endian.h"

namespace kyvo::core {
namespace {

// No bound is set, so `HasBound` is false, and the whole condition is left for the caller to
// evaluate.
KeyRange NoRange(ConditionPtr cond) {
  KeyRange r;
  r.remaining = std::move(cond);
  return r;
}

KeyRange ComparisonRange(const ConditionPtr& cond, const ComparisonCondition& c,
                         std::string_view fieldName, types::FieldType ft) {
  // A comparison on another column, or with a value of the wrong kind, produces no bound.
  if (c.Field != fieldName) return NoRange(cond);
  std::optional<Bytes> key = encodeIndexKey(c.Value, ft);
  if (!key) return NoRange(cond);
  KeyRange r;
  switch (cond->Kind()) {
    case ConditionKind::kEq:
      // Equality gives the same key as both bounds, each inclusive. `kGt` and `kLt` keep the
      // default exclusive flags.
      r.startKey = key;
      r.endKey = std::move(key);
      r.startInclusive = r.endInclusive = true;
      break;
    case ConditionKind::kGe:
      r.startKey = std::move(key);
      r.startInclusive = true;
      break;
    case ConditionKind::kGt:
      r.startKey = std::move(key);
      break;
    case ConditionKind::kLe:
      r.endKey = std::move(key);
      r.endInclusive = true;
      break;
    case ConditionKind::kLt:
      r.endKey = std::move(key);
      break;
    default:
      return NoRange(cond);
  }
  return r;
}

KeyRange ConjunctionRange(const ConditionPtr& cond, const AndCondition& a,
                          std::string_view fieldName, types::FieldType ft) {
  KeyRange out;
  out.startInclusive = out.endInclusive = true;
  std::vector<ConditionPtr> rest;
  for (const ConditionPtr& member : a.Conditions) {
    KeyRange r = condToRange(member, fieldName, ft);
    // A member that produces no bound is kept whole in the remaining list, and null members are
    // dropped.
    if (!r.HasBound()) {
      if (member) rest.push_back(member);
      continue;
    }
    // std::vector<uint8_t> compares lexicographically as unsigned bytes, a prefix first.
    if (r.startKey && (!out.startKey || (r.startInclusive ? *r.startKey > *out.startKey
                                                          : *r.startKey >= *out.startKey))) {
      out.startKey = std::move(r.startKey);
      out.startInclusive = r.startInclusive;
    }
    if (r.endKey &&
        (!out.endKey || (r.endInclusive ? *r.endKey < *out.endKey : *r.endKey <= *out.endKey))) {
      out.endKey = std::move(r.endKey);
      out.endInclusive = r.endInclusive;
    }
    // A nested conjunction may return bounds along with a partial remaining condition; that
    // partial condition is kept too.
    if (r.remaining) rest.push_back(std::move(r.remaining));
  }
  // When no member produced a bound, the original conjunction is returned unchanged instead of
  // being rebuilt.
  if (!out.HasBound()) return NoRange(cond);
  if (rest.size() == 1) {
    out.remaining = std::move(rest.front());
  } else if (rest.size() > 1) {
    // Several leftovers are wrapped in a new conjunction; a single leftover is used directly.
    out.remaining = And(std::move(rest));
  }
  return out;
}

}  // namespace

KeyRange condToRange(const ConditionPtr& cond, std::string_view fieldName, types::FieldType ft) {
  if (!cond) return NoRange(cond);
  switch (cond->Kind()) {
    case ConditionKind::kEq:
    case ConditionKind::kGe:
    case ConditionKind::kGt:
    case ConditionKind::kLe:
    case ConditionKind::kLt:
      return ComparisonRange(cond, static_cast<const ComparisonCondition&>(*cond), fieldName, ft);
    case ConditionKind::kAnd:
      return ConjunctionRange(cond, static_cast<const AndCondition&>(*cond), fieldName, ft);
    default:
      return NoRange(cond);
  }
}

std::optional<Bytes> encodeIndexKey(const kyvo::Value& value, types::FieldType ft) {
  // The key is as wide as the column. Signed values are cast to unsigned before the big-endian
  // store, which keeps their two's-complement bytes.
  Bytes key(types::GetSize(ft), 0);
  switch (ft) {
    case 1:
      if (const auto* v = std::get_if<std::uint8_t>(&value)) {
        key[0] = *v;
        return key;
      }
      return std::nullopt;
    case 2:
      if (const auto* v = std::get_if<std::int16_t>(&value)) {
        StoreBE16(key.data(), static_cast<std::uint16_t>(*v));
        return key;
      }
      return std::nullopt;
    case 3:
      if (const auto* v = std::get_if<std::int32_t>(&value)) {
        StoreBE32(key.data(), static_cast<std::uint32_t>(*v));
        return key;
      }
      return std::nullopt;
    case 4:
      if (const auto* v = std::get_if<std::uint64_t>(&value)) {
        StoreBE64(key.data(), *v);
        return key;
      }
      return std::nullopt;
    default:
      if (const auto* v = std::get_if<Bytes>(&value)) {
        // Byte values are cut or zero-padded to the column width. Example: 3 bytes on an 8-byte
        // column become those 3 bytes followed by 5 zeros.
        std::copy_n(v->begin(), std::min(v->size(), key.size()), key.begin());
        return key;
      }
      return std::nullopt;
  }
}

}  // namespace kyvo::core
