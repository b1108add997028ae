// Churn: cycles of deletes, inserts and updates that keep the number of live rows
// steady, on a table with every kind of index (primary B+tree, secondary B+tree under
// both codes, compose chain) and on a time series with a secondary index. Freed pages go
// to the free list and later allocations take them first, so once the first cycle has
// set the file's size, later cycles must not make it grow: the header's NextFreePage
// stays where it was. The figures are printed per cycle. Not timed.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/testing/memory_fs.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::core {
namespace {

constexpr char kPath[] = "churn.db";
constexpr std::uint64_t kLive = 3000;  // live rows of each table
constexpr std::uint64_t kTurn = 1000;  // rows deleted, inserted and updated per cycle
constexpr int kCycles = 8;

std::vector<types::FieldValue> Row(std::uint64_t id, std::uint64_t n) {
  return {{"ID", id},
          {"Name", ToBytes("row-" + std::to_string(id % 97))},
          {"N", n},
          {"W", static_cast<std::int32_t>(id % 13)}};
}

std::vector<types::FieldValue> Tick(std::uint64_t t) {
  return {{"T", t}, {"V", static_cast<std::int32_t>(t % 31)}, {"Tag", ToBytes("tag")}};
}

// Rows with `lo` <= key column < `hi`.
ConditionPtr KeysIn(const std::string& column, std::uint64_t lo, std::uint64_t hi) {
  return And({Comparison(ConditionKind::kGe, column, lo, 4),
              Comparison(ConditionKind::kLt, column, hi, 4)});
}

// A change that adds `delta` to the unsigned column `column`, or to the int32 one.
RowChange AddTo(Table& t, const std::string& column, std::int64_t delta) {
  return [&t, column, delta](std::span<const std::uint8_t> image) -> Result<std::optional<Bytes>> {
    std::vector<types::FieldValue> values = t.deserializeRow(image);
    for (types::FieldValue& f : values) {
      if (f.FieldName != column) continue;
      if (auto* u = std::get_if<std::uint64_t>(&f.Value)) *u += static_cast<std::uint64_t>(delta);
      if (auto* i = std::get_if<std::int32_t>(&f.Value)) *i += static_cast<std::int32_t>(delta);
    }
    return std::optional<Bytes>(t.serializeRow(values));
  };
}

TEST(ChurnTest, SteadyLiveSizeStopsTheFileGrowing) {
  testing::MemoryFileSystem fs;
  OpenOptions options;
  options.fileSystem = &fs;
  auto opened = DB::Open(kPath, options);
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;

  ASSERT_TRUE(db.Begin());
  auto a = db.CreateTable("a", {{4, "ID"}, {6, "Name"}, {4, "N"}, {3, "W"}});
  ASSERT_TRUE(a);
  Table& rows = **a;
  ASSERT_TRUE(rows.CreateIndex("pk_a", page::IndexTypePrimary, {0}));
  ASSERT_TRUE(rows.CreateIndex("by_n", page::IndexTypeSecondary, {2}));
  ASSERT_TRUE(rows.CreateIndex("by_w", 3, {3}));
  ASSERT_TRUE(rows.CreateIndex("by_name", page::IndexTypeCompose, {1}));
  auto ts = db.CreateTable("ts", {{4, "T"}, {3, "V"}, {5, "Tag"}});
  ASSERT_TRUE(ts);
  Table& ticks = **ts;
  ASSERT_TRUE(ticks.CreateIndex("time", page::IndexTypeTime, {0}));
  ASSERT_TRUE(ticks.CreateIndex("by_v", page::IndexTypeSecondary, {1}));
  for (std::uint64_t k = 1; k <= kLive; ++k) {
    ASSERT_TRUE(rows.InsertRow(Row(k, k)));
    ASSERT_TRUE(ticks.InsertRow(Tick(k)));
  }
  ASSERT_TRUE(db.Commit());
  const std::uint64_t filled = db.header().NextFreePage;

  // Live keys (and times) are [lo, lo + kLive). Each cycle deletes the oldest kTurn,
  // inserts kTurn new ones and updates the indexed columns of another kTurn.
  std::uint64_t lo = 1;
  std::vector<std::uint64_t> sizes;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(db.Begin());
    Query doomed(rows);
    doomed.Where(KeysIn("ID", lo, lo + kTurn));
    Result<std::uint64_t> gone = doomed.Delete();
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(*gone, kTurn);
    Query oldTicks(ticks);
    oldTicks.Where(KeysIn("T", lo, lo + kTurn));
    gone = oldTicks.Delete();
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(*gone, kTurn);
    lo += kTurn;
    for (std::uint64_t k = lo + kLive - kTurn; k < lo + kLive; ++k) {
      ASSERT_TRUE(rows.InsertRow(Row(k, k)));
      ASSERT_TRUE(ticks.InsertRow(Tick(k)));
    }
    // Updates in place that move the rows' entries in the secondary indexes.
    Query changed(rows);
    changed.Where(KeysIn("ID", lo, lo + kTurn));
    for (const char* column : {"N", "W"}) {
      Result<std::uint64_t> n = changed.Update(AddTo(rows, column, 5));
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, kTurn);
    }
    Query changedTicks(ticks);
    changedTicks.Where(KeysIn("T", lo, lo + kTurn));
    Result<std::uint64_t> n = changedTicks.Update(AddTo(ticks, "V", 7));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, kTurn);
    ASSERT_TRUE(db.Commit());
    EXPECT_EQ(rows.TotalRows(), kLive);
    EXPECT_EQ(ticks.TotalRows(), kLive);
    sizes.push_back(db.header().NextFreePage);
  }

  std::cout << "churn: " << kLive << " live rows per table, " << kTurn
            << " deleted, inserted and updated per cycle; NextFreePage after the fill "
            << filled << ", after each cycle:";
  for (std::uint64_t s : sizes) std::cout << " " << s;
  std::cout << "\n";
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], sizes[0]) << "cycle " << i + 1 << " added pages";
  }

  ASSERT_TRUE(db.Close());
  Result<cli::check::CheckReport> check = cli::check::CheckFile(kPath, fs);
  ASSERT_TRUE(check) << check.error().message();
  for (const std::string& p : check->problems) ADD_FAILURE() << "check: " << p;
}

}  // namespace
}  // namespace kyvo::core
