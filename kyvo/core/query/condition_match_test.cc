// Match of every condition kind on row images of several schema versions.
#include <gtest/gtest.h>

#include <cmath>

#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core {
namespace {

using types::FieldValue;

class ConditionMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = dir_.Create(
        "t", {{4, "_id"}, {6, "Name"}, {4, "Age"}, {2, "S16"}, {3, "S32"}, {1, "B8"}, {6, "Old"}});
    ASSERT_TRUE(t);
    t_ = *t;
    // Version 1 row: has Old, lacks City.
    oldRow_ = t_->serializeRow({{"_id", std::uint64_t{2}},
                                {"Name", ToBytes("Alice")},
                                {"Age", std::uint64_t{25}},
                                {"S16", std::int16_t{-5}},
                                {"S32", std::int32_t{3}},
                                {"B8", std::uint8_t{200}},
                                {"Old", ToBytes("gone")}});
    ASSERT_TRUE(t_->DropField("Old"));
    ASSERT_TRUE(t_->AddField(6, "City"));
    // Version 3 row: City after B8, no Old.
    row_ = t_->serializeRow({{"_id", std::uint64_t{1}},
                             {"Name", ToBytes("bob")},
                             {"Age", std::uint64_t{7}},
                             {"S16", std::int16_t{5}},
                             {"S32", std::int32_t{-5}},
                             {"B8", std::uint8_t{5}},
                             {"City", ToBytes("xÄbcx")}});
    emptyName_ = t_->serializeRow({{"_id", std::uint64_t{3}}});
  }

  bool M(const ConditionPtr& c, const Bytes& row) const { return c->Match(row, *t_); }

  testing::MemoryPages mem_;
  TablePage dir_{mem_.Handle()};
  Table* t_ = nullptr;
  Bytes oldRow_, row_, emptyName_;
};

ConditionPtr CaseInsensitive(std::string field, std::string pattern) {
  auto c = std::make_shared<LikeCondition>();
  c->Field = std::move(field);
  c->Pattern = std::move(pattern);
  c->CaseSensitive = false;
  return c;
}

TEST_F(ConditionMatchTest, Comparisons) {
  struct Case {
    const char* name;
    ConditionPtr c;
    bool want;
  } cases[] = {
      // Byte columns: trailing zeros of the slot (and of a byte value) go; they order
      // bytewise, as their index keys do.
      {"text eq", Eq("Name", std::string("bob"), 6), true},
      {"bytes eq, zeros trimmed", Eq("Name", Bytes{'b', 'o', 'b', 0, 0}, 6), true},
      {"text with zero not trimmed", Eq("Name", std::string("bob\0", 4), 6), false},
      {"text ge equal", Ge("Name", std::string("bob"), 6), true},
      {"text le equal", Le("Name", ToBytes("bob"), 6), true},
      {"text ge", Ge("Name", std::string("a"), 6), true},
      {"text gt", Gt("Name", std::string("a"), 6), true},
      {"text lt", Lt("Name", std::string("z"), 6), true},
      {"text not lt a prefix", Lt("Name", ToBytes("bo"), 6), false},
      {"text gt a prefix", Gt("Name", ToBytes("bo"), 6), true},
      // int16 and int32 order as signed numbers.
      {"int32 -5 > 3", Gt("S32", 3, 3), false},
      {"int32 -5 < 3", Lt("S32", 3, 3), true},
      {"int32 -5 >= -5", Ge("S32", -5, 3), true},
      {"int32 eq", Eq("S32", -5, 3), true},
      {"int16 ge equal", Ge("S16", 5, 2), true},
      {"int16 le equal", Le("S16", 5, 2), true},
      {"int16 gt equal", Gt("S16", 5, 2), false},
      {"int16 lt equal", Lt("S16", 5, 2), false},
      {"int16 lt", Lt("S16", 6, 2), true},
      // int8 orders as unsigned numbers.
      {"int8 eq", Eq("B8", 5, 1), true},
      {"int8 ge", Ge("B8", 4, 1), true},
      {"int8 gt", Gt("B8", 4, 1), true},
      {"int8 le equal", Le("B8", 5, 1), true},
      {"int8 lt 255", Lt("B8", 255, 1), true},
      // int64 with plain int literals.
      {"int64 eq", Eq("Age", 7, 4), true},
      {"int64 le equal", Le("Age", 7, 4), true},
      {"int64 le above", Le("Age", 8, 4), true},
      {"int64 le below", Le("Age", 6, 4), false},
      {"int64 gt", Gt("Age", 6, 4), true},
      // Numbers compare by value in the column's reading: -1 lies below every unsigned
      // value, so every int64 (unsigned) is above it and no unsigned int16 below it.
      {"int64 7 > -1 unsigned", Gt("Age", -1, 4), true},
      {"int64 7 > -1 signed",
       Comparison(ConditionKind::kGt, "Age", -1, 4, types::NumberOrder::kSigned), true},
      {"int16 5 < -1 unsigned",
       Comparison(ConditionKind::kLt, "S16", -1, 2, types::NumberOrder::kUnsigned), false},
      {"int8 5 < 256", Lt("B8", 256, 1), true},
      {"int8 5 = 261 (not its low bits)", Eq("B8", 261, 1), false},
      // The condition's type decides the bytes read: 4 bytes of Age are zero.
      {"type narrower than column", Eq("Age", 0, 3), true},
      // Values and types that do not fit.
      {"unknown type", Eq("Age", 7, 11), false},
      {"type 0", Eq("Age", 7, 0), false},
      {"whole floating value", Eq("Age", 7.0, 4), true},
      {"fractional value not equal", Eq("Age", 7.5, 4), false},
      {"fractional value above", Lt("Age", 7.5, 4), true},
      {"fractional value below", Gt("Age", 6.5, 4), true},
      {"NaN compares with nothing", Le("Age", std::nan(""), 4), false},
      {"bool value", Eq("Age", true, 4), false},
      {"int on byte column", Eq("Name", 5, 6), false},
      {"no value", Eq("Name", NoValue{}, 6), false},
      {"unknown column", Eq("Nope", 1, 4), false},
      {"not unknown column", Not(Eq("Nope", 1, 4)), true},
      {"column of a later version", Eq("City", ToBytes("xÄbcx"), 6), true},
      {"dropped column absent here", Eq("Old", ToBytes("gone"), 6), false},
      // Conjunction and negation.
      {"empty and", And(), true},
      {"not empty and", Not(And()), false},
      {"and all", And(Eq("_id", 1, 4), Ge("Age", 7, 4), Like("Name", "b%")), true},
      {"and one false", And(Eq("_id", 1, 4), Lt("Age", 7, 4)), false},
      {"null members", And(nullptr, Not(nullptr)), false},
      {"empty or", Or(), false},
      {"or one true", Or(Eq("_id", 9, 4), Lt("S32", 0, 3)), true},
      {"or none true", Or(Eq("_id", 9, 4), Gt("S32", 0, 3)), false},
      {"or under and", And(Or(Eq("_id", 9, 4), Eq("_id", 1, 4)), Like("Name", "b%")), true},
      {"not or", Not(Or(Eq("_id", 9, 4), Eq("Nope", 1, 4))), true},
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.c, row_), c.want) << c.name;
}

TEST_F(ConditionMatchTest, RowsOfAnOlderVersion) {
  EXPECT_TRUE(M(Eq("Age", 25, 4), oldRow_));
  EXPECT_TRUE(M(Lt("S16", 3, 2), oldRow_));  // -5, stored as 0xFFFB
  EXPECT_TRUE(M(Eq("B8", 200, 1), oldRow_));
  // The row was written before City existed.
  EXPECT_FALSE(M(Eq("City", ToBytes(""), 6), oldRow_));
  EXPECT_TRUE(M(Not(Eq("City", ToBytes(""), 6)), oldRow_));
  EXPECT_FALSE(M(Like("City", "%"), oldRow_));
  // A dropped column is still located in the versions that hold it, so comparisons see
  // it; its pattern width is 0, so Like never matches it.
  EXPECT_TRUE(M(Eq("Old", ToBytes("gone"), 6), oldRow_));
  EXPECT_FALSE(M(Like("Old", "%"), oldRow_));
  // Damaged images: an unknown version and a row cut short.
  Bytes unknown = row_;
  unknown[0] = 99;
  EXPECT_FALSE(M(Eq("_id", 1, 4), unknown));
  const Bytes cut(row_.begin(), row_.begin() + 12);
  EXPECT_FALSE(M(Eq("Name", std::string("bob"), 6), cut));
  EXPECT_FALSE(M(Like("Name", "%"), cut));
  EXPECT_FALSE(M(Eq("Age", 7, 4), Bytes{}));
}

TEST_F(ConditionMatchTest, Patterns) {
  struct Case {
    const char* name;
    ConditionPtr c;
    const Bytes* row;
    bool want;
  } cases[] = {
      {"prefix", Like("Name", "b%"), &row_, true},
      {"empty pattern, non-empty text", Like("Name", ""), &row_, false},
      {"empty pattern, empty text", Like("Name", ""), &emptyName_, true},
      {"percent on empty text", Like("Name", "%"), &emptyName_, true},
      {"case-sensitive", Like("City", "%äbc%"), &row_, false},
      {"case-folded per code point", CaseInsensitive("City", "%äBC%"), &row_, true},
      {"folded pattern too", CaseInsensitive("City", "XÄ%"), &row_, true},
      {"no folding across letters", CaseInsensitive("City", "%abc%"), &row_, false},
      {"integer column read as raw bytes", Like("B8", "\x05"), &row_, true},
      {"int64 raw bytes, zeros trimmed", Like("_id", std::string("\0\0\0\0\0\0\0\x01", 8)), &row_,
       true},
      {"unknown column", Like("Nope", "%"), &row_, false},
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.c, *c.row), c.want) << c.name;
}

}  // namespace
}  // namespace kyvo::core
