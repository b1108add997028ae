/*
 * Exercises the node helpers directly on an in-memory page store: key order, entry layout, routing
 * in internal nodes, leaf search, the header checks of btLoad, and the leftmost-key descent. Nodes
 * are built with btNew and btInsEntry, and a test that reads a node back through btLoad or a
 * descent first stores its header with btWrite.
 */
#include "kyvo/core/index/btree/primary_node.h"

#include <gtest/gtest.h>

#include "kyvo/common/endian.h"
#include "kyvo/common/value.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index::btree {
namespace {

// Eight big-endian bytes, so bytewise order is numeric order and btCompareKeys takes its 8-byte
// path.
Bytes Key(std::uint64_t v) {
  Bytes k(8);
  StoreBE64(k.data(), v);
  return k;
}

TEST(BtCompareKeysTest, BytewiseUnsignedWithShorterPrefixFirst) {
  struct Case {
    Bytes a, b;
    int want;  // sign
  };
  const Case cases[] = {
      {{1, 2}, {1, 2}, 0}, {{1, 2}, {1, 3}, -1}, {{0x80}, {0x7F}, 1},  // unsigned bytes
      {{1}, {1, 0}, -1},                                               // a proper prefix is lower
      {{}, {0}, -1},       {{}, {}, 0},          {{2}, {1, 9, 9}, 1},
  };
  for (const Case& c : cases) {
    const int got = btCompareKeys(c.a, c.b);
    // Only the sign is compared, since the memcmp path may return any magnitude; the reversed call
    // checks that swapping the arguments flips the sign.
    EXPECT_EQ((got > 0) - (got < 0), c.want);
    const int rev = btCompareKeys(c.b, c.a);
    EXPECT_EQ((rev > 0) - (rev < 0), -c.want);
  }
}

TEST(BtMakeEntryTest, PadsOrCutsKeyToEightBytesAndStoresPageBigEndian) {
  const btEntry shortKey = btMakeEntry(Bytes{1, 2, 3}, 0x01020304);
  // Three key bytes plus five zeros of padding, then page 0x01020304 as 1, 2, 3, 4.
  EXPECT_EQ(Bytes(shortKey.begin(), shortKey.end()), (Bytes{1, 2, 3, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  const btEntry longKey = btMakeEntry(Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 7);
  // A ten-byte key keeps only its first eight bytes.
  EXPECT_EQ(Bytes(longKey.begin(), longKey.end()), (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 0, 7}));
}

class BtNodeTest : public ::testing::Test {
 protected:
  // An internal node with entries (key k_i -> child 100 + i).
  btNode Internal(std::initializer_list<std::uint64_t> keys) {
    btNode n = btNew(h_, false);
    std::size_t i = 0;
    for (auto k : keys) {
      // Child ids 100 + i let btRoute be checked against the expected index.
      btInsEntry(n, i, btMakeEntry(Key(k), static_cast<PageID>(100 + i)));
      ++i;
    }
    return n;
  }

  testing::MemoryPages mem_;
  HandleDb h_ = mem_.Handle();
};

TEST_F(BtNodeTest, ChildIdxTakesFirstGreaterKeyElseLast) {
  // The last key (3) plays no part in routing.
  btNode n = Internal({10, 20, 30, 3});
  struct Case {
    std::uint64_t key;
    std::size_t want;
  };
  // Key 10 is not greater than entry 0's key, so it goes to entry 1; 30 finds no greater key among
  // the first three and takes the last index, 3.
  const Case cases[] = {{0, 0}, {9, 0}, {10, 1}, {19, 1}, {20, 2}, {29, 2}, {30, 3}, {1000, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(btChildIdx(n, Key(c.key)), c.want) << c.key;
    EXPECT_EQ(btRoute(n, Key(c.key)), 100 + c.want) << c.key;
  }
  // An empty key is a proper prefix of every stored key, so it sorts below 10.
  EXPECT_EQ(btChildIdx(n, Bytes{}), 0u) << "an empty key routes to the first child";

  // A stale last key must not mislead the search for the entries before it.
  btNode five = Internal({10, 20, 30, 40, 3});
  // The search covers entries 0 to 3 only: 35 lands on 40 at index 3, and 40 finds nothing
  // greater, so it takes index 4.
  for (const Case& c : {Case{35, 3}, Case{40, 4}, Case{2, 0}, Case{25, 2}}) {
    EXPECT_EQ(btChildIdx(five, Key(c.key)), c.want) << c.key;
  }
  btNode six = Internal({10, 20, 30, 40, 50, 1});
  EXPECT_EQ(btChildIdx(six, Key(45)), 4u);
  EXPECT_EQ(btChildIdx(six, Key(55)), 5u);

  // With one entry the search range is empty and every key takes index count - 1 = 0.
  btNode one = Internal({5});
  EXPECT_EQ(btChildIdx(one, Key(0)), 0u);
  EXPECT_EQ(btChildIdx(one, Key(99)), 0u);
}

TEST_F(BtNodeTest, LeafFindAndPos) {
  btNode leaf = btNew(h_, true);
  for (std::uint64_t k : {10, 20, 30}) {
    // btLeafPos gives the insertion point that keeps the keys ascending.
    btInsEntry(leaf, btLeafPos(leaf, Key(k)), btMakeEntry(Key(k), static_cast<PageID>(k)));
  }
  EXPECT_EQ(leaf.count(), 3u);
  // UseSize is 32 + 12 * 3.
  EXPECT_EQ(leaf.info.Hdr.UseSize, 32u + 36u);
  EXPECT_EQ(btLeafPos(leaf, Key(5)), 0u);
  EXPECT_EQ(btLeafPos(leaf, Key(20)), 1u);
  EXPECT_EQ(btLeafPos(leaf, Key(25)), 2u);
  EXPECT_EQ(btLeafPos(leaf, Key(31)), 3u);
  EXPECT_EQ(btLeafFind(leaf, Key(30)), std::make_pair(std::size_t{2}, true));
  EXPECT_FALSE(btLeafFind(leaf, Key(25)).second);
  EXPECT_EQ(leaf.child(1), 20u);
}

TEST_F(BtNodeTest, LoadRejectsImpossibleNodes) {
  btNode n = Internal({1, 2});
  ASSERT_TRUE(btWrite(h_, n));
  ASSERT_TRUE(btLoad(h_, n.id()).has_value());
  EXPECT_FALSE(btLoad(h_, 0).has_value());
  // Page 12345 was never allocated, so the fetch fails.
  EXPECT_FALSE(btLoad(h_, 12345).has_value());

  std::uint8_t* img = mem_.Page(n.id())->data();
  // The header comment gives 16352 bytes after the header; 16352 / 12 = 1362 entries, so 1363 is
  // one too many.
  StoreLE32(img + page::hdr_off::kCount, 1363);  // more than a page holds
  EXPECT_FALSE(btLoad(h_, n.id()).has_value());
  StoreLE32(img + page::hdr_off::kCount, 0);  // an internal node that cannot route
  EXPECT_FALSE(btLoad(h_, n.id()).has_value());
  // Count is still 0, which a leaf may have.
  img[page::hdr_off::kIsLeaf] = 1;  // an empty leaf is fine
  EXPECT_TRUE(btLoad(h_, n.id()).has_value());
}

TEST_F(BtNodeTest, LeftmostKeyDescendsFirstChildren) {
  btNode leaf = btNew(h_, true);
  btInsEntry(leaf, 0, btMakeEntry(Key(7), 1));
  ASSERT_TRUE(btWrite(h_, leaf));
  btNode top = btNew(h_, false);
  btInsEntry(top, 0, btMakeEntry(Key(50), leaf.id()));
  ASSERT_TRUE(btWrite(h_, top));
  auto k = btLeftmostKey(h_, top);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(Bytes(k->begin(), k->end()), Key(7));

  // A self-referencing node ends the descent instead of looping.
  btNode loop = btNew(h_, false);
  // Child 0 is the node itself, so each step reloads the same node until kMaxTreeHeight ends the
  // descent with nullopt.
  btInsEntry(loop, 0, btMakeEntry(Key(1), loop.id()));
  ASSERT_TRUE(btWrite(h_, loop));
  EXPECT_FALSE(btLeftmostKey(h_, loop).has_value());
}

}  // namespace
}  // namespace kyvo::core::index::btree
