#include "tools/kyvo/values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "kyvo/query.h"

namespace kyvo::cli {

using core::types::FieldType;
using core::types::GetSize;
using core::types::kDroppedBit;

namespace {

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

// The integer value of `p` for integer type `type`, or none when out of range.
std::optional<Value> IntForType(const ParsedInt& p, FieldType type) {
  // Ranges: int8 accepts the signed and the unsigned reading, the others their signed
  // range.
  auto fits = [&](std::uint64_t negMax, std::uint64_t posMax) {
    return p.negative ? p.magnitude <= negMax : p.magnitude <= posMax;
  };
  // Two's-complement bit pattern of the number, 64 bits wide.
  const std::uint64_t bits = p.negative ? ~p.magnitude + 1 : p.magnitude;
  switch (type) {
    case 1:
      if (!fits(128, 255)) return std::nullopt;
      return Value(static_cast<std::uint8_t>(bits));
    case 2:
      if (!fits(32768, 32767)) return std::nullopt;
      return Value(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)));
    case 3:
      if (!fits(2147483648u, 2147483647u)) return std::nullopt;
      return Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
    case 4:
      if (!fits(std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1)) return std::nullopt;
      return Value(bits);
    default:
      return std::nullopt;
  }
}

std::string RangeText(FieldType type) {
  switch (type) {
    case 1:
      return "-128..255";
    case 2:
      return "-32768..32767";
    case 3:
      return "-2147483648..2147483647";
    default:
      return "-9223372036854775808..9223372036854775807";
  }
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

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
  const FieldType code = type & static_cast<FieldType>(~kDroppedBit);
  if (const core::types::TypeInfo* info = core::types::LookupType(code)) {
    return std::string(info->Name);
  }
  return "type " + std::to_string(code);
}

bool IsIntegerType(FieldType type) {
  const core::types::TypeOps* ops =
      core::types::OpsFor(type & static_cast<FieldType>(~kDroppedBit));
  return ops != nullptr && ops->IsInteger();
}

core::types::NumberOrder ReadingOf(FieldType type) {
  const FieldType code = type & static_cast<FieldType>(~kDroppedBit);
  return code == 4 ? core::types::NumberOrder::kSigned : core::types::NumberOrder::kOfType;
}

Value Shown(const Value& v, FieldType type) {
  const core::types::TypeOps* ops =
      core::types::OpsFor(type & static_cast<FieldType>(~kDroppedBit), ReadingOf(type));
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
          return Fail("bad value " + v.text + " for " + TypeName(type) + " column " +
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
      return Fail("bad value " + Quoted(text) + " for column " + Quoted(column) +
                  ": number out of range");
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
