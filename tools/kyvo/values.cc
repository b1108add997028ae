#include "tools/kyvo/values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "kyvo/common/shortened.h"
#include "kyvo/query.h"

namespace kyvo::cli {

using core::types::FieldType;
using core::types::GetSize;
using core::types::kDroppedBit;

namespace {

// The type code with the dropped bit cleared.
FieldType Code(FieldType type) { return type & static_cast<FieldType>(~kDroppedBit); }

// A decimal integer as written: optional sign, then digits only.
struct ParsedInt {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<ParsedInt> ParseInt(std::string_view s) {
  ParsedInt p;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    p.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p.magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return p;
}

// The numbers an integer column takes, as magnitudes: down to -negMax, up to posMax.
struct IntRange {
  std::uint64_t negMax;
  std::uint64_t posMax;
};

// The range of the tool's reading of an integer column (ReadingOf): the signed or the
// unsigned numbers of its width (int8: 0..255), so a stored value reads back as given.
IntRange RangeOf(FieldType type) {
  const core::types::TypeOps* ops = core::types::OpsFor(Code(type), ReadingOf(type));
  const std::size_t bits = ops->width() * 8;
  const std::uint64_t half = std::uint64_t{1} << (bits - 1);
  if (ops->IsSigned()) return {half, half - 1};
  return {0, half - 1 + half};
}

// The integer value of `p` for integer type `type`, or none when out of range.
// REQUIRES: IsIntegerType(type).
std::optional<Value> IntForType(const ParsedInt& p, FieldType type) {
  const IntRange r = RangeOf(type);
  if (p.magnitude > (p.negative ? r.negMax : r.posMax)) return std::nullopt;
  // The number's two's-complement bits, cut to the column's width by its normalisation.
  const std::uint64_t bits = p.negative ? ~p.magnitude + 1 : p.magnitude;
  return core::types::OpsFor(Code(type))->Normalize(bits);
}

std::string RangeText(FieldType type) {
  const IntRange r = RangeOf(type);
  return (r.negMax == 0 ? "0" : "-" + std::to_string(r.negMax)) + ".." + std::to_string(r.posMax);
}

// A value or name in quotes, shortened (a refused 50,000-byte value must not make a
// 50 KB message).
std::string Quoted(std::string_view s) { return "\"" + Shortened(s) + "\""; }

Result<Value> IntFromText(std::string_view text, FieldType type, std::string_view column) {
  std::optional<ParsedInt> p = ParseInt(text);
  if (!p) {
    return Fail("bad value " + Quoted(text) + " for " + TypeName(type) + " column " +
                Quoted(column) + ": not an integer");
  }
  std::optional<Value> v = IntForType(*p, type);
  if (!v) {
    return Fail("bad value " + Quoted(text) + " for " + TypeName(type) + " column " +
                Quoted(column) + ": out of range " + RangeText(type));
  }
  return *v;
}

Result<Value> BytesForColumn(Bytes b, FieldType type, std::string_view column,
                             std::string_view shown) {
  const std::size_t width = GetSize(type);
  if (b.size() > width) {
    return Fail("bad value " + Quoted(shown) + " for " + TypeName(type) + " column " +
                Quoted(column) + ": " + std::to_string(b.size()) + " bytes, at most " +
                std::to_string(width));
  }
  return Value(std::move(b));
}

}  // namespace

Result<FieldType> ParseColumnType(std::string_view text) {
  if (std::optional<FieldType> t = core::types::TypeByName(text)) return *t;
  std::optional<ParsedInt> p = ParseInt(text);
  if (p && !p->negative && p->magnitude >= 1 && p->magnitude <= 10 && text.front() != '+') {
    return static_cast<FieldType>(p->magnitude);
  }
  return Fail("unknown column type " + Quoted(text) +
              " (use int8, int16, int32, int64, 16byte, 32byte, 64byte, 128byte, 256byte, "
              "dynamic or a code 1-10)");
}

std::string TypeName(FieldType type) {
  if (const core::types::TypeInfo* info = core::types::LookupType(Code(type))) {
    return std::string(info->Name);
  }
  return "type " + std::to_string(Code(type));
}

bool IsIntegerType(FieldType type) {
  const core::types::TypeOps* ops = core::types::OpsFor(Code(type));
  return ops != nullptr && ops->IsInteger();
}

core::types::NumberOrder ReadingOf(FieldType type) {
  // "int64" (type 4) as signed numbers: see the top of values.h.
  constexpr FieldType kInt64 = 4;
  return Code(type) == kInt64 ? core::types::NumberOrder::kSigned
                              : core::types::NumberOrder::kOfType;
}

Value Shown(const Value& v, FieldType type) {
  const core::types::TypeOps* ops = core::types::OpsFor(Code(type), ReadingOf(type));
  return ops != nullptr ? ops->Widen(v) : v;
}

Result<Value> ValueFromText(std::string_view text, FieldType type, std::string_view column) {
  if (IsIntegerType(type)) return IntFromText(text, type, column);
  return BytesForColumn(ToBytes(text), type, column, text);
}

Result<Value> ValueFromJson(const JsonScalar& v, FieldType type, std::string_view column) {
  using Kind = JsonScalar::Kind;
  if (v.kind == Kind::kNull) return Value(NoValue{});
  if (IsIntegerType(type)) {
    switch (v.kind) {
      case Kind::kBool:
        return *IntForType(ParsedInt{false, v.boolean ? 1u : 0u}, type);
      case Kind::kNumber:
        if (v.fractional) {
          return Fail("bad value " + Shortened(v.text) + " for " + TypeName(type) + " column " +
                      Quoted(column) + ": not an integer");
        }
        return IntFromText(v.text, type, column);
      default:
        return Fail("bad value for " + TypeName(type) + " column " + Quoted(column) +
                    ": expected a JSON integer");
    }
  }
  switch (v.kind) {
    case Kind::kString:
      return BytesForColumn(ToBytes(v.text), type, column, v.text);
    case Kind::kHex:
      return BytesForColumn(v.bytes, type, column, "{\"hex\": ...}");
    default:
      return Fail("bad value for " + TypeName(type) + " column " + Quoted(column) +
                  ": expected a JSON string or {\"hex\": \"...\"}");
  }
}

Result<Value> CondValueFromText(std::string_view text, FieldType type, std::string_view column) {
  if (!IsIntegerType(type)) return kyvo::normalizeCondValue(Value(std::string(text)), type);
  Value number;
  if (std::optional<ParsedInt> p = ParseInt(text)) {
    if (!p->negative) {
      number = p->magnitude;
    } else if (p->magnitude <= (std::uint64_t{1} << 63)) {
      number = static_cast<std::int64_t>(~p->magnitude + 1);
    } else {
      // Below -2^63, and so below every value of every integer column: it compares as
      // -2^64 does (the magnitude as a double could round to 2^63 itself).
      number = -std::ldexp(1.0, 64);
    }
  } else {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d,
                                     std::chars_format::general);
    // from_chars also reads "inf" and "nan", which are no numbers here.
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(d) ||
        digits.find_first_of("nNiI") != std::string_view::npos) {
      return Fail("bad value " + Quoted(text) + " for " + TypeName(type) + " column " +
                  Quoted(column) + ": not a number");
    }
    number = d;
  }
  return kyvo::normalizeCondValue(number, type);
}

}  // namespace kyvo::cli
