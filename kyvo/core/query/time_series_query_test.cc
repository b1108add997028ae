// End-to-end queries on a time-series table (primary time index, type 1) in a database
// file, made with the engine the way the object-mapping layer makes one: the time column
// "_ts" first and a type-1 index "pk_" + name on it.
//
// Wide rows (four to a data page) fill more data pages than one chain page can name,
// so the chain has several pages. Times mostly rise but repeat, arrive late, lie below
// the first page's time, or have the high bit set. Time ranges must return exactly what
// a full scan with the same condition returns; an OrderBy on the time column sorts in
// memory; every row is found by its pk, the first included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/chain_util.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/query_rows.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::core {
namespace {

using testing::FindRows;
using testing::FullScanRows;
using testing::MatchingPKs;
using testing::SameSequence;
using testing::StoredRows;
using testing::U64Column;

constexpr std::uint64_t kRows = 5600;
constexpr std::size_t kWideCols = 14;  // 256 bytes each: four rows to a data page
constexpr std::size_t kEntriesPerChainPage = 1362;
constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;
constexpr std::uint64_t kBase = 1000000;  // time of the first row
constexpr std::uint32_t kWMod = 499;      // "w" = pk mod kWMod

// The time of each row (index pk - 1).
std::vector<std::uint64_t> MakeTimes() {
  std::vector<std::uint64_t> times;
  for (std::uint64_t i = 0; i < kRows; ++i) {
    std::uint64_t t = kBase + 10 * i;
    if (i % 9 == 4) t -= 4000;         // arrives 400 rows late
    if (i % 5 == 3) t = times.back();  // same time as the row before
    if (i % 700 == 350) t = 1000 + i;  // before the first row's time
    // High bit set: the data page search reads times as signed numbers while the chain
    // is in byte order, so rows after such a time get data pages of their own; keep
    // them to the last rows.
    if (i >= kRows - 3) t = kHigh | (i * 7);
    times.push_back(t);
  }
  return times;
}

enum class Op { kEq, kGe, kGt, kLe, kLt };

struct Term {
  Op op;
  std::uint64_t value;
};

struct Case {
  const char* name;
  std::vector<Term> terms;
  std::int32_t w = -1;  // also require "w" == w when not -1
  bool sorted = false;  // also run it with an OrderBy on the time, both ways
};

bool Holds(std::uint64_t t, const Term& term) {
  switch (term.op) {
    case Op::kEq:
      return t == term.value;
    case Op::kGe:
      return t >= term.value;
    case Op::kGt:
      return t > term.value;
    case Op::kLe:
      return t <= term.value;
    case Op::kLt:
      return t < term.value;
  }
  return false;
}

ConditionPtr MakeCondition(const Case& c) {
  std::vector<ConditionPtr> conds;
  for (const Term& t : c.terms) {
    switch (t.op) {
      case Op::kEq:
        conds.push_back(Eq("_ts", t.value, 4));
        break;
      case Op::kGe:
        conds.push_back(Ge("_ts", t.value, 4));
        break;
      case Op::kGt:
        conds.push_back(Gt("_ts", t.value, 4));
        break;
      case Op::kLe:
        conds.push_back(Le("_ts", t.value, 4));
        break;
      case Op::kLt:
        conds.push_back(Lt("_ts", t.value, 4));
        break;
    }
  }
  if (c.w >= 0) conds.push_back(Eq("w", c.w, 3));
  return conds.size() == 1 ? conds[0] : And(conds);
}

class TimeSeriesQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir;
    times_ = new std::vector<std::uint64_t>(MakeTimes());
    Populate();
  }

  static void TearDownTestSuite() {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
    db_.reset();
    stored_ = {};
    delete times_;
    delete dir_;
  }

  static std::string Path() { return dir_->File("series.db"); }

  // Table "ts": _ts, n (= pk), w (secondary index), and the wide columns left zero.
  static void Populate() {
    auto db = DB::Open(Path());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    std::vector<types::FieldInfo> fields = {{4, "_ts"}, {4, "n"}, {3, "w"}};
    for (std::size_t i = 0; i < kWideCols; ++i) {
      std::string name = "p";
      name += std::to_string(i);
      fields.push_back({9, name});
    }
    auto t = db_->CreateTable("ts", fields);
    ASSERT_TRUE(t) << t.error().message();
    Table& table = **t;
    ASSERT_TRUE(table.CreateIndex("pk_ts", page::IndexTypeTime, {0}));
    ASSERT_TRUE(table.CreateIndex("by_w", page::IndexTypeSecondary, {2}));
    for (std::uint64_t pk = 1; pk <= kRows; ++pk) {
      auto got = table.InsertRow(
          {{"_ts", (*times_)[pk - 1]}, {"n", pk}, {"w", static_cast<std::int32_t>(pk % kWMod)}});
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(*got, pk);
    }
  }

  static Table& T() { return *db_->FindTable("ts"); }

  static std::uint64_t TimeOf(std::uint64_t pk) { return (*times_)[pk - 1]; }

  // The time index's catalog record.
  static const IndexMeta& TimeIndex() {
    for (const IndexMeta& m : T().indexMeta().metas()) {
      if (m.IndexType == page::IndexTypeTime) return m;
    }
    ADD_FAILURE() << "no time index";
    return T().indexMeta().metas().front();
  }

  // Runs one case through the planner and a full scan, and sorted by time both ways.
  // Runs one case through the planner and a full scan (the engine's, or the stored rows
  // read once and filtered by the condition) and returns the planned rows' pks.
  static std::vector<std::uint64_t> Check(const Case& c, bool realFullScan) {
    SCOPED_TRACE(c.name);
    const ConditionPtr cond = MakeCondition(c);
    Query q(T());
    q.Where(cond);
    const std::optional<scanPlan> plan = q.buildScanPlan();
    EXPECT_TRUE(plan);
    if (!plan) return {};
    EXPECT_EQ(plan->meta.Name(), "pk_ts");
    EXPECT_TRUE(plan->isPrimary);

    std::vector<std::uint64_t> want;
    for (std::uint64_t pk = 1; pk <= kRows; ++pk) {
      if (c.w >= 0 && pk % kWMod != static_cast<std::uint64_t>(c.w)) continue;
      if (std::all_of(c.terms.begin(), c.terms.end(),
                      [&](const Term& t) { return Holds(TimeOf(pk), t); })) {
        want.push_back(pk);
      }
    }
    const std::vector<std::uint64_t> planned = U64Column(FindRows(q), "n");
    std::vector<std::uint64_t> full =
        realFullScan ? U64Column(FullScanRows(q), "n") : MatchingPKs(stored_, cond, T());
    std::vector<std::uint64_t> sorted = planned;
    std::sort(sorted.begin(), sorted.end());
    std::sort(full.begin(), full.end());
    EXPECT_TRUE(SameSequence(sorted, full)) << "planned rows against the full scan";
    EXPECT_TRUE(SameSequence(full, want)) << "full scan";

    // Sorted in memory by time; rows of equal time keep scan order.
    for (bool descending : {false, true}) {
      if (!c.sorted) break;
      std::vector<std::uint64_t> byTime = planned;
      std::stable_sort(byTime.begin(), byTime.end(), [&](std::uint64_t x, std::uint64_t y) {
        return descending ? TimeOf(x) > TimeOf(y) : TimeOf(x) < TimeOf(y);
      });
      EXPECT_TRUE(SameSequence(
          U64Column(FindRows(Query(T()).Where(cond).OrderBy("_ts", descending)), "n"), byTime))
          << (descending ? "descending" : "ascending");
    }
    return planned;
  }

  static void CheckResolved(std::uint64_t pk) {
    std::optional<Bytes> stored = T().indexMeta().ResolveByPK(pk, T().Fields());
    ASSERT_TRUE(stored) << "pk " << pk;
    ASSERT_GT(stored->size(), 8u);
    EXPECT_EQ(LoadBE64(stored->data()), pk);
    const ResultRow row = T().deserializeRow(std::span<const std::uint8_t>(*stored).subspan(8));
    const Value* n = findFieldValue(row, "n");
    const Value* ts = findFieldValue(row, "_ts");
    ASSERT_TRUE(n && ts) << "pk " << pk;
    EXPECT_EQ(*n, Value(pk));
    EXPECT_EQ(*ts, Value(TimeOf(pk)));
  }

  static inline testing::ScratchDir* dir_ = nullptr;
  static inline std::vector<std::uint64_t>* times_ = nullptr;
  static inline std::unique_ptr<DB> db_;
  static inline std::vector<Bytes> stored_;
};

TEST_F(TimeSeriesQueryTest, RowsFillSeveralChainPages) {
  ASSERT_NE(db_, nullptr);
  const IndexMeta& m = TimeIndex();
  index::IndexHandler* h = index::Compose().GetHandler(page::IndexTypeTime);
  ASSERT_NE(h, nullptr);
  EXPECT_GT(h->GetDataPageIDs(T().handle(), m.EntryPage).value().size(), kEntriesPerChainPage);
  EXPECT_GE(index::readIndexChain(T().handle(), m.EntryPage, 0).value().size(), 2u);

  // A query without a condition returns every row once.
  std::vector<std::uint64_t> all = U64Column(FindRows(Query(T())), "n");
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> want(kRows);
  for (std::uint64_t pk = 1; pk <= kRows; ++pk) want[pk - 1] = pk;
  EXPECT_TRUE(SameSequence(all, want));
}

TEST_F(TimeSeriesQueryTest, TimeRangesMatchFullScans) {
  ASSERT_NE(db_, nullptr);
  const std::uint64_t lo = kBase + 10 * 1000;
  const std::uint64_t hi = kBase + 10 * 4000;
  const Case cases[] = {
      {"both bounds inclusive", {{Op::kGe, lo}, {Op::kLe, hi}}, -1, true},
      {"both bounds exclusive", {{Op::kGt, lo}, {Op::kLt, hi}}},
      {"inclusive below, exclusive above", {{Op::kGe, lo}, {Op::kLt, hi}}},
      {"exclusive below, inclusive above", {{Op::kGt, lo}, {Op::kLe, hi}}},
      {"lower bound only, the high-bit times included", {{Op::kGe, hi}}},
      {"upper bound only, the early times included", {{Op::kLt, lo}}, -1, true},
      {"the first rows", {{Op::kLe, kBase + 10 * 20}}},
      {"equal to a repeated time", {{Op::kEq, TimeOf(4)}}, -1, true},
      {"equal to a time no row has", {{Op::kEq, kBase + 5}}},
      {"equal to a high-bit time", {{Op::kEq, TimeOf(kRows - 1)}}},
      {"crossing bounds", {{Op::kGt, hi}, {Op::kLt, lo}}},
      {"with a condition on another column", {{Op::kGe, lo}, {Op::kLe, hi}}, 7},
  };
  stored_ = StoredRows(T());
  ASSERT_EQ(stored_.size(), kRows);
  std::vector<std::vector<std::uint64_t>> planned;
  for (const Case& c : cases) planned.push_back(Check(c, false));

  // The scan hands rows out in page order, not in time order: the sort above mattered.
  EXPECT_FALSE(
      std::is_sorted(planned[0].begin(), planned[0].end(),
                     [](std::uint64_t x, std::uint64_t y) { return TimeOf(x) < TimeOf(y); }));
}

TEST_F(TimeSeriesQueryTest, EveryRowIsFoundByItsPK) {
  ASSERT_NE(db_, nullptr);
  // Walking the time index costs a page read per data page, so a sample: the first data
  // page's rows, the last rows, and rows spread over the whole table.
  for (std::uint64_t pk = 1; pk <= 5; ++pk) CheckResolved(pk);
  for (std::uint64_t pk = kRows - 4; pk <= kRows; ++pk) CheckResolved(pk);
  for (std::uint64_t pk = 97; pk < kRows; pk += 197) CheckResolved(pk);
  EXPECT_FALSE(T().indexMeta().ResolveByPK(0, T().Fields()));
  EXPECT_FALSE(T().indexMeta().ResolveByPK(kRows + 1, T().Fields()));

  // A secondary index resolves its hits through the time index: w = 1 holds pk 1.
  Query q(T());
  q.Where(Eq("w", 1, 3));
  const std::optional<scanPlan> plan = q.buildScanPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->meta.Name(), "by_w");
  std::vector<std::uint64_t> want;
  for (std::uint64_t pk = 1; pk <= kRows; pk += kWMod) want.push_back(pk);
  EXPECT_TRUE(SameSequence(U64Column(FindRows(q), "n"), want));
}

TEST_F(TimeSeriesQueryTest, ReopenedFileServesTheSameRows) {
  ASSERT_NE(db_, nullptr);
  ASSERT_TRUE(db_->Close());
  db_.reset();
  auto db = DB::Open(Path());
  ASSERT_TRUE(db) << db.error().message();
  db_ = std::move(*db);
  ASSERT_NE(db_->FindTable("ts"), nullptr);
  EXPECT_EQ(T().TotalRows(), kRows);
  Check({"after reopening", {{Op::kGt, kBase + 10 * 2500}, {Op::kLe, kBase + 10 * 2600}}, -1, true},
        true);
  CheckResolved(1);
  CheckResolved(kRows);
}

}  // namespace
}  // namespace kyvo::core
