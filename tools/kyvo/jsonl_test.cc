/*
 * Checks ParseJsonLine on one line holding every scalar kind and on malformed lines, comparing
 * each refusal's whole message including its 1-based byte position, and checks IsBlankLine.
 */
#include "tools/kyvo/jsonl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyvo::cli {
namespace {

using Kind = JsonScalar::Kind;

TEST(JsonlTest, FlatObjectWithEveryKind) {
  Result<JsonObject> o = ParseJsonLine(
      R"( {"ID": 1, "Name": "Al\"ice\u00e9\ud83d\ude00", "Score": -2.5e3, "Ok": true,)"
      R"( "No": false, "Gone": null, "Raw": {"hex": "00FFa0"}, "E": ""} )"
      "\r");
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_EQ(o->size(), 8u);
  EXPECT_EQ((*o)[0].first, "ID");
  EXPECT_EQ((*o)[0].second.kind, Kind::kNumber);
  EXPECT_EQ((*o)[0].second.text, "1");
  EXPECT_FALSE((*o)[0].second.fractional);
  EXPECT_EQ((*o)[1].second.kind, Kind::kString);
  EXPECT_EQ((*o)[1].second.text, "Al\"ice\u00e9\U0001F600");
  EXPECT_EQ((*o)[2].second.text, "-2.5e3");
  // -2.5e3 stays as written and counts as fractional because of its exponent.
  EXPECT_TRUE((*o)[2].second.fractional);
  EXPECT_EQ((*o)[3].second.kind, Kind::kBool);
  EXPECT_TRUE((*o)[3].second.boolean);
  EXPECT_FALSE((*o)[4].second.boolean);
  EXPECT_EQ((*o)[5].second.kind, Kind::kNull);
  EXPECT_EQ((*o)[6].second.kind, Kind::kHex);
  // Hex digits of either case: 00FFa0 gives 0x00, 0xFF and 0xA0.
  EXPECT_EQ((*o)[6].second.bytes, (Bytes{0x00, 0xFF, 0xA0}));
  EXPECT_EQ((*o)[7].second.text, "");
  EXPECT_TRUE(ParseJsonLine("{}"));
}

TEST(JsonlTest, RefusesWhatIsNotAFlatObject) {
  struct Case {
    std::string line;
    std::string message;
  };
  // For {"a": 1,} the quote a key needs would be at index 8, hence byte 9.
  const std::vector<Case> cases = {
      {"", "bad JSON at byte 1: expected '{'"},
      {"[1]", "bad JSON at byte 1: expected '{'"},
      {"{\"a\": 1,}", "bad JSON at byte 9: expected '\"'"},
      {"{\"a\": 1} x", "bad JSON at byte 10: unexpected text after the object"},
      {"{\"a\": 1, \"a\": 2}", "bad JSON at byte 10: duplicate key \"a\""},
      {"{\"a\": [1]}", "bad JSON at byte 7: arrays are not supported"},
      {"{\"a\": {\"b\": 1}}",
       "bad JSON at byte 8: nested objects other than {\"hex\": \"...\"} are not supported"},
      {"{\"a\": {\"hex\": \"abc\"}}", "bad JSON at byte 15: odd number of hex digits"},
      {"{\"a\": {\"hex\": \"zz\"}}", "bad JSON at byte 15: not a hex digit"},
      {"{\"a\": 01}", "bad JSON at byte 8: expected ',' or '}'"},
      {"{\"a\": 1.}", "bad JSON at byte 9: expected a digit after '.'"},
      {"{\"a\": -}", "bad JSON at byte 8: expected a digit"},
      {"{\"a\": tru}", "bad JSON at byte 7: expected a value"},
      {"{\"a\": \"x", "bad JSON at byte 9: unterminated string"},
      {"{\"a\": \"\\q\"}", "bad JSON at byte 9: bad escape in a string"},
      {"{\"a\": \"\\ud800\"}", "bad JSON at byte 14: unpaired surrogate in \\u escape"},
      {"{\"a\": \"\xff\"}", "bad JSON at byte 8: string is not valid UTF-8"},
      {"{\"a\": \"\t\"}", "bad JSON at byte 8: control character in a string"},
      {"{\"a\" 1}", "bad JSON at byte 6: expected ':'"},
  };
  for (const Case& c : cases) {
    Result<JsonObject> o = ParseJsonLine(c.line);
    // ASSERT stops the loop at a line that is wrongly accepted, since there would be no error() to
    // read.
    ASSERT_FALSE(o) << c.line;
    EXPECT_EQ(o.error().message(), c.message) << c.line;
  }
}

TEST(JsonlTest, BlankLines) {
  EXPECT_TRUE(IsBlankLine(""));
  // The CR is blank, so lines with CRLF ends count as empty.
  EXPECT_TRUE(IsBlankLine(" \t\r"));
  EXPECT_FALSE(IsBlankLine(" {}"));
}

}  // namespace
}  // namespace kyvo::cli
