/*
 * Tests the time index's page lookup and its data-page writer against in-memory pages. Index
 * entries are packed records: a time key followed by a 4-byte big-endian page id. The `Entries`
 * and `Time` helpers build these images. `findDataPageByTime` is checked for entry order, ties,
 * signed times and narrow keys. `TimeDataPage` tests cover creating a page, appending to a found
 * page, and a full or missing page. In those cases a new page's id is written into the spare slot
 * behind the last entry and `errNeedNewEntry` is reported.
 */
#include "kyvo/core/index/timeindex/time_data_page.h"

#include <gtest/gtest.h>

#include "kyvo/common/endian.h"
#include "kyvo/core/rows/data_page.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index::timeindex {
namespace {

using datapage::DataPage;

// 12-byte entries (8-byte big-endian time, 4-byte page id) with room for one more.
Bytes Entries(const std::vector<std::pair<std::int64_t, std::uint32_t>>& timeID) {
  // The zeroed extra slot sits at offset 12 * size; the full-page tests read a newly opened page's
  // id from it.
  Bytes a((timeID.size() + 1) * 12, 0);
  for (std::size_t i = 0; i < timeID.size(); ++i) {
    // The cast to unsigned keeps the two's-complement bit pattern, so negative times are stored as
    // their raw bytes.
    StoreBE64(a.data() + 12 * i, static_cast<std::uint64_t>(timeID[i].first));
    StoreBE32(a.data() + 12 * i + 8, timeID[i].second);
  }
  return a;
}

Bytes Time(std::int64_t t) {
  Bytes b(8);
  StoreBE64(b.data(), static_cast<std::uint64_t>(t));
  return b;
}

TEST(FindDataPageByTime, PicksTheLastEntryNotAboveTheTime) {
  const Bytes e = Entries({{10, 1}, {20, 2}, {30, 3}});
  struct Case {
    std::int64_t t;
    PageID want;
  };
  // Trace: t=5 is below every entry and still gives the first page, 1; t=15 lies between 10 and 20
  // and gives 1; t=1000 lies above all and gives the last page, 3.
  for (const Case c : {Case{5, 1}, Case{10, 1}, Case{15, 1}, Case{20, 2}, Case{29, 2}, Case{30, 3},
                       Case{1000, 3}}) {
    EXPECT_EQ(findDataPageByTime(e, 12, 3, Time(c.t)), c.want) << "t=" << c.t;
  }
  // With a count of 0 there is no entry to pick, and the result is page 0.
  EXPECT_EQ(findDataPageByTime(e, 12, 0, Time(20)), 0u);
  // A count beyond the entries is clamped to them.
  EXPECT_EQ(findDataPageByTime(ByteView(e).first(36), 12, 1000, Time(1000)), 3u);
}

TEST(FindDataPageByTime, TakesTheNewestOfEqualEntries) {
  // Equal times stand newest first: page 7 was opened after page 6 after page 5.
  const Bytes e = Entries({{10, 1}, {20, 7}, {20, 6}, {20, 5}, {30, 3}});
  // At t=20 the first of the three equal entries in stored order is taken, which is page 7.
  EXPECT_EQ(findDataPageByTime(e, 12, 5, Time(20)), 7u);
  EXPECT_EQ(findDataPageByTime(e, 12, 5, Time(25)), 7u);
  const Bytes first = Entries({{20, 9}, {20, 8}});
  // A time below the first entry falls to that entry, even when it is one of a run of equals.
  EXPECT_EQ(findDataPageByTime(first, 12, 2, Time(5)), 9u);
  EXPECT_EQ(findDataPageByTime(first, 12, 2, Time(20)), 9u);
}

TEST(FindDataPageByTime, ReadsTimesAsSignedNumbers) {
  const Bytes e = Entries({{-10, 1}, {5, 2}});
  // Compared as unsigned bytes, the image of -10 would sort after that of 5. Getting page 1 for -7
  // and -20 shows that times are compared as signed numbers.
  EXPECT_EQ(findDataPageByTime(e, 12, 2, Time(-7)), 1u);
  EXPECT_EQ(findDataPageByTime(e, 12, 2, Time(-20)), 1u);
  EXPECT_EQ(findDataPageByTime(e, 12, 2, Time(6)), 2u);
}

TEST(FindDataPageByTime, NarrowKeysReadAsRightPadded) {
  // 2-byte keys: entries 0x0100 -> page 1, 0x0200 -> page 2.
  const Bytes e = {0x01, 0x00, 0, 0, 0, 1, 0x02, 0x00, 0, 0, 0, 2};
  // Key 0x01FF lies between 0x0100 and 0x0200, so it falls to the first entry, page 1.
  EXPECT_EQ(findDataPageByTime(e, 6, 2, Bytes{0x01, 0xFF}), 1u);
  EXPECT_EQ(findDataPageByTime(e, 6, 2, Bytes{0x02, 0x00}), 2u);
  EXPECT_EQ(findDataPageByTime(e, 3, 2, Bytes{0x02}), 0u);  // entries too short: id bytes 0
}

// A row image: version byte, 8-byte time, filler up to `size` bytes.
Bytes RowImage(std::int64_t t, std::size_t size) {
  // The size is at least 9, so the version byte and the 8-byte time always fit.
  Bytes r(std::max<std::size_t>(size, 9), 0xAB);
  r[0] = 1;
  StoreBE64(r.data() + 1, static_cast<std::uint64_t>(t));
  return r;
}

TEST(TimeDataPage, CreateDataPageStoresTheRowWithItsPK) {
  kyvo::testing::MemoryPages mem;
  const HandleDb h = mem.Handle();
  TimeDataPage p;
  const Bytes row = RowImage(100, 9);
  auto id = p.CreateDataPage(h, Time(100), 42, row);
  ASSERT_TRUE(id);
  auto dp = DataPage::Load(h, *id);
  ASSERT_TRUE(dp);
  EXPECT_EQ(dp->Count(), 1u);
  EXPECT_EQ(dp->MinPK(), 42u);
  EXPECT_EQ(dp->MaxPK(), 42u);
  // The pk is looked up by its 8-byte big-endian image, which is built with `Time`.
  auto found = dp->FindRowByPK(Time(42));
  ASSERT_TRUE(found);
  // The stored row is the 8-byte pk followed by the unchanged row image.
  EXPECT_EQ(Bytes(found->begin() + 8, found->end()), row);
}

TEST(TimeDataPage, InsertAppendsToTheFoundPage) {
  kyvo::testing::MemoryPages mem;
  const HandleDb h = mem.Handle();
  TimeDataPage p;
  auto a = p.CreateDataPage(h, Time(10), 1, RowImage(10, 20));
  auto b = p.CreateDataPage(h, Time(50), 2, RowImage(50, 20));
  ASSERT_TRUE(a && b);
  Bytes e = Entries({{10, *a}, {50, *b}});
  const Bytes before = e;
  // Time 30 falls under the entry for 10, so the row goes to page `a`, and no index entry is
  // needed.
  ASSERT_TRUE(p.Insert(h, e, 12, 2, Time(30), 3, RowImage(30, 20)));
  EXPECT_EQ(e, before);  // no new entry
  auto rows = DataPage::Load(h, *a)->GetAllRows();
  ASSERT_EQ(rows.size(), 2u);
  // The second row on page `a` starts with pk 3 as a big-endian u64.
  EXPECT_EQ(LoadBE64(rows[1].data()), 3u);
}

TEST(TimeDataPage, FullPageOpensANewOneAndAsksForAnEntry) {
  kyvo::testing::MemoryPages mem;
  const HandleDb h = mem.Handle();
  TimeDataPage p;
  // A stored row of 16300 bytes leaves no room for another of 48.
  auto a = p.CreateDataPage(h, Time(10), 1, RowImage(10, 16292));
  ASSERT_TRUE(a);
  Bytes e = Entries({{10, *a}});
  auto st = p.Insert(h, e, 12, 1, Time(20), 2, RowImage(20, 40));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "need new index entry");
  // The id of the new page lands in the spare slot just after the only entry.
  const PageID fresh = LoadBE32(e.data() + 12);
  EXPECT_NE(fresh, 0u);
  EXPECT_NE(fresh, *a);
  auto rows = DataPage::Load(h, fresh)->GetAllRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(LoadBE64(rows[0].data()), 2u);
  // The full page keeps only its original row.
  EXPECT_EQ(DataPage::Load(h, *a)->Count(), 1u);

  // Without 4 spare bytes behind the last entry nothing is written there.
  Bytes tight(12);
  std::copy_n(e.begin(), 12, tight.begin());
  auto st2 = p.Insert(h, tight, 12, 1, Time(20), 3, RowImage(20, 40));
  ASSERT_FALSE(st2);
  EXPECT_TRUE(Is(st2.error(), errNeedNewEntry));
}

TEST(TimeDataPage, EntryWithoutPageOpensANewOne) {
  kyvo::testing::MemoryPages mem;
  TimeDataPage p;
  Bytes e = Entries({{10, 0}});
  // An entry whose page id is 0 names no page, so `Insert` opens one and still asks for an index
  // entry.
  auto st = p.Insert(mem.Handle(), e, 12, 1, Time(20), 1, RowImage(20, 20));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errNeedNewEntry));
  EXPECT_NE(LoadBE32(e.data() + 12), 0u);
}

TEST(TimeDataPage, UnreadableDataPageFailsTheInsert) {
  kyvo::testing::MemoryPages mem;
  TimeDataPage p;
  Bytes e = Entries({{10, 777}});
  auto st = p.Insert(mem.Handle(), e, 12, 1, Time(20), 1, RowImage(20, 20));
  ASSERT_FALSE(st);
  // Page 777 was never written, so reading it fails with `ErrEOF`, and no page is created.
  EXPECT_TRUE(Is(st.error(), ErrEOF));
  EXPECT_EQ(mem.PageCount(), 0u);
}

TEST(TimeDataPage, RowTooLargeForAnyPageMakesNoPage) {
  kyvo::testing::MemoryPages mem;
  TimeDataPage p;
  // An image of 16333 bytes plus its 8-byte pk is more than a data page holds; the 16292-byte
  // image above still fit.
  auto id = p.CreateDataPage(mem.Handle(), Time(1), 1, Bytes(16333, 1));
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), datapage::ErrRowTooLarge));
  Bytes e = Entries({});
  EXPECT_FALSE(p.Insert(mem.Handle(), e, 12, 0, Time(1), 1, Bytes(16333, 1)));
  EXPECT_EQ(mem.NextPageID(), 2u);  // nothing allocated
}

TEST(IndexTimeEntry, DataEntryIsAFreshTimeDataPage) {
  IndexTimeEntry codec;
  auto a = codec.DataEntry();
  auto b = codec.DataEntry();
  EXPECT_NE(dynamic_cast<TimeDataPage*>(a.get()), nullptr);
  // Each call to `DataEntry` returns a distinct object.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kyvo::core::index::timeindex
