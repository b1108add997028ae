// Tests of the tool's commands, run in-process through Run on real files.
#include "tools/kyvo/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/core/pager/journal.h"
#include "kyvo/testing/fault_fs.h"
#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/testing/run_tool.h"

namespace kyvo::cli {
namespace {

using kyvo::testing::ScratchDir;
using testing::ReadFileText;
using testing::RunInProcess;
using testing::ToolResult;

// Owns a scratch directory and the database path `db_` inside it; Ok and Refused run the tool
// in-process and check its exit status and stderr.
class CliTest : public ::testing::Test {
 protected:
  // A command that must succeed: exit status 0 and nothing at all on stderr. The result is
  // returned so the caller can check its output.
  ToolResult Ok(const std::vector<std::string>& args, const std::string& input = "") {
    ToolResult r = RunInProcess(args, input);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }

  // Runs a command that must fail: exit status 2, exactly one line on stderr, and the
  // file at `db` byte for byte as before (or still missing).
  ToolResult Refused(const std::vector<std::string>& args, const std::string& input = "") {
    // The file's state is taken before the run, so the refusal can be shown to leave it unchanged
    // or still absent.
    const bool existed = std::filesystem::exists(db_);
    const std::string before = existed ? ReadFileText(db_) : "";
    ToolResult r = RunInProcess(args, input);
    EXPECT_EQ(r.code, 2) << args[0] << " printed " << r.out;
    // Exactly one newline means the error was a single line with nothing else on stderr.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("kyvo: ")) << r.err;
    EXPECT_EQ(std::filesystem::exists(db_), existed) << r.err;
    if (existed) {
      EXPECT_TRUE(ReadFileText(db_) == before) << "file changed by " << r.err;
    }
    return r;
  }

  // Three people, all with automatic keys 1, 2 and 3, since no line gives an ID.
  void MakePeople() {
    Ok({"create", db_, "person", "ID:int64", "Name:32byte", "Age:int64", "Score:int32"});
    Ok({"import", db_, "person"},
       "{\"Name\": \"Alice\", \"Age\": 25, \"Score\": 90}\n"
       "{\"Name\": \"Bob\", \"Age\": 30, \"Score\": -5}\n"
       "{\"Name\": \"Carol\", \"Age\": 41, \"Score\": 77}\n");
  }

  ScratchDir dir_;
  // Declared after dir_, so the directory exists when this path is built from it.
  std::string db_ = dir_.File("t.db");
};

TEST_F(CliTest, CreateInsertImportTablesSchema) {
  // Age is given by a numeric type code rather than a type name; the schema listing below shows it
  // as int64.
  ToolResult r = Ok({"create", db_, "person", "ID:int64", "Name:32byte", "Age:4", "Score:int32"});
  EXPECT_EQ(r.out,
            "created table \"person\" with 4 columns and primary index \"pk_person\" (type 2)\n");
  // No ID is given, so the first row takes key 1.
  EXPECT_EQ(Ok({"insert", db_, "person", "Name=Alice", "Age=25", "Score=90"}).out,
            "inserted 1 row into table \"person\" (key 1)\n");
  // The blank line is skipped and the CRLF ending accepted: Bob takes an automatic key and Carol
  // keeps her explicit 7, which makes two rows.
  EXPECT_EQ(Ok({"import", db_, "person"},
               "{\"Name\": \"Bob\", \"Score\": -5}\n\n{\"ID\": 7, \"Name\": \"Carol\"}\r\n")
                .out,
            "imported 2 rows into table \"person\"\n");
  // Each schema change adds a version: add-column makes version 2 and drop-column version 3, as
  // the listing shows.
  Ok({"add-column", db_, "person", "City:32byte"});
  Ok({"drop-column", db_, "person", "Age"});
  Ok({"create-index", db_, "person", "by_score", "5", "Score"});

  // The dropped Age no longer appears among the active columns.
  EXPECT_EQ(Ok({"tables", db_}).out,
            "name    rows  columns\n"
            "person     3  ID, Name, Score, City\n");
  // Dropped columns stay in the column list, marked dropped, and older versions keep their column
  // lists; each index shows the page its entries start on.
  EXPECT_EQ(Ok({"schema", db_, "person"}).out,
            "table person: 3 rows, 5 columns (4 active)\n"
            "\n"
            "columns:\n"
            "  #  name   type\n"
            "  0  ID     int64\n"
            "  1  Name   32byte\n"
            "  2  Age    int64   dropped\n"
            "  3  Score  int32\n"
            "  4  City   32byte\n"
            "\n"
            "versions (active 3):\n"
            "  1    ID, Name, Age (dropped), Score\n"
            "  2    ID, Name, Age (dropped), Score, City\n"
            "  3 *  ID, Name, Score, City\n"
            "\n"
            "indexes:\n"
            "  name       type                  columns  entry page\n"
            "  pk_person  2 (primary key)       ID       7\n"
            "  by_score   5 (secondary B+tree)  Score    8\n");
  // check prints ok alone when it finds nothing wrong.
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
}

// Automatic keys stand above the greatest key, explicit keys included, also within one
// import; insert reports the key it stored.
TEST_F(CliTest, AutomaticKeysStayAboveTheGreatestKey) {
  // After explicit key 5, the next automatic key is 6.
  Ok({"create", db_, "item", "ID:int64", "Name:16byte"});
  EXPECT_EQ(Ok({"insert", db_, "item", "ID=5", "Name=a"}).out,
            "inserted 1 row into table \"item\" (key 5)\n");
  EXPECT_EQ(Ok({"insert", db_, "item", "Name=b"}).out,
            "inserted 1 row into table \"item\" (key 6)\n");
  // Within one import, c takes 7, the explicit 20 lifts the next automatic key to 21 for e, and 3,
  // below the greatest key, is stored as given.
  Ok({"import", db_, "item"},
     "{\"Name\": \"c\"}\n{\"ID\": 20, \"Name\": \"d\"}\n{\"Name\": \"e\"}\n{\"ID\": 3}\n");
  // The dump lists rows in key order; the row given only an ID shows an empty Name.
  EXPECT_EQ(Ok({"dump", db_, "item", "--format", "jsonl"}).out,
            "{\"ID\": 3, \"Name\": \"\"}\n"
            "{\"ID\": 5, \"Name\": \"a\"}\n"
            "{\"ID\": 6, \"Name\": \"b\"}\n"
            "{\"ID\": 7, \"Name\": \"c\"}\n"
            "{\"ID\": 20, \"Name\": \"d\"}\n"
            "{\"ID\": 21, \"Name\": \"e\"}\n");
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
}

// Negative keys, which only a given value makes, never raise the automatic numbering:
// the next automatic key stays one above the greatest non-negative key (1 with none).
TEST_F(CliTest, NegativeKeysNeverBlockAutomaticKeys) {
  Ok({"create", db_, "item", "ID:int64", "Name:16byte"});
  // A negative key is stored and reported as given.
  EXPECT_EQ(Ok({"insert", db_, "item", "ID=-5", "Name=a"}).out,
            "inserted 1 row into table \"item\" (key -5)\n");
  // With only key -5 stored, the automatic key is 1, not -4.
  EXPECT_EQ(Ok({"insert", db_, "item", "Name=b"}).out,
            "inserted 1 row into table \"item\" (key 1)\n");
  Ok({"insert", db_, "item", "ID=-1", "Name=c"});
  // -1 is ignored too: the greatest non-negative key is 1, so the next automatic key is 2.
  EXPECT_EQ(Ok({"insert", db_, "item", "Name=d"}).out,
            "inserted 1 row into table \"item\" (key 2)\n");
  // e takes 3 and f takes 4; -7 does not count, while 9 lifts the next key to 10 for g.
  Ok({"import", db_, "item"},
     "{\"Name\": \"e\"}\n{\"ID\": -7}\n{\"Name\": \"f\"}\n{\"ID\": 9}\n{\"Name\": \"g\"}\n");
  // --order ID sorts as signed numbers, putting negatives first; csv rows end in CRLF.
  EXPECT_EQ(
      Ok({"dump", db_, "item", "--order", "ID", "--format", "csv", "--select", "ID,Name"}).out,
      "ID,Name\r\n-7,\r\n-5,a\r\n-1,c\r\n1,b\r\n2,d\r\n3,e\r\n4,f\r\n9,\r\n10,g\r\n");
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
}

TEST_F(CliTest, InfoShowsTheHeader) {
  MakePeople();
  const std::string out = Ok({"info", db_}).out;
  // Each expected line is matched as a substring, so line order and the remaining fields do not
  // matter; only the label of the table-added line is matched.
  for (const char* want :
       {"magic:           KYVO\n", "version:         1\n", "page size:       16384\n",
        "table page:      2\n", "table count:     1 (1 live)\n", "comment:         kyvo\n",
        "free pages:      0 (list head 0)\n", "next free page:  8\n", "\ntable added:     "}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // The reported file size must equal the size on disk.
  EXPECT_NE(
      out.find("file size:       " + std::to_string(std::filesystem::file_size(db_)) + " bytes"),
      std::string::npos);
}

TEST_F(CliTest, ReadOnlyCommandsNeverCreateOrChangeFiles) {
  // Every command, the writing ones included, must be refused on a missing file and must not
  // create it.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"info", db_},
                                             {"tables", db_},
                                             {"schema", db_, "t"},
                                             {"dump", db_, "t"},
                                             {"count", db_, "t"},
                                             {"check", db_},
                                             {"insert", db_, "t", "ID=1"},
                                             {"import", db_, "t"},
                                             {"add-column", db_, "t", "A:int8"},
                                             {"drop-column", db_, "t", "A"},
                                             {"create-index", db_, "t", "i", "5", "A"},
                                             {"update", db_, "t", "--all", "A=1"},
                                             {"delete", db_, "t", "--all"}}) {
    ToolResult r = Refused(args);
    EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
  }
  // An empty file is not a database; reading it must not turn it into one.
  testing::WriteFileText(db_, "");
  for (const char* cmd : {"info", "tables"}) {
    ToolResult r = Refused({cmd, db_});
    EXPECT_NE(r.err.find("shorter than its 4096-byte header"), std::string::npos) << r.err;
  }
  // Both refusals must leave the empty file at zero bytes.
  EXPECT_EQ(std::filesystem::file_size(db_), 0u);
  // 5000 bytes is longer than the header, so the check gets as far as the magic, and the message
  // shows the file's first bytes.
  testing::WriteFileText(db_, std::string(5000, 'x'));
  EXPECT_NE(Refused({"tables", db_}).err.find("not a kyvo database: the file starts with the bytes "
                                              "78787878, not \"KYVO\""),
            std::string::npos);
}

// A create whose rows would not fit a data page: 64 columns of 256 bytes.
std::vector<std::string> WideCreate(const std::string& db) {
  // An 8-byte key plus 64 columns of 256 bytes comes to 16392 bytes, more than a 16384-byte data
  // page.
  std::vector<std::string> args = {"create", db, "x", "ID:int64"};
  for (int i = 0; i < 64; ++i) args.push_back("C" + std::to_string(i) + ":256byte");
  return args;
}

TEST_F(CliTest, ErroneousCommandsWriteNothing) {
  // Every case must be refused with its message as a substring, and the person table must come
  // through unchanged.
  MakePeople();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // A substring the error line must contain; some cases give the whole line.
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"schema", db_, "nobody"}, "", "kyvo: schema: no table \"nobody\" in \"" + db_ + "\"\n"},
      {{"create", db_, "person", "ID:int64"}, "", "already exists"},
      {{"create", db_, "x", "Name:32byte"}, "", "the first column must be int64"},
      {{"create", db_, "x", "ID:int64", "A:int9"}, "", "unknown column type \"int9\""},
      {{"create", db_, "x", "ID:int64", "A:int8", "A:int16"}, "", "column \"A\" given twice"},
      {{"create", db_, "x", "ID:int64", "A"}, "", "expected COL:TYPE"},
      {{"create", db_, std::string(25, 't'), "ID:int64"}, "", "longer than 24 bytes"},
      {WideCreate(db_), "", "more than a data page holds"},
      {{"add-column", db_, "person", "Name:32byte"}, "", "already has a column \"Name\""},
      {{"add-column", db_, "person", "X:int99"}, "", "unknown column type"},
      {{"drop-column", db_, "person", "Nope"}, "", "no column \"Nope\""},
      {{"drop-column", db_, "person", "ID"}, "", "is the key of primary index \"pk_person\""},
      {{"create-index", db_, "person", "pk_person", "5", "Age"}, "", "already has an index"},
      {{"create-index", db_, "person", "i", "6", "Age"}, "", "index type must be 1 to 5"},
      {{"create-index", db_, "person", "i", "2", "Age"}, "", "already has primary index"},
      {{"create-index", db_, "person", "i", "5", "Nope"}, "", "no column \"Nope\""},
      {{"drop-table", db_, "nobody"}, "", "no table \"nobody\""},
      {{"drop-index", db_, "person", "nope"}, "", "table \"person\" has no index \"nope\""},
      {{"drop-index", db_, "person", "pk_person"},
       "",
       "index \"pk_person\" holds the rows of table \"person\" and cannot be dropped"},
      {{"vacuum", dir_.File("missing.db")}, "", "missing.db"},
      {{"insert", db_, "person", "Nope=1"}, "", "no column \"Nope\" in table \"person\""},
      {{"insert", db_, "person", "Score=abc"}, "", "not an integer"},
      {{"insert", db_, "person", "Score=2147483648"}, "", "out of range"},
      {{"insert", db_, "person", "Age=9223372036854775808"}, "", "out of range"},
      {{"insert", db_, "person", "Name=" + std::string(33, 'x')}, "", "33 bytes, at most 32"},
      {{"insert", db_, "person", "Name=a", "Name=b"}, "", "column \"Name\" given twice"},
      {{"insert", db_, "person", "Name"}, "", "expected COL=VALUE"},
      {{"insert", db_, "person", "ID=2"}, "", "already holds a row with key 2"},
      {{"import", db_, "person"},
       "{\"Name\": \"ok\"}\n{\"Name\": \"bad\", \"Score\": \"x\"}\n",
       "kyvo: import: line 2: bad value for int32 column \"Score\": expected a JSON integer\n"},
      {{"import", db_, "person"}, "{\"Name\": \"ok\"}\n{\"Nope\": 1}\n", "line 2: no column"},
      {{"import", db_, "person"}, "{\"Name\": \"ok\"}\n{\"Name\": }\n", "line 2: bad JSON"},
      {{"import", db_, "person"},
       "{\"ID\": 9}\n{\"ID\": 9}\n",
       "line 2: key 9 repeats the key of line 1"},
      {{"import", db_, "person"}, "{\"ID\": 3}\n", "line 1: table \"person\" already holds"},
      {{"import", db_, "person", dir_.File("missing.jsonl")},
       "",
       "missing.jsonl\": cannot open for reading: No such file or directory"},
      {{"import", db_, "person", dir_.path().string()}, "", "cannot read: Is a directory"},
      {{"insert", db_, "person", std::string(50000, 'v')}, "", "expected COL=VALUE, got \"vvv"},
      {{"dump", db_, "person", "--where", "Score > 1 and " + std::string(50000, 'w') + " ="},
       "",
       "... (50016 bytes)\": expected a value after \"=\""},
      {{"insert", db_, "person", "Name=" + std::string(50000, 'x')},
       "",
       "xxx... (50000 bytes)\" for 32byte column \"Name\": 50000 bytes, at most 32"},
      // The repeated key of a row this import stored names that row's line, across
      // blank lines before and between.
      {{"import", db_, "person"},
       "\n{\"ID\": 7}\n{\"ID\": 8}\n\n\n{\"ID\": 9}\n{\"ID\": 10}\n{\"ID\": 9}\n",
       "line 8: key 9 repeats the key of line 6"},
      {{"import", db_, "person"},
       "{\"ID\": 7}\n{\"ID\": 8}\n{\"ID\": 7}\n",
       "line 3: key 7 repeats the key of line 1"},
      {{"count", db_, "person", "--where", "Nope=1"}, "", "no column \"Nope\""},
      {{"import", db_, "person", "--format", "csv"},
       "Name,Age\r\nok,1\r\nbad\r\n",
       "line 3: 1 field, the header names 2 columns"},
      {{"import", db_, "person", "--format", "csv"}, "Name,Nope\r\n", "line 1: no column \"Nope\""},
      {{"import", db_, "person", "--format", "csv"}, "Name,Name\r\n", "given twice"},
      {{"import", db_, "person", "--format", "csv"},
       "Name,Age\r\nok,1\r\n\"x\"y,2\r\n",
       "line 3, column 4: expected a comma"},
      {{"import", db_, "person", "--format", "csv"}, "ID,Age\r\n3,1\r\n", "line 2: table"},
      {{"import", db_, "person", "--format", "csv"}, "Age\r\n1\r\nx\r\n", "line 3: bad value"},
      {{"import", db_, "person", "--format", "xml"}, "", "--format takes jsonl or csv"},
      {{"count", db_, "nope"}, "", "no table"},
      {{"dump", db_, "person", "--where", "Score>=x"}, "", "not a number"},
      {{"dump", db_, "person", "--where", "Nope=1"}, "", "no column \"Nope\""},
      {{"dump", db_, "person", "--where", "Score"}, "", "expected an operator after \"Score\""},
      {{"dump", db_, "person", "--where", "Name = 'Bob"}, "", "unterminated quote at position 8"},
      {{"dump", db_, "person", "--where", "Score>1 or Nope=1"}, "", "no column \"Nope\""},
      {{"dump", db_, "person", "--order", "Nope"}, "", "no column \"Nope\""},
      {{"dump", db_, "person", "--order", "Age:up"}, "", "--order"},
      {{"dump", db_, "person", "--limit", "-1"}, "", "--limit"},
      {{"dump", db_, "person", "--offset", "x"}, "", "--offset"},
      {{"dump", db_, "person", "--select", "Name,Nope"}, "", "no column \"Nope\""},
      {{"dump", db_, "person", "--format", "xml"}, "", "--format"},
      {{"update", db_, "person", "Score=1"}, "", "no --where given"},
      {{"delete", db_, "person"}, "", "no --where given: name the rows to delete"},
      {{"delete", db_, "person", "--all", "--where", "Score>1"}, "", "cannot be given together"},
      {{"update", db_, "person", "--all"}, "", "takes at least"},
      {{"update", db_, "person", "--all", "Nope=1"}, "", "no column \"Nope\" in table \"person\""},
      {{"update", db_, "person", "--all", "Score=abc"}, "", "not an integer"},
      {{"update", db_, "person", "--all", "Score=2147483648"}, "", "out of range"},
      {{"update", db_, "person", "--all", "Name=" + std::string(33, 'x')},
       "",
       "33 bytes, at most 32"},
      {{"update", db_, "person", "--all", "Name=a", "Name=b"}, "", "column \"Name\" given twice"},
      {{"update", db_, "person", "--all", "Name"}, "", "expected COL=VALUE"},
      {{"update", db_, "person", "--where", "Nope=1", "Age=1"}, "", "no column \"Nope\""},
      {{"update", db_, "person", "--where", "Age>26", "ID=1"},
       "",
       "kyvo: update: table \"person\" already holds a row with key 1; nothing was changed\n"},
      // Both rows would take key 50: the second finds the first one there.
      {{"update", db_, "person", "--where", "Age>26", "ID=50"},
       "",
       "already holds a row with key 50"},
      {{"delete", db_, "nope", "--all"}, "", "no table \"nope\""},
      {{"delete", db_, "person", "--where", "Score>"}, "", "expected a value"},
  };
  for (const Case& c : cases) {
    // The trace names the command and, when there is one, its third argument, which tells failing
    // cases apart.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    // Refused also checks that the file is unchanged byte for byte, so even a refusal deep into an
    // import leaves nothing written.
    ToolResult r = Refused(c.args, c.input);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Error lines stay short: the 50000-byte values must be cut down in the message, as the
    // expected "... (50000 bytes)" texts show.
    EXPECT_LT(r.err.size(), 300u) << "a value is echoed in full";
  }
  // After all the refusals, person still holds its 3 rows.
  EXPECT_NE(Ok({"tables", db_}).out.find("\nperson     3  ID"), std::string::npos);
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
}

TEST_F(CliTest, UpdateAndDeleteChangeTheChosenRows) {
  MakePeople();
  // by_score is created first, so the index must follow the updates and deletes below.
  Ok({"create-index", db_, "person", "by_score", "5", "Score"});
  // Age >= 30 picks Bob and Carol, so two rows change.
  EXPECT_EQ(Ok({"update", db_, "person", "--where", "Age >= 30", "Score=1", "Name=Z"}).out,
            "updated 2 rows in table \"person\"\n");
  // The rows already hold these values: nothing to change.
  EXPECT_EQ(Ok({"update", db_, "person", "--where", "Age >= 30", "Score=1"}).out,
            "updated 0 rows in table \"person\"\n");
  // A key change moves the row; its other columns stay.
  EXPECT_EQ(Ok({"update", db_, "person", "--where", "ID = 1", "ID=10"}).out,
            "updated 1 row in table \"person\"\n");
  // Alice moved from key 1 to 10 and is now listed after keys 2 and 3.
  EXPECT_EQ(Ok({"dump", db_, "person", "--format", "jsonl"}).out,
            "{\"ID\": 2, \"Name\": \"Z\", \"Age\": 30, \"Score\": 1}\n"
            "{\"ID\": 3, \"Name\": \"Z\", \"Age\": 41, \"Score\": 1}\n"
            "{\"ID\": 10, \"Name\": \"Alice\", \"Age\": 25, \"Score\": 90}\n");
  // The secondary index follows the changes.
  EXPECT_EQ(Ok({"count", db_, "person", "--where", "Score = 1"}).out, "2\n");
  // Bob's old score -5 must be gone from the index.
  EXPECT_EQ(Ok({"count", db_, "person", "--where", "Score = -5"}).out, "0\n");

  // Both Z rows match and are deleted; the second run finds none.
  EXPECT_EQ(Ok({"delete", db_, "person", "--where", "Score = 1"}).out,
            "deleted 2 rows from table \"person\"\n");
  EXPECT_EQ(Ok({"delete", db_, "person", "--where", "Score = 1"}).out,
            "deleted 0 rows from table \"person\"\n");
  EXPECT_EQ(Ok({"tables", db_}).out,
            "name    rows  columns\n"
            "person     1  ID, Name, Age, Score\n");
  // One row, Alice at key 10, is left.
  EXPECT_EQ(Ok({"count", db_, "person"}).out, "1\n");
  // A deleted key can be given again, and an import numbers its rows past the deleted
  // ones.
  EXPECT_EQ(Ok({"insert", db_, "person", "ID=2", "Name=again"}).out,
            "inserted 1 row into table \"person\" (key 2)\n");
  // A key repeated within one import is still refused, naming both lines.
  EXPECT_NE(Refused({"import", db_, "person"}, "{\"ID\": 30}\n{\"ID\": 30}\n")
                .err.find("line 2: key 30 repeats the key of line 1"),
            std::string::npos);
  // --all reaches both rows left: Alice at 10 and the reinserted key 2.
  EXPECT_EQ(Ok({"update", db_, "person", "--all", "Age=7"}).out,
            "updated 2 rows in table \"person\"\n");
  EXPECT_EQ(Ok({"delete", db_, "person", "--all"}).out,
            "deleted 2 rows from table \"person\"\n");
  EXPECT_EQ(Ok({"count", db_, "person"}).out, "0\n");
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
}

TEST_F(CliTest, UpdateAndDeleteOfATimeSeries) {
  // --time makes TS a time key that rows may share: two rows below have TS 5.
  Ok({"create", db_, "m", "TS:int64", "V:int32", "--time"});
  Ok({"import", db_, "m"}, "{\"TS\": 5, \"V\": 1}\n{\"TS\": 5, \"V\": 2}\n{\"TS\": 6, \"V\": 3}\n");
  // Both rows with TS 5 are updated, so rows sharing a time key are each reached.
  EXPECT_EQ(Ok({"update", db_, "m", "--where", "TS = 5", "V=9"}).out,
            "updated 2 rows in table \"m\"\n");
  // Only the TS 6 row has V 3.
  EXPECT_EQ(Ok({"delete", db_, "m", "--where", "V = 3"}).out, "deleted 1 row from table \"m\"\n");
  EXPECT_EQ(Ok({"dump", db_, "m", "--format", "jsonl"}).out,
            "{\"TS\": 5, \"V\": 9}\n{\"TS\": 5, \"V\": 9}\n");
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
}

TEST_F(CliTest, RefusedCreateLeavesNoFile) {
  // A refused create on a new database leaves no file, whether the first column is wrong or the
  // table name is empty.
  Refused({"create", db_, "x", "Name:32byte"});
  Refused({"create", db_, "", "ID:int64"});
  EXPECT_FALSE(std::filesystem::exists(db_));
}

TEST_F(CliTest, AddColumnBringsADroppedColumnBack) {
  MakePeople();
  // Dan is inserted after the drop, so his row has no Age.
  Ok({"drop-column", db_, "person", "Age"});
  Ok({"insert", db_, "person", "Name=Dan"});
  // Bringing Age back needs its old type; another type is refused.
  ToolResult r = Refused({"add-column", db_, "person", "Age:int32"});
  EXPECT_NE(r.err.find("was dropped as int64"), std::string::npos) << r.err;
  // The column returns as version 3, after version 2 made by the drop.
  EXPECT_EQ(Ok({"add-column", db_, "person", "Age:int64"}).out,
            "brought back column \"Age\" (int64) to table \"person\", schema version 3\n");
  // The earlier rows show their old Age values again, while Dan's row, written without Age, shows
  // no Age field.
  EXPECT_EQ(Ok({"dump", db_, "person", "--format", "jsonl", "--select", "Name,Age"}).out,
            "{\"Name\": \"Alice\", \"Age\": 25}\n"
            "{\"Name\": \"Bob\", \"Age\": 30}\n"
            "{\"Name\": \"Carol\", \"Age\": 41}\n"
            "{\"Name\": \"Dan\"}\n");
}

// Drops free pages that later tables reuse, names can be used again, and a vacuum gives
// the space back with the content unchanged.
TEST_F(CliTest, DropTableDropIndexAndVacuum) {
  MakePeople();
  Ok({"create-index", db_, "person", "by_score", "5", "Score"});
  Ok({"create", db_, "big", "ID:int64", "Name:256byte"});
  std::string rows;
  // 3000 rows of a 256-byte column fill many pages, so the file grows enough to measure the
  // vacuum.
  for (int i = 0; i < 3000; ++i) rows += "{\"Name\": \"row " + std::to_string(i) + "\"}\n";
  Ok({"import", db_, "big", "--quiet"}, rows);
  const auto grown = std::filesystem::file_size(db_);

  // Dropping by_score frees the one page it used.
  EXPECT_EQ(Ok({"drop-index", db_, "person", "by_score"}).out,
            "dropped index \"by_score\" of table \"person\", 1 page freed\n");
  ToolResult dropped = Ok({"drop-table", db_, "big"});
  EXPECT_TRUE(dropped.out.starts_with("dropped table \"big\" with 3000 rows, ")) << dropped.out;
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
  // npos means big is no longer listed.
  EXPECT_EQ(Ok({"tables", db_}).out.find("big"), std::string::npos);
  // The names serve again.
  Ok({"create", db_, "big", "ID:int64"});
  Ok({"create-index", db_, "person", "by_score", "5", "Score"});

  const std::string before = Ok({"dump", db_, "person", "--format", "jsonl"}).out;
  // vacuum reports the size before it ran; afterwards the file must be under a third of that size.
  ToolResult v = Ok({"vacuum", db_});
  EXPECT_TRUE(
      v.out.starts_with("vacuumed " + db_ + ": " + std::to_string(grown) + " bytes before, "))
      << v.out;
  EXPECT_LT(std::filesystem::file_size(db_) * 3, grown);
  // The content and the recreated index survive the vacuum, and no -vacuum working file is left
  // behind.
  EXPECT_EQ(Ok({"dump", db_, "person", "--format", "jsonl"}).out, before);
  EXPECT_EQ(
      Ok({"dump", db_, "person", "--where", "Score=77", "--select", "Name", "--format", "csv"}).out,
      "Name\r\nCarol\r\n");
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
  EXPECT_FALSE(std::filesystem::exists(db_ + "-vacuum"));
}

TEST_F(CliTest, CreateIndexEntersStoredRows) {
  // Dan is stored before the index exists, so create-index must enter all 4 stored rows.
  MakePeople();
  Ok({"insert", db_, "person", "Name=Dan", "Score=90"});
  EXPECT_EQ(Ok({"create-index", db_, "person", "by_score", "5", "Score"}).out,
            "created index \"by_score\" (type 5) on column \"Score\" of table \"person\", "
            "4 stored rows entered\n");
  Ok({"create-index", db_, "person", "by_name", "4", "Name"});
  // Eve arrives after both indexes exist, so the queries must find old and new rows alike.
  Ok({"insert", db_, "person", "Name=Eve", "Score=90"});
  // Both conditions are planned on the new indexes, which must hold the old rows too.
  EXPECT_EQ(
      Ok({"dump", db_, "person", "--where", "Score=90", "--format", "csv", "--select", "ID,Name"})
          .out,
      "ID,Name\r\n1,Alice\r\n4,Dan\r\n5,Eve\r\n");
  EXPECT_EQ(
      Ok({"dump", db_, "person", "--where", "Name=Bob", "--format", "csv", "--select", "Name"}).out,
      "Name\r\nBob\r\n");
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
}

TEST_F(CliTest, TimeSeriesTable) {
  Ok({"create", db_, "events", "T:int64", "Kind:16byte", "--time"});
  Ok({"import", db_, "events"}, "{\"T\": 300, \"Kind\": \"b\"}\n{\"T\": 100, \"Kind\": \"a\"}\n");
  Ok({"insert", db_, "events", "Kind=c"});  // T gets the row count plus one: 3
  // The primary index of a time-series table is listed as type 1 (time).
  EXPECT_NE(Ok({"schema", db_, "events"}).out.find("pk_events  1 (time)"), std::string::npos);
  // In T order the automatic 3 comes before the imported 100 and 300.
  EXPECT_EQ(Ok({"dump", db_, "events", "--order", "T", "--format", "jsonl"}).out,
            "{\"T\": 3, \"Kind\": \"c\"}\n"
            "{\"T\": 100, \"Kind\": \"a\"}\n"
            "{\"T\": 300, \"Kind\": \"b\"}\n");
  EXPECT_EQ(Ok({"check", db_}).out, "ok\n");
}

// A range on the key of a time-series table returns each row once, in both directions
// and combined, and count counts each once (a time index names data pages, not rows:
// its rows are read and tested).
TEST_F(CliTest, TimeSeriesKeyRangesReturnEachRowOnce) {
  // 1000 rows take automatic IDs 1 to 1000; A cycles through 0 to 6.
  Ok({"create", db_, "t", "ID:int64", "A:int16", "--time"});
  std::string lines;
  for (int i = 1; i <= 1000; ++i) lines += "{\"A\": " + std::to_string(i % 7) + "}\n";
  Ok({"import", db_, "t"}, lines);
  struct Case {
    const char* where;
    std::size_t rows;
  };
  // ID < 3 or ID > 998 matches 1, 2, 999 and 1000, which is 4 rows; not ID > 2 matches 1 and 2; ID
  // < -3 matches none.
  const Case cases[] = {{"ID <= 10", 10}, {"ID < 10", 9},   {"ID >= 991", 10},
                        {"ID > 990", 10}, {"ID = 500", 1},   {"ID >= 5 and ID < 15", 10},
                        {"ID < 3 or ID > 998", 4}, {"not ID > 2", 2}, {"ID < -3", 0}};
  for (const Case& c : cases) {
    const std::string out = Ok({"dump", db_, "t", "--where", c.where, "--format", "jsonl"}).out;
    // Each jsonl row is one line, so counting newlines counts rows, and count must give the same
    // number.
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), c.rows)
        << c.where;
    EXPECT_EQ(Ok({"count", db_, "t", "--where", c.where}).out, std::to_string(c.rows) + "\n")
        << c.where;
  }
  // Without --where, count sees every row.
  EXPECT_EQ(Ok({"count", db_, "t"}).out, "1000\n");
}

// --where takes comparisons joined by and, or and not, with parentheses and quoted
// values; int64 columns show, compare and sort as signed numbers; the answers are the
// same with and without an index on the column.
TEST_F(CliTest, WhereTakesRealConditionsAndInt64ReadsAsWritten) {
  Ok({"create", db_, "city", "ID:int64", "Name:32byte", "Delta:int64", "Score:int32"});
  // Delta takes both int64 extremes, which a signed order must place at the ends.
  Ok({"import", db_, "city"},
     "{\"Name\": \"New York\", \"Delta\": -7, \"Score\": 12}\n"
     "{\"Name\": \"Tea\", \"Delta\": 3, \"Score\": -4}\n"
     "{\"Name\": \"O'Hare\", \"Delta\": -9223372036854775808, \"Score\": 0}\n"
     "{\"Name\": \"Boston\", \"Delta\": 9223372036854775807, \"Score\": 30}\n");
  // Lima takes key 5, after the four imported rows.
  Ok({"insert", db_, "city", "Name=Lima", "Delta=-1", "Score=7"});
  struct Case {
    std::vector<std::string> options;
    std::string names;  // Name of each row printed, in order
  };
  // 'O''Hare' shows a doubled quote standing for one; keywords work in any case; two --where
  // options combine as and, so Delta > -2 with Delta < 5 gives Tea and Lima.
  const std::vector<Case> cases = {
      {{"--where", "Name = 'Tea'"}, "Tea"},
      {{"--where", "Name = \"New York\""}, "New York"},
      {{"--where", "Name = 'O''Hare'"}, "O'Hare"},
      {{"--where", "Delta < 0"}, "New York,O'Hare,Lima"},
      {{"--where", "Delta >= -7 and Delta <= 3"}, "New York,Tea,Lima"},
      {{"--where", "Delta = -7 or Score < 0"}, "New York,Tea"},
      {{"--where", "not (Delta < 0 or Score > 20)"}, "Tea"},
      {{"--where", "Score > 0 AND (Name like 'B%' OR Name LIKE 'N%')"}, "New York,Boston"},
      {{"--where", "Name > 'M'"}, "New York,Tea,O'Hare"},
      {{"--where", "Delta > -2", "--where", "Delta < 5"}, "Tea,Lima"},
      {{"--order", "Delta"}, "O'Hare,New York,Lima,Tea,Boston"},
      {{"--where", "Delta != 3", "--order", "Delta:desc"}, "Boston,Lima,New York,O'Hare"},
      {{"--where", "Delta < 10", "--order", "Delta", "--limit", "2"}, "O'Hare,New York"},
  };
  // The names a dump prints; sorted unless the dump asks for an order, since without one
  // the rows come in the order of the index that serves the query, if any.
  auto run = [&](const Case& c) {
    // A csv dump of Name alone gives one name per CRLF line after the header.
    std::vector<std::string> args = {"dump", db_, "city", "--format", "csv", "--select", "Name"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string out = Ok(args).out;
    std::vector<std::string> names;
    // Starts past the header's CRLF and takes each following CRLF-ended line.
    for (std::size_t at = out.find("\r\n") + 2; at < out.size();) {
      const std::size_t end = out.find("\r\n", at);
      names.push_back(out.substr(at, end - at));
      at = end + 2;
    }
    return names;
  };
  auto want = [](const Case& c) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= c.names.size();) {
      // The last piece has no comma after it, so find returns npos and min clamps the end to the
      // string's size; "Tea,Lima" splits into Tea and Lima.
      const std::size_t end = std::min(c.names.find(',', at), c.names.size());
      names.push_back(c.names.substr(at, end - at));
      at = end + 1;
    }
    return names;
  };
  auto ordered = [](const Case& c) {
    return std::find(c.options.begin(), c.options.end(), "--order") != c.options.end();
  };
  auto same = [&](const Case& c) {
    std::vector<std::string> got = run(c), expected = want(c);
    // Without --order the rows follow whichever index serves the query, so both lists are sorted
    // before comparing.
    if (!ordered(c)) {
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
    }
    return got == expected;
  };
  for (const Case& c : cases) EXPECT_TRUE(same(c)) << c.options[1];
  // Two indexes of different types are added and every case runs again; the answers must match the
  // runs without them.
  Ok({"create-index", db_, "city", "by_delta", "5", "Delta"});
  Ok({"create-index", db_, "city", "by_name", "3", "Name"});
  for (const Case& c : cases) EXPECT_TRUE(same(c)) << c.options[1] << " with indexes";

  // Values read back as they were written, in every format.
  EXPECT_EQ(Ok({"dump", db_, "city", "--where", "Name='Lima'", "--format", "jsonl"}).out,
            "{\"ID\": 5, \"Name\": \"Lima\", \"Delta\": -1, \"Score\": 7}\n");
  // The table format right-aligns the numbers to the widest value, the 20-character int64 minimum.
  EXPECT_EQ(Ok({"dump", db_, "city", "--where", "Delta<0", "--select", "Delta", "--order", "ID"}).out,
            "               Delta\n"
            "--------------------\n"
            "                  -7\n"
            "-9223372036854775808\n"
            "                  -1\n"
            "(3 rows)\n");
}

// Numbers in --where compare by their value, also outside the column's range and with a
// fraction, with and without an index on the column; int8 columns take 0..255 only.
TEST_F(CliTest, WhereComparesNumbersByValue) {
  // Age is int8, which takes 0..255, as the refused inserts below show.
  Ok({"create", db_, "item", "ID:int64", "Age:int8", "Price:int32", "Small:int16", "Big:int64"});
  Ok({"import", db_, "item"},
     "{\"Age\": 0, \"Price\": 12, \"Small\": -32768, \"Big\": -9223372036854775808}\n"
     "{\"Age\": 12, \"Price\": 13, \"Small\": 0, \"Big\": 0}\n"
     "{\"Age\": 255, \"Price\": -5, \"Small\": 32767, \"Big\": 9223372036854775807}\n");
  // -1 lies below int8's range and is refused.
  Refused({"insert", db_, "item", "Age=-1"});
  EXPECT_NE(Refused({"insert", db_, "item", "Age=256"}).err.find("out of range 0..255"),
            std::string::npos);
  struct Case {
    std::string where;
    std::string keys;  // the ID of each matching row, ascending
  };
  // 4294967308 is 2^32 + 12 and must not match Price 12; fractions compare exactly, so Price <
  // 12.5 takes 12 and -5; bounds past a column's range match everything or nothing.
  const std::vector<Case> cases = {
      {"Age < 256", "1,2,3"},
      {"Age >= -1", "1,2,3"},
      {"Age = 256", ""},
      {"Age != 256", "1,2,3"},
      {"Age > 254.5", "3"},
      {"Price = 4294967308", ""},
      {"Price = 12.9", ""},
      {"Price < 12.5", "1,3"},
      {"Price <= 12.5", "1,3"},
      {"Price > 12.5", "2"},
      {"Price >= -5.5", "1,2,3"},
      {"Price > -2147483649", "1,2,3"},
      {"Small < -32768.5", ""},
      {"Small > 32767", ""},
      {"Small <= 70000", "1,2,3"},
      {"Big < 9223372036854775808", "1,2,3"},
      {"Big > -9223372036854775809", "1,2,3"},
      {"Big >= 9223372036854775807.5", ""},
      {"ID < 2.5", "1,2"},
      {"ID > 18446744073709551616", ""},
      {"ID >= -1", "1,2,3"},
  };
  // Returns the matching IDs, ascending through --order ID, joined by commas.
  auto keys = [&](const std::string& where) {
    const std::string out =
        Ok({"dump", db_, "item", "--format", "csv", "--select", "ID", "--order", "ID", "--where",
            where})
            .out;
    std::string got;
    for (std::size_t at = out.find("\r\n") + 2; at < out.size();) {
      const std::size_t end = out.find("\r\n", at);
      got += (got.empty() ? "" : ",") + out.substr(at, end - at);
      at = end + 2;
    }
    return got;
  };
  for (const Case& c : cases) EXPECT_EQ(keys(c.where), c.keys) << c.where;
  // Four indexes of three types are added; every case must give the same keys through them.
  Ok({"create-index", db_, "item", "by_age", "5", "Age"});
  Ok({"create-index", db_, "item", "by_price", "3", "Price"});
  Ok({"create-index", db_, "item", "by_small", "4", "Small"});
  Ok({"create-index", db_, "item", "by_big", "5", "Big"});
  for (const Case& c : cases) EXPECT_EQ(keys(c.where), c.keys) << c.where << " with indexes";
}

// A bad line after thousands of good ones (more than fit the cache's first pages, and
// with the progress line drawn) stores nothing; a good import after it draws its
// progress on a terminal only, and never with --quiet.
TEST_F(CliTest, ImportStreamsAllOrNothingWithProgress) {
  MakePeople();
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "{\"Name\": \"n" + std::to_string(i) + "\", \"Age\": 1}\n";
  ToolResult r = Refused({"import", db_, "person"}, many + "{\"Age\": \"x\"}\n");
  EXPECT_NE(r.err.find("line 20001: bad value"), std::string::npos) << r.err;
  // Still 3 rows: none of the 20000 good lines was kept.
  EXPECT_EQ(Ok({"count", db_, "person"}).out, "3\n");

  struct Case {
    bool terminal;
    bool quiet;
  } cases[] = {{true, false}, {true, true}, {false, false}};
  for (const Case& c : cases) {
    std::istringstream in("{\"Age\": 2}\n{\"Age\": 2}\n");
    std::ostringstream out, err;
    std::vector<std::string> args = {"import", db_, "person"};
    if (c.quiet) args.push_back("--quiet");
    // Run is called directly so the test can say whether err counts as a terminal.
    ASSERT_EQ(cli::Run(args, in, out, err, c.terminal), 0) << err.str();
    EXPECT_EQ(out.str(), "imported 2 rows into table \"person\"\n");
    if (c.terminal && !c.quiet) {
      // The progress line begins with a carriage return, so it is redrawn in place, and ends with
      // a newline once the import is done.
      EXPECT_TRUE(err.str().starts_with("\r2 rows, ")) << err.str();
      EXPECT_TRUE(err.str().ends_with("\n")) << err.str();
    } else {
      EXPECT_EQ(err.str(), "");
    }
  }
  // Three runs of two rows each: 6 rows with Age 2.
  EXPECT_EQ(Ok({"count", db_, "person", "--where", "Age = 2"}).out, "6\n");
}

// count agrees with dump under the same --where; dump in the table format sizes its
// columns on the first 1000 rows and prints the rest in those widths.
TEST_F(CliTest, CountAndStreamedTableDump) {
  Ok({"create", db_, "t", "ID:int64", "Name:32byte"});
  std::string rows;
  for (int i = 1; i <= 1500; ++i) {
    // Names are 1 + i % 3 bytes long, except row 1200, whose 12 bytes come after the first 1000
    // rows that set the column widths.
    rows += "{\"Name\": \"" + std::string(i == 1200 ? 12 : 1 + i % 3, 'x') + "\"}\n";
  }
  Ok({"import", db_, "t"}, rows);
  EXPECT_EQ(Ok({"count", db_, "t"}).out, "1500\n");
  // IDs 1001 to 1500 whose name is xx need i % 3 == 1, that is 1003, 1006 and so on up to 1498,
  // which makes 166 rows.
  EXPECT_EQ(Ok({"count", db_, "t", "--where", "ID > 1000", "--where", "Name = xx"}).out,
            "166\n");
  EXPECT_EQ(Ok({"count", db_, "t", "--where", "Name = nobody"}).out, "0\n");
  const std::string dump = Ok({"dump", db_, "t"}).out;
  std::istringstream lines(dump);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // A header, a rule, 1500 rows and the row-count line: 1503 lines.
  ASSERT_EQ(got.size(), 1503u);
  // ID is 4 wide for 1000, and Name is as wide as its header because the first 1000 names are at
  // most 3 bytes.
  EXPECT_EQ(got[0], "  ID  Name");
  EXPECT_EQ(got[1], "----  ----");
  EXPECT_EQ(got[2], "   1  xx");
  EXPECT_EQ(got[1201], "1200  xxxxxxxxxxxx");  // wider than its column: runs past
  EXPECT_EQ(got[1502], "(1500 rows)");
}

// What dump --format csv prints imports back as the same rows: quoted commas, quotes
// and line breaks, bytes that are not UTF-8 (printed as 0x and hex), text that merely
// looks like hex, empty text, signed numbers; empty lines are skipped.
TEST_F(CliTest, CsvImportRoundTripsACsvDump) {
  // Two databases with the same table: one is filled and dumped, the other is filled from that
  // dump.
  for (const std::string& path : {db_, dir_.File("copy.db")}) {
    Ok({"create", path, "t", "ID:int64", "Name:16byte", "N:int16", "B:int8"});
  }
  Ok({"import", db_, "t"},
     "{\"ID\": -4, \"Name\": \"a,b \\\"q\\\"\", \"N\": -5, \"B\": 255}\n"
     "{\"Name\": {\"hex\": \"ff00fe\"}, \"N\": 32767}\n"
     "{\"Name\": \"0x41\", \"B\": 1}\n"
     "{\"Name\": \"two\\nlines\"}\n"
     "{\"N\": 1}\n");
  const std::string dump = Ok({"dump", db_, "t", "--format", "csv"}).out;
  // The explicit key -4 is listed last; 0xff00fe stands for bytes that are not UTF-8, while 0x41
  // is text that must still import back as text.
  EXPECT_EQ(dump,
            "ID,Name,N,B\r\n"
            "1,0xff00fe,32767,0\r\n"
            "2,0x41,0,1\r\n"
            "3,\"two\nlines\",0,0\r\n"
            "4,,1,0\r\n"
            "-4,\"a,b \"\"q\"\"\",-5,255\r\n");  // int64 keys in unsigned order
  const std::string csv = dir_.File("rows.csv");
  // An extra empty line at the end shows that empty lines are skipped.
  testing::WriteFileText(csv, dump + "\r\n");
  EXPECT_EQ(Ok({"import", dir_.File("copy.db"), "t", csv, "--format", "csv"}).out,
            "imported 5 rows into table \"t\"\n");
  EXPECT_EQ(Ok({"dump", dir_.File("copy.db"), "t", "--format", "csv"}).out, dump);
  // A header naming some columns: the others stay empty, the key is automatic.
  EXPECT_EQ(Ok({"import", dir_.File("copy.db"), "t", "--format", "csv"}, "B,Name\n7,x\n").out,
            "imported 1 row into table \"t\"\n");
  // The copy holds keys 1 to 4 and -4, so the row from the partial header takes automatic key 5
  // and zeros for its unnamed numbers.
  EXPECT_EQ(Ok({"dump", dir_.File("copy.db"), "t", "--where", "B = 7", "--format", "jsonl"}).out,
            "{\"ID\": 5, \"Name\": \"x\", \"N\": 0, \"B\": 7}\n");
}

TEST_F(CliTest, ImportReadsAFileAndRoundTripsADump) {
  // Non-ASCII text, bytes given as hex, and an escaped tab and quote must come back from dump
  // exactly as written.
  const std::string rows =
      "{\"ID\": 1, \"Name\": \"北京\", \"N\": -5, \"B\": 255}\n"
      "{\"ID\": 2, \"Name\": {\"hex\": \"ff00fe\"}, \"N\": 32767, \"B\": 0}\n"
      "{\"ID\": 3, \"Name\": \"tab\\tquote\\\"\", \"N\": 0, \"B\": 1}\n";
  for (const std::string& path : {db_, dir_.File("copy.db")}) {
    Ok({"create", path, "t", "ID:int64", "Name:16byte", "N:int16", "B:int8"});
  }
  const std::string jsonl = dir_.File("rows.jsonl");
  testing::WriteFileText(jsonl, rows);
  EXPECT_EQ(Ok({"import", db_, "t", jsonl}).out, "imported 3 rows into table \"t\"\n");
  const std::string dump = Ok({"dump", db_, "t", "--format", "jsonl"}).out;
  EXPECT_EQ(dump, rows);
  testing::WriteFileText(jsonl, dump);
  Ok({"import", dir_.File("copy.db"), "t", jsonl});
  EXPECT_EQ(Ok({"dump", dir_.File("copy.db"), "t", "--format", "jsonl"}).out, dump);
}

// The very first create of a database, cut off at every write and sync by a crash or a
// power cut: whatever file is left (nothing, a header alone, a header under a hot
// journal, or the whole table) is read by the read-only commands as an empty database or
// as the table with its index, and a later create goes on from it.
TEST_F(CliTest, FirstCreateCutOffAnywhereLeavesAnEmptyDatabaseOrTheTable) {
  // Creates the table and its primary index through the engine on a fault file system, ignoring
  // failures so that whatever file is left can be judged.
  auto create = [](kyvo::testing::FaultFileSystem& fs) {
    OpenOptions options;
    options.fileSystem = &fs;
    auto db = core::DB::Open("/data/t.db", options);
    if (!db) return;
    if ((*db)->Begin()) {
      auto t = (*db)->CreateTable("person", {{4, "ID"}, {6, "Name"}});
      if (t && (*t)->CreateIndex("pk_person", core::page::IndexTypePrimary, {0})) {
        IgnoreError((*db)->Commit(), "under a fault the call may fail; the checker judges the file it leaves");
      }
    }
    IgnoreError((*db)->Close(), "under a fault the call may fail; the checker judges the file it leaves");
  };
  kyvo::testing::FaultFileSystem clean;
  create(clean);
  // A clean run counts the file operations; each one is then failed in turn.
  const int ops = clean.Ops();
  ASSERT_GT(ops, 3);
  const std::string journal = core::pool::JournalPath(db_);
  for (int n = 1; n <= ops; ++n) {
    kyvo::testing::FaultFileSystem fs;
    fs.FailAt(n);
    create(fs);
    // Every failed run is imaged twice: as after a process crash and as after a power cut.
    for (auto crash : {kyvo::testing::FaultFileSystem::Crash::kProcess,
                       kyvo::testing::FaultFileSystem::Crash::kPowerCut}) {
      SCOPED_TRACE("failing operation " + std::to_string(n) + ", crash kind " +
                   std::to_string(static_cast<int>(crash)));
      // Files from the previous round are removed, so only this image is judged.
      std::filesystem::remove(db_);
      std::filesystem::remove(journal);
      bool made = false;
      for (const auto& [name, bytes] : fs.Image(crash)) {
        // The database image goes to db_ and any other file to the journal path.
        std::ofstream out(name == "/data/t.db" ? db_ : journal, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        made = made || name == "/data/t.db";
      }
      // A file cut off before its header (0 bytes) is made a database by the next
      // create; the read-only commands refuse it as no database.
      if (!made) continue;
      // A nonempty file must list either no table or the empty person table; check runs only when
      // no journal was left.
      if (std::filesystem::file_size(db_) > 0) {
      const std::string tables = Ok({"tables", db_}).out;
      EXPECT_TRUE(tables == "name  rows  columns\n" ||
                  tables == "name    rows  columns\nperson     0  ID, Name\n")
          << tables;
      if (!std::filesystem::exists(journal)) Ok({"check", db_});
      }
      // A later create must succeed from any state the crash left, and check must accept the
      // result.
      Ok({"create", db_, "other", "ID:int64"});
      Ok({"check", db_});
    }
  }
}

}  // namespace
}  // namespace kyvo::cli
