/*
 * Tests the text helpers and the three row writers behind the dump output. Unit checks cover UTF-8
 * validation, JSON value text and display width. The `Write` helper then drives a writer in its
 * required order (Begin once, Row per row, End once) into a string stream, and whole outputs are
 * compared. Text values are built zero-padded to a column width, as the dump command hands them
 * on.
 */
#include "tools/kyvo/output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kyvo::cli {
namespace {

using core::types::FieldValue;

// A text column's bytes: the text followed by zero bytes up to `width`, which every format trims
// before printing.
Bytes Padded(std::string_view s, std::size_t width) {
  Bytes b = ToBytes(s);
  b.resize(width, 0);
  return b;
}

TEST(OutputTest, Utf8Validation) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {ToBytes(""), true},
      {ToBytes("plain"), true},
      {ToBytes("北京"), true},
      {ToBytes("\xF0\x9F\x98\x80"), true},  // U+1F600
      {{0xFF}, false},
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xE4, 0xB8}, false},              // cut short
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{'a', 0x80}, false},
  };
  for (const Case& c : cases) {
    // The hex of the bytes names the failing case.
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << HexString(c.bytes);
  }
}

TEST(OutputTest, JsonValues) {
  EXPECT_EQ(JsonValue(std::uint8_t{200}), "200");
  EXPECT_EQ(JsonValue(std::int16_t{-5}), "-5");
  EXPECT_EQ(JsonValue(std::int32_t{-70000}), "-70000");
  EXPECT_EQ(JsonValue(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(JsonValue(Padded("Alice", 32)), "\"Alice\"");
  EXPECT_EQ(JsonValue(Padded("", 16)), "\"\"");
  EXPECT_EQ(JsonValue(Padded("a\"b\\c\n\x01", 16)), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(JsonValue(Padded("北京", 32)), "\"北京\"");
  // Trailing zero bytes go before the UTF-8 test; inner ones stay.
  EXPECT_EQ(JsonValue(Bytes{0xFF, 0x00, 0x01, 0x00, 0x00}), "{\"hex\": \"ff0001\"}");
  EXPECT_EQ(JsonValue(Bytes{'a', 0x00, 'b', 0x00}), "\"a\\u0000b\"");
  EXPECT_EQ(JsonValue(NoValue{}), "null");
  EXPECT_EQ(JsonValue(true), "true");
}

TEST(OutputTest, DisplayWidth) {
  EXPECT_EQ(DisplayWidth("Alice"), 5u);
  // Both characters lie in 0x4E00-0x9FFF, so each counts 2.
  EXPECT_EQ(DisplayWidth("北京"), 4u);
  // U+0301 is in the combining range and counts 0.
  EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);  // e + combining acute
}

std::vector<FieldValue> Person(std::uint64_t id, std::string_view name, std::int32_t score) {
  return {{"ID", id}, {"Name", Padded(name, 32)}, {"Score", score}};
}

std::string Write(Format f, const std::vector<OutputColumn>& cols,
                  const std::vector<std::vector<FieldValue>>& rows) {
  std::ostringstream out;
  std::unique_ptr<RowWriter> w = MakeRowWriter(f, out);
  w->Begin(cols);
  for (const auto& r : rows) w->Row(r);
  w->End();
  return out.str();
}

// ID and Score are numeric, so the table right-aligns them.
const std::vector<OutputColumn> kCols = {{"ID", true}, {"Name", false}, {"Score", true}};

TEST(OutputTest, TableAlignsAndCountsRows) {
  const std::string got = Write(Format::kTable, kCols,
                                {Person(1, "Alice", 90),
                                 Person(2, "北京", -5),
                                 // A row of an older version lacks Score.
                                 {{"ID", std::uint64_t{3}}, {"Name", Padded("tab\there", 32)}}});
  // Name is 9 wide from "tab\\there" (the tab escaped to two characters); row 3 lacks Score, so
  // its line ends at the name with no trailing blanks.
  EXPECT_EQ(got,
            "ID  Name       Score\n"
            "--  ---------  -----\n"
            " 1  Alice         90\n"
            " 2  北京          -5\n"
            " 3  tab\\there\n"
            "(3 rows)\n");
  // With no rows, End fixes widths from the header names alone.
  EXPECT_EQ(Write(Format::kTable, kCols, {}), "ID  Name  Score\n--  ----  -----\n(0 rows)\n");
}

TEST(OutputTest, JsonlKeepsEachRowsColumns) {
  const std::string got =
      Write(Format::kJsonl, kCols,
            {Person(1, "Alice", 90), {{"ID", std::uint64_t{2}}, {"Name", Bytes{0xFE, 0x01}}}});
  // Each line keeps its own row's fields, not kCols; bytes FE 01 are not UTF-8, so they print as a
  // hex object.
  EXPECT_EQ(got,
            "{\"ID\": 1, \"Name\": \"Alice\", \"Score\": 90}\n"
            "{\"ID\": 2, \"Name\": {\"hex\": \"fe01\"}}\n");
}

TEST(OutputTest, CsvFollowsRfc4180) {
  const std::string got = Write(Format::kCsv, kCols,
                                {Person(1, "a,b", 1),
                                 Person(2, "say \"hi\"", 2),
                                 Person(3, "two\nlines", 3),
                                 {{"ID", std::uint64_t{4}}, {"Name", Bytes{0xFF}}}});
  // Fields with a comma, quote or newline are quoted, with inner quotes doubled; row 4's missing
  // Score leaves an empty last field.
  EXPECT_EQ(got,
            "ID,Name,Score\r\n"
            "1,\"a,b\",1\r\n"
            "2,\"say \"\"hi\"\"\",2\r\n"
            "3,\"two\nlines\",3\r\n"
            "4,0xff,\r\n");
}

TEST(OutputTest, ParseFormat) {
  EXPECT_EQ(ParseFormat("table"), Format::kTable);
  EXPECT_EQ(ParseFormat("jsonl"), Format::kJsonl);
  EXPECT_EQ(ParseFormat("csv"), Format::kCsv);
  EXPECT_EQ(ParseFormat("json"), std::nullopt);
}

}  // namespace
}  // namespace kyvo::cli
