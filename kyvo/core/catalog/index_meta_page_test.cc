/*
 * Tests the index catalog. They cover the fixed 60-byte record image, the checks CreateIndex makes
 * on field count and name, how records spill onto chained pages, how loading skips deleted records
 * and stops on a NextPage loop, how keys are taken from rows by version, and how InsertRow hands a
 * row to registered index handlers. Every catalog lives on in-memory pages. Some tests damage the
 * page image byte by byte, knowing that records start right after the 20-byte page header.
 */
#include "kyvo/core/catalog/index_meta_page.h"

#include <gtest/gtest.h>

#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/testing/memory_pages.h"
#include "kyvo/testing/stub_index.h"

namespace kyvo::core {
namespace {

using page::PageHdr;
using testing::MemoryPages;
using testing::StubIndex;

// Columns a(int64) b(32byte) c(int32); version 1 = [0,1,2], version 2 = [0,2] (b
// dropped).
struct Schema {
  // Column b carries kDroppedBit but keeps its place in version 1's index list; version 2 lists
  // only columns 0 and 2.
  std::vector<types::FieldInfo> fields{{4, "a"}, {6 | types::kDroppedBit, "b"}, {3, "c"}};
  std::vector<SchemaVersion> versions{{1, {0, 1, 2}}, {2, {0, 2}}};
};

// Builds a version-1 image of 45 bytes: the version byte, then a as 8 big-endian bytes at offset
// 1, then b's 32-byte slot left zero, then c at offset 41 (1 + 8 + 32). For example, c = -1 stores
// FF FF FF FF there.
Bytes RowV1(std::uint64_t a, std::int32_t c) {
  Bytes row(1 + 8 + 32 + 4, 0);
  row[0] = 1;
  StoreBE64(&row[1], a);
  StoreBE32(&row[41], static_cast<std::uint32_t>(c));
  return row;
}

TEST(IndexMetaTest, RecordImageHasFixedOffsets) {
  IndexMeta m;
  m.IndexName[0] = 'p';
  m.IndexType = 2;
  m.FieldCnt = 2;
  m.FieldIDs[0] = 3;
  m.FieldIDs[1] = 7;
  m.EntryPage = 0x01020304;
  m.Flag = 0x80;
  // Filling with 0xEE first makes the zero checks below prove that Encode writes the reserved and
  // unused bytes instead of leaving them untouched.
  std::array<std::uint8_t, 60> b;
  b.fill(0xEE);
  m.Encode(b);
  EXPECT_EQ(b[0], 'p');
  // The layout is: name in bytes 0-23, type at 24, field count at 25, and field ids from 26 in 16
  // one-byte slots up to 41. EntryPage is little-endian at 44 and Flag is at 56.
  EXPECT_EQ(b[24], 2);
  EXPECT_EQ(b[25], 2);
  EXPECT_EQ(b[26], 3);
  EXPECT_EQ(b[27], 7);
  EXPECT_EQ(b[42], 0);  // reserved
  EXPECT_EQ(LoadLE32(&b[44]), 0x01020304u);
  EXPECT_EQ(LoadLE32(&b[48]), 0u);
  EXPECT_EQ(LoadLE32(&b[52]), 0u);
  EXPECT_EQ(b[56], 0x80);
  EXPECT_EQ(b[59], 0);
  EXPECT_EQ(IndexMeta::Decode(b), m);
  // Flag 0x80 marks the record as deleted.
  EXPECT_TRUE(m.IsDeleted());
}

// The field count must be between 1 and 16. The count is taken from the length of the field-id
// bytes.
TEST(IndexMetaPageTest, CreateIndexChecksCountAndName) {
  MemoryPages mem;
  IndexMetaPage cat(mem.Handle());
  ASSERT_TRUE(cat.Init(0));
  EXPECT_TRUE(Is(cat.CreateIndex("x", 2, Bytes{}).error(), ErrIndexFieldCount));
  EXPECT_EQ(cat.CreateIndex("x", 2, Bytes(17, 0)).error().message(), "index field count must 1-16");
  // The count is one byte: 256 columns read as 0.
  EXPECT_TRUE(Is(cat.CreateIndex("x", 2, Bytes(256, 0)).error(), ErrIndexFieldCount));
  // Init(0) and the three rejected creates together allocate no page.
  EXPECT_EQ(mem.PageCount(), 0u);  // nothing written

  // Sixteen fields is the upper bound and is accepted. A second create with the same name fails
  // even with another type and leaves one meta.
  ASSERT_TRUE(cat.CreateIndex("x", 2, Bytes(16, 1)));
  auto dup = cat.CreateIndex("x", 3, Bytes{0});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "index exists");
  EXPECT_EQ(cat.metas().size(), 1u);
}

TEST(IndexMetaPageTest, LongNamesAreCutTo24Bytes) {
  MemoryPages mem;
  IndexMetaPage cat(mem.Handle());
  ASSERT_TRUE(cat.Init(0));
  const std::string n24(24, 'n');
  auto m = cat.CreateIndex(n24, 2, Bytes{0});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name(), n24);
  // Stored without terminator: byte 24 of the record is the type.
  EXPECT_EQ((*mem.Page(cat.hdr().PageID))[20 + 24], 2);
  // saveMeta still finds it by its full 24-byte name.
  IndexMeta changed = *m;
  changed.EntryPage = 77;
  ASSERT_TRUE(cat.saveMeta(changed));
  // Reloading from the page shows that saveMeta wrote the changed record, not just the in-memory
  // copy.
  IndexMetaPage again(mem.Handle());
  ASSERT_TRUE(again.Init(cat.hdr().PageID));
  EXPECT_EQ(again.metas().at(0).EntryPage, 77u);

  // A 30-byte name is cut to its first 24 bytes. Any later name with the same 24-byte prefix
  // therefore collides and gets ErrIndexExists.
  const std::string n30 = std::string(24, 'z') + "abcdef";
  auto m30 = cat.CreateIndex(n30, 2, Bytes{0});
  ASSERT_TRUE(m30);
  EXPECT_EQ(m30->Name(), std::string(24, 'z'));
  EXPECT_TRUE(
      Is(cat.CreateIndex(std::string(24, 'z') + "other", 2, Bytes{0}).error(), ErrIndexExists));
}

// A page fits (16384 - 20) / 60 = 272 whole records, since 20 + 272 * 60 = 16340. The 273rd record
// goes to a new page whose UseSize is 20 + 60 = 80.
TEST(IndexMetaPageTest, The273rdIndexStartsASecondPage) {
  MemoryPages mem;
  IndexMetaPage cat(mem.Handle());
  ASSERT_TRUE(cat.Init(0));
  for (int i = 0; i < 273; ++i) {
    ASSERT_TRUE(cat.CreateIndex("i" + std::to_string(i), 5, Bytes{0}));
  }
  const page::PageID first = cat.hdr().PageID;
  const PageHdr h1 = PageHdr::Decode(*mem.Page(first));
  EXPECT_EQ(h1.UseSize, 20u + 272u * 60u);
  ASSERT_NE(h1.NextPage, 0u);
  // lastPageID follows the tail of the chain both after creates and after a fresh load.
  EXPECT_EQ(cat.lastPageID(), h1.NextPage);
  const PageHdr h2 = PageHdr::Decode(*mem.Page(h1.NextPage));
  EXPECT_EQ(h2.Type, page::PageTypeIndexMeta);
  EXPECT_EQ(h2.UseSize, 80u);

  IndexMetaPage loaded(mem.Handle());
  ASSERT_TRUE(loaded.Init(first));
  ASSERT_EQ(loaded.metas().size(), 273u);
  EXPECT_EQ(loaded.metas().back().Name(), "i272");
  EXPECT_EQ(loaded.lastPageID(), h1.NextPage);
}

TEST(IndexMetaPageTest, LoadSkipsDeletedRecordsAndSurvivesCycles) {
  MemoryPages mem;
  IndexMetaPage cat(mem.Handle());
  ASSERT_TRUE(cat.Init(0));
  ASSERT_TRUE(cat.CreateIndex("a", 2, Bytes{0}));
  ASSERT_TRUE(cat.CreateIndex("b", 2, Bytes{0}));
  auto& pg = *mem.Page(cat.hdr().PageID);
  // Offset 20 + 60 + 56 is the Flag byte of the second record.
  pg[20 + 60 + 56] = 0x80;               // mark "b" deleted
  // Header offset 12 holds NextPage. A page that points at itself checks that loading ends instead
  // of cycling.
  StoreLE32(&pg[12], cat.hdr().PageID);  // NextPage points to itself
  IndexMetaPage loaded(mem.Handle());
  ASSERT_TRUE(loaded.Init(cat.hdr().PageID));
  ASSERT_EQ(loaded.metas().size(), 1u);
  EXPECT_EQ(loaded.metas()[0].Name(), "a");
  // A deleted name may be declared again.
  EXPECT_TRUE(loaded.CreateIndex("b", 2, Bytes{0}));
}

TEST(IndexMetaPageTest, CreateIndexReturnsTheReadErrorOfTheLastPage) {
  MemoryPages mem;
  IndexMetaPage cat(mem.Handle());
  // A first page that was never written: the load fails, the create after it too.
  Status loaded = cat.Init(9);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), ErrEOF));
  auto r = cat.CreateIndex("a", 2, Bytes{0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  EXPECT_EQ(mem.PageCount(), 0u);
}

TEST(IndexMetaPageTest, ExtractIndexKeyFollowsTheRowsVersion) {
  MemoryPages mem;
  IndexMetaPage cat(mem.Handle());
  Schema s;
  // onC keys on column 2 (c); onB keys on column 1 (b).
  IndexMeta onC;
  onC.FieldCnt = 1;
  onC.FieldIDs[0] = 2;
  IndexMeta onB = onC;
  onB.FieldIDs[0] = 1;

  const Bytes v1 = RowV1(5, -1);
  // The dropped column b keeps its 32-byte slot in version-1 rows.
  EXPECT_EQ(cat.extractIndexKey(v1, onC, s.fields, 2, s.versions), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // The b key of a version-1 row is its 32 zero bytes.
  EXPECT_EQ(cat.extractIndexKey(v1, onB, s.fields, 2, s.versions), Bytes(32, 0));

  Bytes v2(1 + 8 + 4, 0);
  v2[0] = 2;
  v2[12] = 9;
  // In a version-2 row, c sits at offsets 9-12, so v2[12] = 9 gives 00 00 00 09.
  EXPECT_EQ(cat.extractIndexKey(v2, onC, s.fields, 2, s.versions), (Bytes{0, 0, 0, 9}));
  EXPECT_FALSE(cat.extractIndexKey(v2, onB, s.fields, 2, s.versions));  // b not in version 2

  Bytes unknown = v2;
  unknown[0] = 7;
  // Each of these gives no key: an unknown version byte, a row one byte short, an empty row, and a
  // FieldCnt of 0.
  EXPECT_FALSE(cat.extractIndexKey(unknown, onC, s.fields, 2, s.versions));
  EXPECT_FALSE(cat.extractIndexKey(Bytes(v2.begin(), v2.end() - 1), onC, s.fields, 2, s.versions));
  EXPECT_FALSE(cat.extractIndexKey(Bytes{}, onC, s.fields, 2, s.versions));
  IndexMeta none = onC;
  none.FieldCnt = 0;
  EXPECT_FALSE(cat.extractIndexKey(v2, none, s.fields, 2, s.versions));
}

TEST(IndexMetaPageTest, InsertRowDispatchesToRegisteredHandlers) {
  // Each Register binds a stub handler to one index type. Type 250 has no handler, yet InsertRow
  // still succeeds past it.
  auto first = StubIndex::Register(200);
  auto second = StubIndex::Register(201);
  first->newEntryPage = 42;
  MemoryPages mem;
  IndexMetaPage cat(mem.Handle());
  ASSERT_TRUE(cat.Init(0));
  Schema s;
  ASSERT_TRUE(cat.CreateIndex("first", 200, Bytes{0}));
  ASSERT_TRUE(cat.CreateIndex("unregistered", 250, Bytes{0}));
  ASSERT_TRUE(cat.CreateIndex("onB", 201, Bytes{1}));
  ASSERT_TRUE(cat.CreateIndex("onC", 201, Bytes{2}));

  Bytes v2(1 + 8 + 4, 0);
  v2[0] = 2;
  // v2[8] is the last byte of big-endian column a, so a = 3 and the 8-byte key ends in 03.
  v2[8] = 3;
  std::vector<std::pair<std::size_t, page::PageID>> moves;
  // The callback receives the index's position in metas() and the new entry page reported by its
  // handler.
  auto record = [&](std::size_t at, page::PageID entry) -> Status {
    moves.emplace_back(at, entry);
    return {};
  };
  ASSERT_TRUE(cat.InsertRow(s.fields, 11, v2, 2, s.versions, record));
  ASSERT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(first->calls[0].entryPage, 0u);
  EXPECT_EQ(first->calls[0].key, (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(first->calls[0].pk, 11u);
  EXPECT_EQ(first->calls[0].row, v2);
  EXPECT_EQ(first->calls[0].keyLen, 8u);
  // "onB" has no key in a version-2 row; "onC" gets the row.
  ASSERT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(second->calls[0].key, (Bytes{0, 0, 0, 0}));

  // The new entry page is reported, not recorded: the catalog a reader may hold stays as
  // it is until the caller records the move (on its copy), in memory and on the page.
  EXPECT_EQ(moves, (std::vector<std::pair<std::size_t, page::PageID>>{{0, 42}}));
  // InsertRow leaves the catalog's EntryPage alone. The move takes effect only through
  // setEntryPage, which also writes the page.
  EXPECT_EQ(cat.metas()[0].EntryPage, 0u);
  ASSERT_TRUE(cat.setEntryPage(0, 42));
  EXPECT_EQ(cat.metas()[0].EntryPage, 42u);
  IndexMetaPage loaded(mem.Handle());
  ASSERT_TRUE(loaded.Init(cat.hdr().PageID));
  EXPECT_EQ(loaded.metas()[0].EntryPage, 42u);
  ASSERT_TRUE(cat.InsertRow(s.fields, 12, v2, 2, s.versions, record));
  // The next insert passes the recorded entry page to the handler.
  EXPECT_EQ(first->calls[1].entryPage, 42u);
}

TEST(IndexMetaPageTest, InsertRowStopsAtTheFirstFailingIndex) {
  auto failing = StubIndex::Register(200);
  auto later = StubIndex::Register(201);
  const Error boom("boom");
  // The handler for type 200 returns this error. InsertRow passes it back unchanged and never
  // calls the handler registered after it.
  failing->fail = boom;
  MemoryPages mem;
  IndexMetaPage cat(mem.Handle());
  ASSERT_TRUE(cat.Init(0));
  Schema s;
  ASSERT_TRUE(cat.CreateIndex("failing", 200, Bytes{0}));
  ASSERT_TRUE(cat.CreateIndex("later", 201, Bytes{0}));
  auto st = cat.InsertRow(s.fields, 1, RowV1(1, 2), 1, s.versions,
                          [](std::size_t, page::PageID) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(failing->calls.size(), 1u);
  EXPECT_TRUE(later->calls.empty());
}

}  // namespace
}  // namespace kyvo::core
