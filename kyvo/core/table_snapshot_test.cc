// The state readers use is an immutable snapshot: a reader's pinned table state is not
// touched by what a writer does afterwards, committed or rolled back, and a rollback
// publishes exactly the state pinned at its start. First a long random run against a
// plain model of the catalog (tables, active columns, secondary indexes, rows, row
// numbers): transactions of creates, drops, column changes, index changes, inserts
// (keys rising, falling, shuffled) and deletes, half committed and half rolled back,
// with every pinned snapshot compared after every operation and the database closed,
// checked and reopened after every transaction. Then the chosen cases the run does not
// reach: a failed statement and committed changes seen from a pinned snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kyvo/core/query/condition.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/util/bytes.h"
#include "kyvo/testing/checked_db_test.h"
#include "kyvo/testing/memory_fs.h"
#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::core {
namespace {

using kyvo::testing::ScratchDir;

// One table of the model.
struct ModelTable {
  std::vector<std::string> columns{"ID", "Name", "N"};  // the active ones, in order
  std::set<std::string> indexes;                      // besides the primary one
  std::map<std::uint64_t, std::uint64_t> rows;        // ID -> N
  std::uint64_t inserted = 0;                         // rows ever inserted
};
using Model = std::map<std::string, ModelTable>;

std::vector<types::FieldValue> Row(std::uint64_t id, std::uint64_t n) {
  return {{"ID", id}, {"Name", ToBytes("name-" + std::to_string(id))}, {"N", n}};
}

// What a reader sees through a snapshot: the active columns, every index with its entry
// page, and the row counters.
struct Seen {
  std::vector<std::string> columns;
  std::vector<std::pair<std::string, page::PageID>> indexes;
  std::uint64_t totalRows = 0;
  std::uint64_t deletedRows = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "columns";
    for (const std::string& c : s.columns) os << ' ' << c;
    os << "; indexes";
    for (const auto& [name, entry] : s.indexes) os << ' ' << name << '@' << entry;
    return os << "; rows " << s.totalRows << " inserted, " << s.deletedRows << " deleted";
  }
};

Seen Describe(const TableSnapshot& s) {
  Seen seen;
  const TableSchema& schema = s.schema();
  if (const SchemaVersion* v = schema.version(schema.activeVersion())) {
    for (std::uint8_t pos : v->FieldIndices) {
      if (!util::IsHighBitSet(schema.fields()[pos].FieldType)) {
        seen.columns.push_back(schema.fields()[pos].FieldName);
      }
    }
  }
  for (const IndexMeta& m : s.catalog().metas()) seen.indexes.emplace_back(m.Name(), m.EntryPage);
  seen.totalRows = s.rows.TotalRows;
  seen.deletedRows = s.rows.DeletedRows;
  return seen;
}

class TableSnapshotTest : public kyvo::testing::CheckedDbTest {
 protected:
  // The database holds exactly the model.
  void Agree(const Model& model) {
    std::set<std::string> names;
    for (const Table* t : db_->tables().tables()) names.insert(t->Name());
    std::set<std::string> want;
    for (const auto& [name, mt] : model) want.insert(name);
    ASSERT_EQ(names, want);
    for (const auto& [name, mt] : model) {
      SCOPED_TRACE(name);
      Table* t = db_->FindTable(name);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->GetActiveFieldNames(), mt.columns);
      std::set<std::string> indexes;
      for (const IndexMeta& m : t->indexMeta().metas()) {
        if (m.IndexType != page::IndexTypePrimary) indexes.insert(m.Name());
      }
      EXPECT_EQ(indexes, mt.indexes);
      EXPECT_EQ(t->TotalRows(), mt.rows.size());
      EXPECT_EQ(t->RowsInserted(), mt.inserted);
      auto rows = Query(*t).Find();
      ASSERT_TRUE(rows) << rows.error().message();
      std::map<std::uint64_t, std::uint64_t> got;
      for (const ResultRow& r : *rows) {
        std::uint64_t id = 0, n = 0;
        for (const types::FieldValue& v : r) {
          if (v.FieldName == "ID") id = std::get<std::uint64_t>(v.Value);
          if (v.FieldName == "N") n = std::get<std::uint64_t>(v.Value);
        }
        got[id] = n;
      }
      ASSERT_EQ(got, mt.rows);
      // Through each secondary index too.
      auto hits = Query(*t).Where(Eq("N", std::uint64_t{3}, 4)).Count();
      ASSERT_TRUE(hits);
      EXPECT_EQ(*hits, static_cast<std::uint64_t>(std::count_if(
                           mt.rows.begin(), mt.rows.end(), [](const auto& kv) { return kv.second == 3; })));
    }
  }

};

TEST_F(TableSnapshotTest, PinnedStatesStayAndRollbacksPublishThemAgain) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // In memory: the run closes and reopens after every transaction.
    memory_ = std::make_unique<kyvo::testing::MemoryFileSystem>();
    fs_ = memory_.get();
    Open();
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Model model;
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Every live table pinned at Begin, as a reader would.
      struct Pinned {
        Table* table;
        TableSnapshot snapshot;
        Seen seen;
      };
      ASSERT_TRUE(db_->Begin());
      std::map<std::string, Pinned> pinned;
      for (Table* t : db_->tables().tables()) {
        const TableSnapshot s = t->Pin();
        pinned.emplace(t->Name(), Pinned{t, s, Describe(s)});
      }
      Model trial = model;
      const int ops = 1 + pick(4);
      for (int i = 0; i < ops; ++i) {
        const std::string name = "t" + std::to_string(pick(3));
        const int op = pick(8);
        SCOPED_TRACE("op " + std::to_string(op) + " on " + name);
        Table* t = db_->FindTable(name);
        if (t == nullptr) {
          auto made = db_->CreateTable(name, {{4, "ID"}, {6, "Name"}, {4, "N"}});
          ASSERT_TRUE(made);
          ASSERT_TRUE((*made)->CreateIndex("pk", page::IndexTypePrimary, {0}));
          trial[name] = ModelTable{};
          continue;
        }
        ModelTable& mt = trial[name];
        if (op <= 2) {
          // Rows in one of three key orders; enough of them to move index roots.
          std::vector<std::uint64_t> keys(static_cast<std::size_t>(50 + pick(300)));
          std::iota(keys.begin(), keys.end(), static_cast<std::uint64_t>(1 + pick(1000)));
          if (op == 1) std::reverse(keys.begin(), keys.end());
          if (op == 2) std::shuffle(keys.begin(), keys.end(), rng);
          for (std::uint64_t k : keys) {
            if (mt.rows.contains(k)) continue;
            ASSERT_TRUE(t->InsertRow(Row(k, k % 7)));
            mt.rows[k] = k % 7;
            ++mt.inserted;
          }
        } else if (op == 3 && !mt.rows.empty()) {
          const std::uint64_t at = std::next(mt.rows.begin(), pick(static_cast<int>(mt.rows.size())))->first;
          auto gone = Query(*t).Where(And(Ge("ID", at, 4), Le("ID", at + 20, 4))).Delete();
          ASSERT_TRUE(gone);
          std::erase_if(mt.rows, [&](const auto& kv) { return kv.first >= at && kv.first <= at + 20; });
        } else if (op == 4) {
          const std::string column = "c" + std::to_string(pick(2));
          const bool live = std::ranges::find(mt.columns, column) != mt.columns.end();
          if (live) {
            ASSERT_TRUE(t->DropField(column));
            std::erase(mt.columns, column);
          } else {
            ASSERT_TRUE(t->AddField(3, column));
            mt.columns.push_back(column);
          }
        } else if (op == 5) {
          const std::string index = "i" + std::to_string(pick(2));
          if (mt.indexes.contains(index)) {
            ASSERT_TRUE(db_->DropIndex(name, index));
            mt.indexes.erase(index);
          } else {
            ASSERT_TRUE(t->CreateIndex(index, page::IndexTypeSecondary, {2}));
            mt.indexes.insert(index);
          }
        } else if (op == 6) {
          ASSERT_TRUE(db_->DropTable(name));
          trial.erase(name);
        }
        // No pinned snapshot saw any of it.
        for (const auto& [pinnedName, p] : pinned) {
          ASSERT_EQ(Describe(p.snapshot), p.seen) << pinnedName;
        }
      }
      if (pick(2) == 0) {
        ASSERT_TRUE(db_->Commit());
        model = std::move(trial);
      } else {
        ASSERT_TRUE(db_->Rollback());
        // Each table pinned at Begin is back in the directory, the same object, with
        // exactly the state it had then: not a copy of it.
        for (const auto& [name, p] : pinned) {
          ASSERT_EQ(db_->FindTable(name), p.table) << name;
          const TableSnapshot now = p.table->Pin();
          EXPECT_EQ(now.state, p.snapshot.state) << name;
          EXPECT_EQ(Describe(now), p.seen) << name;
        }
      }
      Agree(model);
      Cycle();
      Agree(model);
    }
    ASSERT_TRUE(db_->Close());
    db_.reset();
    fs_ = nullptr;
  }
}

TEST_F(TableSnapshotTest, APinnedStateOutlivesFailedAndCommittedChanges) {
  Open();
  auto made = db_->CreateTable("t", {{4, "ID"}, {4, "N"}});
  ASSERT_TRUE(made);
  Table& t = **made;
  ASSERT_TRUE(t.CreateIndex("pk", page::IndexTypePrimary, {0}));
  ASSERT_TRUE(t.CreateIndex("by_n", page::IndexTypeSecondary, {1}));
  for (std::uint64_t id = 1; id <= 10; ++id) {
    ASSERT_TRUE(t.InsertRow({{"ID", id}, {"N", id}}));
  }
  const TableSnapshot before = t.Pin();
  const Seen seen = Describe(before);

  // A statement that fails (a duplicate key in a table of two indexes) publishes the
  // pinned state again, not a state rebuilt to look like it.
  auto dup = t.InsertRow({{"ID", std::uint64_t{5}}, {"N", std::uint64_t{0}}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), index::btree::ErrDuplicateKey));
  EXPECT_EQ(t.Pin().state, before.state);
  EXPECT_EQ(t.RowsInserted(), 10u);

  // Committed changes of every kind a reader uses: rows enough to move both indexes'
  // roots (first, while the writer still shares the pinned catalog), deletes, a new
  // column, a new index. The pinned snapshot sees none of it and keeps its own schema.
  for (std::uint64_t id = 11; id <= 3000; ++id) {
    ASSERT_TRUE(t.InsertRow({{"ID", id}, {"N", id % 5}}));
  }
  ASSERT_TRUE(Query(t).Where(Le("ID", std::uint64_t{3}, 4)).Delete());
  ASSERT_TRUE(t.AddField(3, "extra"));
  ASSERT_TRUE(t.CreateIndex("by_extra", page::IndexTypeSecondary, {2}));
  ASSERT_TRUE(db_->Flush());
  EXPECT_EQ(Describe(before), seen);
  const Seen now = Describe(t.Pin());
  EXPECT_EQ(now.columns, (std::vector<std::string>{"ID", "N", "extra"}));
  ASSERT_EQ(now.indexes.size(), 3u);
  EXPECT_NE(now.indexes[0].second, seen.indexes[0].second) << "the primary root moved";
  EXPECT_NE(now.indexes[1].second, seen.indexes[1].second) << "the secondary root moved";
  EXPECT_EQ(now.totalRows, 3000u);
  EXPECT_EQ(now.deletedRows, 3u);
  EXPECT_EQ(before.schema().offsetOf(before.schema().activeVersion(), 2), std::nullopt);
  ASSERT_TRUE(db_->Close());
}

}  // namespace
}  // namespace kyvo::core
