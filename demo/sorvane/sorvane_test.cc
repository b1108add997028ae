// Runs the built sorvane program in a scratch directory and compares what it prints
// with the expected listing, line by line. The names inside a "DB Schema: [...]" line
// come in no defined order, so those lines are compared as sets of names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/testing/scratch_dir.h"

namespace {

// The empty strings stand for the blank lines the program prints, because the later headers begin
// with a newline.
const char* const kExpected[] = {
    "========== 阶段1: V1 struct (Name, Age) ==========",
    "插入 3 条: Alice(25), Bob(30), Charlie(28)",
    "DB Schema: [_id Name Age]",
    "--- 查询 ---",
    "  {BaseModel:{ID:1} Name:Alice Age:25}",
    "  {BaseModel:{ID:2} Name:Bob Age:30}",
    "  {BaseModel:{ID:3} Name:Charlie Age:28}",
    "",
    "========== 阶段2: UseTable[V2] → 自动添加 City ==========",
    "DB Schema: [_id Name Age City]",
    "(City 自动添加, 无需手动 AddColumn)",
    "V2 插入: Diana(22,Beijing), Eve(35,Shanghai)",
    "--- 查询 (5条, v1+v2 共存) ---",
    "  {BaseModel:{ID:1} Name:Alice Age:25 City:}",
    "  {BaseModel:{ID:2} Name:Bob Age:30 City:}",
    "  {BaseModel:{ID:3} Name:Charlie Age:28 City:}",
    "  {BaseModel:{ID:4} Name:Diana Age:22 City:Beijing}",
    "  {BaseModel:{ID:5} Name:Eve Age:35 City:Shanghai}",
    "",
    "========== 阶段3: UseTable[V3] → 自动添加 Score + 删除 Age ==========",
    "DB Schema: [_id Name City Score]",
    "(Score 自动添加, Age 自动删除, 无需手动操作)",
    "V3 插入: Frank(Guangzhou,95), Grace(Shenzhen,88)",
    "--- 查询 (7条, 多版本共存) ---",
    "  {BaseModel:{ID:1} Name:Alice City: Score:0}",
    "  {BaseModel:{ID:2} Name:Bob City: Score:0}",
    "  {BaseModel:{ID:3} Name:Charlie City: Score:0}",
    "  {BaseModel:{ID:4} Name:Diana City:Beijing Score:0}",
    "  {BaseModel:{ID:5} Name:Eve City:Shanghai Score:0}",
    "  {BaseModel:{ID:6} Name:Frank City:Guangzhou Score:95}",
    "  {BaseModel:{ID:7} Name:Grace City:Shenzhen Score:88}",
    "",
    "--- WHERE Score>=90 ---",
    "  {BaseModel:{ID:6} Name:Frank City:Guangzhou Score:95}",
    "",
    "--- WHERE City=Beijing ---",
    "  {BaseModel:{ID:4} Name:Diana City:Beijing Score:0}",
    "",
    "========== 阶段4: UseTable[V1] → 自动删除 City, Score ==========",
    "DB Schema: [_id Name Age]",
    "(City, Score 自动删除, Age 自动添加回来)",
    "V1 插入: Henry(50)",
    "--- 查询 (8条) ---",
    "  {BaseModel:{ID:1} Name:Alice Age:25}",
    "  {BaseModel:{ID:2} Name:Bob Age:30}",
    "  {BaseModel:{ID:3} Name:Charlie Age:28}",
    "  {BaseModel:{ID:4} Name:Diana Age:22}",
    "  {BaseModel:{ID:5} Name:Eve Age:35}",
    "  {BaseModel:{ID:6} Name:Frank Age:0}",
    "  {BaseModel:{ID:7} Name:Grace Age:0}",
    "  {BaseModel:{ID:8} Name:Henry Age:50}",
    "",
    "========== ORM 自动 Schema 同步测试完成 ==========",
    "总结: UseTable 时 struct 多的字段自动添加, 少的字段自动删除",
};

struct ProgramRun {
  // status stays -1 when popen fails; otherwise it holds pclose's raw wait status, which WIFEXITED
  // and WEXITSTATUS decode.
  int status = -1;
  std::string out;
};

// Runs the program with `dir` as its working directory and collects its standard output.
ProgramRun RunIn(const std::filesystem::path& dir) {
  // The && stops the program from running anywhere but `dir`, and the macro, a string literal,
  // joins the literals around it.
  const std::string cmd = "cd '" + dir.string() + "' && '" KYVO_SORVANE_PATH "'";
  ProgramRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) run.out.append(buf, n);
  run.status = ::pclose(p);
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, so "a\nb\n" gives two lines and no empty last one; the final
  // newline is checked on its own.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr std::string_view kSchemaPrefix = "DB Schema: [";

// The names of a schema line as a set; a line of any other form as itself.
std::multiset<std::string> SchemaNames(const std::string& line) {
  std::multiset<std::string> names;
  if (!line.starts_with(kSchemaPrefix) || !line.ends_with("]")) return {line};
  // The text between the prefix and the closing bracket is split on whitespace.
  std::istringstream in(line.substr(kSchemaPrefix.size(), line.size() - kSchemaPrefix.size() - 1));
  for (std::string name; in >> name;) names.insert(name);
  return names;
}

void ExpectListing(const std::string& out) {
  const std::vector<std::string> got = Lines(out);
  const std::size_t expectedCount = std::size(kExpected);
  // ASSERT ends the check when the count differs, so got[i] below stays in range.
  ASSERT_EQ(got.size(), expectedCount) << out;
  for (std::size_t i = 0; i < expectedCount; ++i) {
    const std::string want = kExpected[i];
    // The expected line chooses the comparison, so only schema lines are compared without order.
    if (want.starts_with(kSchemaPrefix)) {
      EXPECT_EQ(SchemaNames(got[i]), SchemaNames(want)) << "line " << i + 1 << ": " << got[i];
    } else {
      EXPECT_EQ(got[i], want) << "line " << i + 1;
    }
  }
  EXPECT_TRUE(out.ends_with("\n"));
}

TEST(SorvaneTest, PrintsTheListingOfEveryPhaseOnEachRun) {
  kyvo::testing::ScratchDir dir;
  // The second run in the same directory finds the first run's database, which the program must
  // delete before it prints the same listing.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    const ProgramRun run = RunIn(dir.path());
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    ExpectListing(run.out);
  }

  // The file left behind is a database the engine opens, holding the eight rows.
  auto db = kyvo::core::DB::Open(dir.File("sorvane.db"));
  ASSERT_TRUE(db) << db.error().message();
  kyvo::core::Table* person = (*db)->FindTable("person");
  ASSERT_NE(person, nullptr);
  EXPECT_EQ(person->TotalRows(), 8u);
  // After phase 4 the active fields are exactly these three, in this order.
  EXPECT_THAT(person->GetActiveFieldNames(), ::testing::ElementsAre("_id", "Name", "Age"));
  EXPECT_TRUE((*db)->Close());
}

TEST(SorvaneTest, ReportsADatabaseItCannotOpenAndFails) {
  kyvo::testing::ScratchDir dir;
  // A directory where the file should be cannot be deleted by the program nor opened.
  std::filesystem::create_directory(dir.path() / "sorvane.db");
  // The child makes the directory non-empty, so the program's std::remove fails and Open then
  // meets a directory.
  std::filesystem::create_directory(dir.path() / "sorvane.db" / "keep");
  const ProgramRun run = RunIn(dir.path());
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_TRUE(run.out.starts_with("Open DB error: kyvo: open sorvane.db: ")) << run.out;
  // A single line shows nothing else is printed after the failed open.
  EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
}

}  // namespace
