/*
 * Checks every `TypeOps` behaviour against hand-worked expectations: which codes and readings
 * `OpsFor` gives, how each integer reading orders its values, which values fail to compare, how
 * `Widen` and `WidenedSlot` agree, how `KeySpans` covers ranges, how byte types order, what
 * `Normalize` gives, and how `CompareAt` bounds its slot. Most tests build a slot by encoding into
 * a zero-filled buffer of `width()` bytes, then compare what the other methods give for that slot.
 * The integer-order and key-span tests check results against a plain model of the numbers rather
 * than fixed answers, so each pair of values or bounds is judged the same way.
 */
#include "kyvo/core/types/type_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kyvo::core::types {
namespace {

// Each int is cast to a byte, so callers write byte values 0 to 255 directly.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Every code from 1 to 10 must have a behaviour whose code and width match the type table, and
// only codes 1 to 4 hold integers.
TEST(OpsForTest, OneBehaviourPerTypeAndReading) {
  for (FieldType code = 1; code <= 10; ++code) {
    const TypeOps* own = OpsFor(code);
    ASSERT_NE(own, nullptr) << int(code);
    EXPECT_EQ(own->code(), code);
    EXPECT_EQ(own->width(), GetSize(code));
    EXPECT_EQ(own->IsInteger(), code <= 4);
  }
  // Codes outside 1 to 10 give nullptr, and so do dropped codes with bit 7 set, even when the low
  // bits name a real type.
  for (FieldType code : {0, 11, 0x80 | 6, 0x80 | 2}) EXPECT_EQ(OpsFor(code), nullptr) << int(code);

  // The type's own order, and the readings that coincide with it.
  EXPECT_FALSE(OpsFor(1)->IsSigned());
  EXPECT_TRUE(OpsFor(2)->IsSigned());
  EXPECT_TRUE(OpsFor(3)->IsSigned());
  EXPECT_FALSE(OpsFor(4)->IsSigned());
  // Pointer equality: asking for the order a type already has returns the very same object, and a
  // byte type returns one object whatever the order.
  EXPECT_EQ(OpsFor(2, NumberOrder::kSigned), OpsFor(2));
  EXPECT_EQ(OpsFor(4, NumberOrder::kUnsigned), OpsFor(4));
  // Asking for the other signedness gives a reading that flips `IsSigned`.
  EXPECT_TRUE(OpsFor(4, NumberOrder::kSigned)->IsSigned());
  EXPECT_FALSE(OpsFor(3, NumberOrder::kUnsigned)->IsSigned());
  EXPECT_TRUE(OpsFor(1, NumberOrder::kSigned)->IsSigned());
  EXPECT_EQ(OpsFor(6, NumberOrder::kSigned), OpsFor(6));
}

// Every reading of every integer type, against a model: values sorted by the model's
// numbers must come out in the same order by their slots, their keys and their decoded
// values, and each value must survive a slot round trip.
TEST(IntegerOpsTest, OrderFollowsTheNumbersOfEachReading) {
  // One type read in one order, with values listed strictly ascending in that reading.
  struct Reading {
    FieldType code;
    NumberOrder order;
    std::vector<Value> ascending;  // strictly ascending in that reading
  };
  // The int64 sign bit: in the signed reading of int64, patterns from `top` upward are negatives
  // and so come first.
  const std::uint64_t top = std::uint64_t{1} << 63;
  // In the signed int8 reading 128 reads as -128 and 255 as -1, so both precede 0; in the unsigned
  // int16 reading min (pattern 0x8000) follows max (0x7FFF) and -1 (0xFFFF) comes last.
  const std::vector<Reading> readings = {
      {1, NumberOrder::kOfType, {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{127},
                                 std::uint8_t{128}, std::uint8_t{255}}},
      {1, NumberOrder::kSigned, {std::uint8_t{128}, std::uint8_t{255}, std::uint8_t{0},
                                 std::uint8_t{1}, std::uint8_t{127}}},
      {2, NumberOrder::kOfType,
       {std::numeric_limits<std::int16_t>::min(), std::int16_t{-300}, std::int16_t{-1},
        std::int16_t{0}, std::int16_t{1}, std::int16_t{255}, std::int16_t{256},
        std::numeric_limits<std::int16_t>::max()}},
      {2, NumberOrder::kUnsigned,
       {std::int16_t{0}, std::int16_t{1}, std::numeric_limits<std::int16_t>::max(),
        std::numeric_limits<std::int16_t>::min(), std::int16_t{-1}}},
      {3, NumberOrder::kOfType,
       {std::numeric_limits<std::int32_t>::min(), std::int32_t{-65536}, std::int32_t{-5},
        std::int32_t{0}, std::int32_t{3}, std::int32_t{65536},
        std::numeric_limits<std::int32_t>::max()}},
      {3, NumberOrder::kUnsigned, {std::int32_t{0}, std::int32_t{3}, std::int32_t{-5},
                                   std::int32_t{-1}}},
      {4, NumberOrder::kOfType, {std::uint64_t{0}, std::uint64_t{7}, top - 1, top,
                                 std::numeric_limits<std::uint64_t>::max()}},
      {4, NumberOrder::kSigned,
       {top, top + 1, std::numeric_limits<std::uint64_t>::max() - 6,
        std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}, std::uint64_t{7},
        top - 1}},
  };
  for (const Reading& r : readings) {
    const TypeOps* ops = OpsFor(r.code, r.order);
    ASSERT_NE(ops, nullptr);
    SCOPED_TRACE("type " + std::to_string(r.code) + (ops->IsSigned() ? " signed" : " unsigned"));
    std::vector<Bytes> slots;
    for (const Value& v : r.ascending) {
      // Zero-filled and exactly `width()` long, as `EncodeSlot` requires.
      Bytes slot(ops->width(), 0);
      ops->EncodeSlot(slot, v);
      // Each value must decode back unchanged, its key must be the slot bytes, and the slot must
      // compare equal to the value.
      EXPECT_EQ(ops->DecodeSlot(slot), v);
      EXPECT_EQ(ops->EncodeKey(v), slot);
      EXPECT_EQ(ops->CompareSlot(slot, v), 0);
      slots.push_back(std::move(slot));
    }
    // Every ordered pair, self included, must compare by list position in all three comparison
    // paths.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      for (std::size_t j = 0; j < slots.size(); ++j) {
        const int want = i < j ? -1 : (i > j ? 1 : 0);
        EXPECT_EQ(ops->CompareSlots(slots[i], slots[j]), want) << i << " vs " << j;
        EXPECT_EQ(ops->CompareSlot(slots[i], r.ascending[j]), want) << i << " vs " << j;
        EXPECT_EQ(ops->CompareValues(r.ascending[i], r.ascending[j]), want) << i << " vs " << j;
      }
    }
  }
}

// An int32 reading compares only with `int32_t`: a wider or unsigned integer, a double or no value
// all give none, as does a key from an int16.
TEST(IntegerOpsTest, ValuesOfAnotherKindDoNotCompare) {
  const Bytes slot(4, 0);
  const TypeOps* int32 = OpsFor(3);
  EXPECT_EQ(int32->CompareSlot(slot, std::int64_t{0}), std::nullopt);
  EXPECT_EQ(int32->CompareSlot(slot, std::uint32_t{0}), std::nullopt);
  EXPECT_EQ(int32->CompareSlot(slot, 0.0), std::nullopt);
  EXPECT_EQ(int32->CompareSlot(slot, NoValue{}), std::nullopt);
  EXPECT_EQ(int32->EncodeKey(std::int16_t{1}), std::nullopt);
  EXPECT_EQ(int32->CompareValues(std::int32_t{1}, std::uint64_t{1}), std::nullopt);
  // A value of another kind leaves the slot as it was.
  Bytes written = B({1, 2, 3, 4});
  // A `uint64_t` is of another kind, so the int32 slot keeps its earlier bytes.
  int32->EncodeSlot(written, std::uint64_t{9});
  EXPECT_EQ(written, B({1, 2, 3, 4}));
}

// `minusSeven` is the 64-bit pattern of -7; only the signed reading of int64 turns it back into
// -7.
TEST(IntegerOpsTest, WidenReadsTheBitsInTheReadingsSignedness) {
  const std::uint64_t minusSeven = static_cast<std::uint64_t>(std::int64_t{-7});
  EXPECT_EQ(OpsFor(4, NumberOrder::kSigned)->Widen(minusSeven), Value(std::int64_t{-7}));
  EXPECT_EQ(OpsFor(4)->Widen(minusSeven), Value(minusSeven));
  EXPECT_EQ(OpsFor(2)->Widen(std::int16_t{-5}), Value(std::int64_t{-5}));
  // -5 as int16 bits is 0xFFFB, which reads unsigned as 65536 - 5 = 65531.
  EXPECT_EQ(OpsFor(2, NumberOrder::kUnsigned)->Widen(std::int16_t{-5}), Value(std::uint64_t{65531}));
  EXPECT_EQ(OpsFor(1)->Widen(std::uint8_t{200}), Value(std::uint64_t{200}));
  // 200 read as a signed byte is 200 - 256 = -56.
  EXPECT_EQ(OpsFor(1, NumberOrder::kSigned)->Widen(std::uint8_t{200}), Value(std::int64_t{-56}));
  // Values that are not integers pass through `Widen` unchanged.
  EXPECT_EQ(OpsFor(3)->Widen(std::string("x")), Value(std::string("x")));
  EXPECT_EQ(OpsFor(6)->Widen(ToBytes("x")), Value(ToBytes("x")));
}

// A slot widened straight from its bytes gives the pattern of the value path (decode,
// widen, take the bits), for every integer type in both readings and slots with the top
// bit clear and set; types without integers give 0.
TEST(IntegerOpsTest, WidenedSlotIsTheBitsOfTheWidenedValue) {
  for (FieldType code : {1, 2, 3, 4}) {
    for (NumberOrder order : {NumberOrder::kSigned, NumberOrder::kUnsigned}) {
      const TypeOps* ops = OpsFor(code, order);
      // Fills with the top bit clear and set, so sign extension and zero extension are both
      // exercised; for example int16 signed with 0xc3 gives slot c3 c3, read as negative and
      // sign-extended.
      for (std::uint8_t fill : {0x00, 0x05, 0x7f, 0x80, 0xc3, 0xff}) {
        const Bytes slot(ops->width(), fill);
        EXPECT_EQ(ops->WidenedSlot(slot), IntegerBits(ops->Widen(ops->DecodeSlot(slot))))
            << int(code) << (order == NumberOrder::kSigned ? " signed " : " unsigned ")
            << int(fill);
      }
    }
  }
  // A byte type holds no integers, so even an all-ones slot gives 0.
  EXPECT_EQ(OpsFor(6)->WidenedSlot(Bytes(32, 0xff)), 0u);
}

// For every pair of bounds over all values of a 16-bit reading, the runs of keys a range
// covers hold exactly the values the bounds admit, and scanning the runs in list order,
// each in bytewise key order, yields them in ascending order of the reading. The model
// orders plain ints: the value itself when signed, its bit pattern when unsigned.
TEST(IntegerOpsTest, KeySpansCoverExactlyTheValuesInRange) {
  // Extremes, values on both sides of zero, and -1 and 0, where the signed key order wraps.
  const std::vector<std::int16_t> probes = {std::numeric_limits<std::int16_t>::min(), -200, -1, 0,
                                            1, 200, std::numeric_limits<std::int16_t>::max()};
  for (NumberOrder order : {NumberOrder::kSigned, NumberOrder::kUnsigned}) {
    const TypeOps* ops = OpsFor(2, order);
    const bool isSigned = order == NumberOrder::kSigned;
    // Signed: the bits reinterpreted as int16 (0xFFFF gives -1); unsigned: the bits themselves.
    auto model = [isSigned](int bits) {
      return isSigned ? static_cast<int>(static_cast<std::int16_t>(bits)) : bits;
    };
    // The values in the reading's order.
    std::vector<int> ascending(0x10000);
    for (int bits = 0; bits <= 0xFFFF; ++bits) ascending[bits] = bits;
    std::sort(ascending.begin(), ascending.end(),
              [&](int a, int b) { return model(a) < model(b); });
    // Reads a two-byte key with its first byte high, so comparing these ints matches comparing the
    // keys bytewise.
    auto keyBits = [](const Bytes& k) { return (k[0] << 8) | k[1]; };

    // Each bound is either open or one of the probes; the pair with both ends open is skipped
    // below.
    std::vector<std::optional<std::int16_t>> ends = {std::nullopt};
    ends.insert(ends.end(), probes.begin(), probes.end());
    for (const auto& lo : ends) {
      for (const auto& hi : ends) {
        // Bit 0 makes the lower bound inclusive and bit 1 the upper one, giving all four
        // combinations.
        for (int inc = 0; inc < 4; ++inc) {
          if (!lo && !hi) continue;
          const KeyLimit lower{lo ? ops->EncodeKey(*lo) : std::nullopt, (inc & 1) != 0};
          const KeyLimit upper{hi ? ops->EncodeKey(*hi) : std::nullopt, (inc & 2) != 0};
          const std::vector<KeySpan> spans = ops->KeySpans(lower, upper);
          EXPECT_LE(spans.size(), isSigned ? 2u : 1u);
          std::vector<int> scanned;
          // Simulates a scan: each run walks every key in ascending bytewise order, keeping those
          // inside its bounds, and the runs are joined in list order.
          for (const KeySpan& s : spans) {
            for (int bits = 0; bits <= 0xFFFF; ++bits) {
              if (s.startKey) {
                const int k = keyBits(*s.startKey);
                if (s.startInclusive ? bits < k : bits <= k) continue;
              }
              if (s.endKey) {
                const int k = keyBits(*s.endKey);
                if (s.endInclusive ? bits > k : bits >= k) continue;
              }
              scanned.push_back(bits);
            }
          }
          // The wanted values are those the model bounds admit, in the reading's order; for
          // example signed -200 to 200, both inclusive, wants keys 0xFF38 to 0xFFFF and then
          // 0x0000 to 0x00C8.
          std::vector<int> want;
          for (int bits : ascending) {
            const int m = model(bits);
            if (lo) {
              // The cast to uint16 takes the bound's bit pattern before the model reads it, so -1
              // becomes 0xFFFF, which the signed model reads as -1 and the unsigned one as 65535.
              const int b = model(static_cast<std::uint16_t>(*lo));
              if (m < b || (m == b && !lower.inclusive)) continue;
            }
            if (hi) {
              const int b = model(static_cast<std::uint16_t>(*hi));
              if (m > b || (m == b && !upper.inclusive)) continue;
            }
            want.push_back(bits);
          }
          // One equality checks both which values are covered and their order; ASSERT stops at the
          // first failing range.
          ASSERT_EQ(scanned, want) << (lo ? std::to_string(*lo) : "open") << " .. "
                                   << (hi ? std::to_string(*hi) : "open") << " inc " << inc
                                   << (isSigned ? " signed" : " unsigned");
        }
      }
    }
  }
}

TEST(BytesOpsTest, OrderIsBytewiseWithTrailingZerosIgnored) {
  // A type-5 slot is 16 bytes wide.
  const TypeOps* ops = OpsFor(5);  // 16 bytes
  // Encodes `s` into 16 zero bytes, so a shorter string leaves trailing zeros.
  auto slot = [&](std::string_view s) {
    Bytes b(16, 0);
    ops->EncodeSlot(b, ToBytes(s));
    return b;
  };
  // A byte sequence is cut and trimmed like a slot, but a text is taken whole: "bob" plus a zero
  // byte is longer than the slot, and a 19-byte text outorders its 16-byte prefix. Bytes compare
  // unsigned, so 0xC3 orders after 'z' (0x7A).
  struct Case {
    const char* what;
    Bytes slot;
    Value v;
    std::optional<int> want;
  } cases[] = {
      {"equal text", slot("bob"), std::string("bob"), 0},
      {"bytes with zeros", slot("bob"), Bytes{'b', 'o', 'b', 0, 0}, 0},
      {"text with a zero is longer", slot("bob"), std::string("bob\0", 4), -1},
      {"prefix first", slot("bo"), ToBytes("bob"), -1},
      {"later byte", slot("boc"), ToBytes("bob"), 1},
      {"unsigned bytes", slot("\xC3\xA9"), ToBytes("z"), 1},
      {"empty before all", slot(""), ToBytes("\x01"), -1},
      {"empty equals zeros", slot(""), Bytes(3, 0), 0},
      {"long bytes are cut to the width", slot("0123456789abcdef"), ToBytes("0123456789abcdefXYZ"),
       0},
      {"long text is not cut", slot("0123456789abcdef"), std::string("0123456789abcdefXYZ"), -1},
      {"number", slot("a"), std::uint64_t{1}, std::nullopt},
      {"no value", slot("a"), NoValue{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ops->CompareSlot(c.slot, c.v), c.want) << c.what;

  // Slots order as their keys do, and keys are the slot bytes.
  EXPECT_EQ(ops->CompareSlots(slot("a"), slot("ab")), -1);
  EXPECT_EQ(ops->CompareSlots(slot("b"), slot("ab")), 1);
  EXPECT_EQ(ops->EncodeKey(ToBytes("bob")), slot("bob"));
  // A key is cut to the width, like the slot; a text makes no key.
  EXPECT_EQ(ops->EncodeKey(ToBytes("0123456789abcdefXYZ")), slot("0123456789abcdef"));
  EXPECT_EQ(ops->EncodeKey(std::string("bob")), std::nullopt);
  // A decoded 16-byte slot equals the one-byte "a" because trailing zeros are ignored.
  EXPECT_EQ(ops->CompareValues(slot("a"), ToBytes("a")), 0);
  // Crossed bounds still give one run for a byte type, a run that holds no keys.
  EXPECT_EQ(ops->KeySpans({ToBytes("b"), true}, {ToBytes("a"), false}).size(), 1u);
}

TEST(NormalizeTest, GivesTheValueKindOfEachType) {
  // Expected results: 300 keeps its low byte, 300 - 256 = 44; 70000 - 65536 = 4464; -2.5 truncates
  // toward zero to -2; 1e30 is beyond 2^64 and gives all bits set; a text is not parsed, so "12"
  // gives 0; -2 fills 16 bytes with its pattern as 8 big-endian bytes, then zeros; a number gives
  // empty dynamic bytes.
  struct Case {
    const char* what;
    Value in;
    FieldType code;
    Value want;
  } cases[] = {
      {"int8 keeps the low byte", std::int64_t{300}, 1, std::uint8_t{44}},
      {"int8 from -1", std::int8_t{-1}, 1, std::uint8_t{255}},
      {"int16 wraps", std::uint32_t{70000}, 2, std::int16_t{4464}},
      {"int32 from a float", -2.5, 3, std::int32_t{-2}},
      {"int64 bits of -1", std::int64_t{-1}, 4, std::numeric_limits<std::uint64_t>::max()},
      {"bool", true, 4, std::uint64_t{1}},
      {"text to a number", std::string("12"), 4, std::uint64_t{0}},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 4, std::uint64_t{0}},
      {"huge float", 1e30, 4, std::numeric_limits<std::uint64_t>::max()},
      {"text to 16byte", std::string("ab"), 5, B({'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"number to 16byte", std::int64_t{-2}, 5,
       B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"dynamic keeps the length", ToBytes("abcdefghijklmnop"), 10, ToBytes("abcdefghijklmnop")},
      {"number to dynamic", std::int32_t{5}, 10, Bytes{}},
  };
  for (const Case& c : cases) EXPECT_EQ(OpsFor(c.code)->Normalize(c.in), c.want) << c.what;
  EXPECT_EQ(OpsFor(3)->Zero(), Value(std::int32_t{0}));
  // Type 10 holds 12 bytes, so its zero is 12 zero bytes.
  EXPECT_EQ(OpsFor(10)->Zero(), Value(Bytes(12, 0)));
}

TEST(TypeOpsTest, CompareAtNeedsTheWholeSlot) {
  // At offset 1 the int32 slot is bytes 0 0 0 7, which reads as 7; offset 2 leaves only three
  // bytes and offset 9 lies beyond the row, so both give none.
  const Bytes row = B({1, 0, 0, 0, 7});
  EXPECT_EQ(OpsFor(3)->CompareAt(row, 1, std::int32_t{7}), 0);
  EXPECT_EQ(OpsFor(3)->CompareAt(row, 2, std::int32_t{7}), std::nullopt);
  EXPECT_EQ(OpsFor(3)->CompareAt(row, 9, std::int32_t{7}), std::nullopt);
}

}  // namespace
}  // namespace kyvo::core::types
