/*
 * Checks likeMatch on plain strings, then the condition makers. The makers must keep each argument
 * and kind, and place a number among an integer type's values, which can rewrite both the kind and
 * the value. Fields must list each column once, in first-seen order. Every condition here is built
 * without a table.
 */
#include "kyvo/core/query/condition.h"

#include <gtest/gtest.h>

namespace kyvo::core {
namespace {

// In these cases "%" matches any run, including an empty one, and "_" matches exactly one
// character. A match must cover the whole string and is case-sensitive. For example, "a%a" fails
// on "a" because its two a's need two characters. "ab%bc" fails on "abc" because the two fixed
// parts cannot overlap.
TEST(LikeMatchTest, Patterns) {
  struct Case {
    std::string_view str, pattern;
    bool want;
  } cases[] = {
      {"", "", true},
      {"a", "", false},
      {"", "%", true},
      {"anything", "%", true},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"a", "a%a", false},
      {"aa", "a%a", true},
      {"aba", "a%a", true},
      {"abc", "ab%bc", false},
      {"abbc", "ab%bc", true},
      {"bab", "%b", true},
      {"ba", "%b", false},
      {"a_c", "a_c", true},
      {"abc", "a_c", false},
      {"xabcx", "%abc%", true},
      {"xABCx", "%abc%", false},
      {"abc", "%%", true},
      {"abcabc", "a%c%c", true},
      {"abc", "a%c%c", false},
      {"ab", "a%%b", true},
      {"abXcd", "ab%cd", true},
      {"a%c", "a%c", true},
  };
  // The message names both the text and the pattern, so a failing row of the table is easy to
  // find.
  for (const auto& c : cases) {
    EXPECT_EQ(likeMatch(c.str, c.pattern), c.want) << "'" << c.str << "' vs '" << c.pattern << "'";
  }
}

// Like keeps its field and pattern, and a condition made by Like alone is case-sensitive.
TEST(ConditionTest, MakersKeepArgumentsAndKind) {
  ConditionPtr like = Like("Name", "A%");
  ASSERT_EQ(like->Kind(), ConditionKind::kLike);
  const auto* l = dynamic_cast<const LikeCondition*>(like.get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Field, "Name");
  EXPECT_EQ(l->Pattern, "A%");
  EXPECT_TRUE(l->CaseSensitive);

  struct Case {
    ConditionPtr c;
    ConditionKind kind;
  } cases[] = {
      {Eq("a", std::uint64_t{1}, 4), ConditionKind::kEq},
      {Ge("a", std::uint64_t{1}, 4), ConditionKind::kGe},
      {Gt("a", std::uint64_t{1}, 4), ConditionKind::kGt},
      {Le("a", std::uint64_t{1}, 4), ConditionKind::kLe},
      {Lt("a", std::uint64_t{1}, 4), ConditionKind::kLt},
  };
  // A value already of the type's kind leaves the kind unchanged, and the order stays kOfType.
  for (const auto& c : cases) {
    EXPECT_EQ(c.c->Kind(), c.kind);
    const auto* cmp = dynamic_cast<const ComparisonCondition*>(c.c.get());
    ASSERT_NE(cmp, nullptr);
    EXPECT_EQ(cmp->Field, "a");
    EXPECT_EQ(cmp->Type, 4);
    EXPECT_EQ(cmp->Value, kyvo::Value(std::uint64_t{1}));
    EXPECT_EQ(cmp->Order, types::NumberOrder::kOfType);

    // The general maker makes the same kind and carries the order.
    const ConditionPtr same =
        Comparison(c.kind, "a", std::int64_t{-1}, 4, types::NumberOrder::kSigned);
    // Under kSigned, -1 on type 4 is stored as its 64-bit pattern ~0 with the order kept, and the
    // kind matches the short maker's.
    EXPECT_EQ(same->Kind(), c.kind);
    const auto& s = static_cast<const ComparisonCondition&>(*same);
    EXPECT_EQ(s.Value, kyvo::Value(~std::uint64_t{0}));
    EXPECT_EQ(s.Order, types::NumberOrder::kSigned);
  }

  // And keeps its members in the given order with duplicates: And(a, b, a) holds three members.
  ConditionPtr a = Eq("a", std::uint64_t{1}, 4);
  ConditionPtr b = Like("b", "x");
  auto conj = And(a, b, a);
  const auto& members = static_cast<const AndCondition&>(*conj).Conditions;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0], a);
  EXPECT_EQ(members[1], b);
  // An empty And has no members, and the vector overload keeps the order of the vector it is
  // given.
  EXPECT_EQ(static_cast<const AndCondition&>(*And()).Conditions.size(), 0u);
  EXPECT_EQ(static_cast<const AndCondition&>(*And(std::vector<ConditionPtr>{b, a})).Conditions,
            (std::vector<ConditionPtr>{b, a}));
  EXPECT_EQ(static_cast<const NotCondition&>(*Not(b)).Cond, b);

  auto disj = Or(b, a);
  ASSERT_EQ(disj->Kind(), ConditionKind::kOr);
  EXPECT_EQ(static_cast<const OrCondition&>(*disj).Conditions, (std::vector<ConditionPtr>{b, a}));
  EXPECT_EQ(static_cast<const OrCondition&>(*Or()).Conditions.size(), 0u);
}

// A number on an integer type is placed among the type's values: a held number becomes
// the type's value kind; one beyond the range or a fraction changes the comparison (an
// equality with no value becomes "below the least value", which holds for no row).
TEST(ConditionTest, MakersPlaceNumbersByValue) {
  // Each case is an input value and field type, with the kind and value Eq must turn into. For
  // example, -1 on type 4 lies below every value, so Eq becomes Lt 0, which holds for no row. 300
  // on type 1 likewise becomes Lt 0. The uint16 0xFFFB is 65531, which is beyond int16's top, so
  // it becomes Lt -32768. 2.0 becomes uint64 2, while 2.5 has no equal and becomes Lt 0.
  struct Case {
    kyvo::Value in;
    types::FieldType typ;
    ConditionKind kind;
    kyvo::Value want;
  } cases[] = {
      {25, 4, ConditionKind::kEq, std::uint64_t{25}},
      {-1, 4, ConditionKind::kLt, std::uint64_t{0}},
      {std::int64_t{300}, 1, ConditionKind::kLt, std::uint8_t{0}},
      {std::uint32_t{0x12345}, 2, ConditionKind::kLt, std::int16_t{-32768}},
      {std::uint16_t{0xFFFB}, 2, ConditionKind::kLt, std::int16_t{-32768}},
      {std::int8_t{-5}, 3, ConditionKind::kEq, std::int32_t{-5}},
      {std::uint64_t{0x100000005}, 3, ConditionKind::kLt, std::int32_t{-2147483647 - 1}},
      {std::int16_t{7}, 2, ConditionKind::kEq, std::int16_t{7}},  // already right
      {true, 4, ConditionKind::kEq, std::uint64_t{1}},
      {2.0, 4, ConditionKind::kEq, std::uint64_t{2}},
      {2.5, 4, ConditionKind::kLt, std::uint64_t{0}},
      {std::string("x"), 3, ConditionKind::kEq, std::string("x")},  // no number: kept
      {25, 6, ConditionKind::kEq, 25},                             // byte types keep values
      {25, 0x84, ConditionKind::kEq, 25},                          // dropped code: kept
  };
  for (const auto& c : cases) {
    const ConditionPtr cond = Eq("f", c.in, c.typ);
    EXPECT_EQ(cond->Kind(), c.kind) << ValueToString(c.in) << " as " << int(c.typ);
    EXPECT_EQ(static_cast<const ComparisonCondition&>(*cond).Value, c.want)
        << ValueToString(c.in) << " as " << int(c.typ);
  }
  // Orderings with a fraction keep the side: x < 2.5 is x <= 2, x >= 2.5 is x > 2.
  const ConditionPtr lt = Lt("f", 2.5, 3);
  // x < 2.5 admits the same integers as x <= 2.
  EXPECT_EQ(lt->Kind(), ConditionKind::kLe);
  EXPECT_EQ(static_cast<const ComparisonCondition&>(*lt).Value, kyvo::Value(std::int32_t{2}));
  const ConditionPtr ge = Ge("f", -2.5, 3);
  // x >= -2.5 admits the same integers as x > -3.
  EXPECT_EQ(ge->Kind(), ConditionKind::kGt);
  EXPECT_EQ(static_cast<const ComparisonCondition&>(*ge).Value, kyvo::Value(std::int32_t{-3}));
  // Above every value: x < 256 holds for every int8, as x >= 0.
  const ConditionPtr every = Lt("f", 256, 1);
  // 256 is above every int8 value, so the condition becomes Ge 0, which every row meets.
  EXPECT_EQ(every->Kind(), ConditionKind::kGe);
  EXPECT_EQ(static_cast<const ComparisonCondition&>(*every).Value, kyvo::Value(std::uint8_t{0}));
}

// Fields walks members depth-first and keeps each name at its first appearance. The nested case
// below therefore gives b, a, c, and the repeated b is dropped.
TEST(ConditionTest, FieldsListsColumnsOnce) {
  EXPECT_EQ(Eq("a", 1, 4)->Fields(), std::vector<std::string>{"a"});
  EXPECT_EQ(Like("n", "%")->Fields(), std::vector<std::string>{"n"});
  EXPECT_EQ(Not(Lt("a", 1, 4))->Fields(), std::vector<std::string>{"a"});
  EXPECT_EQ(And(Eq("b", 1, 4), Not(And(Eq("a", 1, 4), Like("b", "x"))), Ge("c", 1, 4))->Fields(),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(Or(Eq("b", 1, 4), And(Eq("a", 1, 4), Eq("b", 2, 4)))->Fields(),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(And()->Fields().empty());
  EXPECT_TRUE(Or()->Fields().empty());
  // A Not with a null member reports no fields.
  EXPECT_TRUE(Not(nullptr)->Fields().empty());
}

}  // namespace
}  // namespace kyvo::core
