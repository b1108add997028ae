/*
 * Checks encodeIndexKey's bytes for each column type, and condToRange's bounds, remaining
 * conditions and runs of keys. Unsigned cases on type 4 expect one run. Byte columns show cutting
 * to width and bytewise tightening. Signed type-3 cases show a range split into a run of negatives
 * followed by a run of non-negatives. The last test shows that the first comparison on the column
 * picks the reading.
 */
#include "kyvo/core/query/key_range.h"

#include <gtest/gtest.h>

namespace kyvo::core {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Dereferenced unchecked; type 4 takes a uint64 value, as the Kinds cases show.
Bytes U64(std::uint64_t n) { return *encodeIndexKey(n, 4); }

TEST(EncodeIndexKeyTest, Kinds) {
  // Numbers encode big-endian in two's complement, so int16 -5 is FF FB. Type 5 pads to 16 bytes
  // and cuts longer input, and type 10 pads to 12. A value of another kind, or type 0, gives
  // nullopt.
  struct Case {
    kyvo::Value v;
    types::FieldType ft;
    std::optional<Bytes> want;
  } cases[] = {
      {std::uint8_t{0xAB}, 1, B({0xAB})},
      {std::int16_t{-5}, 2, B({0xFF, 0xFB})},
      {std::int32_t{5}, 3, B({0, 0, 0, 5})},
      {std::int32_t{-1}, 3, B({0xFF, 0xFF, 0xFF, 0xFF})},
      {std::uint64_t{0x0102030405060708}, 4, B({1, 2, 3, 4, 5, 6, 7, 8})},
      {ToBytes("bob"), 5, B({'b', 'o', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {ToBytes("0123456789abcdefXYZ"), 5, ToBytes("0123456789abcdef")},  // cut to width
      {ToBytes("abc"), 10, B({'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {ToBytes("abc"), 0, std::nullopt},    // no column type
      {std::uint64_t{1}, 3, std::nullopt},  // wrong kinds
      {std::int32_t{1}, 4, std::nullopt},
      {std::string("bob"), 6, std::nullopt},
      {NoValue{}, 6, std::nullopt},
      {true, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // The value and type name the failing case.
    EXPECT_EQ(encodeIndexKey(c.v, c.ft), c.want) << ValueToString(c.v) << " type " << int(c.ft);
  }
}

// One row of expectations for condToRange on column "k" of type 4.
struct RangeCase {
  const char* name;
  ConditionPtr cond;
  // A nullopt key leaves that side of the run open.
  std::optional<Bytes> start, end;
  bool startInc, endInc;
};

void ExpectRange(const RangeCase& c, const KeyRange& r) {
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(r.HasBound());
  EXPECT_EQ(r.order, types::OpsFor(4));
  // Type 4 in its default reading is unsigned, so every case here is one run.
  ASSERT_EQ(r.spans.size(), 1u);  // unsigned numbers: one run of keys
  EXPECT_EQ(r.spans[0].startKey, c.start);
  EXPECT_EQ(r.spans[0].endKey, c.end);
  EXPECT_EQ(r.spans[0].startInclusive, c.startInc);
  EXPECT_EQ(r.spans[0].endInclusive, c.endInc);
}

TEST(CondToRangeTest, Bounds) {
  // At equal values the exclusive limit wins in either order. In tighter wins, lower limits 2, >4
  // and 3 keep >4, and upper limits 9, <7 and 8 keep <7. Crossing keeps start 5 above end 2 in a
  // single run.
  const RangeCase cases[] = {
      {"eq", Eq("k", 5, 4), U64(5), U64(5), true, true},
      {"ge", Ge("k", 5, 4), U64(5), std::nullopt, true, false},
      {"gt", Gt("k", 5, 4), U64(5), std::nullopt, false, false},
      {"le", Le("k", 5, 4), std::nullopt, U64(5), false, true},
      {"lt", Lt("k", 5, 4), std::nullopt, U64(5), false, false},
      {"gt then ge", And(Gt("k", 3, 4), Ge("k", 3, 4)), U64(3), std::nullopt, false, false},
      {"ge then gt", And(Ge("k", 3, 4), Gt("k", 3, 4)), U64(3), std::nullopt, false, false},
      {"le then lt", And(Le("k", 9, 4), Lt("k", 9, 4)), std::nullopt, U64(9), false, false},
      {"lt then le", And(Lt("k", 9, 4), Le("k", 9, 4)), std::nullopt, U64(9), false, false},
      {"tighter wins",
       And(Ge("k", 2, 4), Gt("k", 4, 4), Ge("k", 3, 4), Le("k", 9, 4), Lt("k", 7, 4),
           Le("k", 8, 4)),
       U64(4), U64(7), false, false},
      {"crossing", And(Gt("k", 5, 4), Lt("k", 2, 4)), U64(5), U64(2), false, false},
      {"nested and", And(Ge("k", 1, 4), And(Le("k", 6, 4), Gt("k", 2, 4))), U64(2), U64(6), false,
       true},
      {"eq in and", And(Eq("k", 1, 4), Like("n", "a%")), U64(1), U64(1), true, true},
  };
  for (const auto& c : cases) ExpectRange(c, condToRange(c.cond, "k", 4));
}

TEST(CondToRangeTest, NoRange) {
  // None of these bounds k: a negation, a pattern, another field, a mismatched type or kind, a
  // disjunction, an empty conjunction. Each keeps the input pointer as remaining.
  const ConditionPtr cases[] = {
      nullptr,
      Not(Eq("k", 1, 4)),
      Like("k", "a%"),
      Eq("other", 1, 4),
      Eq("k", std::int32_t{1}, 3),  // value of the wrong kind for the type-4 column
      Eq("k", std::uint64_t{1}, 3),  // the condition's type is not the column's
      Or(Eq("k", 1, 4), Eq("k", 2, 4)),
      And(),
      And(Eq("other", 1, 4), Not(Eq("k", 1, 4))),
  };
  for (const auto& c : cases) {
    KeyRange r = condToRange(c, "k", 4);
    EXPECT_FALSE(r.HasBound());
    EXPECT_TRUE(r.spans.empty());
    EXPECT_EQ(r.remaining, c);  // the whole condition stays
  }
}

TEST(CondToRangeTest, RemainingShapes) {
  ConditionPtr like = Like("n", "a%");
  ConditionPtr m2 = Eq("m", 2, 4);
  ConditionPtr nested_rest = Eq("z", 1, 4);

  // Every comparison is expressed, so nothing remains.
  EXPECT_EQ(condToRange(Eq("k", 1, 4), "k", 4).remaining, nullptr);
  EXPECT_EQ(condToRange(And(Eq("k", 1, 4), Ge("k", 0, 4)), "k", 4).remaining, nullptr);
  // A single leftover is handed on itself, not wrapped.
  EXPECT_EQ(condToRange(And(Eq("k", 1, 4), like), "k", 4).remaining, like);

  // Two leftovers are wrapped in a new And, in member order.
  KeyRange r = condToRange(And(Eq("k", 1, 4), like, m2), "k", 4);
  ASSERT_NE(r.remaining, nullptr);
  ASSERT_EQ(r.remaining->Kind(), ConditionKind::kAnd);
  EXPECT_EQ(static_cast<const AndCondition&>(*r.remaining).Conditions,
            (std::vector<ConditionPtr>{like, m2}));

  // A nested conjunction contributes its own leftover.
  r = condToRange(And(like, And(Ge("k", 1, 4), nested_rest)), "k", 4);
  ASSERT_NE(r.remaining, nullptr);
  EXPECT_EQ(static_cast<const AndCondition&>(*r.remaining).Conditions,
            (std::vector<ConditionPtr>{like, nested_rest}));
}

TEST(CondToRangeTest, KeyUsesTheColumnsWidth) {
  // Type 5 keys are 16 bytes wide, so the 26-letter value is cut.
  KeyRange r = condToRange(Eq("k", ToBytes("abcdefghijklmnopqrstuvwxyz"), 5), "k", 5);
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.spans[0].startKey, ToBytes("abcdefghijklmnop"));
  // Byte bounds tighten bytewise: an empty bound is below every key.
  r = condToRange(And(Ge("k", Bytes{}, 6), Ge("k", ToBytes("a"), 6)), "k", 6);
  ASSERT_EQ(r.spans.size(), 1u);
  // Type 6 keys are 32 bytes, so 'a' padded with zeros lies above the empty value's key and wins.
  Bytes a(32, 0);
  a[0] = 'a';
  EXPECT_EQ(r.spans[0].startKey, a);
}

// Signed columns: bounds tighten in signed order, and a range that crosses zero is two
// runs of keys, the negatives' first.
TEST(CondToRangeTest, SignedRangesAreAtMostTwoRunsNegativesFirst) {
  // Keys of the least and greatest int32 and of -5, in two's complement big-endian.
  const Bytes minInt = B({0x80, 0, 0, 0});
  const Bytes maxInt = B({0x7F, 0xFF, 0xFF, 0xFF});
  const Bytes minus5 = B({0xFF, 0xFF, 0xFF, 0xFB});
  struct Run {
    std::optional<Bytes> start, end;
    bool startInc, endInc;
  };
  // From -5 up gives first -5 through the end of the keys, where the negatives sort, then the
  // start of the keys through the greatest int32. Above -1 leaves no negatives, so one run;
  // crossing at 5 and -3 leaves none.
  struct Case {
    const char* name;
    ConditionPtr cond;
    std::vector<Run> runs;
  } cases[] = {
      {"from -5 up", Ge("k", -5, 3), {{minus5, std::nullopt, true, false}, {std::nullopt, maxInt, false, true}}},
      {"-5 to 9", And(Ge("k", -5, 3), Le("k", 9, 3)),
       {{minus5, std::nullopt, true, false}, {std::nullopt, B({0, 0, 0, 9}), false, true}}},
      {"above 1", Gt("k", 1, 3), {{B({0, 0, 0, 1}), maxInt, false, true}}},
      {"below 0", Lt("k", 0, 3), {{minInt, std::nullopt, true, false}}},
      {"above -1", Gt("k", -1, 3), {{std::nullopt, maxInt, false, true}}},
      {"from -1 up", Ge("k", -1, 3),
       {{B({0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt, true, false}, {std::nullopt, maxInt, false, true}}},
      {"up to -5", Le("k", -5, 3), {{minInt, minus5, true, true}}},
      {"equal -5", Eq("k", -5, 3), {{minus5, minus5, true, true}}},
      {"tighter in signed order", And(Ge("k", -5, 3), Ge("k", 3, 3)),
       {{B({0, 0, 0, 3}), maxInt, true, true}}},
      {"tighter upper", And(Lt("k", 3, 3), Le("k", -5, 3)), {{minInt, minus5, true, true}}},
      {"crossing the sign leaves nothing", And(Gt("k", 5, 3), Lt("k", -3, 3)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyRange r = condToRange(c.cond, "k", 3);
    ASSERT_TRUE(r.HasBound());
    EXPECT_EQ(r.order, types::OpsFor(3));
    // Every comparison is on k in one reading, so nothing remains.
    EXPECT_EQ(r.remaining, nullptr);
    ASSERT_EQ(r.spans.size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      EXPECT_EQ(r.spans[i].startKey, c.runs[i].start) << i;
      EXPECT_EQ(r.spans[i].endKey, c.runs[i].end) << i;
      EXPECT_EQ(r.spans[i].startInclusive, c.runs[i].startInc) << i;
      EXPECT_EQ(r.spans[i].endInclusive, c.runs[i].endInc) << i;
    }
  }
}

// The range is taken in the reading of the first comparison on the column; comparisons
// in another reading stay for the rows.
TEST(CondToRangeTest, OneReadingPerRange) {
  // Type 4 read as signed, with a negative literal.
  const ConditionPtr signedGt =
      Comparison(ConditionKind::kGt, "k", std::int64_t{-5}, 4, types::NumberOrder::kSigned);
  const ConditionPtr unsignedLt = Lt("k", 10, 4);
  // The signed comparison comes first, so its reading wins and the unsigned one stays for the
  // rows. Above -5 crosses zero, so there are two runs, the second ending at the greatest int64.
  KeyRange r = condToRange(And(signedGt, unsignedLt), "k", 4);
  EXPECT_EQ(r.order, types::OpsFor(4, types::NumberOrder::kSigned));
  EXPECT_EQ(r.remaining, unsignedLt);
  ASSERT_EQ(r.spans.size(), 2u);
  EXPECT_EQ(r.spans[1].endKey, B({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  // With the unsigned comparison first, the range is one run up to key 10 and the signed
  // comparison remains.
  r = condToRange(And(unsignedLt, signedGt), "k", 4);
  EXPECT_EQ(r.order, types::OpsFor(4));
  EXPECT_EQ(r.remaining, signedGt);
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.spans[0].endKey, U64(10));
}

}  // namespace
}  // namespace kyvo::core
