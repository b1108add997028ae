#include "kyvo/core/types/type_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>
#include <type_traits>
#include <variant>

#include "kyvo/common/endian.h"

namespace kyvo::core::types {
namespace {

int ToInt(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

template <typename T>
int Compare3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Bytewise over unsigned bytes, a prefix first.
int CompareBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return ToInt(std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()));
}

std::span<const std::uint8_t> TrimZeros(std::span<const std::uint8_t> b) {
  std::size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) --n;
  return b.first(n);
}

// Truncates toward zero into 64 bits; the cases C++ leaves undefined are pinned down.
std::uint64_t FloatBits(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  if (v >= kTwo63) return static_cast<std::uint64_t>(v);
  if (v < -kTwo63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// Integer types. `Stored` is the value kind (uint8_t, int16_t, int32_t, uint64_t); the
// slot holds its bits big-endian. `kSigned` says how the bits order. Comparisons map
// the bits to an "order number" whose unsigned order is the value order: for a signed
// reading the sign bit is flipped.
template <typename Stored, bool kSigned>
class IntegerOps final : public TypeOps {
  using Bits = std::make_unsigned_t<Stored>;
  static constexpr std::size_t kWidth = sizeof(Stored);
  static constexpr std::uint64_t kSignBit = std::uint64_t{1} << (kWidth * 8 - 1);

 public:
  explicit IntegerOps(FieldType code) : TypeOps(code, kWidth) {}

  bool IsInteger() const override { return true; }
  bool IsSigned() const override { return kSigned; }

  Value Zero() const override { return Stored{0}; }

  Value Normalize(const Value& v) const override {
    return static_cast<Stored>(static_cast<Bits>(IntegerBits(v)));
  }

  void EncodeSlot(std::span<std::uint8_t> slot, const Value& v) const override {
    if (std::optional<std::uint64_t> bits = ValueBits(v)) Store(slot.data(), *bits);
  }

  Value DecodeSlot(std::span<const std::uint8_t> slot) const override {
    return static_cast<Stored>(static_cast<Bits>(Load(slot.data())));
  }

  std::optional<Comparand> Prepare(const Value& v) const override {
    const std::optional<std::uint64_t> given = ValueBits(v);
    if (!given) return std::nullopt;
    return Comparand{.order = OrderNumber(*given), .bytes = {}};
  }

  int CompareSlotTo(std::span<const std::uint8_t> slot, const Comparand& c) const override {
    return Compare3(OrderNumber(Load(slot.data())), c.order);
  }

  int CompareSlots(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const override {
    return Compare3(OrderNumber(Load(a.data())), OrderNumber(Load(b.data())));
  }

  std::optional<int> CompareValues(const Value& a, const Value& b) const override {
    const std::optional<std::uint64_t> x = ValueBits(a);
    const std::optional<std::uint64_t> y = ValueBits(b);
    if (!x || !y) return std::nullopt;
    return Compare3(OrderNumber(*x), OrderNumber(*y));
  }

  std::optional<Bytes> EncodeKey(const Value& v) const override {
    const std::optional<std::uint64_t> bits = ValueBits(v);
    if (!bits) return std::nullopt;
    Bytes key(kWidth);
    Store(key.data(), *bits);
    return key;
  }

  std::vector<KeySpan> KeySpans(const KeyLimit& lower, const KeyLimit& upper) const override {
    if constexpr (!kSigned) {
      return {KeySpan{lower.key, upper.key, lower.inclusive, upper.inclusive}};
    } else {
      // Keys of negatives (top bit set) sort after every key of a non-negative, so the
      // negatives form the upper half of the key order and come first in value order.
      auto negative = [](const Bytes& key) { return (key[0] & 0x80) != 0; };
      // "> -1" admits no negative and "< 0" no non-negative.
      const bool aboveMinusOne = lower.key && !lower.inclusive && *lower.key == KeyOf(~std::uint64_t{0});
      const bool belowZero = upper.key && !upper.inclusive && *upper.key == KeyOf(0);
      std::vector<KeySpan> spans;
      if ((!lower.key || negative(*lower.key)) && !aboveMinusOne) {
        KeySpan s;
        if (lower.key) {
          s.startKey = lower.key;
          s.startInclusive = lower.inclusive;
        } else {
          s.startKey = KeyOf(kSignBit);  // the least number
          s.startInclusive = true;
        }
        if (upper.key && negative(*upper.key)) {
          s.endKey = upper.key;
          s.endInclusive = upper.inclusive;
        }  // otherwise open: -1 has the greatest key of all
        spans.push_back(std::move(s));
      }
      if ((!upper.key || !negative(*upper.key)) && !belowZero) {
        KeySpan s;
        if (lower.key && !negative(*lower.key)) {
          s.startKey = lower.key;
          s.startInclusive = lower.inclusive;
        }  // otherwise open: 0 has the least key of all
        if (upper.key) {
          s.endKey = upper.key;
          s.endInclusive = upper.inclusive;
        } else {
          s.endKey = KeyOf(kSignBit - 1);  // the greatest number
          s.endInclusive = true;
        }
        spans.push_back(std::move(s));
      }
      return spans;
    }
  }

  std::optional<NumberPlace> Place(const Value& v) const override {
    using Where = NumberPlace::Where;
    const std::optional<Number> n = NumberOf(v);
    if (!n) return std::nullopt;
    if (const double* d = std::get_if<double>(&*n)) {
      if (std::isnan(*d)) return std::nullopt;
      if (*d < static_cast<double>(kLeast)) return NumberPlace{Where::kBelow, {}};
      // One past the greatest value, a power of two and so exact as a double.
      const double end = std::ldexp(1.0, kSigned ? static_cast<int>(kWidth * 8 - 1)
                                                 : static_cast<int>(kWidth * 8));
      if (*d >= end) return NumberPlace{Where::kAbove, {}};
      const double whole = std::floor(*d);
      const std::uint64_t bits = whole < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(whole))
                                           : static_cast<std::uint64_t>(whole);
      return NumberPlace{whole == *d ? Where::kExact : Where::kBetween, Held(bits)};
    }
    if (const std::int64_t* neg = std::get_if<std::int64_t>(&*n)) {
      if (*neg < kLeast) return NumberPlace{Where::kBelow, {}};
      return NumberPlace{Where::kExact, Held(static_cast<std::uint64_t>(*neg))};
    }
    const std::uint64_t m = std::get<std::uint64_t>(*n);
    if (m > kGreatest) return NumberPlace{Where::kAbove, {}};
    return NumberPlace{Where::kExact, Held(m)};
  }

  Value Widen(const Value& v) const override {
    const std::optional<std::uint64_t> bits = ValueBits(v);
    if (!bits) return v;
    if constexpr (kSigned) {
      return static_cast<std::int64_t>(Extend(*bits));
    } else {
      return *bits;
    }
  }

  std::uint64_t WidenedSlot(std::span<const std::uint8_t> slot) const override {
    return Extend(Load(slot.data()));
  }

 private:
  // The bits of a value of the value kind, zero-extended; none for any other value.
  static std::optional<std::uint64_t> ValueBits(const Value& v) {
    if (const Stored* x = std::get_if<Stored>(&v)) return static_cast<Bits>(*x);
    return std::nullopt;
  }

  // The least and the greatest value of this reading.
  static constexpr std::int64_t kLeast =
      !kSigned ? 0
               : (kWidth == 8 ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(kSignBit));
  static constexpr std::uint64_t kGreatest =
      kSigned ? kSignBit - 1
              : (kWidth == 8 ? std::numeric_limits<std::uint64_t>::max() : (kSignBit << 1) - 1);

  // A number as the place of a value is found: a negative integer as int64_t, another
  // integer as uint64_t, a floating value as double.
  using Number = std::variant<std::int64_t, std::uint64_t, double>;
  static std::optional<Number> NumberOf(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::optional<Number> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool>) {
            return Number(std::uint64_t{x ? 1u : 0u});
          } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            if (x < 0) return Number(static_cast<std::int64_t>(x));
            return Number(static_cast<std::uint64_t>(x));
          } else if constexpr (std::is_integral_v<T>) {
            return Number(static_cast<std::uint64_t>(x));
          } else if constexpr (std::is_floating_point_v<T>) {
            return Number(static_cast<double>(x));
          } else {
            return std::nullopt;
          }
        },
        v);
  }

  // The value of the type's value kind whose reading is the number of `bits` (the
  // number's two's-complement pattern). REQUIRES: the number lies in the reading.
  static Value Held(std::uint64_t bits) { return static_cast<Stored>(static_cast<Bits>(bits)); }

  static std::uint64_t OrderNumber(std::uint64_t bits) { return kSigned ? bits ^ kSignBit : bits; }

  // Zero-extended bits of the width, sign-extended from it for a signed reading.
  static std::uint64_t Extend(std::uint64_t bits) {
    if constexpr (kSigned) {
      return (bits & kSignBit) != 0 ? (bits | ~(kSignBit | (kSignBit - 1))) : bits;
    } else {
      return bits;
    }
  }

  static std::uint64_t Load(const std::uint8_t* p) {
    if constexpr (kWidth == 1) return p[0];
    if constexpr (kWidth == 2) return LoadBE16(p);
    if constexpr (kWidth == 4) return LoadBE32(p);
    if constexpr (kWidth == 8) return LoadBE64(p);
  }

  static void Store(std::uint8_t* p, std::uint64_t bits) {
    if constexpr (kWidth == 1) p[0] = static_cast<std::uint8_t>(bits);
    if constexpr (kWidth == 2) StoreBE16(p, static_cast<std::uint16_t>(bits));
    if constexpr (kWidth == 4) StoreBE32(p, static_cast<std::uint32_t>(bits));
    if constexpr (kWidth == 8) StoreBE64(p, bits);
  }

  static Bytes KeyOf(std::uint64_t bits) {
    Bytes key(kWidth);
    Store(key.data(), bits);
    return key;
  }
};

// Byte types: the value's bytes from the slot's start, zero after. Ordered bytewise with
// trailing zeros ignored, which for slots of one width is the bytewise order of the whole
// slots, and so the order of their index keys.
class BytesOps final : public TypeOps {
 public:
  BytesOps(FieldType code, std::size_t width, bool variable)
      : TypeOps(code, width), variable_(variable) {}

  bool IsInteger() const override { return false; }
  bool IsSigned() const override { return false; }

  Value Zero() const override { return Bytes(width(), 0); }

  Value Normalize(const Value& v) const override {
    return variable_ ? VariableBytes(v) : FixedBytes(v, width());
  }

  void EncodeSlot(std::span<std::uint8_t> slot, const Value& v) const override {
    if (const Bytes* b = std::get_if<Bytes>(&v)) {
      std::copy_n(b->begin(), std::min(b->size(), slot.size()), slot.begin());
    }
  }

  Value DecodeSlot(std::span<const std::uint8_t> slot) const override {
    return Bytes(slot.begin(), slot.end());
  }

  std::optional<Comparand> Prepare(const Value& v) const override {
    const std::optional<std::span<const std::uint8_t>> given = Given(v);
    if (!given) return std::nullopt;
    return Comparand{.bytes = *given};
  }

  int CompareSlotTo(std::span<const std::uint8_t> slot, const Comparand& c) const override {
    return CompareBytes(TrimZeros(slot), c.bytes);
  }

  int CompareSlots(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const override {
    return CompareBytes(TrimZeros(a), TrimZeros(b));
  }

  std::optional<int> CompareValues(const Value& a, const Value& b) const override {
    const Bytes* x = std::get_if<Bytes>(&a);
    const Bytes* y = std::get_if<Bytes>(&b);
    if (x == nullptr || y == nullptr) return std::nullopt;
    return CompareBytes(TrimZeros(*x), TrimZeros(*y));
  }

  std::optional<Bytes> EncodeKey(const Value& v) const override {
    const Bytes* b = std::get_if<Bytes>(&v);
    if (b == nullptr) return std::nullopt;
    Bytes key(width(), 0);
    std::copy_n(b->begin(), std::min(b->size(), key.size()), key.begin());
    return key;
  }

  std::vector<KeySpan> KeySpans(const KeyLimit& lower, const KeyLimit& upper) const override {
    return {KeySpan{lower.key, upper.key, lower.inclusive, upper.inclusive}};
  }

  Value Widen(const Value& v) const override { return v; }

  std::uint64_t WidenedSlot(std::span<const std::uint8_t>) const override { return 0; }

  std::optional<NumberPlace> Place(const Value&) const override { return std::nullopt; }

 private:
  // The bytes a comparison value stands for: a byte sequence as a slot would hold it (cut
  // to the width, trailing zeros gone), a text as it is.
  std::optional<std::span<const std::uint8_t>> Given(const Value& v) const {
    if (const Bytes* b = std::get_if<Bytes>(&v)) {
      return TrimZeros(std::span<const std::uint8_t>(*b).first(std::min(b->size(), width())));
    }
    if (const std::string* s = std::get_if<std::string>(&v)) {
      return std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
    }
    return std::nullopt;
  }

  bool variable_;
};

// The behaviours of one type code: its own order and, for integers, the other reading.
struct Readings {
  const TypeOps* own = nullptr;
  const TypeOps* other = nullptr;
};

const std::array<Readings, 11>& Registry() {
  static const IntegerOps<std::uint8_t, false> int8(1);
  static const IntegerOps<std::uint8_t, true> int8Signed(1);
  static const IntegerOps<std::int16_t, true> int16(2);
  static const IntegerOps<std::int16_t, false> int16Unsigned(2);
  static const IntegerOps<std::int32_t, true> int32(3);
  static const IntegerOps<std::int32_t, false> int32Unsigned(3);
  static const IntegerOps<std::uint64_t, false> int64(4);
  static const IntegerOps<std::uint64_t, true> int64Signed(4);
  static const BytesOps b16(5, GetSize(5), false), b32(6, GetSize(6), false),
      b64(7, GetSize(7), false), b128(8, GetSize(8), false), b256(9, GetSize(9), false),
      dynamic(10, GetSize(10), true);
  static const std::array<Readings, 11> registry = {{
      {},
      {&int8, &int8Signed},
      {&int16, &int16Unsigned},
      {&int32, &int32Unsigned},
      {&int64, &int64Signed},
      {&b16, nullptr},
      {&b32, nullptr},
      {&b64, nullptr},
      {&b128, nullptr},
      {&b256, nullptr},
      {&dynamic, nullptr},
  }};
  return registry;
}

}  // namespace

std::optional<int> TypeOps::CompareSlot(std::span<const std::uint8_t> slot,
                                        const Value& v) const {
  const std::optional<Comparand> c = Prepare(v);
  if (!c) return std::nullopt;
  return CompareSlotTo(slot, *c);
}

std::optional<int> TypeOps::CompareAt(std::span<const std::uint8_t> row, std::size_t offset,
                                      const Value& v) const {
  if (offset > row.size() || row.size() - offset < width_) return std::nullopt;
  return CompareSlot(row.subspan(offset, width_), v);
}

const TypeOps* OpsFor(FieldType code, NumberOrder order) {
  const auto& registry = Registry();
  if (code >= registry.size() || registry[code].own == nullptr) return nullptr;
  const Readings& r = registry[code];
  if (order == NumberOrder::kOfType || r.other == nullptr) return r.own;
  const bool wantSigned = order == NumberOrder::kSigned;
  return r.own->IsSigned() == wantSigned ? r.own : r.other;
}

std::uint64_t IntegerBits(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_integral_v<T>) {
          return x;
        } else if constexpr (std::is_floating_point_v<T>) {
          return FloatBits(static_cast<double>(x));
        } else {
          return 0;
        }
      },
      v);
}

bool IsIntegerValue(const Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return std::is_integral_v<T> && !std::is_same_v<T, bool>;
      },
      v);
}

Bytes FixedBytes(const Value& v, std::size_t size) {
  Bytes out(size, 0);
  auto copy = [&](const auto& seq) {
    std::copy_n(seq.begin(), std::min(seq.size(), size), out.begin());
  };
  if (const std::string* s = std::get_if<std::string>(&v)) {
    copy(*s);
  } else if (const Bytes* b = std::get_if<Bytes>(&v)) {
    copy(*b);
  } else if (IsIntegerValue(v)) {
    std::uint8_t be[8];
    StoreBE64(be, IntegerBits(v));
    std::copy_n(be, std::min<std::size_t>(8, size), out.begin());
  }
  return out;
}

Bytes VariableBytes(const Value& v) {
  if (const Bytes* b = std::get_if<Bytes>(&v)) return *b;
  if (const std::string* s = std::get_if<std::string>(&v)) return ToBytes(*s);
  return {};
}

}  // namespace kyvo::core::types
