#include "kyvo/core/index/btree/secondary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/secondary_layout.h"
#include "kyvo/testing/free_list_pages.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index::btree {
namespace {

using page::HandleDb;
using page::IndexHead;
using page::PageID;
namespace lay = sbt_layout;

// A key of `width` bytes that orders like `v`: v big-endian in the leading bytes (all 8
// of them when the key is that wide), zero after.
Bytes Key(std::uint64_t v, std::size_t width) {
  Bytes k(width, 0);
  std::uint8_t be[8];
  StoreBE64(be, v);
  if (width >= 8) {
    std::copy(be, be + 8, k.begin());
  } else {
    std::copy(be + 8 - width, be + 8, k.begin());
  }
  return k;
}

Bytes Entry(const Bytes& key, std::uint64_t pk) {
  Bytes e = key;
  e.resize(key.size() + 8);
  StoreBE64(e.data() + key.size(), pk);
  return e;
}

// The order keys are defined to have: common prefix, unsigned, no length tie-break.
int PrefixCompare(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  const int c = std::memcmp(a.data(), b.data(), n);
  return (c > 0) - (c < 0);
}

struct Item {
  Bytes key;
  std::uint64_t pk;
  bool operator==(const Item&) const = default;
};

// Sets the fill factor for one test and restores the default afterwards.
class FillFactor {
 public:
  explicit FillFactor(int f) { page::BTreeFillFactor = f; }
  ~FillFactor() { page::BTreeFillFactor = 100; }
};

// What the pages of a tree say, gathered by walking it from the root and checked against
// the tree's invariants on the way.
struct TreeShape {
  int depth = 0;               // levels, leaves included
  std::vector<PageID> leaves;  // in descent order
  std::vector<Item> entries;   // leaf entries in descent order
};

class Tree {
 public:
  explicit Tree(std::size_t keyWidth) : width_(keyWidth) {}
  Tree(const Tree&) = delete;  // the handle points into mem_
  Tree& operator=(const Tree&) = delete;

  void Insert(const Bytes& key, std::uint64_t pk) {
    Result<PageID> r = SBTInsert(root_, Entry(key, pk), h_);
    ASSERT_TRUE(r) << r.error().message();
    root_ = *r;
    model_.push_back({key, pk});
    sorted_.clear();
  }
  void Insert(std::uint64_t v, std::uint64_t pk) { Insert(Key(v, width_), pk); }

  // Removes the entry of (key, pk) and drops it from the model.
  void Remove(const Bytes& key, std::uint64_t pk) {
    Result<PageID> r = SBTRemove(root_, key, pk, h_);
    ASSERT_TRUE(r) << r.error().message();
    root_ = *r;
    auto it = std::find(model_.begin(), model_.end(), Item{key, pk});
    ASSERT_NE(it, model_.end());
    model_.erase(it);
    sorted_.clear();
  }

  // Page accounting: the tree's pages (SBTPages) and the free list together are every
  // page ever allocated, each in exactly one of them, and only the tree's are readable.
  void CheckPages() {
    Result<std::vector<PageID>> pages = SBTPages(root_, h_);
    ASSERT_TRUE(pages) << pages.error().message();
    store_.Account(*pages);
  }

  // Rewrites the pks of the leaves in place as `pkOf` maps them, keeping every key: the
  // tree then holds its ties in whatever order the map gives, as files written in
  // arrival order do. The model follows.
  template <typename Fn>
  void RewritePKs(Fn&& pkOf) {
    TreeShape s = Check();
    model_.clear();
    for (PageID leaf : s.leaves) {
      for (std::uint32_t i = 0; i < Head(leaf).Count; ++i) {
        std::uint8_t* e = mem_.Page(leaf)->data() + 32 + i * (width_ + 8);
        const std::uint64_t pk = pkOf(LoadBE64(e + width_));
        StoreBE64(e + width_, pk);
        model_.push_back({Bytes(e, e + width_), pk});
      }
    }
    sorted_.clear();
    anyTieOrder_ = true;
  }

  // The status of a scan with these bounds; what it visits is dropped.
  Status ScanStatus(std::optional<Bytes> start, bool startInc, std::optional<Bytes> end,
                    bool endInc, bool reverse) {
    KeyBound s, e;
    if (start) s = ByteView(*start);
    if (end) e = ByteView(*end);
    return SBTRangeScan(root_, h_, s, startInc, e, endInc, reverse, [](ByteView) { return true; });
  }

  std::vector<std::uint64_t> Scan(std::optional<Bytes> start, bool startInc,
                                  std::optional<Bytes> end, bool endInc, bool reverse,
                                  std::size_t stopAfter = SIZE_MAX) {
    std::vector<std::uint64_t> out;
    KeyBound s, e;
    if (start) s = ByteView(*start);
    if (end) e = ByteView(*end);
    Status st = SBTRangeScan(root_, h_, s, startInc, e, endInc, reverse, [&](ByteView pk) {
      EXPECT_EQ(pk.size(), 8u);
      out.push_back(LoadBE64(pk.data()));
      return out.size() < stopAfter;
    });
    EXPECT_TRUE(st);
    return out;
  }

  // The pks the model says a scan with these bounds yields.
  std::vector<std::uint64_t> Expect(const std::optional<Bytes>& start, bool startInc,
                                    const std::optional<Bytes>& end, bool endInc,
                                    bool reverse) const {
    std::vector<std::uint64_t> out;
    for (const Item& it : Sorted()) {
      if (start) {
        int c = PrefixCompare(it.key, *start);
        if (c < 0 || (c == 0 && !startInc)) continue;
      }
      if (end) {
        int c = PrefixCompare(it.key, *end);
        if (c > 0 || (c == 0 && !endInc)) continue;
      }
      out.push_back(it.pk);
    }
    if (reverse) std::reverse(out.begin(), out.end());
    return out;
  }

  // The model: entries by key, equal keys by pk.
  const std::vector<Item>& Sorted() const {
    if (sorted_.size() != model_.size()) {
      std::vector<std::size_t> order(model_.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = PrefixCompare(model_[a].key, model_[b].key);
        return c != 0 ? c < 0 : model_[a].pk < model_[b].pk;
      });
      sorted_.clear();
      for (std::size_t i : order) sorted_.push_back(model_[i]);
    }
    return sorted_;
  }

  // Walks the whole tree, checking every node's header and the tree's invariants.
  TreeShape Check() {
    TreeShape shape;
    if (root_ == 0) return shape;
    Walk(root_, 1, shape);
    // The leaf chain runs through the leaves in descent order, both ways.
    for (std::size_t i = 0; i < shape.leaves.size(); ++i) {
      IndexHead hd = Head(shape.leaves[i]);
      EXPECT_EQ(hd.Hdr.PrePage, i == 0 ? 0 : shape.leaves[i - 1]);
      EXPECT_EQ(hd.Hdr.NextPage, i + 1 == shape.leaves.size() ? 0 : shape.leaves[i + 1]);
    }
    if (anyTieOrder_) {
      // Ties may stand in any order; keys must still ascend.
      for (std::size_t i = 1; i < shape.entries.size(); ++i) {
        EXPECT_LE(PrefixCompare(shape.entries[i - 1].key, shape.entries[i].key), 0);
      }
      std::vector<Item> got = shape.entries;
      auto byKeyPK = [](const Item& a, const Item& b) {
        const int c = PrefixCompare(a.key, b.key);
        return c != 0 ? c < 0 : a.pk < b.pk;
      };
      std::sort(got.begin(), got.end(), byKeyPK);
      EXPECT_EQ(got, Sorted());
    } else {
      EXPECT_EQ(shape.entries, Sorted());
    }
    return shape;
  }

  IndexHead Head(PageID id) { return IndexHead::Decode(*mem_.Page(id)); }
  ByteView EntryAt(PageID id, std::uint32_t i) {
    const std::size_t len = width_ + 8;
    return ByteView(*mem_.Page(id)).subspan(page::kIndexHeadSize + i * len, len);
  }

  kyvo::testing::MemoryPages& mem() { return mem_; }
  const HandleDb& handle() const { return h_; }
  PageID root() const { return root_; }
  void set_root(PageID r) { root_ = r; }
  std::size_t size() const { return model_.size(); }

 private:
  // Returns the keys under `id` as (lowest, highest) after checking the subtree.
  std::pair<Bytes, Bytes> Walk(PageID id, int level, TreeShape& shape) {
    const std::size_t len = width_ + 8;
    page::PageBuf* pg = mem_.Page(id);
    EXPECT_NE(pg, nullptr) << "page " << id;
    if (!pg) return {};
    IndexHead hd = IndexHead::Decode(*pg);
    EXPECT_EQ(hd.Hdr.Type, page::PageTypeIndex);
    EXPECT_EQ(hd.Hdr.PageID, id);
    EXPECT_EQ(hd.IndexType, page::IndexTypeSecondary);
    EXPECT_EQ(hd.EntryLen, len);
    EXPECT_EQ(hd.Hdr.UseSize, 32 + len * hd.Count);
    EXPECT_LE(hd.Hdr.UseSize, page::kPageSize);
    EXPECT_TRUE(
        std::all_of(pg->begin() + hd.Hdr.UseSize, pg->end(), [](std::uint8_t b) { return b == 0; }))
        << "bytes past the entries of page " << id;
    if (hd.IsLeaf == 1) {
      if (shape.depth == 0) shape.depth = level;
      EXPECT_EQ(level, shape.depth) << "leaves at different depths";
      EXPECT_GT(hd.Count, 0u);
      shape.leaves.push_back(id);
      for (std::uint32_t i = 0; i < hd.Count; ++i) {
        ByteView e = EntryAt(id, i);
        shape.entries.push_back({Bytes(e.begin(), e.end() - 8), LoadBE64(e.data() + len - 8)});
      }
      ByteView first = EntryAt(id, 0), last = EntryAt(id, hd.Count - 1);
      return {Bytes(first.begin(), first.end() - 8), Bytes(last.begin(), last.end() - 8)};
    }
    EXPECT_EQ(hd.IsLeaf, 0);
    EXPECT_EQ(hd.Hdr.PrePage, 0u);
    EXPECT_EQ(hd.Hdr.NextPage, 0u);
    // A root with one child hands over to it; below the root removal may leave one.
    EXPECT_GE(hd.Count, level == 1 ? 2u : 1u);
    std::pair<Bytes, Bytes> range;
    Bytes prevHigh;
    for (std::uint32_t i = 0; i < hd.Count; ++i) {
      Bytes e(EntryAt(id, i).begin(), EntryAt(id, i).end());
      Bytes sep(e.begin(), e.end() - 8);
      EXPECT_EQ(LoadBE32(e.data() + len - 8), 0u) << "zero field of an inner entry";
      if (i > 0) {
        Bytes prevSep(EntryAt(id, i - 1).begin(), EntryAt(id, i - 1).end() - 8);
        EXPECT_LE(PrefixCompare(prevSep, sep), 0) << "separators out of order in " << id;
      }
      auto [low, high] = Walk(LoadBE32(e.data() + len - 4), level + 1, shape);
      if (i > 0) {
        EXPECT_LE(PrefixCompare(sep, low), 0) << "separator above a key under its child";
        EXPECT_LE(PrefixCompare(prevHigh, sep), 0) << "key left of a separator above it";
      }
      if (i == 0) range.first = low;
      range.second = high;
      prevHigh = high;
    }
    return range;
  }

  kyvo::testing::FreeListPages store_;
  kyvo::testing::MemoryPages& mem_ = store_.mem();
  HandleDb h_ = store_.Handle();
  std::size_t width_;
  PageID root_ = 0;
  std::vector<Item> model_;
  mutable std::vector<Item> sorted_;  // model_ sorted, rebuilt after changes
  bool anyTieOrder_ = false;          // ties may stand in any order (RewritePKs)
};

TEST(SecondaryTreeTest, LeafSplitsAt1023rdEntryIntoHalvesUnderNewRoot) {
  Tree t(8);  // L = 16
  for (std::uint64_t v = 1; v <= 1022; ++v) t.Insert(v, 1000 + v);
  const PageID leaf = t.root();
  EXPECT_EQ(t.Head(leaf).Count, 1022u);
  EXPECT_EQ(t.Head(leaf).Hdr.UseSize, 16384u);
  EXPECT_EQ(t.Head(leaf).IsLeaf, 1);

  t.Insert(1023, 2023);
  ASSERT_NE(t.root(), leaf);
  IndexHead root = t.Head(t.root());
  EXPECT_EQ(root.IsLeaf, 0);
  ASSERT_EQ(root.Count, 2u);
  EXPECT_EQ(root.Hdr.UseSize, 32u + 2 * 16);
  const PageID right = lay::EntryChild(t.EntryAt(t.root(), 1));
  EXPECT_EQ(lay::EntryChild(t.EntryAt(t.root(), 0)), leaf);
  EXPECT_EQ(t.Head(leaf).Count, 511u);
  EXPECT_EQ(t.Head(right).Count, 512u);
  // Separators: each child's first key followed by four zero bytes.
  Bytes sep0 = Key(1, 8), sep1 = Key(512, 8);
  sep0.resize(12);
  sep1.resize(12);
  EXPECT_EQ(Bytes(t.EntryAt(t.root(), 0).begin(), t.EntryAt(t.root(), 0).begin() + 12), sep0);
  EXPECT_EQ(Bytes(t.EntryAt(t.root(), 1).begin(), t.EntryAt(t.root(), 1).begin() + 12), sep1);
  TreeShape s = t.Check();
  EXPECT_EQ(s.depth, 2);
  EXPECT_EQ(s.leaves, (std::vector<PageID>{leaf, right}));
}

TEST(SecondaryTreeTest, FillFactorLowersTheSplitPoint) {
  FillFactor ff(50);  // T = 8192: a leaf of L = 16 holds (8192 - 32) / 16 = 510 entries
  Tree t(8);
  for (std::uint64_t v = 1; v <= 510; ++v) t.Insert(v, v);
  EXPECT_EQ(t.Head(t.root()).IsLeaf, 1);
  t.Insert(511, 511);
  TreeShape s = t.Check();
  ASSERT_EQ(s.leaves.size(), 2u);
  EXPECT_EQ(t.Head(s.leaves[0]).Count, 255u);
  EXPECT_EQ(t.Head(s.leaves[1]).Count, 256u);
}

TEST(SecondaryTreeTest, InnerNodeSplitsIntoHalvesAndPromotesTheMiddleSeparator) {
  // L = 264: a leaf holds 61 entries, an inner node splits when an insert brings it to 61.
  Tree t(256);
  std::uint64_t v = 0;
  PageID firstInnerRoot = 0;
  while (true) {
    ++v;
    t.Insert(v, v);
    if (t.Head(t.root()).IsLeaf == 1) continue;
    if (firstInnerRoot == 0) firstInnerRoot = t.root();
    if (t.root() != firstInnerRoot) break;
  }
  IndexHead root = t.Head(t.root());
  ASSERT_EQ(root.Count, 2u);
  const PageID left = lay::EntryChild(t.EntryAt(t.root(), 0));
  const PageID right = lay::EntryChild(t.EntryAt(t.root(), 1));
  EXPECT_EQ(left, firstInnerRoot);
  EXPECT_EQ(t.Head(left).Count, 30u);
  EXPECT_EQ(t.Head(right).Count, 31u);
  // The promoted separator is the right node's first separator.
  EXPECT_TRUE(std::equal(t.EntryAt(t.root(), 1).begin(), t.EntryAt(t.root(), 1).end() - 4,
                         t.EntryAt(right, 0).begin()));
  EXPECT_EQ(t.Check().depth, 3);
  EXPECT_EQ(t.Scan(std::nullopt, true, std::nullopt, true, false), t.Expect({}, 1, {}, 1, 0));
}

// Keys below every separator go to the first child; a first-child split then promotes a
// separator below the parent's first one. Descending keys do that at every level.
TEST(SecondaryTreeTest, DescendingKeysKeepSeparatorsAscending) {
  FillFactor ff(50);
  Tree t(256);  // 30 entries per leaf, inner nodes split at 30
  for (std::uint64_t v = 8000; v >= 1; --v) t.Insert(v, 8001 - v);
  TreeShape s = t.Check();
  EXPECT_GE(s.depth, 4);
  EXPECT_EQ(s.entries.size(), 8000u);
  EXPECT_EQ(t.Scan(Key(1234, 256), true, Key(1500, 256), false, false),
            t.Expect(Key(1234, 256), true, Key(1500, 256), false, false));
  EXPECT_EQ(t.Scan(Key(1234, 256), false, Key(1500, 256), true, true),
            t.Expect(Key(1234, 256), false, Key(1500, 256), true, true));
  // Inserting into the middle after the descent still lands in order.
  for (std::uint64_t v = 1; v <= 8000; v += 7) t.Insert(v, 10000 + v);
  t.Check();
}

// One key value spanning several leaves: an inclusive start bound equal to it must reach
// back to the first of those leaves, left of every separator that equals the key.
TEST(SecondaryTreeTest, DuplicateRunAcrossLeavesKeepsInsertionOrder) {
  FillFactor ff(50);
  Tree t(256);
  std::uint64_t pk = 0;
  for (int i = 0; i < 20; ++i) t.Insert(1, ++pk);
  for (int i = 0; i < 600; ++i) t.Insert(5, ++pk);
  for (int i = 0; i < 20; ++i) t.Insert(9, ++pk);
  for (int i = 0; i < 15; ++i) t.Insert(5, ++pk);  // later equals go after the earlier ones
  TreeShape s = t.Check();
  EXPECT_GE(s.depth, 3);
  int leavesWithFive = 0;
  for (PageID leaf : s.leaves) {
    IndexHead hd = t.Head(leaf);
    for (std::uint32_t i = 0; i < hd.Count; ++i) {
      if (PrefixCompare(lay::EntryKey(t.EntryAt(leaf, i)), Key(5, 256)) == 0) {
        ++leavesWithFive;
        break;
      }
    }
  }
  EXPECT_GE(leavesWithFive, 3);

  const Bytes five = Key(5, 256);
  struct Case {
    bool startInc, endInc, reverse;
    std::optional<Bytes> start, end;
  };
  const Case cases[] = {
      {true, true, false, five, five},
      {true, true, true, five, five},
      {true, false, false, five, std::nullopt},
      {false, true, false, five, std::nullopt},
      {true, true, true, std::nullopt, five},
      {true, false, true, std::nullopt, five},
      {true, true, false, Key(2, 256), Key(8, 256)},
      {true, true, false, Bytes(4, 0), five},  // a 4-byte prefix bound of zeros
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> got = t.Scan(c.start, c.startInc, c.end, c.endInc, c.reverse);
    EXPECT_EQ(got, t.Expect(c.start, c.startInc, c.end, c.endInc, c.reverse))
        << c.startInc << c.endInc << c.reverse;
  }
  EXPECT_EQ(t.Scan(five, true, five, true, false).size(), 615u);
}

TEST(SecondaryTreeTest, RandomOrdersMatchASortedModel) {
  FillFactor ff(50);
  for (std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Tree t(256);
    // Few distinct values, so duplicates run across leaves; values use the first 4 bytes
    // so 2-byte bounds are real prefixes.
    std::uniform_int_distribution<std::uint32_t> val(0, 400);
    auto key = [](std::uint32_t v) {  // groups of ten share their first two bytes
      Bytes k(256, 0);
      StoreBE32(k.data(), ((v / 10 * 1601) % 65536) << 16 | (v % 10));
      return k;
    };
    for (std::uint64_t pk = 1; pk <= 2500; ++pk) t.Insert(key(val(rng)), pk);
    t.Check();

    std::uniform_int_distribution<int> coin(0, 1), width(0, 3);
    auto bound = [&]() -> std::optional<Bytes> {
      Bytes k = key(val(rng));
      switch (width(rng)) {
        case 0:
          return std::nullopt;
        case 1:
          k.resize(2);
          return k;  // prefix bound
        case 2:
          k.resize(300, 0xFF);
          return k;  // longer than the key: cut to it
        default:
          return k;
      }
    };
    for (int i = 0; i < 200; ++i) {
      std::optional<Bytes> a = bound(), b = bound();
      if (a && b && PrefixCompare(*a, *b) > 0) std::swap(a, b);
      const bool si = coin(rng), ei = coin(rng), rev = coin(rng);
      ASSERT_EQ(t.Scan(a, si, b, ei, rev), t.Expect(a, si, b, ei, rev))
          << "case " << i << " si " << si << " ei " << ei << " rev " << rev;
    }
  }
}

// SBTPages lists every node the store holds (the tree is all there is), each once; an
// unreadable node fails it rather than listing a part.
TEST(SecondaryTreeTest, PagesListsEveryNodeOrFails) {
  FillFactor ff(50);
  Tree t(256);
  for (std::uint64_t v = 3000; v >= 1; --v) t.Insert(v % 97, v);
  TreeShape s = t.Check();
  ASSERT_GE(s.depth, 3);
  Result<std::vector<PageID>> pages = SBTPages(t.root(), t.handle());
  ASSERT_TRUE(pages);
  std::vector<PageID> sorted = *pages;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(pages->size(), t.mem().PageCount());
  EXPECT_EQ(pages->front(), t.root());
  Result<std::vector<PageID>> none = SBTPages(0, t.handle());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  t.handle().FreePage(s.leaves[s.leaves.size() / 2]);
  Result<std::vector<PageID>> lost = SBTPages(t.root(), t.handle());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), ErrSBTLoadFailed));
}

// Removal against the model: keys of few distinct values (so runs of equal keys span
// many leaves and inner nodes), entered rising, falling and shuffled, then a random mix
// of inserts, removals, lookups and range scans, then removal down to an empty tree and
// a refill. After every step the tree is walked (order, bounds, one depth, leaf chain,
// headers) and its pages are accounted for against the free list.
TEST(SecondaryTreeTest, RemovalMatchesTheModelInEveryKeyOrder) {
  FillFactor ff(50);  // 30 entries of 264 bytes per node: deep trees from few entries
  enum Order { kRising, kFalling, kShuffled };
  for (Order order : {kRising, kFalling, kShuffled}) {
    SCOPED_TRACE(order);
    std::mt19937 rng(7 + order);
    Tree t(256);
    std::uniform_int_distribution<std::uint64_t> val(0, 5);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> load;  // (value, pk)
    for (std::uint64_t i = 0; i < 600; ++i) load.push_back({i * 6 / 600, 1 + i});
    if (order == kFalling) std::reverse(load.begin(), load.end());
    if (order == kShuffled) std::shuffle(load.begin(), load.end(), rng);
    for (auto [v, pk] : load) t.Insert(v, pk);
    t.Check();
    t.CheckPages();

    std::vector<std::pair<std::uint64_t, std::uint64_t>> live = load;
    std::uint64_t nextPK = 100000;
    auto removeOne = [&] {
      std::uniform_int_distribution<std::size_t> pick(0, live.size() - 1);
      const std::size_t i = pick(rng);
      t.Remove(Key(live[i].first, 256), live[i].second);
      live[i] = live.back();
      live.pop_back();
    };
    for (int step = 0; step < 1000; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 5 && !live.empty()) {
        removeOne();
      } else if (op < 9) {
        // pks above, below and among the existing ones, so ties enter in every order
        const std::uint64_t pk = rng() % 3 == 0 ? nextPK++ : rng() % 200000 + 200000;
        const std::uint64_t v = val(rng);
        if (std::find(live.begin(), live.end(), std::pair{v, pk}) != live.end()) continue;
        t.Insert(v, pk);
        live.push_back({v, pk});
      } else {
        const Bytes k = Key(val(rng), 256), k2 = Key(val(rng), 256);
        const bool rev = rng() % 2;
        ASSERT_EQ(t.Scan(k, true, k, true, rev), t.Expect(k, true, k, true, rev));
        const auto& [a, b] = PrefixCompare(k, k2) <= 0 ? std::pair{k, k2} : std::pair{k2, k};
        ASSERT_EQ(t.Scan(a, false, b, true, rev), t.Expect(a, false, b, true, rev));
      }
      t.Check();
      t.CheckPages();
      if (::testing::Test::HasFailure()) return;
    }
    while (!live.empty()) {
      removeOne();
      t.Check();
      t.CheckPages();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(t.root(), 0u);
    EXPECT_EQ(t.mem().PageCount(), 0u);
    EXPECT_TRUE(t.Scan(std::nullopt, true, std::nullopt, true, false).empty());
    // Refilled, the tree takes its pages from the free list first.
    for (auto [v, pk] : load) t.Insert(v, pk);
    t.Check();
    t.CheckPages();
    EXPECT_EQ(t.Scan(std::nullopt, true, std::nullopt, true, true),
              t.Expect(std::nullopt, true, std::nullopt, true, true));
  }
}

// A file whose ties are not in pk order (written in arrival order by earlier builds, or
// filled at index creation in the primary key's order): every entry is still found and
// removed, with inserts in between landing within their run.
TEST(SecondaryTreeTest, RemovalFindsEntriesOfTiesInAnyOrder) {
  FillFactor ff(50);
  std::mt19937 rng(11);
  Tree t(256);
  for (std::uint64_t pk = 1; pk <= 900; ++pk) t.Insert(pk % 3, pk);
  std::vector<std::uint64_t> perm(901);
  for (std::uint64_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::shuffle(perm.begin() + 1, perm.end(), rng);
  t.RewritePKs([&](std::uint64_t pk) { return perm[pk]; });
  ASSERT_GE(t.Check().depth, 3);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> live;
  for (std::uint64_t pk = 1; pk <= 900; ++pk) live.push_back({pk % 3, perm[pk]});
  std::shuffle(live.begin(), live.end(), rng);
  std::uint64_t nextPK = 5000;
  for (int step = 0; !live.empty(); ++step) {
    const auto [v, pk] = live.back();
    live.pop_back();
    t.Remove(Key(v, 256), pk);
    if (step % 4 == 0) {
      const std::uint64_t fresh = rng() % 2 ? nextPK++ : rng() % 900 + 1000;
      if (std::find(live.begin(), live.end(), std::pair{step % 3ul, fresh}) == live.end()) {
        t.Insert(step % 3, fresh);
        live.insert(live.begin(), {step % 3ul, fresh});
      }
    }
    t.Check();
    t.CheckPages();
    auto all = t.Scan(std::nullopt, true, std::nullopt, true, false);
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> want;
    for (const Item& it : t.Sorted()) want.push_back(it.pk);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(all, want) << "step " << step;
  }
  EXPECT_EQ(t.root(), 0u);
}

// Removal of an entry the tree does not hold fails with ErrEntryNotFound and writes
// nothing: an absent pk under a present key, a present pk under another key, an empty
// tree. A node that cannot be read fails the removal as it fails an insert.
TEST(SecondaryTreeTest, RemovalOfAnAbsentEntryChangesNothing) {
  Tree t(4);
  for (std::uint64_t pk = 1; pk <= 3000; ++pk) t.Insert(pk % 5, pk);
  const PageID root = t.root();
  const int saves = t.mem().Saves();
  for (auto [v, pk] : {std::pair<std::uint64_t, std::uint64_t>{1, 2}, {1, 3001}, {7, 1}}) {
    Result<PageID> r = SBTRemove(root, Key(v, 4), pk, t.handle());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrEntryNotFound));
  }
  EXPECT_EQ(t.mem().Saves(), saves);
  Result<PageID> none = SBTRemove(0, Key(1, 4), 1, t.handle());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrEntryNotFound));
  t.Check();

  const TreeShape s = t.Check();
  const ByteView inLost = t.EntryAt(s.leaves[1], 0);
  const Bytes lostKey(inLost.begin(), inLost.begin() + 4);
  const std::uint64_t lostPK = LoadBE64(inLost.data() + 4);
  t.handle().FreePage(s.leaves[1]);
  Result<PageID> lost = SBTRemove(root, lostKey, lostPK, t.handle());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), ErrSBTLoadFailed));
}

// A run of one key across many leaves: removing one row's entry reads a few pages per
// level, not the run.
TEST(SecondaryTreeTest, RemovalInALongRunReadsFewPages) {
  Tree t(4);  // 1362 entries per leaf
  for (std::uint64_t pk = 1; pk <= 60000; ++pk) t.Insert(7, pk);
  const TreeShape s = t.Check();
  ASSERT_GE(s.leaves.size(), 40u);
  for (std::uint64_t pk : {1ul, 30000ul, 59999ul}) {
    const int reads = t.mem().Reads();
    t.Remove(Key(7, 4), pk);
    EXPECT_LE(t.mem().Reads() - reads, 20) << pk;
  }
  t.Check();
}

TEST(SecondaryTreeTest, ScanStopsWhenVisitSaysSo) {
  Tree t(4);
  for (std::uint64_t v = 1; v <= 10; ++v) t.Insert(v, v);
  EXPECT_EQ(t.Scan(std::nullopt, true, std::nullopt, true, false, 1),
            (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(t.Scan(Key(4, 4), true, std::nullopt, true, true, 2),
            (std::vector<std::uint64_t>{10, 9}));
  t.set_root(0);
  EXPECT_TRUE(t.Scan(std::nullopt, true, std::nullopt, true, false).empty());
}

TEST(SecondaryTreeTest, EntryLengthIsBounded) {
  kyvo::testing::MemoryPages mem;
  HandleDb h = mem.Handle();
  for (std::size_t len : {0u, 7u, 2041u}) {
    Result<PageID> r = SBTInsert(0, Bytes(len, 1), h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSBTEntryLength));
  }
  EXPECT_EQ(mem.Saves(), 0);
  EXPECT_TRUE(SBTInsert(0, Bytes(2040, 1), h));
  EXPECT_TRUE(SBTInsert(0, Bytes(8, 1), h));
}

TEST(SecondaryTreeTest, UnreadableNodesFailInsertsAndScans) {
  {
    Tree t(4);
    t.set_root(99);  // never saved
    Result<PageID> r = SBTInsert(99, Entry(Key(1, 4), 1), t.handle());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSBTLoadFailed));
    EXPECT_EQ(r.error().message(), "sbt load failed");
    Status scan = t.ScanStatus(std::nullopt, true, std::nullopt, true, false);
    ASSERT_FALSE(scan);
    EXPECT_TRUE(Is(scan.error(), ErrSBTLoadFailed));
  }
  Tree t(4);
  for (int v = 1; v <= 1400; ++v) t.Insert(static_cast<std::uint64_t>(v), v);  // 2 leaves
  ASSERT_EQ(t.Check().leaves.size(), 2u);
  const PageID root = t.root();
  {
    // A child link to a page that was never written.
    Bytes saved(t.mem().Page(root)->begin(), t.mem().Page(root)->end());
    StoreBE32(t.mem().Page(root)->data() + 32 + 12 + 8, 777);
    const int saves = t.mem().Saves();
    Result<PageID> r = SBTInsert(root, Entry(Key(2000, 4), 1), t.handle());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSBTLoadFailed));
    EXPECT_EQ(t.mem().Saves(), saves);  // nothing written
    Status scan = t.ScanStatus(Key(2000, 4), true, std::nullopt, true, false);
    ASSERT_FALSE(scan);
    EXPECT_TRUE(Is(scan.error(), ErrSBTLoadFailed));
    std::copy(saved.begin(), saved.end(), t.mem().Page(root)->begin());
  }
  {
    // A node that cannot belong to the tree: wrong entry length, entries past the page,
    // an inner node without entries.
    struct Damage {
      std::size_t off;
      std::uint32_t v;
      int width;
    };
    for (Damage d : {Damage{22, 13, 2}, Damage{24, 5000, 4}, Damage{24, 0, 4}}) {
      Bytes saved(t.mem().Page(root)->begin(), t.mem().Page(root)->end());
      if (d.width == 2)
        StoreLE16(t.mem().Page(root)->data() + d.off, static_cast<std::uint16_t>(d.v));
      else
        StoreLE32(t.mem().Page(root)->data() + d.off, d.v);
      Result<PageID> r = SBTInsert(root, Entry(Key(5, 4), 1), t.handle());
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrSBTLoadFailed));
      Status scan = t.ScanStatus(std::nullopt, true, std::nullopt, true, false);
      EXPECT_FALSE(scan) << "a scan passed over the damaged node";
      std::copy(saved.begin(), saved.end(), t.mem().Page(root)->begin());
    }
  }
  // An entry whose length differs from the tree's.
  Result<PageID> r = SBTInsert(root, Entry(Key(5, 8), 1), t.handle());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSBTLoadFailed));
  t.Check();
}

TEST(SecondaryTreeTest, CyclesInTheFileCannotHangWalks) {
  Tree t(4);
  for (int v = 1; v <= 3000; ++v) t.Insert(static_cast<std::uint64_t>(v), v);
  TreeShape s = t.Check();
  ASSERT_GE(s.leaves.size(), 3u);
  // Leaf chain loops back: last leaf -> first leaf, first leaf <- last leaf.
  StoreLE32(t.mem().Page(s.leaves.back())->data() + 12, s.leaves.front());
  StoreLE32(t.mem().Page(s.leaves.front())->data() + 8, s.leaves.back());
  EXPECT_EQ(t.Scan(std::nullopt, true, std::nullopt, true, false).size(), 3000u);
  EXPECT_EQ(t.Scan(std::nullopt, true, std::nullopt, true, true).size(), 3000u);
  // The root names itself as a child.
  StoreBE32(t.mem().Page(t.root())->data() + 32 + 8, t.root());
  Result<PageID> r = SBTInsert(t.root(), Entry(Key(0, 4), 1), t.handle());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSBTLoadFailed));
  // The scan's descent stops too, with the error.
  EXPECT_FALSE(t.ScanStatus(std::nullopt, true, std::nullopt, true, false));
}

// A handle that fails every access (read or change) of one page after the first
// `okReads` ones.
struct FlakyReads {
  HandleDb Wrap(HandleDb inner) {
    HandleDb h = inner;
    h.ReadPage = [this, inner](PageID id, std::span<std::uint8_t> b) -> Status {
      if (id == page && ++reads > okReads) return Fail(ErrEOF);
      return inner.ReadPage(id, b);
    };
    h.Fetch = [this, inner](PageID id) -> Result<page::PageRef> {
      if (id == page && ++reads > okReads) return Fail(ErrEOF);
      return inner.Fetch(id);
    };
    h.Modify = [this, inner](PageID id, bool fresh) -> Result<page::PageBuf*> {
      if (id == page && ++reads > okReads) return Fail(ErrEOF);
      return inner.Modify(id, fresh);
    };
    return h;
  }
  PageID page = 0;
  int okReads = 0;
  int reads = 0;
};

TEST(SecondaryTreeTest, UnreadableParentLeavesSplitHalvesChained) {
  Tree t(4);  // L = 12: 1362 entries per leaf
  for (int v = 1; v <= 1363; ++v) t.Insert(static_cast<std::uint64_t>(2 * v), v);
  TreeShape before = t.Check();
  ASSERT_EQ(before.leaves.size(), 2u);
  for (int v = 1364; t.Head(before.leaves[1]).Count < 1362; ++v) {
    t.Insert(static_cast<std::uint64_t>(2 * v), v);
  }
  FlakyReads flaky{t.root(), 1};  // the descent reads the root, the promote cannot
  HandleDb h = flaky.Wrap(t.handle());
  Result<PageID> r = SBTInsert(t.root(), Entry(Key(3000, 4), 9999), h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSBTParentLoadFailed));
  EXPECT_EQ(r.error().message(), "sbt parent load failed");
  // The new right leaf is not in the root but hangs off the split leaf's chain.
  EXPECT_EQ(t.Head(t.root()).Count, 2u);
  const PageID third = t.Head(before.leaves[1]).Hdr.NextPage;
  ASSERT_NE(third, 0u);
  EXPECT_EQ(t.Head(third).Hdr.PrePage, before.leaves[1]);
  EXPECT_EQ(t.Scan(std::nullopt, true, std::nullopt, true, false).size(), t.size() + 1);
}

}  // namespace
}  // namespace kyvo::core::index::btree
