/*
 * Tests each public conversion in turn: column types by name or code and their names, strict
 * integer and text conversion for insert, JSON scalars for import, and `--where` values. Insert
 * and import results are checked for exact stored form, so int64 results are the unsigned 64-bit
 * bits. Failure cases check only that a Result is empty, except where the message text itself is
 * under test.
 */
#include "tools/kyvo/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyvo::cli {
namespace {

TEST(ValuesTest, ColumnTypesByNameOrCode) {
  EXPECT_EQ(ParseColumnType("int64"), 4);
  EXPECT_EQ(ParseColumnType("32byte"), 6);
  EXPECT_EQ(ParseColumnType("dynamic"), 10);
  EXPECT_EQ(ParseColumnType("1"), 1);
  EXPECT_EQ(ParseColumnType("10"), 10);
  // "+3" parses as an integer but is refused by the explicit leading-plus check; "0" and "11" lie
  // outside codes 1 to 10.
  for (const char* bad : {"0", "11", "-1", "+3", "int", "INT64", ""}) {
    EXPECT_FALSE(ParseColumnType(bad)) << bad;
  }
  EXPECT_EQ(TypeName(6), "32byte");
  // TypeName clears the dropped bit before lookup, so this flagged code still names 32byte.
  EXPECT_EQ(TypeName(0x80 | 6), "32byte");
  EXPECT_EQ(TypeName(42), "type 42");
}

TEST(ValuesTest, IntegerTextsWithinTheColumnRange) {
  struct Case {
    std::string text;
    core::types::FieldType type;
    Value want;
  };
  // An int64 negative is stored as its two's-complement bits: "-1" gives ~1+1 =
  // 18446744073709551615, and "-9223372036854775808" has magnitude 2^63, exactly negMax, giving
  // 2^63.
  const std::vector<Case> cases = {
      {"255", 1, std::uint8_t{255}},
      {"0", 1, std::uint8_t{0}},
      {"-32768", 2, std::int16_t{-32768}},
      {"32767", 2, std::int16_t{32767}},
      {"-2147483648", 3, std::int32_t{-2147483647 - 1}},
      {"+7", 3, std::int32_t{7}},
      // int64 takes the signed range: every value reads back as it was written.
      {"9223372036854775807", 4, std::uint64_t{9223372036854775807u}},
      {"-1", 4, std::uint64_t{18446744073709551615u}},
      {"-9223372036854775808", 4, std::uint64_t{9223372036854775808u}},
  };
  for (const Case& c : cases) {
    Result<Value> v = ValueFromText(c.text, c.type, "C");
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // "-128" fails for int8 because its negMax is 0; "9223372036854775808" exceeds int64's posMax
  // 2^63-1; " 1" and "0x10" fail because ParseInt needs a leading digit and a full from_chars
  // read.
  const std::vector<std::pair<std::string, core::types::FieldType>> bad = {
      {"256", 1},
      {"-1", 1},  // int8 is 0..255: -1 is refused, not stored as 255
      {"-128", 1},
      {"32768", 2},
      {"2147483648", 3},
      {"18446744073709551616", 4},
      {"18446744073709551615", 4},
      {"9223372036854775808", 4},
      {"-9223372036854775809", 4},
      {"1.5", 4},
      {"", 4},
      {"12a", 3},
      {" 1", 3},
      {"0x10", 4}};
  for (const auto& [text, type] : bad) {
    EXPECT_FALSE(ValueFromText(text, type, "C")) << text;
  }
  EXPECT_EQ(ValueFromText("300", 1, "Level").error().message(),
            "bad value \"300\" for int8 column \"Level\": out of range 0..255");
}

TEST(ValuesTest, TextFitsTheColumnWidth) {
  EXPECT_EQ(ValueFromText("Alice", 6, "Name"), Value(ToBytes("Alice")));
  EXPECT_EQ(ValueFromText(std::string(32, 'x'), 6, "Name"), Value(ToBytes(std::string(32, 'x'))));
  // The message shows a dynamic column is 12 bytes wide, so 13 bytes are refused rather than cut.
  Result<Value> tooLong = ValueFromText(std::string(13, 'x'), 10, "D");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(),
            "bad value \"xxxxxxxxxxxxx\" for dynamic column \"D\": 13 bytes, at most 12");
}

TEST(ValuesTest, JsonValues) {
  auto num = [](std::string text, bool fractional = false) {
    return JsonScalar{.kind = JsonScalar::Kind::kNumber, .text = text, .fractional = fractional};
  };
  auto str = [](std::string text) {
    return JsonScalar{.kind = JsonScalar::Kind::kString, .text = text};
  };
  EXPECT_EQ(ValueFromJson(num("-5"), 2, "S"), Value(std::int16_t{-5}));
  EXPECT_EQ(ValueFromJson(JsonScalar{.kind = JsonScalar::Kind::kBool, .boolean = true}, 1, "B"),
            Value(std::uint8_t{1}));
  // A default JsonScalar gives NoValue before any type check, even for an integer column.
  EXPECT_EQ(ValueFromJson(JsonScalar{}, 4, "N"), Value(NoValue{}));
  EXPECT_EQ(ValueFromJson(str("Bob"), 5, "N"), Value(ToBytes("Bob")));
  EXPECT_EQ(ValueFromJson(JsonScalar{.kind = JsonScalar::Kind::kHex, .bytes = {0xFF}}, 5, "N"),
            Value(Bytes{0xFF}));
  EXPECT_FALSE(ValueFromJson(num("2.5", true), 4, "N"));
  // JSON strings are not coerced to integers, nor numbers to text.
  EXPECT_FALSE(ValueFromJson(str("12"), 4, "N"));
  EXPECT_FALSE(ValueFromJson(num("12"), 6, "N"));
  EXPECT_FALSE(ValueFromJson(JsonScalar{.kind = JsonScalar::Kind::kBool}, 6, "N"));
  EXPECT_FALSE(ValueFromJson(str(std::string(17, 'a')), 5, "N"));
}

TEST(ValuesTest, WhereValuesAsTheTypedQueryConvertsThem) {
  struct Case {
    std::string text;
    core::types::FieldType type;
    Value want;
  };
  Bytes beijing = ToBytes("Beijing");
  beijing.resize(32, 0);
  // Text that ParseInt accepts stays a whole number unclamped (300 for int8), other text goes
  // through from_chars as a double, and a magnitude above 2^63 becomes -2^64.
  const std::vector<Case> cases = {
      // Numbers as written; the comparison places them among the column's values.
      {"90", 3, std::uint64_t{90}},
      {"90.9", 3, 90.9},
      {"-2.7", 2, -2.7},
      {"1e2", 4, 100.0},
      {"-1", 4, std::int64_t{-1}},
      {"300", 1, std::uint64_t{300}},  // above every int8, not its low 8 bits
      {"70000", 2, std::uint64_t{70000}},
      {"-9223372036854775809", 4, -18446744073709551616.0},  // below every column value
      {"Beijing", 6, beijing},
      {std::string(40, 'z'), 5, ToBytes(std::string(16, 'z'))},
      {"", 10, Bytes{}},
  };
  for (const Case& c : cases) {
    Result<Value> v = CondValueFromText(c.text, c.type, "C");
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // "nan" and "inf" are caught by the isfinite and letter checks, "1e999" by from_chars' range
  // error, and "--1" because only one sign is stripped.
  for (const char* bad : {"", "abc", "nan", "inf", "-inf", "1e999", "12x", "--1"}) {
    EXPECT_FALSE(CondValueFromText(bad, 4, "C")) << bad;
  }
}

}  // namespace
}  // namespace kyvo::cli
