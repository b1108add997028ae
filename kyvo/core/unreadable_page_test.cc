// A page that cannot be read fails the operation that needs it: for each structure of a
// database (primary-key tree inner node and leaf, data page, secondary tree, compose
// chain, time index chain and its data page, table directory, index catalog, schema
// overflow page) the file is opened with that one page unreadable (a read fault of the
// fault file system) and every scan, count and lookup that reads it must fail with an
// error, never return fewer rows. The same operations on the sound file return every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/db.h"
#include "kyvo/core/file/file.h"
#include "kyvo/core/index/btree/primary_node.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/testing/fault_fs.h"

namespace kyvo::core {
namespace {

using kyvo::testing::FaultFileSystem;
using page::PageID;

constexpr const char* kPath = "/data/unreadable.db";
constexpr std::uint64_t kRows = 4000;     // several leaves under the primary root
constexpr std::uint64_t kTimeRows = 3000;  // several data pages on the time chain
constexpr std::int32_t kNMod = 7;

// The pages of each structure the cases make unreadable.
struct Pages {
  PageID primaryInner = 0;
  PageID primaryLeaf = 0;
  PageID dataPage = 0;
  PageID secondary = 0;
  PageID compose = 0;
  PageID timeChain = 0;
  PageID timeData = 0;
  PageID directory = 0;
  PageID catalog = 0;
  PageID overflow = 0;
  std::uint64_t leafKey = 0;  // a key whose entry is on primaryLeaf and row on dataPage
};

const IndexMeta* Meta(const Table& t, const std::string& name) {
  for (const IndexMeta& m : t.indexMeta().metas()) {
    if (m.Name() == name) return &m;
  }
  return nullptr;
}

// Builds the database: table "p" (ID, Name, N) with a primary, a secondary (N) and a
// compose (Name) index; time series "ts"; table "wide" whose schema needs an overflow
// page. Returns the files and the pages of each structure.
std::map<std::string, Bytes> Build(Pages& pages) {
  FaultFileSystem fs;
  OpenOptions options;
  options.fileSystem = &fs;
  auto db = DB::Open(kPath, options);
  EXPECT_TRUE(db);
  if (!db) return {};
  auto p = (*db)->CreateTable("p", {{4, "ID"}, {6, "Name"}, {3, "N"}});
  EXPECT_TRUE(p);
  if (!p) return {};
  EXPECT_TRUE((*p)->CreateIndex("pk_p", page::IndexTypePrimary, {0}));
  EXPECT_TRUE((*p)->CreateIndex("ix_n", page::IndexTypeSecondary, {2}));
  EXPECT_TRUE((*p)->CreateIndex("cx_name", page::IndexTypeCompose, {1}));
  for (std::uint64_t id = 1; id <= kRows; ++id) {
    EXPECT_TRUE((*p)->InsertRow({{"ID", id},
                                 {"Name", ToBytes("name-" + std::to_string(id))},
                                 {"N", static_cast<std::int32_t>(id % kNMod)}}));
  }
  auto ts = (*db)->CreateTable("ts", {{4, "T"}, {3, "V"}});
  EXPECT_TRUE(ts);
  if (!ts) return {};
  EXPECT_TRUE((*ts)->CreateIndex("pk_ts", page::IndexTypeTime, {0}));
  for (std::uint64_t i = 1; i <= kTimeRows; ++i) {
    EXPECT_TRUE((*ts)->InsertRow({{"T", 1000 + 10 * i}, {"V", static_cast<std::int32_t>(i)}}));
  }
  auto wide = (*db)->CreateTable("wide", {{4, "ID"}});
  EXPECT_TRUE(wide);
  if (!wide) return {};
  for (int i = 0; (*wide)->info().FirstOverflow == 0 && i < 200; ++i) {
    EXPECT_TRUE((*wide)->AddField(1, "column_" + std::to_string(i) + std::string(40, 'x')));
  }

  {
    auto latch = (*db)->handle().Lock();
    const page::HandleDb& h = (*db)->handle();
    pages.primaryInner = Meta(**p, "pk_p")->EntryPage;
    std::optional<index::btree::btNode> root = index::btree::btLoad(h, pages.primaryInner);
    EXPECT_TRUE(root && !root->isLeaf() && root->count() >= 2);
    if (root && root->count() >= 2) pages.primaryLeaf = root->child(1);
    std::optional<index::btree::btNode> leaf = index::btree::btLoad(h, pages.primaryLeaf);
    EXPECT_TRUE(leaf && leaf->isLeaf() && leaf->count() > 0);
    if (leaf && leaf->count() > 0) {
      pages.dataPage = leaf->child(0);
      pages.leafKey = LoadBE64(leaf->key(0).data());
    }
    pages.secondary = Meta(**p, "ix_n")->EntryPage;
    pages.compose = Meta(**p, "cx_name")->EntryPage;
    pages.timeChain = Meta(**ts, "pk_ts")->EntryPage;
    Result<std::vector<PageID>> timeData =
        index::Compose().GetHandler(page::IndexTypeTime)->GetDataPageIDs(h, pages.timeChain);
    EXPECT_TRUE(timeData && timeData->size() >= 3);
    if (timeData && !timeData->empty()) pages.timeData = (*timeData)[timeData->size() / 2];
    pages.directory = (*p)->tablePageID();
    pages.catalog = (*p)->info().FirstIndexID;
    pages.overflow = (*wide)->info().FirstOverflow;
  }
  EXPECT_TRUE((*db)->Close());
  return fs.Image(FaultFileSystem::Crash::kProcess);
}

// The operations a case runs on the opened file; each returns the number of rows it
// found or its error.
// kCount counts a key range from the primary tree's keys; kCountAll is answered from the
// table's live-row count and reads no page of the table, so it gives every row (no case
// lists it as reading the page).
enum class Op { kScan, kCount, kCountAll, kLookup, kByN, kByName, kTimeScan };

const char* OpName(Op op) {
  switch (op) {
    case Op::kScan: return "full scan of p";
    case Op::kCount: return "count of a key range of p";
    case Op::kCountAll: return "count of every row of p";
    case Op::kLookup: return "lookup of a key of p";
    case Op::kByN: return "query of p through the secondary index";
    case Op::kByName: return "query of p through the compose index";
    case Op::kTimeScan: return "full scan of ts";
  }
  return "?";
}

template <typename T>
Result<std::uint64_t> Rows(const Result<std::vector<T>>& r) {
  if (!r) return Fail(r.error());
  return static_cast<std::uint64_t>(r->size());
}

Result<std::uint64_t> RunOp(DB& db, Op op, const Pages& pages) {
  Table* p = db.FindTable("p");
  Table* ts = db.FindTable("ts");
  if (p == nullptr || ts == nullptr) return Fail("a table is missing");
  switch (op) {
    case Op::kScan: return Rows(Query(*p).Find());
    case Op::kCount: return Query(*p).Where(Ge("ID", std::uint64_t{1}, 4)).Count();
    case Op::kCountAll: return Query(*p).Count();
    case Op::kLookup: return Rows(Query(*p).Where(Eq("ID", pages.leafKey, 4)).Find());
    case Op::kByN: return Rows(Query(*p).Where(Eq("N", std::int32_t{3}, 3)).Find());
    case Op::kByName:
      return Rows(Query(*p).Where(Eq("Name", ToBytes("name-" + std::to_string(pages.leafKey)), 6))
                      .Find());
    case Op::kTimeScan: return Rows(Query(*ts).Find());
  }
  return Fail("unknown operation");
}

// The rows each operation finds in the sound file.
std::uint64_t Expected(Op op) {
  switch (op) {
    case Op::kScan:
    case Op::kCount:
    case Op::kCountAll: return kRows;
    case Op::kLookup:
    case Op::kByName: return 1;
    case Op::kByN: return kRows / kNMod + (kRows % kNMod >= 3 ? 1 : 0);
    case Op::kTimeScan: return kTimeRows;
  }
  return 0;
}

class UnreadablePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new std::map<std::string, Bytes>(Build(pages_)); }
  static void TearDownTestSuite() { delete files_; }

  static Pages pages_;
  static std::map<std::string, Bytes>* files_;
};

Pages UnreadablePageTest::pages_;
std::map<std::string, Bytes>* UnreadablePageTest::files_ = nullptr;

constexpr Op kAllOps[] = {Op::kScan,  Op::kCount,  Op::kCountAll, Op::kLookup,
                          Op::kByN,   Op::kByName, Op::kTimeScan};

TEST_F(UnreadablePageTest, TheSoundFileGivesEveryRow) {
  FaultFileSystem fs;
  fs.Load(*files_);
  OpenOptions options;
  options.fileSystem = &fs;
  auto db = DB::Open(kPath, options);
  ASSERT_TRUE(db) << db.error().message();
  for (Op op : kAllOps) {
    Result<std::uint64_t> n = RunOp(**db, op, pages_);
    ASSERT_TRUE(n) << OpName(op) << ": " << n.error().message();
    EXPECT_EQ(*n, Expected(op)) << OpName(op);
  }
  EXPECT_TRUE((*db)->Close());
}

TEST_F(UnreadablePageTest, AnUnreadablePageFailsEveryOperationThatReadsIt) {
  struct Case {
    const char* structure;
    PageID Pages::*page;
    bool openFails;        // the page is read while the database opens
    std::vector<Op> fail;  // operations that read the page
  };
  const std::vector<Case> cases = {
      {"primary tree inner node", &Pages::primaryInner, false,
       {Op::kScan, Op::kCount, Op::kLookup, Op::kByN, Op::kByName}},
      {"primary tree leaf", &Pages::primaryLeaf, false, {Op::kScan, Op::kCount, Op::kLookup}},
      {"data page", &Pages::dataPage, false, {Op::kScan, Op::kLookup, Op::kByName}},
      {"secondary tree", &Pages::secondary, false, {Op::kByN}},
      {"compose chain page", &Pages::compose, false, {Op::kByName}},
      {"time index page", &Pages::timeChain, false, {Op::kTimeScan}},
      {"time data page", &Pages::timeData, false, {Op::kTimeScan}},
      {"table directory page", &Pages::directory, true, {}},
      {"index catalog page", &Pages::catalog, true, {}},
      {"schema overflow page", &Pages::overflow, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.structure);
    const PageID id = pages_.*c.page;
    ASSERT_NE(id, 0u);
    FaultFileSystem fs;
    fs.Load(*files_);
    fs.FailReads(kPath, PageOffset(id), page::kPageSize);
    OpenOptions options;
    options.fileSystem = &fs;
    auto db = DB::Open(kPath, options);
    if (c.openFails) {
      ASSERT_FALSE(db) << "the open passed over the unreadable page";
      EXPECT_TRUE(Is(db.error(), Error::FromErrno(EIO))) << db.error().message();
      continue;
    }
    ASSERT_TRUE(db) << db.error().message();
    for (Op op : kAllOps) {
      Result<std::uint64_t> n = RunOp(**db, op, pages_);
      const bool reads = std::find(c.fail.begin(), c.fail.end(), op) != c.fail.end();
      if (reads) {
        EXPECT_FALSE(n) << OpName(op) << " returned " << *n << " rows";
      } else if (n) {
        // Any other operation fails too (it may reach the page by another path) or gives
        // every row: never fewer.
        EXPECT_EQ(*n, Expected(op)) << OpName(op);
      }
    }
    EXPECT_TRUE((*db)->Close());
  }
}

}  // namespace
}  // namespace kyvo::core
