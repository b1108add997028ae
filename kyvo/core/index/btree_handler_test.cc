/*
 * Exercises the secondary-index handler as fetched from the registry, with each index in its own
 * in-memory page store. The Index helper owns the store, the handle derived from it and the tree's
 * entry page, and it checks every insert's returned root against that entry page. The tests cover
 * registration under both codes, leaf byte layout, ordering of equal keys by pk, inclusive,
 * exclusive and prefix bounds, and unsigned byte order of signed values. They also cover identical
 * pages for both codes, cutting and padding of keys, error paths that must leave the entry page
 * untouched, and removal down to an empty tree.
 */
#include "kyvo/core/index/btree_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/secondary.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index {
namespace {

// Big-endian bytes make byte-wise order match numeric order for unsigned values.
Bytes BE64(std::uint64_t v) {
  Bytes b(8);
  StoreBE64(b.data(), v);
  return b;
}

Bytes BE32(std::uint32_t v) {
  Bytes b(4);
  StoreBE32(b.data(), v);
  return b;
}

// One secondary index in its own page store, driven through the registered handler.
class Index {
 public:
  // The handler is looked up through the registry rather than constructed, so registration is
  // tested as well.
  explicit Index(std::uint8_t code = page::IndexTypeSecondary)
      : handler_(Compose().GetHandler(code)) {}
  Index(const Index&) = delete;  // the handle points into mem_
  Index& operator=(const Index&) = delete;

  // Passing key.size() as keyLen stores each key exactly as given, with no cutting or padding.
  void Insert(const Bytes& key, std::uint64_t pk) {
    const Bytes row = {1};  // the handler ignores the row
    Result<PageID> r = handler_->Insert(h_, entry_, key, pk, row, key.size());
    ASSERT_TRUE(r) << r.error().message();
    // The handler has already written the root into entry_, so the returned value must match it.
    EXPECT_EQ(*r, entry_);
  }

  std::vector<std::uint64_t> Scan(std::optional<Bytes> start, bool startInc,
                                  std::optional<Bytes> end, bool endInc, bool reverse) {
    std::vector<std::uint64_t> out;
    // A default KeyBound is left for an absent side, and the whole-range cases show it leaves that
    // side open.
    KeyBound s, e;
    if (start) s = ByteView(*start);
    if (end) e = ByteView(*end);
    EXPECT_TRUE(handler_->RangeScan(h_, entry_, s, e, startInc, endInc, reverse, [&](ByteView pk) {
      EXPECT_EQ(pk.size(), 8u);
      out.push_back(LoadBE64(pk.data()));
      return true;
    }));
    return out;
  }

  IndexHandler* handler() { return handler_; }
  kyvo::testing::MemoryPages& mem() { return mem_; }
  const HandleDb& handle() const { return h_; }
  PageID& entry() { return entry_; }

 private:
  IndexHandler* handler_;
  kyvo::testing::MemoryPages mem_;
  // This line relies on declaration order: mem_ is declared above h_, so it exists when the handle
  // is taken from it.
  HandleDb h_ = mem_.Handle();
  // 0 stands for a tree with no pages yet.
  PageID entry_ = 0;
};

using Pks = std::vector<std::uint64_t>;

TEST(BTreeHandlerTest, RegisteredOnceForBothSecondaryCodes) {
  IndexHandler* h5 = Compose().GetHandler(page::IndexTypeSecondary);
  ASSERT_NE(h5, nullptr);
  EXPECT_NE(dynamic_cast<BTreeHandler*>(h5), nullptr);
  EXPECT_EQ(Compose().GetHandler(page::IndexTypeBTree), h5);
}

TEST(BTreeHandlerTest, EqualKeysStandByPkAndScansHonourBounds) {
  Index idx;
  const std::uint64_t values[] = {7, 3, 7, 5};
  // Keys 7, 3, 7, 5 go to pks 1 to 4. Sorting by key and then pk gives (3,2), (5,4), (7,1), (7,3).
  for (std::uint64_t pk = 1; pk <= 4; ++pk) idx.Insert(BE64(values[pk - 1]), pk);

  // One leaf holding (3, 2), (5, 4), (7, 1), (7, 3).
  ASSERT_NE(idx.entry(), 0u);
  const page::PageBuf& leaf = *idx.mem().Page(idx.entry());
  page::IndexHead hd = page::IndexHead::Decode(leaf);
  EXPECT_EQ(hd.IsLeaf, 1);
  // 16 bytes per entry: 8 key bytes and the 8-byte pk.
  EXPECT_EQ(hd.EntryLen, 16);
  ASSERT_EQ(hd.Count, 4u);
  // 32 header bytes plus 4 entries of 16 bytes is 96.
  EXPECT_EQ(hd.Hdr.UseSize, 32u + 4 * 16);
  const std::uint64_t want[4][2] = {{3, 2}, {5, 4}, {7, 1}, {7, 3}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(LoadBE64(&leaf[32 + 16 * i]), want[i][0]);
    EXPECT_EQ(LoadBE64(&leaf[32 + 16 * i + 8]), want[i][1]);
  }

  const Bytes five = BE64(5), seven = BE64(7);
  struct Case {
    std::optional<Bytes> start;
    bool startInc;
    std::optional<Bytes> end;
    bool endInc, reverse;
    Pks want;
  };
  // Bounds compare the key alone, so an inclusive end of 7 takes both pk 1 and pk 3. An exclusive
  // start of 5 skips pk 4, and starting after 7 or ending before 3 yields nothing.
  const Case cases[] = {
      {five, true, seven, true, false, {4, 1, 3}},
      {five, true, seven, false, false, {4}},
      {five, true, seven, true, true, {3, 1, 4}},
      {five, false, seven, true, false, {1, 3}},
      {five, false, seven, true, true, {3, 1}},
      {five, true, seven, false, true, {4}},
      {std::nullopt, true, std::nullopt, true, false, {2, 4, 1, 3}},
      {std::nullopt, true, std::nullopt, true, true, {3, 1, 4, 2}},
      {seven, false, std::nullopt, true, false, {}},
      {std::nullopt, true, BE64(3), false, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idx.Scan(c.start, c.startInc, c.end, c.endInc, c.reverse), c.want)
        << "start " << (c.start ? LoadBE64(c.start->data()) : 0) << (c.startInc ? "i" : "x")
        << " end " << (c.end ? LoadBE64(c.end->data()) : 0) << (c.endInc ? "i" : "x")
        << (c.reverse ? " reverse" : "");
  }
}

// A 2-byte bound counts as equal to every 4-byte key it begins. The inclusive start {0,1}
// therefore takes 0x00010000, 0x0001007F and 0x0001FFFF before 0x00020000, while the exclusive
// start skips all three.
TEST(BTreeHandlerTest, ShortBoundMatchesEveryKeyItBegins) {
  Index idx;
  const std::uint32_t keys[] = {0x00020000, 0x00010000, 0x00000005, 0x0001FFFF, 0x0001007F};
  for (std::uint64_t pk = 1; pk <= 5; ++pk) idx.Insert(BE32(keys[pk - 1]), pk);
  const Bytes prefix = {0x00, 0x01};
  EXPECT_EQ(idx.Scan(prefix, true, std::nullopt, true, false), (Pks{2, 5, 4, 1}));
  EXPECT_EQ(idx.Scan(prefix, false, std::nullopt, true, false), (Pks{1}));
  EXPECT_EQ(idx.Scan(prefix, true, prefix, true, false), (Pks{2, 5, 4}));
  EXPECT_EQ(idx.Scan(prefix, true, prefix, true, true), (Pks{4, 5, 2}));
  // Only 0x00000005 lies before the prefix, so the reverse scan yields just pk 3.
  EXPECT_EQ(idx.Scan(std::nullopt, true, prefix, false, true), (Pks{3}));
}

TEST(BTreeHandlerTest, SignedNumbersOrderByTheirUnsignedBytes) {
  Index idx;
  const std::int32_t values[] = {-1, 2147483647, 0, -2147483647 - 1, 1, -100};
  for (std::uint64_t pk = 1; pk <= 6; ++pk) {
    // The cast keeps the two's-complement bits: -1 becomes 0xFFFFFFFF and sorts after every
    // non-negative value.
    idx.Insert(BE32(static_cast<std::uint32_t>(values[pk - 1])), pk);
  }
  // 0, 1, 2147483647, then the negatives from -2147483648 up to -1.
  EXPECT_EQ(idx.Scan(std::nullopt, true, std::nullopt, true, false), (Pks{3, 5, 2, 4, 6, 1}));
  EXPECT_EQ(idx.Scan(BE32(0), true, BE32(2147483647), true, false), (Pks{3, 5, 2}));
  // -100 is 0xFFFFFF9C, and the only key above it is -1. A descending scan from the top therefore
  // yields pk 1, then pk 6.
  EXPECT_EQ(idx.Scan(BE32(static_cast<std::uint32_t>(-100)), true, std::nullopt, true, true),
            (Pks{1, 6}));
}

TEST(BTreeHandlerTest, CodesThreeAndFiveWriteIdenticalPages) {
  Index three(page::IndexTypeBTree), five(page::IndexTypeSecondary);
  // Both indexes receive the same key sequence from a fixed seed, so their trees must grow
  // identically.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> val(0, 5000);
  for (std::uint64_t pk = 1; pk <= 4000; ++pk) {  // several leaves and a root split
    const Bytes key = BE32(val(rng));
    three.Insert(key, pk);
    five.Insert(key, pk);
  }
  EXPECT_EQ(three.entry(), five.entry());
  ASSERT_EQ(three.mem().PageCount(), five.mem().PageCount());
  ASSERT_GT(three.mem().PageCount(), 3u);
  for (PageID id = 2; id < three.mem().NextPageID(); ++id) {
    ASSERT_NE(three.mem().Page(id), nullptr);
    EXPECT_EQ(*three.mem().Page(id), *five.mem().Page(id)) << "page " << id;
    // Even the index registered under code 3 writes the secondary index-type byte on its pages.
    EXPECT_EQ((*three.mem().Page(id))[page::hdr_off::kIndexType], page::IndexTypeSecondary);
  }
}

TEST(BTreeHandlerTest, HoldsNoRowsAndEmptyIndexVisitsNothing) {
  Index idx;
  EXPECT_TRUE(idx.Scan(std::nullopt, true, std::nullopt, true, false).empty());
  // GetDataPageIDs returns an empty list both for an empty tree (entry page 0) and for a real
  // root.
  EXPECT_EQ(idx.handler()->GetDataPageIDs(idx.handle(), 0), std::vector<PageID>{});
  idx.Insert(BE64(1), 1);
  EXPECT_EQ(idx.handler()->GetDataPageIDs(idx.handle(), idx.entry()), std::vector<PageID>{});
  EXPECT_TRUE(idx.handler()->ReadDataPageRows(idx.handle(), idx.entry()).empty());
}

TEST(BTreeHandlerTest, KeyIsCutOrPaddedToKeyLength) {
  Index idx;
  const Bytes row = {1};
  const Bytes longKey = {9, 8, 7, 6, 5};
  ASSERT_TRUE(idx.handler()->Insert(idx.handle(), idx.entry(), longKey, 42, row, 3));
  const Bytes shortKey = {9};
  ASSERT_TRUE(idx.handler()->Insert(idx.handle(), idx.entry(), shortKey, 43, row, 3));
  const page::PageBuf& leaf = *idx.mem().Page(idx.entry());
  EXPECT_EQ(page::IndexHead::Decode(leaf).EntryLen, 11);
  // With keyLen 3 each entry takes 11 bytes. The padded key 9,0,0 (pk 43) sorts before the cut key
  // 9,8,7 (pk 42).
  const std::uint8_t want[22] = {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 43,
                                 9, 8, 7, 0, 0, 0, 0, 0, 0, 0, 42};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), leaf.begin() + 32));
}

TEST(BTreeHandlerTest, ErrorsLeaveTheEntryPageAlone) {
  Index idx;
  const Bytes row = {1};
  // Loading unwritten page 99 fails, and the entry page must stay 99.
  PageID entry = 99;  // never written
  Result<PageID> r = idx.handler()->Insert(idx.handle(), entry, BE64(1), 1, row, 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), btree::ErrSBTLoadFailed));
  EXPECT_EQ(entry, 99u);
  entry = 0;
  // A key length of 5000 exceeds the tree's maximum entry length.
  r = idx.handler()->Insert(idx.handle(), entry, BE64(1), 1, row, 5000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), btree::ErrSBTEntryLength));
  EXPECT_EQ(entry, 0u);
}

// Remove cuts or pads the key as Insert did, hands the new root back (0 once the tree
// is empty), and leaves the entry page alone when it fails.
TEST(BTreeHandlerTest, RemoveNamesTheEntryAsInsertCutItAndMovesTheEntryPage) {
  Index idx;
  const Bytes row = {1};
  ASSERT_TRUE(idx.handler()->Insert(idx.handle(), idx.entry(), Bytes{9, 8, 7, 6, 5}, 42, row, 3));
  ASSERT_TRUE(idx.handler()->Insert(idx.handle(), idx.entry(), Bytes{9}, 43, row, 3));
  PageID& entry = idx.entry();
  const PageID before = entry;
  // The key is cut to 9,8,7, which holds pk 42, not pk 43, so no entry matches.
  auto st = idx.handler()->Remove(idx.handle(), entry, Bytes{9, 8, 7, 6, 5}, 43);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrEntryNotFound));
  EXPECT_EQ(entry, before);
  ASSERT_TRUE(idx.handler()->Remove(idx.handle(), entry, Bytes{9, 8, 7, 6, 5}, 42));
  EXPECT_EQ(idx.Scan(std::nullopt, true, std::nullopt, true, false), (Pks{43}));
  // Spelling out the padding, 9,0,0 names the entry that Insert made from the key {9}.
  ASSERT_TRUE(idx.handler()->Remove(idx.handle(), entry, Bytes{9, 0, 0}, 43));
  EXPECT_EQ(entry, 0u);
  // Emptying the tree also frees its last leaf.
  EXPECT_EQ(idx.mem().PageCount(), 0u);

  // A deeper tree: emptied leaves collapse the root down to one leaf.
  for (std::uint64_t pk = 1; pk <= 3000; ++pk) idx.Insert(BE64(pk % 4), pk);
  PageID root = idx.entry();
  ASSERT_EQ(page::IndexHead::Decode(*idx.mem().Page(root)).IsLeaf, 0);
  for (std::uint64_t pk = 1; pk <= 3000; ++pk) {
    // Key 3 with pk above 2900 leaves pks 2903, 2907 and so on up to 2999, 25 entries in all.
    if (pk % 4 == 3 && pk > 2900) continue;  // the end of the last key's run stays
    ASSERT_TRUE(idx.handler()->Remove(idx.handle(), idx.entry(), BE64(pk % 4), pk)) << pk;
  }
  EXPECT_EQ(page::IndexHead::Decode(*idx.mem().Page(idx.entry())).IsLeaf, 1);
  EXPECT_EQ(idx.mem().PageCount(), 1u);
  EXPECT_EQ(idx.Scan(std::nullopt, true, std::nullopt, true, false).size(), 25u);
  PageID lost = 99;  // never written
  // A failed load during Remove must leave the caller's entry page untouched.
  st = idx.handler()->Remove(idx.handle(), lost, BE64(1), 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), btree::ErrSBTLoadFailed));
  EXPECT_EQ(lost, 99u);
}

}  // namespace
}  // namespace kyvo::core::index
