// Condition makers, `Fields` and the pattern matcher. Row evaluation (`Match`) lives in
// condition_match.cc.
#include "kyvo/core/condition.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kyvo::core {
namespace {

void AddUnique(std::vector<std::string>& out, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
}

template <typename T>
ConditionPtr MakeComparison(std::string field, kyvo::Value value, types::FieldType typ) {
  auto c = std::make_shared<T>();
  c->Field = std::move(field);
  c->Value = normalizeIntegerValue(value, typ);
  c->Type = typ;
  return c;
}

}  // namespace

kyvo::Value normalizeIntegerValue(const kyvo::Value& value, types::FieldType typ) {
  if (typ < 1 || typ > 4) return value;
  // Signed kinds sign-extend and unsigned kinds zero-extend to 64 bits; the low bits then
  // give the target kind, so wider numbers wrap.
  std::optional<std::uint64_t> bits = std::visit(
      [](const auto& v) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_signed_v<T>) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
          } else {
            return static_cast<std::uint64_t>(v);
          }
        } else {
          return std::nullopt;
        }
      },
      value);
  if (!bits) return value;
  switch (typ) {
    case 1:
      return static_cast<std::uint8_t>(*bits);
    case 2:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(*bits));
    case 3:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(*bits));
    default:
      return *bits;
  }
}

std::vector<std::string> ComparisonCondition::Fields() const { return {Field}; }

std::vector<std::string> LikeCondition::Fields() const { return {Field}; }

std::vector<std::string> NotCondition::Fields() const {
  return Cond ? Cond->Fields() : std::vector<std::string>{};
}

std::vector<std::string> AndCondition::Fields() const {
  std::vector<std::string> out;
  for (const auto& c : Conditions) {
    if (c) AddUnique(out, c->Fields());
  }
  return out;
}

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
