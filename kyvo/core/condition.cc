// Condition makers, `Fields` and the pattern matcher. Row evaluation (`Match`) lives in
// condition_match.cc.
#include "kyvo/core/condition.h"

#include <algorithm>
#include <utility>

namespace kyvo::core {
namespace {

// Appends the names of `names` that `out` lacks, keeping the order in which they were first seen.
void AddUnique(std::vector<std::string>& out, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
}

// Normalising `value` to the column type makes the stored number match the width of the column it
// is compared with.
template <typename T>
ConditionPtr MakeComparison(std::string field, kyvo::Value value, types::FieldType typ,
                            types::NumberOrder order = types::NumberOrder::kOfType) {
  auto c = std::make_shared<T>();
  c->Field = std::move(field);
  c->Value = normalizeIntegerValue(value, typ);
  c->Type = typ;
  c->Order = order;
  return c;
}

// Collects the member conditions' fields without duplicates, in order of first appearance, and
// skips null members; for example, And(Eq a, Or(b, a)) gives {a, b}.
std::vector<std::string> MembersFields(const std::vector<ConditionPtr>& members) {
  std::vector<std::string> out;
  for (const auto& c : members) {
    if (c) AddUnique(out, c->Fields());
  }
  return out;
}

}  // namespace

kyvo::Value normalizeIntegerValue(const kyvo::Value& value, types::FieldType typ) {
  // The column type's own normalisation: signed kinds sign-extend and unsigned kinds
  // zero-extend to 64 bits, whose low bits give the target kind, so wider numbers wrap.
  const types::TypeOps* ops = types::OpsFor(typ);
  // Unknown types, non-integer types and non-integer values are returned unchanged.
  if (ops == nullptr || !ops->IsInteger() || !types::IsIntegerValue(value)) return value;
  return ops->Normalize(value);
}

std::vector<std::string> ComparisonCondition::Fields() const { return {Field}; }

std::vector<std::string> LikeCondition::Fields() const { return {Field}; }

// A Not without an inner condition names no fields.
std::vector<std::string> NotCondition::Fields() const {
  return Cond ? Cond->Fields() : std::vector<std::string>{};
}

std::vector<std::string> AndCondition::Fields() const { return MembersFields(Conditions); }

std::vector<std::string> OrCondition::Fields() const { return MembersFields(Conditions); }

ConditionPtr Eq(std::string field, kyvo::Value value, types::FieldType typ) {
  return MakeComparison<EqCondition>(std::move(field), std::move(value), typ);
}
ConditionPtr Ge(std::string field, kyvo::Value value, types::FieldType typ) {
  return MakeComparison<GeCondition>(std::move(field), std::move(value), typ);
}
ConditionPtr Gt(std::string field, kyvo::Value value, types::FieldType typ) {
  return MakeComparison<GtCondition>(std::move(field), std::move(value), typ);
}
ConditionPtr Le(std::string field, kyvo::Value value, types::FieldType typ) {
  return MakeComparison<LeCondition>(std::move(field), std::move(value), typ);
}
ConditionPtr Lt(std::string field, kyvo::Value value, types::FieldType typ) {
  return MakeComparison<LtCondition>(std::move(field), std::move(value), typ);
}

// Only this maker passes an explicit `order`. Any kind other than Ge, Gt, Le or Lt, kEq included,
// builds an EqCondition.
ConditionPtr Comparison(ConditionKind kind, std::string field, kyvo::Value value,
                        types::FieldType typ, types::NumberOrder order) {
  switch (kind) {
    case ConditionKind::kGe:
      return MakeComparison<GeCondition>(std::move(field), std::move(value), typ, order);
    case ConditionKind::kGt:
      return MakeComparison<GtCondition>(std::move(field), std::move(value), typ, order);
    case ConditionKind::kLe:
      return MakeComparison<LeCondition>(std::move(field), std::move(value), typ, order);
    case ConditionKind::kLt:
      return MakeComparison<LtCondition>(std::move(field), std::move(value), typ, order);
    default:
      return MakeComparison<EqCondition>(std::move(field), std::move(value), typ, order);
  }
}

ConditionPtr Like(std::string field, std::string pattern) {
  auto c = std::make_shared<LikeCondition>();
  c->Field = std::move(field);
  c->Pattern = std::move(pattern);
  // Like conditions start out case-sensitive; a caller can clear CaseSensitive afterwards.
  c->CaseSensitive = true;
  return c;
}

ConditionPtr Not(ConditionPtr cond) {
  auto c = std::make_shared<NotCondition>();
  c->Cond = std::move(cond);
  return c;
}

ConditionPtr And(std::vector<ConditionPtr> conditions) {
  auto c = std::make_shared<AndCondition>();
  c->Conditions = std::move(conditions);
  return c;
}

ConditionPtr Or(std::vector<ConditionPtr> conditions) {
  auto c = std::make_shared<OrCondition>();
  c->Conditions = std::move(conditions);
  return c;
}

// Only '%' is a wildcard, and it matches any run of bytes. The pattern is split at each '%', so
// "a%b%c" gives the parts "a", "b" and "c".
bool likeMatch(std::string_view str, std::string_view pattern) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t pct = pattern.find('%', start);
    if (pct == std::string_view::npos) {
      parts.push_back(pattern.substr(start));
      break;
    }
    parts.push_back(pattern.substr(start, pct - start));
    start = pct + 1;
  }
  // A pattern without '%' has to match the string exactly.
  if (parts.size() == 1) return str == pattern;

  const std::string_view first = parts.front();
  const std::string_view last = parts.back();
  // An empty first or last part means the pattern begins or ends with '%', so that end is not
  // anchored.
  if (!first.empty() && !str.starts_with(first)) return false;
  if (!last.empty() && !str.ends_with(last)) return false;

  // The trailing part is searched again after the middle ones, so the parts are found in
  // order and never share bytes of `str`.
  std::string_view rest = str.substr(first.size());
  // Example: "abc" against "ab%bc" passes both anchors, but the remainder "c" does not contain
  // "bc", so it fails. Empty parts are found at 0, so a lone "%" matches every string.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t at = rest.find(parts[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + parts[i].size());
  }
  return true;
}

}  // namespace kyvo::core
