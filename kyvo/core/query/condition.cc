// Condition makers, `Fields` and the pattern matcher. Row evaluation (`Match`) lives in
// condition_match.cc.
#include "kyvo/core/query/condition.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kyvo::core {
namespace {

void AddUnique(std::vector<std::string>& out, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
}

template <typename T>
ConditionPtr Make(std::string field, kyvo::Value value, types::FieldType typ,
                  types::NumberOrder order) {
  auto c = std::make_shared<T>();
  c->Field = std::move(field);
  c->Value = std::move(value);
  c->Type = typ;
  c->Order = order;
  return c;
}

ConditionPtr MakeOf(ConditionKind kind, std::string field, kyvo::Value value,
                    types::FieldType typ, types::NumberOrder order) {
  switch (kind) {
    case ConditionKind::kGe:
      return Make<GeCondition>(std::move(field), std::move(value), typ, order);
    case ConditionKind::kGt:
      return Make<GtCondition>(std::move(field), std::move(value), typ, order);
    case ConditionKind::kLe:
      return Make<LeCondition>(std::move(field), std::move(value), typ, order);
    case ConditionKind::kLt:
      return Make<LtCondition>(std::move(field), std::move(value), typ, order);
    default:
      return Make<EqCondition>(std::move(field), std::move(value), typ, order);
  }
}

// The comparison of `kind` with the number `value` on an integer column read through
// `ops`, by the number's mathematical value (see the module comment): a number the
// reading holds is compared as that value; a fraction compares as the held value just
// below it (x < 12.5 is x <= 12, x >= 12.5 is x > 12, x = 12.5 holds for no value); a
// number beyond the reading makes the comparison hold for every value (x >= least) or
// for none (x < least), which an index scan reads as the whole or an empty key range.
ConditionPtr PlaceComparison(ConditionKind kind, std::string field,
                             const types::NumberPlace& place, const types::TypeOps& ops,
                             types::FieldType typ, types::NumberOrder order) {
  using Where = types::NumberPlace::Where;
  const kyvo::Value least =
      ops.Normalize(ops.IsSigned() ? std::uint64_t{1} << (ops.width() * 8 - 1) : std::uint64_t{0});
  auto every = [&] { return MakeOf(ConditionKind::kGe, std::move(field), least, typ, order); };
  auto none = [&] { return MakeOf(ConditionKind::kLt, std::move(field), least, typ, order); };
  const bool below = kind == ConditionKind::kLt || kind == ConditionKind::kLe;
  switch (place.where) {
    case Where::kExact:
      return MakeOf(kind, std::move(field), place.value, typ, order);
    case Where::kBetween:
      if (kind == ConditionKind::kEq) return none();
      return MakeOf(below ? ConditionKind::kLe : ConditionKind::kGt, std::move(field),
                    place.value, typ, order);
    case Where::kBelow:
      return below || kind == ConditionKind::kEq ? none() : every();
    case Where::kAbove:
      return below ? every() : none();
  }
  return none();
}

ConditionPtr MakeComparison(ConditionKind kind, std::string field, kyvo::Value value,
                            types::FieldType typ, types::NumberOrder order) {
  const types::TypeOps* ops = types::OpsFor(typ, order);
  if (ops != nullptr && ops->IsInteger()) {
    if (std::optional<types::NumberPlace> place = ops->Place(value)) {
      return PlaceComparison(kind, std::move(field), *place, *ops, typ, order);
    }
  }
  return MakeOf(kind, std::move(field), std::move(value), typ, order);
}

std::vector<std::string> MembersFields(const std::vector<ConditionPtr>& members) {
  std::vector<std::string> out;
  for (const auto& c : members) {
    if (c) AddUnique(out, c->Fields());
  }
  return out;
}

}  // namespace

std::vector<std::string> ComparisonCondition::Fields() const { return {Field}; }

std::vector<std::string> LikeCondition::Fields() const { return {Field}; }

std::vector<std::string> NotCondition::Fields() const {
  return Cond ? Cond->Fields() : std::vector<std::string>{};
}

std::vector<std::string> AndCondition::Fields() const { return MembersFields(Conditions); }

std::vector<std::string> OrCondition::Fields() const { return MembersFields(Conditions); }

ConditionPtr Eq(std::string field, kyvo::Value value, types::FieldType typ) {
  return Comparison(ConditionKind::kEq, std::move(field), std::move(value), typ);
}
ConditionPtr Ge(std::string field, kyvo::Value value, types::FieldType typ) {
  return Comparison(ConditionKind::kGe, std::move(field), std::move(value), typ);
}
ConditionPtr Gt(std::string field, kyvo::Value value, types::FieldType typ) {
  return Comparison(ConditionKind::kGt, std::move(field), std::move(value), typ);
}
ConditionPtr Le(std::string field, kyvo::Value value, types::FieldType typ) {
  return Comparison(ConditionKind::kLe, std::move(field), std::move(value), typ);
}
ConditionPtr Lt(std::string field, kyvo::Value value, types::FieldType typ) {
  return Comparison(ConditionKind::kLt, std::move(field), std::move(value), typ);
}

ConditionPtr Comparison(ConditionKind kind, std::string field, kyvo::Value value,
                        types::FieldType typ, types::NumberOrder order) {
  return MakeComparison(kind, std::move(field), std::move(value), typ, order);
}

ConditionPtr Like(std::string field, std::string pattern) {
  auto c = std::make_shared<LikeCondition>();
  c->Field = std::move(field);
  c->Pattern = std::move(pattern);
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
  if (parts.size() == 1) return str == pattern;

  const std::string_view first = parts.front();
  const std::string_view last = parts.back();
  if (!first.empty() && !str.starts_with(first)) return false;
  if (!last.empty() && !str.ends_with(last)) return false;

  // The trailing part is searched again after the middle ones, so the parts are found in
  // order and never share bytes of `str`.
  std::string_view rest = str.substr(first.size());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t at = rest.find(parts[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + parts[i].size());
  }
  return true;
}

}  // namespace kyvo::core
