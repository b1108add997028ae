// Dropping tables and indexes and vacuuming, against a plain model: long random runs of
// creates, inserts (keys rising, falling and shuffled), index creation, drops, rolled
// back drops and vacuums, with the database closed, checked (every page used once or
// free) and reopened after every step and its content compared with the model. Then the
// cases the runs do not reach: refusals, name reuse, Table objects after a drop, the
// file shrinking with a vacuum.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/testing/checked_db_test.h"
#include "kyvo/testing/memory_fs.h"
#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::core {
namespace {

using kyvo::testing::ScratchDir;

// One table of the model: key -> N, and the secondary indexes by name.
struct ModelTable {
  std::map<std::uint64_t, std::uint64_t> rows;
  std::set<std::string> indexes;
};
using Model = std::map<std::string, ModelTable>;

std::vector<types::FieldValue> Row(std::uint64_t id, std::uint64_t n) {
  return {{"ID", id}, {"Name", ToBytes("name-" + std::to_string(id))}, {"N", n}};
}

Result<Table*> Make(DB& db, const std::string& name) {
  auto t = db.CreateTable(name, {{4, "ID"}, {6, "Name"}, {4, "N"}});
  if (!t) return t;
  if (auto pk = (*t)->CreateIndex("pk_" + name, page::IndexTypePrimary, {0}); !pk) {
    return Fail(pk.error());
  }
  return t;
}

class DropVacuumTest : public kyvo::testing::CheckedDbTest {
 protected:
  // The database holds exactly the model: tables, rows (through the primary index and,
  // for one value of N, through each secondary index) and index names.
  void Agree(const Model& model) {
    std::set<std::string> names;
    for (const auto& t : db_->tables().tables()) names.insert(t->Name());
    std::set<std::string> want;
    for (const auto& [name, mt] : model) want.insert(name);
    ASSERT_EQ(names, want);
    for (const auto& [name, mt] : model) {
      Table* t = db_->FindTable(name);
      ASSERT_NE(t, nullptr);
      std::set<std::string> indexes;
      for (const IndexMeta& m : t->indexMeta().metas()) {
        if (m.IndexType != page::IndexTypePrimary) indexes.insert(m.Name());
      }
      EXPECT_EQ(indexes, mt.indexes) << name;
      auto rows = Query(*t).Find();
      ASSERT_TRUE(rows) << rows.error().message();
      std::map<std::uint64_t, std::uint64_t> got;
      for (const ResultRow& r : *rows) {
        got[std::get<std::uint64_t>(r[0].Value)] = std::get<std::uint64_t>(r[2].Value);
      }
      ASSERT_EQ(got, mt.rows) << name;
      const std::uint64_t n = 3;
      auto hits = Query(*t).Where(Eq("N", n, 4)).Find();
      ASSERT_TRUE(hits);
      const auto expected = std::count_if(mt.rows.begin(), mt.rows.end(),
                                          [&](const auto& kv) { return kv.second == n; });
      EXPECT_EQ(static_cast<std::ptrdiff_t>(hits->size()), expected) << name;
    }
  }

};

TEST_F(DropVacuumTest, RandomRunsAgreeWithTheModel) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // In memory: the run closes and reopens after every step, and syncs would dominate.
    memory_ = std::make_unique<kyvo::testing::MemoryFileSystem>();
    fs_ = memory_.get();
    Open();
    std::mt19937 rng(seed);
    Model model;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 60; ++step) {
      const std::string name = "t" + std::to_string(pick(4));
      const bool exists = model.contains(name);
      const int op = pick(10);
      SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " " + name);
      if (!exists) {
        ASSERT_TRUE(Make(*db_, name));
        model[name];
      } else if (op <= 3) {
        // Rows in one of three key orders.
        std::vector<std::uint64_t> keys(static_cast<std::size_t>(50 + pick(400)));
        std::iota(keys.begin(), keys.end(), static_cast<std::uint64_t>(1 + pick(2000)));
        if (op == 1) std::reverse(keys.begin(), keys.end());
        if (op == 2) std::shuffle(keys.begin(), keys.end(), rng);
        Table* t = db_->FindTable(name);
        for (std::uint64_t k : keys) {
          if (model[name].rows.contains(k)) continue;
          ASSERT_TRUE(t->InsertRow(Row(k, k % 7)));
          model[name].rows[k] = k % 7;
        }
      } else if (op == 4) {
        const std::string index = "i" + std::to_string(pick(2));
        auto made = db_->FindTable(name)->CreateIndex(index, page::IndexTypeSecondary, {2});
        ASSERT_EQ(static_cast<bool>(made), !model[name].indexes.contains(index));
        model[name].indexes.insert(index);
      } else if (op == 5 && !model[name].indexes.empty()) {
        const std::string index = *model[name].indexes.begin();
        ASSERT_TRUE(db_->DropIndex(name, index));
        model[name].indexes.erase(index);
      } else if (op == 6) {
        ASSERT_TRUE(db_->DropTable(name));
        model.erase(name);
      } else if (op == 7) {
        // A drop rolled back brings the table back, the same object included.
        Table* before = db_->FindTable(name);
        ASSERT_TRUE(db_->Begin());
        ASSERT_TRUE(db_->DropTable(name));
        EXPECT_EQ(db_->FindTable(name), nullptr);
        ASSERT_TRUE(db_->Rollback());
        EXPECT_EQ(db_->FindTable(name), before);
        ASSERT_TRUE(before->InsertRow(Row(100000 + step, 3)));
        model[name].rows[100000 + step] = 3;
      } else if (op == 8) {
        ASSERT_TRUE(db_->Vacuum());
        Agree(model);
      } else {
        // Primary indexes stay.
        auto st = db_->DropIndex(name, "pk_" + name);
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), ErrDropPrimaryIndex));
      }
      Cycle();
      Agree(model);
    }
    ASSERT_TRUE(db_->Close());
    db_.reset();
    fs_ = nullptr;
  }
}

TEST_F(DropVacuumTest, RefusalsChangeNothing) {
  Open();
  ASSERT_TRUE(Make(*db_, "a"));
  const HeaderPage before = db_->header();
  struct Case {
    std::string what;
    Status st;
    Error want;
  };
  const std::vector<Case> cases = {
      {"missing table", db_->DropTable("nope"), ErrTableNotFound},
      {"missing table of an index", db_->DropIndex("nope", "i"), ErrTableNotFound},
      {"missing index", db_->DropIndex("a", "i"), ErrIndexNotFound},
      {"primary index", db_->DropIndex("a", "pk_a"), ErrDropPrimaryIndex},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.st) << c.what;
    EXPECT_TRUE(Is(c.st.error(), c.want)) << c.what << ": " << c.st.error().message();
  }
  ASSERT_TRUE(db_->Begin());
  auto inside = db_->Vacuum();
  ASSERT_FALSE(inside);
  EXPECT_TRUE(Is(inside.error(), pool::ErrTransactionOpen));
  ASSERT_TRUE(db_->Rollback());
  EXPECT_EQ(db_->header().NextFreePage, before.NextFreePage);
  EXPECT_EQ(db_->header().FreePageCount, before.FreePageCount);
}

// A dropped table's name serves a new table, also after a reopen; the dropped table's
// object refuses changes and reads nothing; its pages serve the new table.
TEST_F(DropVacuumTest, DroppedNamesAndPagesAreReused) {
  Open();
  auto a = Make(*db_, "a");
  ASSERT_TRUE(a);
  for (std::uint64_t k = 1; k <= 2000; ++k) ASSERT_TRUE((*a)->InsertRow(Row(k, k % 7)));
  ASSERT_TRUE((*a)->CreateIndex("by_n", page::IndexTypeSecondary, {2}));
  ASSERT_TRUE(db_->DropTable("a"));
  const std::uint32_t freed = db_->header().FreePageCount;
  EXPECT_GT(freed, 10u);
  auto gone = (*a)->InsertRow(Row(1, 1));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrTableDropped));
  auto read = Query(**a).Find();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  Cycle();
  const page::PageID end = db_->header().NextFreePage;
  auto again = Make(*db_, "a");
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->CreateIndex("by_n", page::IndexTypeSecondary, {2}));
  for (std::uint64_t k = 1; k <= 500; ++k) ASSERT_TRUE((*again)->InsertRow(Row(k, 1)));
  EXPECT_EQ(db_->header().NextFreePage, end) << "the new table takes freed pages first";
  Cycle();
  ASSERT_NE(db_->FindTable("a"), nullptr);
  EXPECT_EQ(db_->FindTable("a")->indexMeta().metas().size(), 2u);
}

// After most of the data is dropped, a vacuum shrinks the file to what the rest needs;
// the content, schema history included, stays, and Table objects keep working.
TEST_F(DropVacuumTest, VacuumShrinksTheFileAndKeepsTheContent) {
  Open();
  auto big = Make(*db_, "big");
  auto keep = Make(*db_, "keep");
  ASSERT_TRUE(big && keep);
  for (std::uint64_t k = 1; k <= 20000; ++k) ASSERT_TRUE((*big)->InsertRow(Row(k, k % 7)));
  Table* t = *keep;
  for (std::uint64_t k = 1; k <= 300; ++k) ASSERT_TRUE(t->InsertRow(Row(k, k % 7)));
  // Rows under three schema versions, one column dropped.
  ASSERT_TRUE(t->AddField(3, "Extra"));
  ASSERT_TRUE(t->InsertRow({{"ID", std::uint64_t{301}}, {"Extra", std::int32_t{-5}}}));
  ASSERT_TRUE(t->DropField("Extra"));
  ASSERT_TRUE(t->InsertRow(Row(302, 3)));
  ASSERT_TRUE(t->CreateIndex("by_n", page::IndexTypeSecondary, {2}));
  ASSERT_TRUE(db_->DropTable("big"));
  Cycle();
  const auto sizeBefore = std::filesystem::file_size(path_);
  Model model;
  // Row 301 holds no N (it was written with Extra only), row 302 was written with N 3.
  for (std::uint64_t k = 1; k <= 302; ++k) {
    model["keep"].rows[k] = k == 301 ? 0 : (k == 302 ? 3 : k % 7);
  }
  model["keep"].indexes = {"by_n"};

  t = db_->FindTable("keep");
  const std::vector<SchemaVersion> versions = t->versions();
  const std::uint64_t totalRows = t->TotalRows();
  ASSERT_TRUE(db_->Vacuum());
  EXPECT_EQ(db_->header().FreePageCount, 0u);
  Agree(model);
  EXPECT_EQ(t->versions().size(), versions.size());
  EXPECT_EQ(t->TotalRows(), totalRows);
  // The dropped column comes back with its old value.
  ASSERT_TRUE(t->AddField(3, "Extra"));
  auto extra = Query(*t).Where(Eq("ID", std::uint64_t{301}, 4)).Find();
  ASSERT_TRUE(extra);
  ASSERT_EQ(extra->size(), 1u);
  bool found = false;
  for (const auto& v : extra->front()) {
    if (v.FieldName == "Extra") found = std::get<std::int32_t>(v.Value) == -5;
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(t->InsertRow(Row(303, 3)));
  model["keep"].rows[303] = 3;
  Cycle();
  const auto sizeAfter = std::filesystem::file_size(path_);
  EXPECT_LT(sizeAfter * 5, sizeBefore) << sizeBefore << " -> " << sizeAfter;
  Agree(model);
}

// Rows inserted in shuffled key order and mostly deleted: the rows left are in key order
// far from their numbers' order, and the copy still packs them onto few pages.
TEST_F(DropVacuumTest, VacuumAfterDeletesPacksRowsInsertedInAnyKeyOrder) {
  Open();
  auto made = Make(*db_, "t");
  ASSERT_TRUE(made);
  Table* t = *made;
  ASSERT_TRUE(t->CreateIndex("by_n", page::IndexTypeSecondary, {2}));
  std::vector<std::uint64_t> keys(20000);
  std::iota(keys.begin(), keys.end(), 1);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  for (std::uint64_t k : keys) ASSERT_TRUE(t->InsertRow(Row(k, k % 7)));
  ASSERT_TRUE(Query(*t).Where(Gt("ID", std::uint64_t{400}, 4)).Delete());
  Model model;
  for (std::uint64_t k = 1; k <= 400; ++k) model["t"].rows[k] = k % 7;
  model["t"].indexes = {"by_n"};
  Cycle();
  const auto sizeBefore = std::filesystem::file_size(path_);
  ASSERT_TRUE(db_->Vacuum());
  Cycle();
  Agree(model);
  const auto sizeAfter = std::filesystem::file_size(path_);
  EXPECT_LT(sizeAfter * 10, sizeBefore) << sizeBefore << " -> " << sizeAfter;
  EXPECT_EQ(db_->FindTable("t")->TotalRows(), 400u);
}

}  // namespace
}  // namespace kyvo::core
