// Tables stored through a primary-key index (type 2), end to end: inserts through
// Table::InsertRow, reopening the database, and reading rows back by page list, range
// scan and pk; plus the table rules that keep such an index usable.
#include <gtest/gtest.h>

#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/rows/data_page.h"
#include "kyvo/core/util/bytes.h"
#include "kyvo/testing/query_rows.h"
#include "kyvo/testing/scratch_dir.h"
#include "kyvo/testing/stub_index.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::core {
namespace {

using index::ByteView;
using testing::ScratchDir;
using testing::StubIndex;

// The object layer's layout: `_id` (int64, the same number as the pk) first.
const std::vector<types::FieldInfo> kColumns = {{4, "_id"}, {6, "Name"}, {4, "Age"}};

std::string NameOf(std::uint64_t id) { return "person-" + std::to_string(id); }

std::vector<types::FieldValue> Person(std::uint64_t id) {
  return {{"_id", id}, {"Name", ToBytes(NameOf(id))}, {"Age", std::uint64_t{20 + id % 50}}};
}

Bytes Key(std::uint64_t v) {
  Bytes k(8);
  StoreBE64(k.data(), v);
  return k;
}

// Checks that `stored` (pk + row image) is the row of person `id` under pk `id`.
void ExpectPerson(const Table& t, ByteView stored, std::uint64_t id) {
  ASSERT_GE(stored.size(), 8u);
  EXPECT_EQ(LoadBE64(stored.data()), id);
  auto values = t.deserializeRow(stored.subspan(8));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(values[0].Value), id);
  EXPECT_EQ(util::BytesToString(std::get<Bytes>(values[1].Value)), NameOf(id));
  EXPECT_EQ(std::get<std::uint64_t>(values[2].Value), 20 + id % 50);
}

class PrimaryTableTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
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
  void Reopen() {
    ASSERT_TRUE(db_->Close());
    db_.reset();
    Open();
  }
  Table* MakePersonTable() {
    auto t = db_->CreateTable("person", kColumns);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("primary.db");
  std::unique_ptr<DB> db_;
};

TEST_F(PrimaryTableTest, RowsSurviveReopenAndComeBackByPagesScansAndPk) {
  constexpr std::uint64_t kRows = 1400;  // past one leaf: the root splits
  {
    Table* t = MakePersonTable();
    ASSERT_TRUE(t->CreateIndex("pk_person", page::IndexTypePrimary, {0}));
    for (std::uint64_t id = 1; id <= kRows; ++id) {
      auto pk = t->InsertRow(Person(id));
      ASSERT_TRUE(pk) << pk.error().message();
      ASSERT_EQ(*pk, id);
    }
  }
  Reopen();

  Table* t = db_->FindTable("person");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TotalRows(), kRows);
  ASSERT_EQ(t->indexMeta().metas().size(), 1u);
  const IndexMeta& meta = t->indexMeta().metas()[0];
  ASSERT_NE(meta.EntryPage, 0u);
  index::IndexHandler* handler = index::Compose().GetHandler(meta.IndexType);
  ASSERT_NE(handler, nullptr);
  const page::HandleDb& h = db_->handle();

  // Full page list: rows packed onto shared pages, pages and rows in key order.
  const auto dps = handler->GetDataPageIDs(h, meta.EntryPage).value();
  ASSERT_GT(dps.size(), 1u);
  ASSERT_LT(dps.size(), kRows / 100);
  std::uint64_t next = 1;
  for (page::PageID dp : dps) {
    for (const Bytes& row : handler->ReadDataPageRows(h, dp)) ExpectPerson(*t, row, next++);
  }
  EXPECT_EQ(next, kRows + 1);

  // Range scans both ways, across the leaf boundary at 682.
  for (bool reverse : {false, true}) {
    std::vector<std::uint64_t> got;
    const Bytes lo = Key(600), hi = Key(700);
    ASSERT_TRUE(
        handler->RangeScan(h, meta.EntryPage, lo, hi, true, false, reverse, [&](ByteView row) {
          ExpectPerson(*t, row, LoadBE64(row.data()));
          got.push_back(LoadBE64(row.data()));
          return true;
        }));
    ASSERT_EQ(got.size(), 100u) << reverse;
    EXPECT_EQ(got.front(), reverse ? 699u : 600u);
    EXPECT_EQ(got.back(), reverse ? 600u : 699u);
  }

  // By pk.
  for (std::uint64_t id : {std::uint64_t{1}, std::uint64_t{681}, std::uint64_t{682}, kRows}) {
    auto row = t->indexMeta().ResolveByPK(id, t->Fields());
    ASSERT_TRUE(row.has_value()) << id;
    ExpectPerson(*t, *row, id);
  }
  EXPECT_FALSE(t->indexMeta().ResolveByPK(0, t->Fields()).has_value());
  EXPECT_FALSE(t->indexMeta().ResolveByPK(kRows + 1, t->Fields()).has_value());

  // Inserting after the reopen continues the numbering.
  auto pk = t->InsertRow(Person(kRows + 1));
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, kRows + 1);
  ExpectPerson(*t, *t->indexMeta().ResolveByPK(kRows + 1, t->Fields()), kRows + 1);
}

// A file of the layout earlier builds wrote, one row per data page, reads as before; new
// rows are packed behind the newest row from then on.
TEST_F(PrimaryTableTest, FileOfOneRowPerPageReadsAndIsExtendedPacked) {
  constexpr std::uint64_t kOld = 30;
  {
    Table* t = MakePersonTable();
    ASSERT_TRUE(t->CreateIndex("pk_person", page::IndexTypePrimary, {0}));
    // Written the way earlier builds wrote rows: a data page per row, entered into the
    // tree, and the row count in the table record.
    const page::HandleDb& h = db_->handle();
    auto latch = h.Lock();
    page::PageID root = 0;
    for (std::uint64_t id = 1; id <= kOld; ++id) {
      Bytes stored = Key(id);
      const Bytes image = t->serializeRow(Person(id));
      stored.insert(stored.end(), image.begin(), image.end());
      index::datapage::DataPage dp = index::datapage::DataPage::New(h);
      ASSERT_TRUE(dp.AppendRow(stored));
      ASSERT_TRUE(dp.Save());
      auto r = index::btree::BTreePKInsert(root, Key(id), dp.PageID(), h);
      ASSERT_TRUE(r && !r->found);
      root = r->root;
    }
    IndexMeta m = t->indexMeta().metas()[0];
    m.EntryPage = root;
    ASSERT_TRUE(t->indexMeta().saveMeta(m));
    page::PageBuf* dir = *h.Modify(t->tablePageID(), false);
    StoreLE64(dir->data() + t->tableStartOffset() + table_info::kTotalRows, kOld);
  }
  Reopen();
  Table* t = db_->FindTable("person");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->TotalRows(), kOld);
  const IndexMeta& meta = t->indexMeta().metas()[0];
  auto* handler = index::Compose().GetHandler(meta.IndexType);
  const auto oldPages = handler->GetDataPageIDs(db_->handle(), meta.EntryPage).value();
  ASSERT_EQ(oldPages.size(), kOld);

  auto all = Query(*t).Find();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kOld);
  for (std::uint64_t id = 1; id <= kOld; ++id) {
    auto row = t->indexMeta().ResolveByPK(id, t->Fields());
    ASSERT_TRUE(row) << id;
    ExpectPerson(*t, *row, id);
  }

  for (std::uint64_t id = kOld + 1; id <= kOld + 100; ++id) ASSERT_TRUE(t->InsertRow(Person(id)));
  const auto pages = handler->GetDataPageIDs(db_->handle(), meta.EntryPage).value();
  ASSERT_EQ(pages.size(), kOld) << "the new rows joined the newest row's page";
  const auto last = handler->ReadDataPageRows(db_->handle(), pages.back());
  ASSERT_EQ(last.size(), 101u);
  for (std::size_t i = 0; i < last.size(); ++i) ExpectPerson(*t, last[i], kOld + i);

  Reopen();
  t = db_->FindTable("person");
  std::uint64_t next = 1;
  ASSERT_TRUE(Query(*t).ScanImages([&](std::span<const std::uint8_t> image) {
    Bytes stored = Key(next);
    stored.insert(stored.end(), image.begin(), image.end());
    ExpectPerson(*t, stored, next++);
    return true;
  }));
  EXPECT_EQ(next, kOld + 101);
  ASSERT_TRUE(db_->Close());
  auto problems = cli::check::CheckDatabase(path_);
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty()) << problems->front();
}

TEST_F(PrimaryTableTest, DuplicateKeyLeavesNothingBehindInAnyIndex) {
  auto stub = StubIndex::Register(210);
  Table* t = MakePersonTable();
  // The stub comes first in the catalog: a refused row must not reach it either.
  ASSERT_TRUE(t->CreateIndex("stub", 210, {1}));
  ASSERT_TRUE(t->CreateIndex("pk_person", page::IndexTypePrimary, {0}));
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(t->InsertRow(Person(id)));
  ASSERT_EQ(stub->calls.size(), 3u);
  const page::PageID nextFree = db_->header().NextFreePage;

  auto dup = t->InsertRow(Person(2));  // pk would be 4, key 2 is taken
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), index::btree::ErrDuplicateKey));
  EXPECT_EQ(dup.error().message(), "duplicate key");
  EXPECT_EQ(t->TotalRows(), 3u);
  EXPECT_EQ(stub->calls.size(), 3u);
  EXPECT_EQ(db_->header().NextFreePage, nextFree) << "no page was allocated";

  auto next = t->InsertRow(Person(4));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 4u);
}

TEST_F(PrimaryTableTest, InsertThatALaterIndexRefusesLeavesNoIndexHoldingTheRow) {
  auto stub = StubIndex::Register(211);
  Table* t = MakePersonTable();
  ASSERT_TRUE(t->CreateIndex("pk_person", page::IndexTypePrimary, {0}));
  ASSERT_TRUE(t->CreateIndex("by_name", page::IndexTypeSecondary, {1}));
  ASSERT_TRUE(t->CreateIndex("stub", 211, {1}));
  ASSERT_TRUE(t->InsertRow(Person(1)));
  const page::PageID nextFree = db_->header().NextFreePage;

  // The stub takes and writes a page, then fails: the primary and secondary indexes
  // had stored the row already, and the page is taken back.
  stub->fail = Error("stub refused");
  stub->writeBeforeFailing = true;
  auto failed = t->InsertRow(Person(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stub refused");
  EXPECT_EQ(t->TotalRows(), 1u);
  EXPECT_FALSE(t->indexMeta().ResolveByPK(2, t->Fields()).has_value());
  EXPECT_EQ(db_->header().NextFreePage, nextFree);
  EXPECT_EQ(testing::FindRows(Query(*t)).size(), 1u);

  stub->fail.reset();
  auto next = t->InsertRow(Person(3));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, 2u) << "the refused row's number is free again";

  Reopen();
  Table* again = db_->FindTable("person");
  EXPECT_EQ(again->TotalRows(), 2u);
  EXPECT_EQ(testing::FindRows(Query(*again)).size(), 2u);
}

TEST_F(PrimaryTableTest, IndexBeforeThePrimaryFailingLeavesRowUncounted) {
  auto stub = StubIndex::Register(212);
  Table* t = MakePersonTable();
  ASSERT_TRUE(t->CreateIndex("stub", 212, {1}));
  ASSERT_TRUE(t->CreateIndex("pk_person", page::IndexTypePrimary, {0}));
  stub->fail = Error("stub refused");
  ASSERT_FALSE(t->InsertRow(Person(1)));
  EXPECT_EQ(t->TotalRows(), 0u);
  EXPECT_FALSE(t->indexMeta().ResolveByPK(1, t->Fields()).has_value());
  stub->fail.reset();
}

TEST_F(PrimaryTableTest, PrimaryIndexNeedsAnEightByteColumnFirstInEveryRow) {
  Table* t = MakePersonTable();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> positions;
  };
  const Case refused[] = {
      {"32-byte column", {1}},
      {"8-byte column not first", {2}},
      {"no such column", {9}},
      {"text key first, key second", {1, 0}},
  };
  for (const Case& c : refused) {
    auto r = t->CreateIndex(std::string("pk_") + c.name, page::IndexTypePrimary, c.positions);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrPrimaryKeyColumn)) << c.name;
  }
  EXPECT_TRUE(t->indexMeta().metas().empty());
  // Column counts the catalog refuses keep its own error.
  EXPECT_TRUE(
      Is(t->CreateIndex("pk_none", page::IndexTypePrimary, {}).error(), ErrIndexFieldCount));
  // Other kinds may key any column.
  EXPECT_TRUE(t->CreateIndex("by_age", page::IndexTypeSecondary, {2}));

  // A key column revived at the end of the row no longer stands first.
  auto other = db_->CreateTable("other", kColumns);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->DropField("_id"));
  ASSERT_TRUE((*other)->AddField(4, "_id"));
  auto late = (*other)->CreateIndex("pk_other", page::IndexTypePrimary, {0});
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrPrimaryKeyColumn));
}

TEST_F(PrimaryTableTest, KeyColumnOfPrimaryOrTimeIndexCannotBeDropped) {
  for (std::uint8_t type : {page::IndexTypePrimary, page::IndexTypeTime}) {
    SCOPED_TRACE(int{type});
    auto t = db_->CreateTable("t" + std::to_string(type), kColumns);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->CreateIndex("pk", type, {0}));
    const auto versions = (*t)->versions().size();
    auto r = (*t)->DropField("_id");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDropKeyColumn));
    EXPECT_EQ((*t)->versions().size(), versions);
    EXPECT_EQ((*t)->GetActiveFieldNames().size(), 3u);
    EXPECT_TRUE((*t)->DropField("Age")) << "other columns may go";
  }
  // A secondary index does not pin its column.
  auto s = db_->CreateTable("s", kColumns);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->CreateIndex("by_id", page::IndexTypeSecondary, {0}));
  EXPECT_TRUE((*s)->DropField("_id"));
}

}  // namespace
}  // namespace kyvo::core
