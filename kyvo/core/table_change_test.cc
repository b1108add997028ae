// Deleting and updating rows through the engine: rows leave or change in every index,
// numbers and counts follow the rules of table.h, and a change that fails halfway leaves
// nothing behind. (The long random runs against a model are in the operations test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/core/util/bytes.h"
#include "kyvo/testing/query_rows.h"
#include "kyvo/testing/scratch_dir.h"
#include "kyvo/testing/stub_index.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::core {
namespace {

using testing::FindRows;
using testing::ScratchDir;
using testing::U64Column;
using types::FieldValue;

Bytes Key(std::uint64_t v) {
  Bytes k(8);
  StoreBE64(k.data(), v);
  return k;
}

std::vector<FieldValue> Row(std::uint64_t id, std::int32_t score, const std::string& name) {
  return {{"ID", id}, {"Score", score}, {"Name", ToBytes(name)}};
}

std::string NameOf(std::uint64_t id) { return "n" + std::to_string(id % 7); }
std::int32_t ScoreOf(std::uint64_t id) { return static_cast<std::int32_t>(id % 10) - 5; }

class TableChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Open();
    auto t = db_->CreateTable("t", {{4, "ID"}, {3, "Score"}, {5, "Name"}});
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE((*t)->CreateIndex("pk_t", page::IndexTypePrimary, {0}));
    ASSERT_TRUE((*t)->CreateIndex("by_score", page::IndexTypeSecondary, {1}));
    ASSERT_TRUE((*t)->CreateIndex("by_name", page::IndexTypeCompose, {2}));
    for (std::uint64_t id = 1; id <= 60; ++id) {
      ASSERT_TRUE((*t)->InsertRow(Row(id, ScoreOf(id), NameOf(id))));
      model_[id] = {ScoreOf(id), NameOf(id)};
    }
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }
  void Open() {
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // Closes, checks the file, opens again.
  void Reopen() {
    ASSERT_TRUE(db_->Close());
    db_.reset();
    Result<std::vector<std::string>> problems = cli::check::CheckDatabase(path_);
    ASSERT_TRUE(problems) << problems.error().message();
    for (const std::string& p : *problems) ADD_FAILURE() << "check: " << p;
    Open();
  }
  Table& table() { return *db_->FindTable("t"); }

  // The stored row of key `id`: its number and a copy of its image.
  std::pair<std::uint64_t, Bytes> Stored(std::uint64_t id) {
    Result<std::optional<index::RowRef>> r = table().FindRowByKey(Key(id));
    EXPECT_TRUE(r && *r) << "key " << id;
    if (!r || !*r) return {0, {}};
    const index::ByteView s = (*r)->stored;
    return {LoadBE64(s.data()), Bytes(s.begin() + 8, s.end())};
  }

  // Every way of reading the table agrees with the model: a full scan, each key, and
  // each value of the two indexed columns through its index.
  void ExpectModel() {
    Table& t = table();
    std::vector<std::uint64_t> keys;
    for (const auto& [id, r] : model_) keys.push_back(id);
    EXPECT_EQ(U64Column(FindRows(Query(t)), "ID"), keys);
    EXPECT_EQ(t.TotalRows(), model_.size());
    for (std::int32_t score = -5; score <= 5; ++score) {
      std::vector<std::uint64_t> want;
      for (const auto& [id, r] : model_)
        if (r.first == score) want.push_back(id);
      std::vector<std::uint64_t> got =
          U64Column(FindRows(Query(t).Where(Eq("Score", score, 3))), "ID");
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "Score = " << score;
    }
    for (int n = 0; n < 7; ++n) {
      const std::string name = "n" + std::to_string(n);
      std::vector<std::uint64_t> want;
      for (const auto& [id, r] : model_)
        if (r.second == name) want.push_back(id);
      std::vector<std::uint64_t> got =
          U64Column(FindRows(Query(t).Where(Eq("Name", ToBytes(name), 5))), "ID");
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "Name = " << name;
    }
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("change.db");
  std::unique_ptr<DB> db_;
  std::map<std::uint64_t, std::pair<std::int32_t, std::string>> model_;
};

TEST_F(TableChangeTest, DeletedRowsLeaveEveryIndexAndTheirKeysCanReturn) {
  for (std::uint64_t id : {1u, 60u, 30u, 31u, 7u}) {
    auto [pk, image] = Stored(id);
    ASSERT_TRUE(table().DeleteRow(pk, image));
    model_.erase(id);
    Result<std::optional<index::RowRef>> gone = table().FindRowByKey(Key(id));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone) << id;
  }
  ExpectModel();
  EXPECT_EQ(table().RowsInserted(), 60u);
  Reopen();
  ExpectModel();
  EXPECT_EQ(table().TotalRows(), 55u);

  // A deleted key can be inserted again; it gets a new number.
  auto pk = table().InsertRow(Row(30, 4, "back"));
  ASSERT_TRUE(pk) << pk.error().message();
  EXPECT_EQ(*pk, 61u);
  model_[30] = {4, "back"};
  ExpectModel();

  // A row that is gone cannot be deleted twice; nothing changes.
  auto [pk7, image7] = std::pair<std::uint64_t, Bytes>{7, table().serializeRow(Row(7, 2, "n0"))};
  Status again = table().DeleteRow(pk7, image7);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), index::ErrEntryNotFound)) << again.error().message();
  ExpectModel();
  Reopen();
  ExpectModel();
}

TEST_F(TableChangeTest, UpdateInPlaceKeepsTheNumberAndMovesOnlyChangedIndexEntries) {
  auto [pk, image] = Stored(12);
  Result<std::uint64_t> after = table().UpdateRow(pk, image, table().serializeRow(Row(12, 5, "n3")));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, pk);
  model_[12] = {5, "n3"};
  ExpectModel();
  EXPECT_EQ(table().RowsInserted(), 60u);
  EXPECT_EQ(table().TotalRows(), 60u);
  Reopen();
  ExpectModel();
}

TEST_F(TableChangeTest, KeyChangeMovesTheRowAndADuplicateKeyChangesNothing) {
  auto [pk, image] = Stored(12);
  Result<std::uint64_t> moved = table().UpdateRow(pk, image, table().serializeRow(Row(500, 1, "n1")));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 61u);
  model_.erase(12);
  model_[500] = {1, "n1"};
  ExpectModel();

  auto [pk13, image13] = Stored(13);
  Result<std::uint64_t> clash =
      table().UpdateRow(pk13, image13, table().serializeRow(Row(14, 0, "zz")));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(Is(clash.error(), index::btree::ErrDuplicateKey)) << clash.error().message();
  ExpectModel();
  EXPECT_EQ(table().RowsInserted(), 61u);
  Reopen();
  ExpectModel();
}

TEST_F(TableChangeTest, QueryDeleteAndUpdateTakeTheRowsTheQueryYields) {
  // The three lowest-scoring rows among those named n2, by Score then ID descending.
  Query q(table());
  q.Where(Eq("Name", ToBytes("n2"), 5)).OrderBy("Score").OrderBy("ID", true).Limit(3);
  std::vector<std::uint64_t> victims = U64Column(FindRows(q), "ID");
  ASSERT_EQ(victims.size(), 3u);
  Result<std::uint64_t> deleted = q.Delete();
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 3u);
  for (std::uint64_t id : victims) model_.erase(id);
  ExpectModel();

  // Every row with Score 4 gets Score -4 and a name; rows are found first, so a row
  // the update moves in the Score index is not met again.
  Query upd(table());
  upd.Where(Eq("Score", 4, 3));
  Table& t = table();
  Result<std::uint64_t> changed = upd.Update([&](std::span<const std::uint8_t> image) {
    std::vector<FieldValue> values = t.deserializeRow(image);
    const auto id = std::get<std::uint64_t>(values[0].Value);
    return Result<std::optional<Bytes>>(t.serializeRow(Row(id, -4, "moved")));
  });
  ASSERT_TRUE(changed) << changed.error().message();
  std::uint64_t expected = 0;
  for (auto& [id, r] : model_) {
    if (r.first != 4) continue;
    r = {-4, "moved"};
    ++expected;
  }
  EXPECT_EQ(*changed, expected);
  ExpectModel();
  Reopen();
  ExpectModel();
}

TEST_F(TableChangeTest, AChangeThatFailsHalfwayLeavesEveryIndexAsItWas) {
  // A failing change function in the middle of a query update.
  Table& t = table();
  int calls = 0;
  Result<std::uint64_t> failed = Query(t).Update([&](std::span<const std::uint8_t> image) {
    if (++calls == 20) return Result<std::optional<Bytes>>(Fail(Error("stop here")));
    std::vector<FieldValue> values = t.deserializeRow(image);
    const auto id = std::get<std::uint64_t>(values[0].Value);
    return Result<std::optional<Bytes>>(t.serializeRow(Row(id + 1000, 3, "x")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stop here");
  ExpectModel();
  EXPECT_EQ(t.RowsInserted(), 60u);

  // An index that fails to let go of the row, after the others did.
  auto stub = testing::StubIndex::Register(213);
  ASSERT_TRUE(t.CreateIndex("stub", 213, {1}));
  const page::PageID nextFree = db_->header().NextFreePage;
  stub->fail = Error("stub refused");
  Result<std::uint64_t> refused = Query(t).Where(Ge("ID", std::uint64_t{50}, 4)).Delete();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stub refused");
  EXPECT_EQ(db_->header().NextFreePage, nextFree);
  ExpectModel();
  stub->fail.reset();
  Result<std::uint64_t> deleted = Query(t).Where(Ge("ID", std::uint64_t{50}, 4)).Delete();
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 11u);
  for (std::uint64_t id = 50; id <= 60; ++id) model_.erase(id);
  ExpectModel();
}

TEST_F(TableChangeTest, ChangesInsideARolledBackTransactionAreGone) {
  ASSERT_TRUE(db_->Begin());
  ASSERT_TRUE(Query(table()).Where(Le("ID", std::uint64_t{40}, 4)).Delete());
  auto [pk, image] = Stored(45);
  ASSERT_TRUE(table().UpdateRow(pk, image, table().serializeRow(Row(45, 0, "in txn"))));
  EXPECT_EQ(table().TotalRows(), 20u);
  ASSERT_TRUE(db_->Rollback());
  ExpectModel();
  Reopen();
  ExpectModel();
}

}  // namespace
}  // namespace kyvo::core
