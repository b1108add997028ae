/*
 * Checks CsvReader in three ways: fixed inputs read into the expected fields and starting lines,
 * malformed inputs fail with a message naming where, and random records written by AppendCsvRecord
 * read back unchanged. Every test goes through ReadAll. ReadAll calls Next until it returns false
 * or fails, and keeps each record together with the reader's line() at that moment, so a test
 * compares records, lines and fault together.
 */
#include "tools/kyvo/csv.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kyvo::cli {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record of `text` with the line each began on, or the first fault's message.
struct Read {
  Records records;
  std::vector<std::uint64_t> lines;
  std::string fault;
};

Read ReadAll(const std::string& text) {
  std::istringstream in(text);
  CsvReader reader(in);
  Read out;
  std::vector<std::string> fields;
  while (true) {
    // Next has three outcomes: an error, false at the end of the input, or true with `fields`
    // filled. The same vector is reused for every call, so each record is copied out.
    Result<bool> got = reader.Next(fields);
    if (!got) {
      out.fault = got.error().message();
      break;
    }
    if (!*got) break;
    out.records.push_back(fields);
    out.lines.push_back(reader.line());
  }
  // Whatever the input, the reader's byte count stays within the input's length.
  EXPECT_LE(reader.bytesRead(), text.size());
  return out;
}

TEST(CsvTest, ReadsRecords) {
  struct Case {
    const char* name;
    std::string text;
    Records records;
    std::vector<std::uint64_t> lines;
  } cases[] = {
      {"crlf and lf ends", "a,b\r\nc,d\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"no end on the last record", "a,b\r\nc", {{"a", "b"}, {"c"}}, {1, 2}},
      {"empty fields", ",,\r\n", {{"", "", ""}}, {1}},
      {"empty line", "a\r\n\r\nb\r\n", {{"a"}, {""}, {"b"}}, {1, 2, 3}},
      {"quoted comma, quote, CR and LF",
       "\"x,y\",\"say \"\"hi\"\"\",\"l1\r\nl2\"\r\nz\r\n",
       {{"x,y", "say \"hi\"", "l1\r\nl2"}, {"z"}},
       {1, 3}},
      {"empty quoted field", "\"\",a\r\n", {{"", "a"}}, {1}},
      {"lone CR in an unquoted field is text", "a\rb\r\n", {{"a\rb"}}, {1}},
      {"nothing", "", {}, {}},
  };
  for (const Case& c : cases) {
    const Read r = ReadAll(c.text);
    EXPECT_EQ(r.fault, "") << c.name;
    EXPECT_EQ(r.records, c.records) << c.name;
    EXPECT_EQ(r.lines, c.lines) << c.name;
  }
}

TEST(CsvTest, RefusesMalformedRecords) {
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {"a,b\r\nc\"d\r\n", "line 2, column 2: a quote inside an unquoted field"},
      {"\"ab\"c\r\n", "line 1, column 5: expected a comma or a line end after a closing quote"},
      {"a\r\n\"open\r\nstill", "line 3, column 5: the input ends inside a quoted field"},
      {"\"" + std::string(kMaxCsvRecordBytes + 1, 'x'), "record longer than"},
  };
  for (const Case& c : cases) {
    const Read r = ReadAll(c.text);
    // Only part of each message is matched. The last case opens a quote that never closes, and its
    // text passes kMaxCsvRecordBytes, so the expected fault is the length one rather than the
    // end-of-input one.
    EXPECT_NE(r.fault.find(c.fault), std::string::npos) << r.fault;
  }
}

// Random records written by AppendCsvRecord read back the same, one at a time, with the
// line each begins on counted across the line breaks inside quoted fields.
TEST(CsvTest, WrittenRecordsReadBack) {
  // A fixed seed makes every run draw the same 200 inputs.
  std::mt19937 rng(4180);
  // The alphabet mixes bytes the reader treats specially inside fields (comma, quote, CR, LF) with
  // plain ones.
  const std::string alphabet = "ab,\"\r\n x\xc3\xa9";
  for (int round = 0; round < 200; ++round) {
    Records want;
    std::vector<std::uint64_t> lines;
    std::string text;
    std::uint64_t line = 1;
    // Each round has 1 to 6 records of 1 to 4 fields, and each field holds 0 to 5 bytes.
    const int records = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < records; ++r) {
      std::vector<std::string> fields(1 + rng() % 4);
      for (std::string& f : fields) {
        const std::size_t n = rng() % 6;
        for (std::size_t i = 0; i < n; ++i) f.push_back(alphabet[rng() % alphabet.size()]);
      }
      // A record of one empty field is an empty line: it reads back as that.
      want.push_back(fields);
      lines.push_back(line);
      const std::size_t before = text.size();
      AppendCsvRecord(text, fields);
      for (std::size_t i = before; i < text.size(); ++i) line += text[i] == '\n' ? 1 : 0;
    }
    const Read r = ReadAll(text);
    // ASSERT ends the round at the first mismatch and prints the whole text that produced it.
    ASSERT_EQ(r.fault, "") << text;
    ASSERT_EQ(r.records, want) << text;
    ASSERT_EQ(r.lines, lines) << text;
  }
}

}  // namespace
}  // namespace kyvo::cli
