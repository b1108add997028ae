// Indexes added to a table that already holds rows: secondary (types 3, 5) and compose
// (type 4) indexes are filled with the earlier rows, so queries planned on them agree
// with full scans; row-storing indexes are refused once the table has rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/query_rows.h"
#include "kyvo/testing/scratch_dir.h"
#include "kyvo/testing/stub_index.h"

namespace kyvo::core {
namespace {

using types::FieldValue;

// Rows numbered 1 to kV1 are written under v1 (_id, Name), up to kV2 under v2 (+ Score),
// up to kRows under v3 (+ Rank). Name repeats every 97 rows, Score and Rank take both
// signs and repeat.
constexpr std::uint64_t kV1 = 300;
constexpr std::uint64_t kV2 = 800;
constexpr std::uint64_t kRows = 1300;

std::string NameOf(std::uint64_t id) { return "n" + std::to_string(id % 97); }
std::int32_t ScoreOf(std::uint64_t id) { return static_cast<std::int32_t>(id * 37 % 201) - 100; }
std::int16_t RankOf(std::uint64_t id) { return static_cast<std::int16_t>(id % 23) - 11; }

std::vector<FieldValue> RowValues(std::uint64_t id) {
  return {{"_id", id}, {"Name", ToBytes(NameOf(id))}, {"Score", ScoreOf(id)}, {"Rank", RankOf(id)}};
}

// The sorted _id values of `rows`.
std::vector<std::uint64_t> Ids(const std::vector<ResultRow>& rows) {
  std::vector<std::uint64_t> out;
  for (const ResultRow& r : rows) {
    const Value* v = findFieldValue(r, "_id");
    out.push_back(v != nullptr ? std::get<std::uint64_t>(*v) : 0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CreateIndexOnRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("c.db");
    auto db = DB::Open(path_);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    auto t = db_->CreateTable("m", {{4, "_id"}, {6, "Name"}});
    ASSERT_TRUE(t);
    t_ = *t;
    ASSERT_TRUE(t_->CreateIndex("pk_m", page::IndexTypePrimary, {0}));
    InsertRows(1, kV1);
    ASSERT_TRUE(t_->AddField(3, "Score"));
    InsertRows(kV1 + 1, kV2);
    ASSERT_TRUE(t_->AddField(2, "Rank"));
    InsertRows(kV2 + 1, kRows);
  }

  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }

  void InsertRows(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t id = from; id <= to; ++id) ASSERT_TRUE(t_->InsertRow(RowValues(id)));
  }

  void Reopen() {
    ASSERT_TRUE(db_->Close());
    auto db = DB::Open(path_);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    t_ = db_->FindTable("m");
    ASSERT_NE(t_, nullptr);
  }

  // Checks that `cond` is planned on index `index` and that the planned query returns
  // exactly the rows a full scan with the same condition returns, and at least `atLeast`.
  void ExpectPlannedMatchesFullScan(const std::string& index, const ConditionPtr& cond,
                                    std::size_t atLeast, const std::string& what) {
    SCOPED_TRACE(what);
    Query q(*t_);
    q.Where(cond);
    std::optional<scanPlan> plan = q.buildScanPlan();
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->meta.Name(), index);
    std::vector<ResultRow> scanned = testing::FullScanRows(q);
    auto found = q.Find();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(Ids(*found), Ids(scanned));
    EXPECT_GE(scanned.size(), atLeast);
  }

  // Every case for the three indexes; `last` is the highest _id stored.
  void ExpectQueriesAgree(std::uint64_t last) {
    // Score exists from v2 on; v1 rows must not be found by any bound.
    ExpectPlannedMatchesFullScan("by_score", Ge("Score", std::int32_t{40}, 3), 100, "score >= 40");
    ExpectPlannedMatchesFullScan("by_score", Lt("Score", std::int32_t{-50}, 3), 100,
                                 "score < -50 (bytes above every non-negative)");
    ExpectPlannedMatchesFullScan("by_score", Eq("Score", std::int32_t{0}, 3), 2, "score = 0");
    ExpectPlannedMatchesFullScan(
        "by_score", And(Ge("Score", std::int32_t{-100}, 3), Le("Score", std::int32_t{-90}, 3)), 10,
        "score in [-100, -90]");
    // Name exists in every version; its index splits several times while it is filled.
    ExpectPlannedMatchesFullScan("by_name", Eq("Name", ToBytes("n5"), 6), last / 97, "name = n5");
    // Rank exists from v3 on only.
    ExpectPlannedMatchesFullScan("by_rank", Eq("Rank", std::int16_t{-3}, 2), 20, "rank = -3");
    ExpectPlannedMatchesFullScan("by_rank", Ge("Rank", std::int16_t{5}, 2), 100, "rank >= 5");
  }

  testing::ScratchDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
  Table* t_ = nullptr;
};

TEST_F(CreateIndexOnRowsTest, NewIndexesHoldEarlierAndLaterRowsAcrossReopen) {
  auto byScore = t_->CreateIndex("by_score", page::IndexTypeSecondary, {2});
  auto byName = t_->CreateIndex("by_name", page::IndexTypeBTree, {1});
  auto byRank = t_->CreateIndex("by_rank", page::IndexTypeCompose, {3});
  ASSERT_TRUE(byScore && byName && byRank);
  // The returned records carry the entry page the fill reached (the tree's final root).
  EXPECT_NE(byScore->EntryPage, 0u);
  EXPECT_NE(byName->EntryPage, 0u);
  EXPECT_NE(byRank->EntryPage, 0u);
  EXPECT_EQ(t_->indexMeta().metas().back(), *byRank);
  ExpectQueriesAgree(kRows);

  // Rows inserted afterwards go into the filled indexes as usual.
  InsertRows(kRows + 1, kRows + 200);
  ExpectQueriesAgree(kRows + 200);

  Reopen();
  ASSERT_EQ(t_->indexMeta().metas().size(), 4u);
  ExpectQueriesAgree(kRows + 200);
}

TEST_F(CreateIndexOnRowsTest, RowsLackingTheColumnGetNoEntry) {
  auto stub = testing::StubIndex::Register(241);
  stub->newEntryPage = 77;
  auto m = t_->CreateIndex("by_stub", 241, {3});  // Rank: rows of v3 only
  ASSERT_TRUE(m);
  EXPECT_EQ(m->EntryPage, 77u);
  ASSERT_EQ(stub->calls.size(), kRows - kV2);
  for (std::size_t i = 0; i < stub->calls.size(); ++i) {
    const std::uint64_t id = kV2 + 1 + i;
    EXPECT_EQ(stub->calls[i].pk, id);
    std::int16_t rank = RankOf(id);
    Bytes key = {static_cast<std::uint8_t>(static_cast<std::uint16_t>(rank) >> 8),
                 static_cast<std::uint8_t>(rank)};
    EXPECT_EQ(stub->calls[i].key, key);
    EXPECT_EQ(stub->calls[i].keyLen, 2u);
  }
}

TEST_F(CreateIndexOnRowsTest, FailedFillDeclaresNothing) {
  auto stub = testing::StubIndex::Register(242);
  stub->fail = Error("index broke");
  auto m = t_->CreateIndex("by_broken", 242, {1});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "index broke");
  EXPECT_EQ(t_->indexMeta().metas().size(), 1u);
  Reopen();
  EXPECT_EQ(t_->indexMeta().metas().size(), 1u);

  // The name is free: a later attempt fills and declares the index.
  stub->fail.reset();
  stub->calls.clear();
  ASSERT_TRUE(t_->CreateIndex("by_broken", 242, {1}));
  EXPECT_EQ(stub->calls.size(), kRows);
  EXPECT_EQ(t_->indexMeta().metas().size(), 2u);
}

TEST_F(CreateIndexOnRowsTest, RowStoringIndexesNeedAnEmptyTable) {
  for (std::uint8_t type : {page::IndexTypePrimary, page::IndexTypeTime}) {
    auto m = t_->CreateIndex("second", type, {0});
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ErrIndexNeedsEmptyTable));
  }
  EXPECT_EQ(t_->indexMeta().metas().size(), 1u);
  // An index type no handler serves stores nothing and is declared as before.
  EXPECT_TRUE(t_->CreateIndex("unserved", 250, {1}));

  auto empty = db_->CreateTable("e", {{4, "_id"}, {3, "Score"}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->CreateIndex("by_score", page::IndexTypeSecondary, {1}));
  EXPECT_TRUE((*empty)->CreateIndex("pk_e", page::IndexTypePrimary, {0}));
  EXPECT_EQ((*empty)->indexMeta().metas().front().EntryPage, 0u);
}

}  // namespace
}  // namespace kyvo::core
