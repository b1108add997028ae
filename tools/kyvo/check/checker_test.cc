/*
 * Tests the checker end to end. A suite fixture builds one sound database with the kyvo tool: a
 * table with several schema versions and three more indexes, a time-series table, and a table with
 * overflow schema text. Each damage case copies that database, writes raw bytes into it, and
 * expects a phrase in the joined report. Page ids are found through the engine (Pages) or by
 * following tree links by hand. Further tests cover random damage, which must never fail the call;
 * an index kind whose page list is one short; a writer's lock; and a hot journal left by a crash
 * on the fault file system.
 */
#include "tools/kyvo/check/checker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/pager/journal.h"
#include "kyvo/core/rows/data_page.h"
#include "kyvo/db.h"
#include "kyvo/record.h"
#include "kyvo/table.h"
#include "kyvo/testing/fault_fs.h"
#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/testing/run_tool.h"

namespace kyvo::cli::check {
namespace {

using core::page::PageID;
using kyvo::testing::ScratchDir;
using testing::At;
using testing::ReadBytes;
using testing::RunInProcess;
using testing::WriteBytes;

// Runs one tool command in process. The ASSERT returns only from this helper, so a nonzero exit
// fails the test while the caller goes on.
void Tool(const std::vector<std::string>& args, const std::string& input = "") {
  testing::ToolResult r = RunInProcess(args, input);
  ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
}

// Builds newline-terminated tool input from line(first) through line(last), both inclusive. For
// example, Lines(1, 3, f) gives three lines.
std::string Lines(int first, int last, const std::function<std::string(int)>& line) {
  std::string s;
  for (int i = first; i <= last; ++i) s += line(i) + "\n";
  return s;
}

// A failed open is a test failure and returns the single line "<open failed>". An empty-report
// expectation then fails visibly instead of matching.
std::vector<std::string> Check(const std::string& path) {
  Result<std::vector<std::string>> r = CheckDatabase(path);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<std::string>{"<open failed>"};
}

// Ends every line with a newline, so an empty report joins to "" and a substring search spans all
// lines.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Page ids of the structures of one table, found through the engine.
struct TablePages {
  // Page holding the table's record in the table directory.
  PageID directory = 0;
  PageID catalog = 0;
  PageID firstData = 0;
  std::vector<PageID> entryPages;  // per index, in catalog order
  // Offset of the table's record within the directory page, from tableStartOffset.
  std::uint16_t recordOffset = 0;
  // Stays 0 when the schema text fits in the record.
  PageID firstOverflow = 0;
};

// Opens the database through the engine and closes it before returning, so the raw writes that
// follow go to a file no handle holds. When the open or lookup fails, the fields stay 0.
TablePages Pages(const std::string& path, const std::string& table) {
  TablePages p;
  Result<std::unique_ptr<core::DB>> db = core::DB::Open(path);
  EXPECT_TRUE(db);
  if (!db) return p;
  core::Table* t = (*db)->FindTable(table);
  EXPECT_NE(t, nullptr);
  if (t != nullptr) {
    p.directory = t->tablePageID();
    p.recordOffset = t->tableStartOffset();
    p.catalog = t->info().FirstIndexID;
    p.firstData = t->info().FirstData;
    p.firstOverflow = t->info().FirstOverflow;
    for (const core::IndexMeta& m : t->indexMeta().metas()) p.entryPages.push_back(m.EntryPage);
  }
  EXPECT_TRUE((*db)->Close());
  return p;
}

// A database with every structure the checker walks: a table with several schema
// versions, secondary, compose and B+tree indexes and more rows than one primary leaf
// holds (so the trees have inner nodes); a time-series table spread over several data
// pages; a table whose schema text runs onto overflow pages.
class CheckerTest : public ::testing::Test {
 protected:
  // Built once for the suite. Tests only read it or copy it, so the sound file is never written
  // after setup.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    const std::string db = dir_->File("sound.db");
    Tool({"create", db, "person", "ID:int64", "Name:32byte", "Age:int64", "Score:int32"});
    // The first 700 rows are imported before any secondary index exists and before City exists.
    Tool({"import", db, "person"}, Lines(1, 700, [](int i) {
           return "{\"Name\": \"n" + std::to_string(i) + "\", \"Age\": " + std::to_string(i % 90) +
                  ", \"Score\": " + std::to_string((i * 37) % 200 - 100) + "}";
         }));
    // Each schema change between imports adds a version that later rows are stored under. The
    // three indexes are created on a filled table, then 700 more rows go through them.
    Tool({"add-column", db, "person", "City:32byte"});
    Tool({"create-index", db, "person", "idx_score", "5", "Score"});
    Tool({"create-index", db, "person", "idx_city", "4", "City"});
    Tool({"create-index", db, "person", "idx_name", "3", "Name"});
    Tool({"import", db, "person"}, Lines(701, 1400, [](int i) {
           return "{\"Name\": \"m" + std::to_string(i) + "\", \"City\": \"c" +
                  std::to_string(i % 7) + "\", \"Score\": " + std::to_string(i % 300) + "}";
         }));
    // Dropping Age and adding it back after the inserts leaves rows stored under older versions
    // than the active one.
    Tool({"drop-column", db, "person", "Age"});
    Tool({"insert", db, "person", "Name=late", "Score=1", "City=x"});
    Tool({"add-column", db, "person", "Age:int64"});

    // --time makes events a time-series table, walked through its time chain. Its 1500 rows have T
    // ascending by 3 from 1003 and spread over several data pages.
    Tool({"create", db, "events", "T:int64", "Kind:16byte", "--time"});
    Tool({"import", db, "events"}, Lines(1, 1500, [](int i) {
           return "{\"T\": " + std::to_string(1000 + i * 3) + ", \"Kind\": \"k" +
                  std::to_string(i % 5) + "\"}";
         }));

    // Twenty-four long column names make the schema text long enough to need overflow pages, which
    // SoundFileHasNoProblems confirms.
    Tool({"create", db, "wide", "ID:int64"});
    for (int i = 0; i < 24; ++i) {
      Tool({"add-column", db, "wide", "column_number_" + std::to_string(i) + ":int8"});
    }
    Tool({"insert", db, "wide", "column_number_3=7"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A fresh copy of the sound database.
  std::string Copy() {
    // Each call overwrites the same copy.db in this test's scratch directory, so one case never
    // sees another's damage.
    const std::string path = scratch_.File("copy.db");
    std::filesystem::copy_file(dir_->File("sound.db"), path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
  }

  // Shared by the whole suite; created in SetUpTestSuite and freed in TearDownTestSuite.
  static ScratchDir* dir_;
  ScratchDir scratch_;
};

ScratchDir* CheckerTest::dir_ = nullptr;

TEST_F(CheckerTest, SoundFileHasNoProblems) {
  const std::string path = dir_->File("sound.db");
  EXPECT_EQ(Joined(Check(path)), "");
  // The fixture really has what it claims: overflow schema text, inner tree nodes.
  TablePages wide = Pages(path, "wide");
  EXPECT_NE(wide.firstOverflow, 0u);
  TablePages person = Pages(path, "person");
  ASSERT_EQ(person.entryPages.size(), 4u);
  // Byte 28 of a tree page is read as its leaf flag, where 0 marks an inner node. Without inner
  // nodes the firstLeaf lookups below would not reach a leaf.
  EXPECT_EQ(ReadBytes(path, At(person.entryPages[0], 28), 1)[0], 0)
      << "the primary root should be an inner node";
}

TEST_F(CheckerTest, NewEmptyDatabaseHasNoProblems) {
  const std::string path = scratch_.File("empty.db");
  Tool({"create", path, "t", "ID:int64"});
  EXPECT_EQ(Joined(Check(path)), "");
}

// One damage and a text the report must contain.
struct Damage {
  // The case name shown by SCOPED_TRACE when its expectation fails.
  std::string name;
  // Writes the damage into the copy at the given path.
  std::function<void(const std::string& path)> apply;
  // A substring searched for in the joined report.
  std::string expect;
};

TEST_F(CheckerTest, ReportsDamage) {
  auto person = [](const std::string& p) { return Pages(p, "person"); };
  auto events = [](const std::string& p) { return Pages(p, "events"); };
  // Header fields and page links are written little-endian; ids inside tree and chain entries are
  // written big-endian with u32be.
  auto u32le = [](std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    StoreLE32(b.data(), v);
    return b;
  };
  auto u32be = [](std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    StoreBE32(b.data(), v);
    return b;
  };
  // The first leaf of the primary tree, reached through the root's first entry.
  auto firstLeaf = [](const std::string& p, PageID root) {
    return LoadBE32(ReadBytes(p, At(root, 32 + 8), 4).data());
  };
  // A primary leaf entry also holds its data page id 8 bytes in. So this is the data page of the
  // first entry of the first leaf.
  auto firstDataPage = [&](const std::string& p) {
    const PageID leaf = firstLeaf(p, person(p).entryPages[0]);
    return LoadBE32(ReadBytes(p, At(leaf, 32 + 8), 4).data());
  };

  const std::vector<Damage> cases = {
      {"bad magic", [](const std::string& p) { WriteBytes(p, 0, {'X'}); }, "not a kyvo database"},
      {"short file", [](const std::string& p) { std::filesystem::resize_file(p, 100); },
       "shorter than the 4096-byte header"},
      {"partial page",
       [](const std::string& p) {
         // Adds 100 bytes after the last whole page.
         std::filesystem::resize_file(p, std::filesystem::file_size(p) + 100);
       },
       "partial page of 100 bytes"},
      {"table count", [&](const std::string& p) { WriteBytes(p, 20, u32le(7)); },
       "TableCount is 7"},
      {"free list count", [&](const std::string& p) { WriteBytes(p, 44, u32le(2)); },
       "FreePageCount says 2"},
      {"next free page past the end",
       [&](const std::string& p) {
         // Raises NextFreePage by 5, creating five page ids that nothing claims; they are reported
         // as one run.
         const std::uint32_t next = LoadLE32(ReadBytes(p, 12, 4).data());
         WriteBytes(p, 12, u32le(next + 5));
       },
       "used by no structure"},
      {"row count",
       [&](const std::string& p) {
         TablePages t = person(p);
         // Overwrites two bytes of the record's row count, so it no longer matches the entries of
         // the primary index.
         WriteBytes(p, At(t.directory, t.recordOffset + 32), {0x01, 0x02});
       },
       "live rows, the primary index holds"},
      {"more rows deleted than inserted",
       [&](const std::string& p) {
         TablePages t = person(p);
         // Writes 0xFFFF into the count the message compares against TotalRows.
         WriteBytes(p, At(t.directory, t.recordOffset + 27), {0xFF, 0xFF});
       },
       "exceeds TotalRows"},
      {"directory loops",
       [&](const std::string& p) {
         TablePages t = person(p);
         // Sets the directory page's link at byte 12 to its own id. This forms a one-page loop
         // that the second claim of the page catches.
         WriteBytes(p, At(t.directory, 12), u32le(t.directory));
       },
       "is already used as table directory page"},
      {"catalog loops",
       [&](const std::string& p) {
         TablePages t = person(p);
         // The same one-page loop, this time on the first catalog page.
         WriteBytes(p, At(t.catalog, 12), u32le(t.catalog));
       },
       "is already used as table \"person\" index catalog page"},
      {"unknown index type",
       [&](const std::string& p) { WriteBytes(p, At(person(p).catalog, 20 + 60 + 24), {9}); },
       "unknown index type 9"},
      {"active version",
       [&](const std::string& p) {
         TablePages t = person(p);
         // 77 is not among the table's schema versions.
         WriteBytes(p, At(t.directory, t.recordOffset + 80), {77});
       },
       "active version 77 is not among the versions"},
      {"overflow page type",
       [&](const std::string& p) { WriteBytes(p, At(Pages(p, "wide").firstOverflow, 0), {3}); },
       "has page type 3, expected 6"},
      {"leaf keys out of order",
       [&](const std::string& p) {
         // Swaps the leaf's first two 12-byte entries (an 8-byte key and a 4-byte page id), so the
         // keys descend.
         const PageID leaf = firstLeaf(p, person(p).entryPages[0]);
         const auto a = ReadBytes(p, At(leaf, 32), 12);
         const auto b = ReadBytes(p, At(leaf, 44), 12);
         WriteBytes(p, At(leaf, 32), b);
         WriteBytes(p, At(leaf, 44), a);
       },
       "does not ascend"},
      {"leaf link",
       [&](const std::string& p) {
         // Sets the first leaf's next link to 0, so the leaf chain no longer reaches the leaves
         // that follow.
         WriteBytes(p, At(firstLeaf(p, person(p).entryPages[0]), 12), u32le(0));
       },
       "links to"},
      {"entry count",
       [&](const std::string& p) { WriteBytes(p, At(person(p).entryPages[0], 24), u32le(5000)); },
       "does not fit a node"},
      {"child points up the tree",
       [&](const std::string& p) {
         const PageID root = person(p).entryPages[0];
         // Makes the root's first child the root itself. The walk reaches the root again and its
         // claim fails.
         WriteBytes(p, At(root, 32 + 8), u32be(root));
       },
       "is already used as table \"person\", index \"pk_person\" node"},
      {"slot length",
       [&](const std::string& p) { WriteBytes(p, At(firstDataPage(p), 40), u32le(9000)); },
       "runs past the end of data"},
      {"row version",
       [&](const std::string& p) { WriteBytes(p, At(firstDataPage(p), 44 + 8), {99}); },
       "schema version 99"},
      {"pk range",
       [&](const std::string& p) { WriteBytes(p, At(firstDataPage(p), 32 + 7), {0x55}); },
       "recorded pk range"},
      {"data page id",
       [&](const std::string& p) { WriteBytes(p, At(firstDataPage(p), 4), u32le(3)); },
       "records its id as 3"},
      // Rows share data pages: a row whose key no entry holds is named by none.
      {"row named by no entry",
       [&](const std::string& p) {
         std::vector<std::uint8_t> key(8);
         StoreBE64(key.data(), 900000);
         // Rewrites the first row's pk, stored big-endian, as 900000.
         WriteBytes(p, At(firstDataPage(p), 40 + 4 + 8 + 1), key);
       },
       "is named by 0 leaf entries"},
      {"pks out of order on a shared page",
       [&](const std::string& p) {
         const PageID dp = firstDataPage(p);
         // The first slot's length plus its 4-byte length word gives the offset of the second slot
         // from byte 40. For a length of 60, slot is 64, the second slot starts at 104, and its pk
         // starts at 108, just as the first's starts at 44.
         const std::uint32_t slot = LoadLE32(ReadBytes(p, At(dp, 40), 4).data()) + 4;
         const auto a = ReadBytes(p, At(dp, 44), 8);
         const auto b = ReadBytes(p, At(dp, 40 + slot + 4), 8);
         WriteBytes(p, At(dp, 44), b);
         WriteBytes(p, At(dp, 40 + slot + 4), a);
       },
       "pks do not ascend along the page"},
      {"secondary entry pk",
       [&](const std::string& p) {
         // entryPages[1] is idx_score, the second index in catalog order. The write puts 99999
         // into the first entry of its first leaf.
         const PageID leaf = firstLeaf(p, person(p).entryPages[1]);
         WriteBytes(p, At(leaf, 32 + 4 + 4), u32be(99999));
       },
       "which the primary index does not hold"},
      {"secondary entry key",
       [&](const std::string& p) {
         const PageID leaf = firstLeaf(p, person(p).entryPages[1]);
         // 0x7F as the entry's first key byte, so its key no longer matches the row it names.
         WriteBytes(p, At(leaf, 32), {0x7F});
       },
       "holds key"},
      {"compose chain loops",
       [&](const std::string& p) {
         // entryPages[2] is idx_city, as the expected message shows. Its first chain page is
         // linked to itself.
         const PageID chain = person(p).entryPages[2];
         WriteBytes(p, At(chain, 12), u32le(chain));
       },
       "is already used as table \"person\", index \"idx_city\" chain page"},
      {"time entry without data page",
       [&](const std::string& p) { WriteBytes(p, At(events(p).entryPages[0], 32 + 8), u32be(0)); },
       "names no data page"},
      {"time entries out of order",
       [&](const std::string& p) { WriteBytes(p, At(events(p).entryPages[0], 32), {0xFF}); },
       "sorts below the entry before it"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // Every case starts from a fresh copy of the sound file.
    const std::string path = Copy();
    d.apply(path);
    const std::string report = Joined(Check(path));
    EXPECT_NE(report.find(d.expect), std::string::npos) << report;
  }
}

// After a table and an index are dropped, their pages are on the free list and the file
// is sound; damage to the free list or to the slots of deleted rows is reported, and so
// are a dropped structure's pages that were never freed.
TEST_F(CheckerTest, DroppedStructuresAndFreedPages) {
  const std::string sound = scratch_.File("dropped.db");
  std::filesystem::copy_file(dir_->File("sound.db"), sound,
                             std::filesystem::copy_options::overwrite_existing);
  // The drops put the table's and the index's pages on the free list; the file must still check
  // clean before any damage is done.
  Tool({"drop-table", sound, "events"});
  Tool({"drop-index", sound, "person", "idx_score"});
  ASSERT_EQ(Joined(Check(sound)), "");
  // FreePageStart sits at byte 40 of the header, little-endian. A zero head would mean the drops
  // freed nothing.
  const std::uint32_t freeHead = LoadLE32(ReadBytes(sound, 40, 4).data());
  ASSERT_NE(freeHead, 0u);
  auto u32le = [](std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    StoreLE32(b.data(), v);
    return b;
  };
  auto firstDataPage = [](const std::string& p) {
    const PageID root = Pages(p, "person").entryPages[0];
    const PageID leaf = LoadBE32(ReadBytes(p, At(root, 32 + 8), 4).data());
    return LoadBE32(ReadBytes(p, At(leaf, 32 + 8), 4).data());
  };
  const std::vector<Damage> cases = {
      {"free page holds data", [&](const std::string& p) { WriteBytes(p, At(freeHead, 100), {1}); },
       "holds data after its link"},
      {"free page also used by a table",
       [&](const std::string& p) {
         // The free head's link is set to person's catalog page. Since the free list is walked
         // last, the catalog has already claimed that page.
         const PageID catalog = Pages(p, "person").catalog;
         std::vector<std::uint8_t> link(4);
         StoreBE32(link.data(), catalog);
         WriteBytes(p, At(freeHead, 0), link);
       },
       "is already used as table \"person\" index catalog page"},
      {"dropped pages never freed",
       [&](const std::string& p) {
         // Zeroing FreePageStart and FreePageCount leaves the dropped pages claimed by nothing.
         WriteBytes(p, 40, u32le(0));
         WriteBytes(p, 44, u32le(0));
       },
       "used by no structure and not on the free list"},
      // The first row's slot marked deleted: the primary leaf and every secondary index
      // still name the row.
      {"index entries of a deleted row",
       [&](const std::string& p) {
         const PageID dp = firstDataPage(p);
         // Byte 43 is the top byte of the little-endian slot word at 40; ORing in 0x80 sets the
         // word's top bit and keeps its length bits.
         auto word = ReadBytes(p, At(dp, 40 + 3), 1);
         WriteBytes(p, At(dp, 40 + 3), {static_cast<std::uint8_t>(word[0] | 0x80)});
       },
       "which the primary index does not hold"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    const std::string path = scratch_.File("damaged.db");
    // Copies the dropped-structures file rather than the suite's, so every case starts from the
    // freed state.
    std::filesystem::copy_file(sound, path, std::filesystem::copy_options::overwrite_existing);
    d.apply(path);
    const std::string report = Joined(Check(path));
    EXPECT_NE(report.find(d.expect), std::string::npos) << report;
  }
}

// Random damage anywhere in a small database: the checker must always return (the
// sanitizer build turns any out-of-bounds read into a failure).
TEST_F(CheckerTest, RandomDamageNeverCrashes) {
  const std::string sound = scratch_.File("small.db");
  Tool({"create", sound, "t", "ID:int64", "Name:16byte", "N:int16"});
  Tool({"import", sound, "t"}, Lines(1, 40, [](int i) {
         return "{\"Name\": \"r" + std::to_string(i) + "\", \"N\": " + std::to_string(i) + "}";
       }));
  Tool({"create-index", sound, "t", "by_n", "5", "N"});
  Tool({"create-index", sound, "t", "by_name", "4", "Name"});
  Tool({"create", sound, "ts", "T:int64", "--time"});
  Tool({"import", sound, "ts"},
       Lines(1, 20, [](int i) { return "{\"T\": " + std::to_string(i) + "}"; }));
  // The small database must be sound before it is damaged, or problems found later would mean
  // nothing.
  ASSERT_EQ(Joined(Check(sound)), "");

  const std::string original = testing::ReadFileText(sound);
  const std::string path = scratch_.File("fuzz.db");
  // Fixed seed, so a failing round can be repeated exactly.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::string data = original;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) {
      // Half the damage goes to page headers and the first bytes of pages, where the
      // structure is; the rest anywhere.
      std::size_t pos;
      if (rng() % 2 == 0) {
        // The number of whole 16384-byte pages after the 4096-byte header. Structured damage hits
        // either the first 64 header bytes or the first 96 bytes of a random page.
        const std::size_t pages = (data.size() - 4096) / 16384;
        pos = rng() % 2 == 0 ? rng() % 64 : 4096 + (rng() % pages) * 16384 + rng() % 96;
      } else {
        pos = rng() % data.size();
      }
      // A quarter of the writes put 0xFF; the rest put a random byte.
      data[pos] = static_cast<char>(rng() % 4 == 0 ? 0xFF : rng() % 256);
    }
    testing::WriteFileText(path, data);
    Result<std::vector<std::string>> r = CheckDatabase(path);
    // Only that the call returns a result is checked; whatever problems it lists are not examined.
    ASSERT_TRUE(r) << "round " << round;
  }
}

// A secondary B+tree in every way, except that its page list leaves out the last page:
// a drop would lose that page.
class ForgetfulTree final : public core::index::IndexHandler {
 public:
  // The code this test registers the kind under.
  static constexpr std::uint8_t kCode = 243;
  using ByteView = core::index::ByteView;
  using HandleDb = core::page::HandleDb;

  const core::index::IndexKind& Kind() const override { return tree().Kind(); }
  // Returns the real tree's page list without its last page. The walk then finds one page more
  // than the kind lists.
  Result<std::vector<PageID>> Pages(const HandleDb& h, PageID entry) override {
    Result<std::vector<PageID>> pages = tree().Pages(h, entry);
    if (pages && !pages->empty()) pages->pop_back();
    return pages;
  }
  Status Remove(const HandleDb& h, PageID& entry, ByteView key, std::uint64_t pk) override {
    return tree().Remove(h, entry, key, pk);
  }
  Result<std::vector<PageID>> GetDataPageIDs(const HandleDb& h, PageID entry) override {
    return tree().GetDataPageIDs(h, entry);
  }
  Result<PageID> Insert(const HandleDb& h, PageID& entry, ByteView key, std::uint64_t pk,
                        ByteView row, std::size_t keyLen) override {
    return tree().Insert(h, entry, key, pk, row, keyLen);
  }
  Status RangeScan(const HandleDb& h, PageID entry, core::index::KeyBound start,
                   core::index::KeyBound end, bool startInclusive, bool endInclusive,
                   bool reverse, const core::index::Visit& visit) override {
    return tree().RangeScan(h, entry, start, end, startInclusive, endInclusive, reverse, visit);
  }
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, PageID dataPage) override {
    return tree().ReadDataPageRows(h, dataPage);
  }

 private:
  static core::index::IndexHandler& tree() {
    // Every other call is passed unchanged to the handler registered for IndexTypeSecondary.
    return *core::index::Compose().GetHandler(core::page::IndexTypeSecondary);
  }
};

TEST(CheckerKindPagesTest, KindWhosePagesDifferFromTheWalkIsReported) {
  // The kind must be registered before CreateIndex is called with its code.
  core::index::Compose().RegisterHandler(ForgetfulTree::kCode, std::make_shared<ForgetfulTree>());
  ScratchDir dir;
  const std::string path = dir.File("forgetful.db");
  Tool({"create", path, "t", "ID:int64", "Name:32byte"});
  Tool({"import", path, "t"}, Lines(1, 800, [](int i) {
         // For i from 1 to 800, i x 7919 % 800 takes each value 0..799 once, since 7919 and 800
         // share no factor. Names are unique but not inserted in key order.
         return "{\"Name\": \"name" + std::to_string(i * 7919 % 800) + "\"}";
       }));
  {
    Result<std::unique_ptr<core::DB>> db = core::DB::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    core::Table* t = (*db)->FindTable("t");
    ASSERT_NE(t, nullptr);
    // Both indexes are built on the same column, one under the forgetful code and one under the
    // real secondary kind, so their trees match.
    ASSERT_TRUE(t->CreateIndex("forgetful", ForgetfulTree::kCode, {1}));
    ASSERT_TRUE(t->CreateIndex("honest", core::page::IndexTypeSecondary, {1}));
    ASSERT_TRUE((*db)->Close());
  }
  // The same tree under the real kind passes; the forgetful kind's list is one short.
  const std::vector<std::string> problems = Check(path);
  // Exactly one problem, for the forgetful index only. The honest index's tree, walked the same
  // way, passes.
  ASSERT_EQ(problems.size(), 1u) << Joined(problems);
  EXPECT_NE(problems[0].find("index \"forgetful\": the index kind lists"), std::string::npos)
      << problems[0];
}

TEST(CheckerOpenTest, MissingFileIsAnError) {
  ScratchDir dir;
  Result<std::vector<std::string>> r = CheckDatabase(dir.File("none.db"));
  EXPECT_FALSE(r);
  // A failed check of a missing file does not create it.
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.db")));
}

// A writer holds the file: check takes the readers' lock and says the database is locked,
// rather than reading a commit that may be half written.
TEST(CheckerOpenTest, FileHeldByAWriterIsLocked) {
  ScratchDir dir;
  const std::string path = dir.File("w.db");
  Tool({"create", path, "t", "ID:int64", "Name:32byte"});
  Result<std::unique_ptr<core::DB>> writer = core::DB::Open(path);
  ASSERT_TRUE(writer) << writer.error().message();

  // The engine's Open still holds the writer's lock at this point.
  Result<std::vector<std::string>> r = CheckDatabase(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), core::ErrLocked)) << r.error().message();
  testing::ToolResult tool = RunInProcess({"check", path});
  // The tool exits with code 2 when the database is locked.
  EXPECT_EQ(tool.code, 2);
  EXPECT_NE(tool.err.find("database is locked"), std::string::npos) << tool.err;

  ASSERT_TRUE((*writer)->Close());
  // Once the writer closes, the same file checks clean.
  EXPECT_TRUE(Check(path).empty());
}

struct JournalRow : BaseModel {
  std::string Name;
  std::int32_t N = 0;
};
KYVO_RECORD(JournalRow, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "32byte"), KYVO_FIELD(N));

// What a process killed inside a commit leaves: a committed table of 200 rows, and a
// second commit of 2,000 more rows and a new table whose pages were written over the file
// before the process died (its header not yet), with the journal holding the first
// commit's images. Paths are those of the fault file system.
constexpr const char* kCrashPath = "c.db";

void WriteFile(const std::string& path, const Bytes& bytes) {
  // Truncates any existing file before writing the image.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
std::map<std::string, Bytes> CrashedInCommit() {
  // The same workload runs twice: once clean to count file operations, then on a second system
  // failing three operations before that count.
  auto run = [](kyvo::testing::FaultFileSystem& fs) {
    OpenOptions options;
    options.fileSystem = &fs;
    Result<DB> db = Open(kCrashPath, options);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Begin());
    auto t = UseTable<JournalRow>(*db, "t");
    ASSERT_TRUE(t) << t.error().message();
    for (int i = 0; i < 200; ++i) {
      JournalRow r;
      r.Name = "first-" + std::to_string(i);
      ASSERT_TRUE(t->Insert(&r));
    }
    ASSERT_TRUE(db->Commit());
    ASSERT_TRUE(db->Begin());
    for (int i = 0; i < 2000; ++i) {
      JournalRow r;
      r.Name = "second-" + std::to_string(i);
      r.N = i;
      if (!t->Insert(&r)) return;  // the dead process's later writes fail
    }
    if (!UseTable<JournalRow>(*db, "u")) return;
    // Under the fault, the commit may fail; the test judges only the files it leaves behind.
    IgnoreError(db->Commit(), "under a fault the call may fail; the checker judges the file it leaves");
  };
  kyvo::testing::FaultFileSystem clean;
  run(clean);
  // The commit ends with: write the header, sync the file, empty the journal, sync it.
  kyvo::testing::FaultFileSystem crashed;
  // Failing this near the end lands in the commit's last steps, so the journal still holds the
  // first commit's images.
  crashed.FailAt(clean.Ops() - 3);
  run(crashed);
  // The files as a killed process leaves them, keyed by path.
  return crashed.Image(kyvo::testing::FaultFileSystem::Crash::kProcess);
}

// After a crash, a hot journal is no damage: check reads the last commit through it, says
// in one line that the next open for writing rolls the unfinished commit back, finds the
// last commit sound and exits 0, and leaves both files as they were.
TEST(CheckerJournalTest, HotJournalIsCheckedAsTheLastCommit) {
  const std::map<std::string, Bytes> image = CrashedInCommit();
  const std::string journalName = core::pool::JournalPath(kCrashPath);
  // Without a journal in the image, the test would be checking an ordinary file.
  ASSERT_TRUE(image.contains(journalName));
  ScratchDir dir;
  const std::string path = dir.File(kCrashPath);
  // Written to real files, because CheckFile below runs on the default file system.
  for (const auto& [name, bytes] : image) WriteFile(dir.File(name), bytes);

  EXPECT_EQ(Joined(Check(path)), "");
  Result<CheckReport> report = CheckFile(path, core::DefaultFileSystem());
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->notes.size(), 1u);
  EXPECT_NE(report->notes[0].find("rolls the unfinished one back"), std::string::npos);

  testing::ToolResult tool = RunInProcess({"check", path});
  EXPECT_EQ(tool.code, 0) << tool.out << tool.err;
  // The tool prints each note and then "ok".
  EXPECT_EQ(tool.out, report->notes[0] + "\nok\n");
  // Checking leaves the database and its journal byte for byte as they were.
  EXPECT_EQ(ReadFile(path), image.at(kCrashPath));
  EXPECT_EQ(ReadFile(core::pool::JournalPath(path)), image.at(journalName));

  // The rows a reader sees are the last commit's, and a writer's open rolls back to them.
  testing::ToolResult dump = RunInProcess({"dump", path, "t", "--select", "_id", "--format", "jsonl"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  // 200 lines: only the first commit's rows are visible to a reader.
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 200);
  {
    // The engine's open takes the writer's side, which rolls the unfinished commit back.
    Result<std::unique_ptr<core::DB>> db = core::DB::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Close());
  }
  Result<CheckReport> after = CheckFile(path, core::DefaultFileSystem());
  ASSERT_TRUE(after);
  // After the rollback no hot journal remains, so there is no note.
  EXPECT_TRUE(after->notes.empty());
  EXPECT_EQ(Joined(after->problems), "");
}

}  // namespace
}  // namespace kyvo::cli::check
