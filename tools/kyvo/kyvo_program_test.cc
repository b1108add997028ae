// Tests that run the built `kyvo` program: exit statuses, the error line, standard
// input, and damaged files, on which it must neither crash nor hang.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/testing/run_tool.h"

namespace kyvo::cli {
namespace {

using kyvo::testing::ScratchDir;
using testing::ReadFileText;
using testing::RunProgram;
using testing::ToolResult;
using testing::WriteFileText;

class ProgramTest : public ::testing::Test {
 protected:
  ToolResult Kyvo(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    ToolResult r = RunProgram(KYVO_KYVO_PATH, args, dir_.path().string(), stdinPath);
    EXPECT_FALSE(r.timedOut) << args[0];
    return r;
  }

  // Runs the program with every file it writes limited to `bytes`: a write past the
  // limit fails (EFBIG, "File too large"; SIGXFSZ is ignored so the write returns the
  // error) as it would on a full disk.
  ToolResult KyvoOnFullDisk(const std::vector<std::string>& args, rlim_t bytes) {
    rlimit old{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    ToolResult r = Kyvo(args);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, handler);
    return r;
  }

  ScratchDir dir_;
};

TEST_F(ProgramTest, HelpTexts) {
  ToolResult r = Kyvo({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("usage: kyvo COMMAND DB")) << r.out;
  for (const char* cmd : {"info", "tables", "schema", "dump", "create", "add-column", "drop-column",
                          "create-index", "insert", "import", "check"}) {
    r = Kyvo({cmd, "--help"});
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_TRUE(r.out.starts_with(std::string("usage: kyvo ") + cmd)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  r = Kyvo({"dump", "--help"});
  for (const char* option : {"--where", "--order", "--limit", "--offset", "--select", "--format"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

TEST_F(ProgramTest, ErrorsAreOneLineWithStatusTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"info"}, {"tables", "missing.db"}, {"dump", "x.db", "t", "--limit"}}) {
    ToolResult r = Kyvo(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kyvo: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")));
}

TEST_F(ProgramTest, SessionThroughStandardInput) {
  ASSERT_EQ(Kyvo({"create", "s.db", "city", "ID:int64", "Name:32byte", "Pop:int32"}).code, 0);
  const std::string input = dir_.File("in.jsonl");
  WriteFileText(input, "{\"Name\": \"Beijing\", \"Pop\": 21}\n{\"Name\": \"Oslo\", \"Pop\": 1}\n");
  ToolResult r = Kyvo({"import", "s.db", "city"}, input);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "imported 2 rows into table \"city\"\n");
  r = Kyvo({"dump", "s.db", "city", "--where", "Pop>=5", "--format", "jsonl"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ID\": 1, \"Name\": \"Beijing\", \"Pop\": 21}\n");
  r = Kyvo({"check", "s.db"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(ProgramTest, CheckReportsDamageWithStatusOne) {
  ASSERT_EQ(Kyvo({"create", "d.db", "t", "ID:int64", "V:int16"}).code, 0);
  ASSERT_EQ(Kyvo({"insert", "d.db", "t", "V=1"}).code, 0);
  const std::string path = dir_.File("d.db");
  // The directory page's NextPage pointing at itself: a loop that must end.
  testing::WriteBytes(path, testing::At(2, 12), {2, 0, 0, 0});
  ToolResult r = Kyvo({"check", "d.db"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("already used as table directory page"), std::string::npos) << r.out;
  // Not a database at all.
  WriteFileText(path, "hello");
  r = Kyvo({"check", "d.db"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "file: 5 bytes, shorter than the 4096-byte header\n");
  r = Kyvo({"check", "none.db"});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("none.db")));
}

// Damaged copies of a small database: no read-only command may crash or hang, and none
// may change the file.
TEST_F(ProgramTest, ReadOnlyCommandsSurviveDamage) {
  ASSERT_EQ(Kyvo({"create", "ok.db", "t", "ID:int64", "Name:16byte", "N:int32"}).code, 0);
  const std::string input = dir_.File("rows.jsonl");
  std::string rows;
  for (int i = 0; i < 30; ++i) {
    rows +=
        "{\"Name\": \"n" + std::to_string(i) + "\", \"N\": " + std::to_string(i * 7 % 11) + "}\n";
  }
  WriteFileText(input, rows);
  ASSERT_EQ(Kyvo({"import", "ok.db", "t"}, input).code, 0);
  ASSERT_EQ(Kyvo({"create-index", "ok.db", "t", "by_n", "5", "N"}).code, 0);
  const std::string original = ReadFileText(dir_.File("ok.db"));

  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    std::string data = original;
    for (int i = 0; i < 6; ++i) {
      const std::size_t pages = (data.size() - 4096) / 16384;
      const std::size_t pos =
          rng() % 3 == 0 ? rng() % 64 : 4096 + (rng() % pages) * 16384 + rng() % 64;
      data[pos] = static_cast<char>(rng() % 256);
    }
    const std::string path = dir_.File("bad.db");
    WriteFileText(path, data);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"check", "bad.db"},
             {"info", "bad.db"},
             {"tables", "bad.db"},
             {"schema", "bad.db", "t"},
             {"dump", "bad.db", "t", "--format", "jsonl"},
             {"dump", "bad.db", "t", "--where", "N>=3", "--order", "Name:desc"}}) {
      ToolResult r = Kyvo(args);
      EXPECT_TRUE(r.code == 0 || r.code == 1 || r.code == 2)
          << "round " << round << " " << args[0] << ": status " << r.code << " " << r.err;
      if (args[0] != "check") {
        EXPECT_NE(r.code, 1);
      }
      EXPECT_TRUE(ReadFileText(path) == data) << "round " << round << " " << args[0];
    }
  }
}

// The demonstration program's database: every command works on it.
TEST_F(ProgramTest, WorksOnTheDemoDatabase) {
  ToolResult demo = RunProgram(KYVO_SORVANE_PATH, {}, dir_.path().string());
  ASSERT_FALSE(demo.timedOut);
  if (!std::filesystem::exists(dir_.File("sorvane.db"))) {
    GTEST_SKIP() << "the demo program does not write sorvane.db (yet)";
  }
  ASSERT_EQ(demo.code, 0) << demo.err;
  ToolResult r = Kyvo({"check", "sorvane.db"});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.code, 0);
  r = Kyvo({"tables", "sorvane.db"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("person"), std::string::npos) << r.out;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"info", "sorvane.db"},
           {"schema", "sorvane.db", "person"},
           {"dump", "sorvane.db", "person"},
           {"dump", "sorvane.db", "person", "--format", "jsonl"},
           {"dump", "sorvane.db", "person", "--format", "csv", "--order", "Name:desc"},
           {"dump", "sorvane.db", "person", "--where", "Age>=30", "--limit", "2"}}) {
    r = Kyvo(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
  }
  // The last phase dropped City and Score; adding them back brings back their values,
  // so the demo's two queries can be asked again.
  ASSERT_EQ(Kyvo({"add-column", "sorvane.db", "person", "City:32byte"}).code, 0);
  ASSERT_EQ(Kyvo({"add-column", "sorvane.db", "person", "Score:int32"}).code, 0);
  r = Kyvo({"dump", "sorvane.db", "person", "--where", "Score>=90", "--select", "Name,City,Score",
            "--format", "csv"});
  EXPECT_EQ(r.out, "Name,City,Score\r\nFrank,Guangzhou,95\r\n");
  r = Kyvo({"dump", "sorvane.db", "person", "--where", "City=Beijing", "--select", "Name",
            "--format", "csv"});
  EXPECT_EQ(r.out, "Name\r\nDiana\r\n");
  // The other changing commands, on the demo's file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"insert", "sorvane.db", "person", "Name=Tool", "City=Oslo"},
           {"create-index", "sorvane.db", "person", "by_name", "5", "Name"},
           {"drop-column", "sorvane.db", "person", "City"}}) {
    r = Kyvo(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
  }
  r = Kyvo({"dump", "sorvane.db", "person", "--where", "Name=Tool", "--format", "jsonl"});
  EXPECT_NE(r.out.find("\"Name\": \"Tool\""), std::string::npos) << r.out;
  r = Kyvo({"check", "sorvane.db"});
  EXPECT_EQ(r.out, "ok\n");
}

// Schema changes on a full disk fail saying that nothing was changed, and indeed leave
// the file as it was; with room they succeed.
TEST_F(ProgramTest, SchemaChangesOnAFullDiskChangeNothing) {
  ASSERT_EQ(Kyvo({"create", "k.db", "t", "ID:int64", "Name:32byte", "N:int32"}).code, 0);
  const std::string input = dir_.File("rows.jsonl");
  WriteFileText(input, "{\"Name\": \"a\", \"N\": 1}\n{\"Name\": \"b\", \"N\": 2}\n");
  ASSERT_EQ(Kyvo({"import", "k.db", "t"}, input).code, 0);
  const std::string db = dir_.File("k.db");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add-column", "k.db", "t", "X:int32"},
           {"create-index", "k.db", "t", "by_n", "5", "N"},
           {"drop-column", "k.db", "t", "Name"}}) {
    SCOPED_TRACE(args[0]);
    const std::string before = ReadFileText(db);
    ToolResult r = KyvoOnFullDisk(args, 8192);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.err.find("; nothing was changed\n"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFileText(db) == before) << "the file changed";
    ToolResult check = Kyvo({"check", "k.db"});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    ToolResult room = Kyvo(args);
    EXPECT_EQ(room.code, 0) << room.err;
  }
}

// An import runs in one transaction: killed (SIGKILL) at any moment, it leaves the file
// with all of its rows or none, the rows of earlier imports intact, and a file that
// opens and passes `kyvo check` (which reads an unfinished commit's journal as the last
// commit).
TEST_F(ProgramTest, ImportKilledAtAnyMomentIsAllOrNothing) {
  ASSERT_EQ(Kyvo({"create", "k.db", "t", "ID:int64", "Name:32byte", "N:int32"}).code, 0);
  const std::string input = dir_.File("rows.jsonl");
  constexpr int kRows = 20000;
  {
    std::string text;
    for (int i = 0; i < kRows; ++i) {
      text += "{\"Name\": \"row-" + std::to_string(i) + "\", \"N\": " + std::to_string(i) + "}\n";
    }
    WriteFileText(input, text);
  }
  auto rowCount = [&]() -> long {
    ToolResult dump = Kyvo({"dump", "k.db", "t", "--select", "ID", "--format", "jsonl"});
    EXPECT_EQ(dump.code, 0) << dump.err;
    return std::count(dump.out.begin(), dump.out.end(), '\n');
  };
  // One complete import, timed, sets the range of the kill moments.
  const auto start = std::chrono::steady_clock::now();
  ToolResult full = Kyvo({"import", "k.db", "t"}, input);
  ASSERT_EQ(full.code, 0) << full.err;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  long rows = rowCount();
  ASSERT_EQ(rows, kRows);

  std::mt19937 rng(11);
  int completed = 0;
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::chrono::milliseconds at(rng() % (took.count() + 1));
    ToolResult r =
        RunProgram(KYVO_KYVO_PATH, {"import", "k.db", "t"}, dir_.path().string(), input, at);
    if (!r.timedOut) {
      ASSERT_EQ(r.code, 0) << r.err;
      ++completed;
    }
    ToolResult check = Kyvo({"check", "k.db"});
    ASSERT_EQ(check.code, 0) << check.out << check.err;
    const long now = rowCount();
    EXPECT_TRUE(now == rows || now == rows + kRows) << now << " rows after " << rows;
    rows = now;
  }
  EXPECT_LT(completed, 8) << "no run was killed";
}

}  // namespace
}  // namespace kyvo::cli
