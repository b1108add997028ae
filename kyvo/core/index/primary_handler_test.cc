#include "kyvo/core/index/primary_handler.h"

#include <gtest/gtest.h>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/datapage/data_page.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index {
namespace {

// A row image as the table writes it: version byte 1, the 8-byte key column, and a
// 6-byte text column.
Bytes Image(std::uint64_t key) {
  Bytes img(1 + 8 + 6, 0);
  img[0] = 1;
  StoreBE64(img.data() + 1, key);
  img[9] = 'r';
  img[10] = static_cast<std::uint8_t>('0' + key % 10);
  return img;
}

Bytes Stored(std::uint64_t pk, std::uint64_t key) {
  Bytes s(8);
  StoreBE64(s.data(), pk);
  Bytes img = Image(key);
  s.insert(s.end(), img.begin(), img.end());
  return s;
}

class PrimaryHandlerTest : public ::testing::Test {
 protected:
  // Inserts the row of `key` under `pk` and expects success.
  void Put(std::uint64_t pk, std::uint64_t key) {
    Bytes img = Image(key);
    auto r = handler_.Insert(h_, entry_, ByteView(img).subspan(1, 8), pk, img, 8);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(*r, entry_);
  }
  std::vector<Bytes> ScanAll(bool reverse) {
    std::vector<Bytes> rows;
    EXPECT_TRUE(handler_.RangeScan(h_, entry_, std::nullopt, std::nullopt, true, true, reverse,
                                   [&](ByteView r) {
                                     rows.emplace_back(r.begin(), r.end());
                                     return true;
                                   }));
    return rows;
  }

  testing::MemoryPages mem_;
  HandleDb h_ = mem_.Handle();
  PrimaryHandler handler_;
  PageID entry_ = 0;
};

TEST_F(PrimaryHandlerTest, RegisteredUnderCodeTwo) {
  EXPECT_NE(dynamic_cast<PrimaryHandler*>(Compose().GetHandler(page::IndexTypePrimary)), nullptr);
}

TEST_F(PrimaryHandlerTest, FirstInsertReportsRootAndStoresRowOnItsOwnPage) {
  Put(1, 10);
  ASSERT_NE(entry_, 0u);
  auto dps = handler_.GetDataPageIDs(h_, entry_);
  ASSERT_EQ(dps.size(), 1u);
  EXPECT_EQ(handler_.ReadDataPageRows(h_, dps[0]), std::vector<Bytes>{Stored(1, 10)});
  EXPECT_EQ(ScanAll(false), std::vector<Bytes>{Stored(1, 10)});
  EXPECT_TRUE(handler_.ReadDataPageRows(h_, 9999).empty());
}

TEST_F(PrimaryHandlerTest, RowsComeBackInKeyOrderAcrossRootSplit) {
  PageID firstRoot = 0;
  for (std::uint64_t k = 1; k <= 1363; ++k) {
    Put(k, k);
    if (k == 1) firstRoot = entry_;
  }
  EXPECT_NE(entry_, firstRoot) << "the root split is reported through the entry page";
  auto fwd = ScanAll(false);
  auto rev = ScanAll(true);
  ASSERT_EQ(fwd.size(), 1363u);
  ASSERT_EQ(rev.size(), 1363u);
  for (std::uint64_t k = 1; k <= 1363; ++k) {
    EXPECT_EQ(fwd[k - 1], Stored(k, k));
    EXPECT_EQ(rev[1363 - k], Stored(k, k));
  }
  auto dps = handler_.GetDataPageIDs(h_, entry_);
  ASSERT_EQ(dps.size(), 1363u);
  EXPECT_EQ(handler_.ReadDataPageRows(h_, dps[681]), std::vector<Bytes>{Stored(682, 682)});

  const Bytes lo = Stored(0, 600), hi = Stored(0, 700);  // keys at offset 9
  std::vector<std::uint64_t> got;
  EXPECT_TRUE(handler_.RangeScan(h_, entry_, ByteView(lo).subspan(9, 8), ByteView(hi).subspan(9, 8),
                                 true, false, true, [&](ByteView r) {
                                   got.push_back(LoadBE64(r.data()));
                                   return true;
                                 }));
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), 699u);
  EXPECT_EQ(got.back(), 600u);
}

TEST_F(PrimaryHandlerTest, DuplicateKeyIsRefusedAndLeavesNoPage) {
  Put(1, 10);
  Put(2, 20);
  const PageID before = entry_;
  const std::size_t pages = mem_.PageCount();
  Bytes img = Image(20);
  auto r = handler_.Insert(h_, entry_, ByteView(img).subspan(1, 8), 3, img, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), btree::ErrDuplicateKey));
  EXPECT_EQ(r.error().message(), "duplicate key");
  EXPECT_EQ(entry_, before);
  EXPECT_EQ(mem_.PageCount(), pages) << "the refused row's data page is handed back";
  EXPECT_EQ(ScanAll(false), (std::vector<Bytes>{Stored(1, 10), Stored(2, 20)}));
}

TEST_F(PrimaryHandlerTest, OversizedRowIsRefusedBeforeAnyPageIsAllocated) {
  Put(1, 10);
  const PageID next = mem_.NextPageID();
  Bytes img(datapage::layout::kMaxStoredRow - 8 + 1, 7);
  auto r = handler_.Insert(h_, entry_, Bytes(8, 7), 2, img, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), datapage::ErrRowTooLarge));
  EXPECT_EQ(mem_.NextPageID(), next);

  Bytes fits(datapage::layout::kMaxStoredRow - 8, 7);
  EXPECT_TRUE(handler_.Insert(h_, entry_, Bytes(8, 7), 2, fits, 8).has_value());
}

TEST_F(PrimaryHandlerTest, UnreadableRootFailsAndFreesTheDataPage) {
  entry_ = 4242;  // never written
  const std::size_t pages = mem_.PageCount();
  Bytes img = Image(1);
  auto r = handler_.Insert(h_, entry_, ByteView(img).subspan(1, 8), 1, img, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), btree::ErrLoadFailed));
  EXPECT_EQ(entry_, 4242u);
  EXPECT_EQ(mem_.PageCount(), pages);
}

TEST_F(PrimaryHandlerTest, KeyLengthCutsTheKey) {
  // Only the first keyLen bytes count: two keys that differ past them collide.
  Bytes a = Image(0x0102030405060708ull), b = Image(0x0102030405060709ull);
  ASSERT_TRUE(handler_.Insert(h_, entry_, ByteView(a).subspan(1, 8), 1, a, 4).has_value());
  auto r = handler_.Insert(h_, entry_, ByteView(b).subspan(1, 8), 2, b, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), btree::ErrDuplicateKey));
}

}  // namespace
}  // namespace kyvo::core::index
