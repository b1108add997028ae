#include "kyvo/core/rows/data_page.h"

#include <gtest/gtest.h>

#include "kyvo/common/endian.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index::datapage {
namespace {

// A stored row: pk big-endian followed by `imageLen` bytes of `fill`.
Bytes StoredRow(std::uint64_t pk, std::size_t imageLen, std::uint8_t fill = 0xAB) {
  Bytes row(8 + imageLen, fill);
  StoreBE64(row.data(), pk);
  return row;
}

Bytes Key(std::uint64_t v) {
  Bytes k(8);
  StoreBE64(k.data(), v);
  return k;
}

class DataPageTest : public ::testing::Test {
 protected:
  // Builds and saves a page holding one row per pk, in the order given.
  page::PageID SavedPage(std::initializer_list<std::uint64_t> pks, std::size_t imageLen = 9) {
    DataPage dp = DataPage::New(h_);
    for (auto pk : pks) EXPECT_TRUE(dp.AppendRow(StoredRow(pk, imageLen)));
    EXPECT_TRUE(dp.Save());
    return dp.PageID();
  }
  DataPage MustLoad(page::PageID id) {
    auto dp = DataPage::Load(h_, id);
    EXPECT_TRUE(dp.has_value());
    return std::move(*dp);
  }

  testing::MemoryPages mem_;
  page::HandleDb h_ = mem_.Handle();
};

TEST_F(DataPageTest, NewPageWithOneRowHasItsLayoutOnDisk) {
  DataPage dp = DataPage::New(h_);
  const page::PageID id = dp.PageID();
  EXPECT_EQ(dp.Count(), 0u);
  EXPECT_FALSE(DataPage::Load(h_, id).has_value()) << "nothing is written before Save";

  ASSERT_TRUE(dp.AppendRow(StoredRow(7, 9)));  // 17-byte stored row
  EXPECT_EQ(dp.Count(), 1u);
  EXPECT_EQ(dp.MinPK(), 7u);
  EXPECT_EQ(dp.MaxPK(), 7u);
  ASSERT_TRUE(dp.Save());

  const page::PageBuf& img = *mem_.Page(id);
  EXPECT_EQ(img[0], page::PageTypeData);
  EXPECT_EQ(LoadLE32(&img[4]), id);
  EXPECT_EQ(LoadLE32(&img[8]), 0u);
  EXPECT_EQ(LoadLE32(&img[12]), 0u);
  EXPECT_EQ(LoadLE32(&img[16]), 61u);  // dataEnd = 40 + 4 + 17
  EXPECT_EQ(LoadLE32(&img[20]), 1u);
  EXPECT_EQ(LoadBE64(&img[24]), 7u);
  EXPECT_EQ(LoadBE64(&img[32]), 7u);
  EXPECT_EQ(LoadLE32(&img[40]), 17u);
  EXPECT_EQ(LoadBE64(&img[44]), 7u);

  DataPage back = MustLoad(id);
  EXPECT_EQ(back.Count(), 1u);
  EXPECT_EQ(back.PageID(), id);
  EXPECT_EQ(back.GetAllRows(), std::vector<Bytes>{StoredRow(7, 9)});
}

TEST_F(DataPageTest, LoadOfUnwrittenPageFails) {
  auto dp = DataPage::Load(h_, 99);
  ASSERT_FALSE(dp.has_value());
  EXPECT_TRUE(Is(dp.error(), ErrEOF));
}

TEST_F(DataPageTest, RangeFollowsUnsignedPkOrderAndIgnoresShortRows) {
  DataPage dp = DataPage::New(h_);
  ASSERT_TRUE(dp.AppendRow(StoredRow(5, 1)));
  ASSERT_TRUE(dp.AppendRow(StoredRow(3, 1)));
  ASSERT_TRUE(dp.AppendRow(StoredRow(0x8000000000000000ull, 1)));
  ASSERT_TRUE(dp.AppendRow(Bytes{0xFF, 0xFF}));  // shorter than a pk: range untouched
  EXPECT_EQ(dp.MinPK(), 3u);
  EXPECT_EQ(dp.MaxPK(), 0x8000000000000000ull);
  EXPECT_EQ(dp.Count(), 4u);
  EXPECT_EQ(dp.GetAllRows().size(), 4u);
}

TEST_F(DataPageTest, IsFullAndAppendBoundaries) {
  DataPage dp = DataPage::New(h_);
  EXPECT_TRUE(dp.IsFull(16340)) << "a slot ending exactly at the page end counts as full";
  EXPECT_FALSE(dp.IsFull(16339));

  auto tooBig = dp.AppendRow(Bytes(16341, 1));
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_TRUE(Is(tooBig.error(), ErrRowTooLarge));
  EXPECT_EQ(tooBig.error().message(), "row too large for a data page");
  EXPECT_EQ(dp.Count(), 0u);

  ASSERT_TRUE(dp.AppendRow(StoredRow(1, 16340 - 8)));  // fits exactly
  ASSERT_TRUE(dp.Save());
  EXPECT_EQ(LoadLE32(&(*mem_.Page(dp.PageID()))[16]), 16384u);
  auto full = dp.AppendRow(Bytes{});
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Is(full.error(), ErrPageFull));
  EXPECT_EQ(dp.Count(), 1u);
  EXPECT_EQ(MustLoad(dp.PageID()).GetAllRows().at(0), StoredRow(1, 16340 - 8));
}

TEST_F(DataPageTest, FindRowByPKStopsAtFirstLargerPk) {
  const page::PageID id = SavedPage({3, 5, 9});
  DataPage dp = MustLoad(id);
  EXPECT_EQ(dp.FindRowByPK(Key(5)), StoredRow(5, 9));
  EXPECT_EQ(dp.FindRowByPK(Key(9)), StoredRow(9, 9));
  EXPECT_FALSE(dp.FindRowByPK(Key(4)).has_value());
  EXPECT_FALSE(dp.FindRowByPK(Key(10)).has_value());
  EXPECT_FALSE(dp.FindRowByPK(Bytes{0, 0, 0, 5}).has_value()) << "short key";

  // Rows out of pk order show the early stop: 4 lies behind 5 and is never reached.
  DataPage odd = MustLoad(SavedPage({3, 5, 4}));
  EXPECT_FALSE(odd.FindRowByPK(Key(4)).has_value());
}

TEST_F(DataPageTest, FindRowByIndexKeyMatchesAtOffsetAndSkipsShortRows) {
  // 16-byte row: pk 1, version byte, 7 bytes (too short for offset 9 + 8).
  Bytes shortRow = StoredRow(1, 8, 0x11);
  // 17-byte row: pk 2, version byte, then the 8 key bytes at offset 9.
  Bytes row = StoredRow(2, 9, 0x11);
  StoreBE64(&row[9], 42);
  DataPage dp = DataPage::New(h_);
  ASSERT_TRUE(dp.AppendRow(shortRow));
  ASSERT_TRUE(dp.AppendRow(row));

  EXPECT_EQ(dp.FindRowByIndexKey(Key(42), 9), row);
  EXPECT_FALSE(dp.FindRowByIndexKey(Key(43), 9).has_value());
  // Offset 8 reads 0x11 then the first 7 key bytes: the short row now qualifies.
  Bytes at8(8, 0x11);
  EXPECT_EQ(dp.FindRowByIndexKey(at8, 8), shortRow);
  EXPECT_FALSE(dp.FindRowByIndexKey(Key(42), static_cast<std::size_t>(-1)).has_value());
}

// MarkSlotDeleted sets bit 31 of the slot's length word and nothing else; every reader
// skips the slot, also the pk lookup's direct guess (consecutive pks of equal slots).
TEST_F(DataPageTest, DeletedSlotsAreSkippedByEveryReader) {
  const page::PageID id = SavedPage({3, 4, 5, 9});
  const Bytes before(mem_.Page(id)->begin(), mem_.Page(id)->end());
  // The second slot (pk 4): slots are 4 + 17 bytes from offset 40.
  MarkSlotDeleted(*mem_.Page(id), 40 + 21);
  Bytes want = before;
  want[40 + 21 + 3] |= 0x80;
  EXPECT_EQ(Bytes(mem_.Page(id)->begin(), mem_.Page(id)->end()), want);
  MarkSlotDeleted(*mem_.Page(id), 40 + 21);
  EXPECT_EQ(Bytes(mem_.Page(id)->begin(), mem_.Page(id)->end()), want) << "marking twice";

  DataPage dp = MustLoad(id);
  EXPECT_FALSE(dp.FindRowByPK(Key(4)).has_value());
  EXPECT_EQ(dp.FindRowByPK(Key(5)), StoredRow(5, 9));
  EXPECT_EQ(dp.FindRowByPK(Key(9)), StoredRow(9, 9));
  EXPECT_EQ(dp.GetAllRows(), (std::vector<Bytes>{StoredRow(3, 9), StoredRow(5, 9), StoredRow(9, 9)}));
  Bytes k(8, 0xAB);
  EXPECT_EQ(dp.FindRowByIndexKey(k, 8), StoredRow(3, 9));
  EXPECT_EQ(dp.Count(), 4u);
  EXPECT_EQ(dp.View().LiveCount(), 3u);
  for (std::size_t off : {std::size_t{40}, std::size_t{40 + 42}, std::size_t{40 + 63}}) {
    MarkSlotDeleted(*mem_.Page(id), off);
  }
  EXPECT_EQ(MustLoad(id).View().LiveCount(), 0u);
  EXPECT_TRUE(MustLoad(id).GetAllRows().empty());
  EXPECT_FALSE(MustLoad(id).FindRowByPK(Key(3)).has_value());
}

// Pages whose counters or length words disagree yield the rows before the first slot
// that does not fit, and never read past the page.
TEST_F(DataPageTest, DamagedCountersYieldRowsBeforeFirstInvalidSlot) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::uint32_t dataEnd;
    std::uint32_t secondLenWord;  // 0 keeps the real one
    std::size_t wantRows;
  };
  const std::uint32_t twoSlots = 40 + 2 * 21;
  const Case cases[] = {
      {"count beyond dataEnd", 3, twoSlots, 0, 2},
      {"huge count", 0xFFFFFFFFu, twoSlots, 0, 2},
      {"dataEnd cuts second slot", 3, twoSlots - 1, 0, 1},
      {"dataEnd past the page", 3, 0xFFFFFFF0u, 0, 3},
      {"length word runs off the page", 3, 0xFFFFFFF0u, 0x7FFFFFFFu, 1},
      {"length word past dataEnd", 3, 40 + 3 * 21, 64, 1},
      {"dataEnd inside header", 3, 10, 0, 0},
      {"count zero", 0, 40 + 3 * 21, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const page::PageID id = SavedPage({3, 5, 9});
    std::uint8_t* img = mem_.Page(id)->data();
    StoreLE32(img + 20, c.count);
    StoreLE32(img + 16, c.dataEnd);
    if (c.secondLenWord != 0) StoreLE32(img + 40 + 21, c.secondLenWord);
    DataPage dp = MustLoad(id);
    EXPECT_EQ(dp.GetAllRows().size(), c.wantRows);
    EXPECT_EQ(dp.FindRowByPK(Key(9)).has_value(), c.wantRows == 3);
    EXPECT_EQ(dp.FindRowByIndexKey(Bytes(8, 0xAB), 9).has_value(), c.wantRows > 0);
  }
}

TEST_F(DataPageTest, AppendRefusesPageWithCorruptUsedSize) {
  for (std::uint32_t dataEnd : {0u, 39u, 16385u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(dataEnd);
    const page::PageID id = SavedPage({1});
    StoreLE32(mem_.Page(id)->data() + 16, dataEnd);
    DataPage dp = MustLoad(id);
    auto st = dp.AppendRow(StoredRow(2, 9));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrDataPageCorrupt));
  }
}

}  // namespace
}  // namespace kyvo::core::index::datapage
