#include "kyvo/core/index/btree/primary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/datapage/data_page.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index::btree {
namespace {

Bytes Key(std::uint64_t v) {
  Bytes k(8);
  StoreBE64(k.data(), v);
  return k;
}

std::uint64_t KeyOf(ByteView k) { return LoadBE64(k.data()); }

// Sets BTreeFillFactor for the lifetime of the object.
class FillFactor {
 public:
  explicit FillFactor(int f) : saved_(page::BTreeFillFactor) { page::BTreeFillFactor = f; }
  ~FillFactor() { page::BTreeFillFactor = saved_; }

 private:
  int saved_;
};

// What CheckTree learns about a valid tree.
struct Shape {
  int height = 0;
  std::vector<PageID> leaves;       // in key order
  std::vector<std::uint64_t> keys;  // every leaf key in key order
  std::vector<PageID> dataPages;    // leaf entries' pages in key order
  std::size_t internalNodes = 0;
};

// Walks the whole tree and checks its invariants: keys inside the bounds their parents
// route by, ascending leaf keys, equal leaf depth, and a doubly linked leaf chain in key
// order. Reports violations as test failures.
class TreeChecker {
 public:
  explicit TreeChecker(const HandleDb& h) : h_(h) {}

  Shape Check(PageID root) {
    Shape s;
    if (root == 0) return s;
    visit(root, std::nullopt, std::nullopt, 1, s);
    for (std::size_t i = 0; i < s.leaves.size(); ++i) {
      auto leaf = btLoad(h_, s.leaves[i]);
      EXPECT_EQ(leaf->info.Hdr.PrePage, i == 0 ? 0 : s.leaves[i - 1]) << "leaf " << i;
      EXPECT_EQ(leaf->info.Hdr.NextPage, i + 1 == s.leaves.size() ? 0 : s.leaves[i + 1])
          << "leaf " << i;
    }
    EXPECT_TRUE(std::is_sorted(s.keys.begin(), s.keys.end()));
    EXPECT_EQ(std::adjacent_find(s.keys.begin(), s.keys.end()), s.keys.end());
    return s;
  }

 private:
  // Keys under `pid` must lie in [lo, hi).
  void visit(PageID pid, std::optional<std::uint64_t> lo, std::optional<std::uint64_t> hi,
             int depth, Shape& s) {
    auto n = btLoad(h_, pid);
    ASSERT_TRUE(n.has_value()) << "node " << pid;
    EXPECT_EQ(n->info.Hdr.Type, page::PageTypeIndex);
    EXPECT_EQ(n->info.IndexType, page::IndexTypePrimary);
    EXPECT_EQ(n->info.EntryLen, 12);
    EXPECT_EQ(LoadLE32(mem(pid) + page::hdr_off::kUseSize), 32 + 12 * n->count());
    if (n->isLeaf()) {
      if (s.height == 0) s.height = depth;
      EXPECT_EQ(depth, s.height) << "leaves at different depths";
      s.leaves.push_back(pid);
      for (std::size_t i = 0; i < n->count(); ++i) {
        const std::uint64_t k = KeyOf(n->key(i));
        EXPECT_TRUE(!lo || k >= *lo) << "key " << k << " in leaf " << pid;
        EXPECT_TRUE(!hi || k < *hi) << "key " << k << " in leaf " << pid;
        s.keys.push_back(k);
        s.dataPages.push_back(n->child(i));
      }
      return;
    }
    ++s.internalNodes;
    EXPECT_EQ(n->info.Hdr.PrePage, 0u);
    EXPECT_EQ(n->info.Hdr.NextPage, 0u);
    for (std::size_t i = 0; i < n->count(); ++i) {
      std::optional<std::uint64_t> clo = i == 0 ? lo : KeyOf(n->key(i - 1));
      std::optional<std::uint64_t> chi = i + 1 == n->count() ? hi : KeyOf(n->key(i));
      visit(n->child(i), clo, chi, depth + 1, s);
    }
  }
  const std::uint8_t* mem(PageID pid) {
    static thread_local page::PageBuf buf;
    (void)h_.ReadPage(pid, buf);
    return buf.data();
  }

  HandleDb h_;
};

// A handle over `mem` whose reads and overwrites copy with memcpy: the sanitizer build's
// std::copy of whole pages is an order of magnitude slower, and the large-tree tests move
// gigabytes of page images.
HandleDb FastHandle(testing::MemoryPages& mem) {
  HandleDb h = mem.Handle();
  h.SavePage = [&mem, save = h.SavePage](PageID id, std::span<const std::uint8_t> b) -> Status {
    page::PageBuf* p = mem.Page(id);
    if (p == nullptr || b.size() != page::kPageSize) return save(id, b);
    std::memcpy(p->data(), b.data(), page::kPageSize);
    return {};
  };
  h.ReadPage = [&mem](PageID id, std::span<std::uint8_t> b) -> Status {
    page::PageBuf* p = mem.Page(id);
    if (p == nullptr) return Fail(ErrEOF);
    std::memcpy(b.data(), p->data(), std::min(b.size(), page::kPageSize));
    return {};
  };
  return h;
}

class BTreePKTest : public ::testing::Test {
 protected:
  // Inserts key -> page with a synthetic data page id and expects success.
  void Put(std::uint64_t key, PageID dp) {
    auto r = BTreePKInsert(root_, Key(key), dp, h_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_FALSE(r->found) << key;
    root_ = r->root;
  }
  static PageID SyntheticDP(std::uint64_t key) { return static_cast<PageID>(key + 1000000); }

  // Builds a real row for `key` (pk = key): a data page holding pk, version byte 1, the
  // key, and a payload byte; enters it into the tree.
  void PutRow(std::uint64_t key) {
    datapage::DataPage dp = datapage::DataPage::New(h_);
    Bytes row(8 + 1 + 8 + 1);
    StoreBE64(row.data(), key);
    row[8] = 1;
    StoreBE64(row.data() + 9, key);
    row[17] = static_cast<std::uint8_t>(key);
    ASSERT_TRUE(dp.AppendRow(row));
    dp.Save();
    Put(key, dp.PageID());
  }

  std::optional<PageID> Lookup(std::uint64_t key) {
    auto r = BTreePKLookup(root_, Key(key), h_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  // Every page image currently stored, for "nothing changed" checks.
  std::map<PageID, Bytes> Snapshot() {
    std::map<PageID, Bytes> all;
    for (PageID id = 1; id < mem_.NextPageID(); ++id) {
      if (auto* p = mem_.Page(id)) all[id] = Bytes(p->begin(), p->end());
    }
    return all;
  }

  testing::MemoryPages mem_;
  HandleDb h_ = FastHandle(mem_);
  PageID root_ = 0;
};

TEST_F(BTreePKTest, FirstInsertCreatesRootLeaf) {
  Put(5, 77);
  ASSERT_NE(root_, 0u);
  const page::PageBuf& img = *mem_.Page(root_);
  page::IndexHead hd = page::IndexHead::Decode(img);
  EXPECT_EQ(hd.Hdr.Type, page::PageTypeIndex);
  EXPECT_EQ(hd.Hdr.PageID, root_);
  EXPECT_EQ(hd.Hdr.UseSize, 44u);
  EXPECT_EQ(hd.IndexType, page::IndexTypePrimary);
  EXPECT_EQ(hd.EntryLen, 12);
  EXPECT_EQ(hd.Count, 1u);
  EXPECT_EQ(hd.IsLeaf, 1);
  EXPECT_EQ(Bytes(img.begin() + 32, img.begin() + 44),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 77}));
  EXPECT_EQ(Lookup(5), 77u);
  EXPECT_EQ(Lookup(6), std::nullopt);
}

// Rising keys: the full leaf keeps its 1362 entries and the new key starts the new leaf,
// so leaves filled by rising keys stay full.
TEST_F(BTreePKTest, FullLeafTakingARisingKeyKeepsItsEntries) {
  for (std::uint64_t k = 1; k <= 1362; ++k) Put(k, SyntheticDP(k));
  const PageID firstLeaf = root_;
  EXPECT_EQ(btLoad(h_, root_)->count(), 1362u);
  EXPECT_EQ(LoadLE32(mem_.Page(root_)->data() + 16), 16376u);

  Put(1363, SyntheticDP(1363));
  ASSERT_NE(root_, firstLeaf);
  auto root = btLoad(h_, root_);
  ASSERT_FALSE(root->isLeaf());
  ASSERT_EQ(root->count(), 2u);
  EXPECT_EQ(KeyOf(root->key(0)), 1363u);
  EXPECT_EQ(KeyOf(root->key(1)), 1363u);
  EXPECT_EQ(root->child(0), firstLeaf);
  auto left = btLoad(h_, root->child(0));
  auto right = btLoad(h_, root->child(1));
  EXPECT_EQ(left->count(), 1362u);
  EXPECT_EQ(right->count(), 1u);
  EXPECT_EQ(KeyOf(right->key(0)), 1363u);

  Shape s = TreeChecker(h_).Check(root_);
  EXPECT_EQ(s.height, 2);
  EXPECT_EQ(s.keys.size(), 1363u);
  EXPECT_EQ(BTreeFindRightmostLeaf(root_, h_), right->id());
}

// A key landing among the entries of a full leaf splits it evenly: 681 and 682.
TEST_F(BTreePKTest, FullLeafTakingAKeyInsideSplitsEvenly) {
  for (std::uint64_t k = 1; k <= 1362; ++k) Put(2 * k, SyntheticDP(2 * k));
  const PageID firstLeaf = root_;
  Put(1, SyntheticDP(1));
  auto root = btLoad(h_, root_);
  ASSERT_FALSE(root->isLeaf());
  ASSERT_EQ(root->count(), 2u);
  EXPECT_EQ(root->child(0), firstLeaf);
  auto left = btLoad(h_, root->child(0));
  auto right = btLoad(h_, root->child(1));
  EXPECT_EQ(left->count(), 681u);
  EXPECT_EQ(right->count(), 682u);
  EXPECT_EQ(KeyOf(root->key(0)), KeyOf(right->key(0)));
  EXPECT_EQ(KeyOf(right->key(0)), 2u * 681);
  Shape s = TreeChecker(h_).Check(root_);
  EXPECT_EQ(s.keys.size(), 1363u);
}

TEST_F(BTreePKTest, DuplicateKeyLeavesTreeUnchangedAndReportsExistingPage) {
  for (std::uint64_t k = 1; k <= 1362; ++k) Put(k, SyntheticDP(k));
  for (std::uint64_t k : {1ull, 700ull, 1362ull}) {
    auto before = Snapshot();
    auto r = BTreePKInsert(root_, Key(k), 424242, h_);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->found);
    EXPECT_EQ(r->existing, SyntheticDP(k));
    EXPECT_EQ(r->root, root_);
    EXPECT_EQ(Snapshot(), before) << "a full leaf must not split for a duplicate";
  }
}

TEST_F(BTreePKTest, ShortKeysAreStoredPaddedAndFoundInThatForm) {
  Put(0, 1);  // occupies the all-zero key
  auto r = BTreePKInsert(root_, Bytes{}, 2, h_);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->found) << "an empty key is stored as eight zero bytes";
  EXPECT_EQ(r->existing, 1u);
}

// Random keys at the smallest fill factor: leaves split anywhere, routing must hold.
TEST_F(BTreePKTest, RandomOrderKeepsInvariantsAndFindsEveryKey) {
  FillFactor ff(50);
  std::vector<std::uint64_t> keys(6000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = 3 * i + 1;
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (auto k : keys) Put(k, SyntheticDP(k));

  Shape s = TreeChecker(h_).Check(root_);
  EXPECT_EQ(s.height, 2);
  EXPECT_EQ(s.keys.size(), keys.size());
  for (const auto& leaf : s.leaves) EXPECT_LE(btLoad(h_, leaf)->count(), 680u);
  for (auto k : keys) {
    ASSERT_EQ(Lookup(k), SyntheticDP(k)) << k;
    ASSERT_EQ(Lookup(k + 1), std::nullopt) << k + 1;
  }
  std::sort(keys.begin(), keys.end());
  std::vector<PageID> want;
  for (auto k : keys) want.push_back(SyntheticDP(k));
  EXPECT_EQ(GetDataPageIDs(h_, root_), want);
}

// Ascending keys at fill factor 50 until the root splits a second time: internal nodes
// split too, keeping their old entries (rising keys leave every node full), and the tree
// reaches three levels.
TEST_F(BTreePKTest, AscendingKeysGrowThreeLevelTree) {
  FillFactor ff(50);
  int rootChanges = 0;
  std::uint64_t k = 0;
  while (rootChanges < 3) {
    const PageID before = root_;
    ++k;
    Put(k, SyntheticDP(k));
    if (root_ != before) ++rootChanges;
  }
  const std::uint64_t atSplit = k;
  for (int i = 0; i < 1000; ++i) {
    ++k;
    Put(k, SyntheticDP(k));
  }

  Shape s = TreeChecker(h_).Check(root_);
  EXPECT_EQ(s.height, 3);
  EXPECT_EQ(s.keys.size(), k);
  auto root = btLoad(h_, root_);
  ASSERT_EQ(root->count(), 2u);
  auto leftMid = btLoad(h_, root->child(0));
  EXPECT_GE(leftMid->count(), 679u) << "a node filled by rising keys stays full";
  for (const PageID leaf : std::vector<PageID>(s.leaves.begin(), s.leaves.end() - 1)) {
    EXPECT_GE(btLoad(h_, leaf)->count(), 679u);
  }
  // The new root's separator is the key of the left half's last entry.
  EXPECT_EQ(KeyOf(root->key(0)), KeyOf(leftMid->key(leftMid->count() - 1)));

  for (std::uint64_t q : {std::uint64_t{1}, atSplit - 1, atSplit, atSplit + 1, k,
                          KeyOf(root->key(0)) - 1, KeyOf(root->key(0))}) {
    EXPECT_EQ(Lookup(q), SyntheticDP(q)) << q;
  }
  EXPECT_EQ(Lookup(k + 1), std::nullopt);
  auto dps = GetDataPageIDs(h_, root_);
  ASSERT_EQ(dps.size(), k);
  EXPECT_EQ(dps.front(), SyntheticDP(1));
  EXPECT_EQ(dps.back(), SyntheticDP(k));
  EXPECT_EQ(BTreeFindRightmostLeaf(root_, h_), s.leaves.back());
}

// A two-level tree whose root is one entry short of splitting, built by hand, receives
// a key that splits a leaf in the middle of the root: the promotion lands mid-node and
// the root splits into two internal nodes.
TEST_F(BTreePKTest, MidNodePromotionSplitsFullRoot) {
  FillFactor ff(50);
  constexpr std::size_t kChildren = 679;  // an internal node splits on reaching 680
  constexpr std::size_t kFullLeaf = 300;
  std::vector<btNode> leaves;
  std::vector<std::uint64_t> keys;
  for (std::size_t i = 0; i < kChildren; ++i) {
    btNode leaf = btNew(h_, true);
    std::vector<std::uint64_t> lk;
    if (i == kFullLeaf) {
      for (std::uint64_t j = 0; j < 340; ++j) lk.push_back(i * 1000 + j);
      for (std::uint64_t j = 0; j < 340; ++j) lk.push_back(i * 1000 + 500 + j);
    } else {
      lk = {i * 1000, i * 1000 + 1};
    }
    for (auto key : lk) {
      btInsEntry(leaf, leaf.count(), btMakeEntry(Key(key), SyntheticDP(key)));
      keys.push_back(key);
    }
    leaves.push_back(std::move(leaf));
  }
  btNode root = btNew(h_, false);
  for (std::size_t i = 0; i < kChildren; ++i) {
    if (i > 0) leaves[i].info.Hdr.PrePage = leaves[i - 1].id();
    if (i + 1 < kChildren) leaves[i].info.Hdr.NextPage = leaves[i + 1].id();
    ASSERT_TRUE(btWrite(h_, leaves[i]));
    const std::uint64_t bound = i + 1 == kChildren ? 0 : (i + 1) * 1000;
    btInsEntry(root, i, btMakeEntry(Key(bound), leaves[i].id()));
  }
  ASSERT_TRUE(btWrite(h_, root));
  root_ = root.id();
  ASSERT_EQ(TreeChecker(h_).Check(root_).height, 2);

  Put(kFullLeaf * 1000 + 400, SyntheticDP(kFullLeaf * 1000 + 400));
  keys.push_back(kFullLeaf * 1000 + 400);
  ASSERT_NE(root_, root.id());
  Shape s = TreeChecker(h_).Check(root_);
  EXPECT_EQ(s.height, 3);
  EXPECT_EQ(s.internalNodes, 3u);
  auto top = btLoad(h_, root_);
  EXPECT_EQ(KeyOf(top->key(0)), 339000u);
  EXPECT_EQ(btLoad(h_, top->child(0))->count(), 340u);
  EXPECT_EQ(btLoad(h_, top->child(1))->count(), 340u);

  // Keep inserting around the split points and everywhere else.
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t key = (rng() % kChildren) * 1000 + 2 + rng() % 990;
    auto r = BTreePKInsert(root_, Key(key), SyntheticDP(key), h_);
    ASSERT_TRUE(r.has_value());
    root_ = r->root;
    if (!r->found) keys.push_back(key);
  }
  s = TreeChecker(h_).Check(root_);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(s.keys, keys);
  for (auto key : keys) ASSERT_EQ(Lookup(key), SyntheticDP(key)) << key;
}

// Scans over real rows, each on a data page of its own as files of earlier builds hold
// them: keys 1..1363, so one leaf boundary between 1362 and 1363.
class BTreePKScanTest : public BTreePKTest {
 protected:
  void SetUp() override {
    for (std::uint64_t k = 1; k <= 1363; ++k) PutRow(k);
  }
  // Collects the keys of the visited rows, stopping after `limit` rows.
  std::vector<std::uint64_t> Scan(KeyBound start, bool si, KeyBound end, bool ei, bool reverse,
                                  std::size_t limit = SIZE_MAX) {
    std::vector<std::uint64_t> got;
    auto st = BTreePKRangeScan(root_, h_, start, si, end, ei, reverse, [&](ByteView row) {
      EXPECT_EQ(row.size(), 18u);
      EXPECT_EQ(LoadBE64(row.data()), LoadBE64(row.data() + 9)) << "pk and key";
      got.push_back(LoadBE64(row.data() + 9));
      return got.size() < limit;
    });
    EXPECT_TRUE(st.has_value());
    return got;
  }
  static std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> r;
    if (from <= to) {
      for (std::uint64_t k = from; k <= to; ++k) r.push_back(k);
    } else {
      for (std::uint64_t k = from; k >= to; --k) r.push_back(k);
    }
    return r;
  }
};

TEST_F(BTreePKScanTest, BoundsAndDirections) {
  const Bytes k600 = Key(600), k700 = Key(700), k681 = Key(681), k682 = Key(682);
  const Bytes k1361 = Key(1361), k1362 = Key(1362), k1363 = Key(1363);
  const Bytes k0 = Key(0), k5000 = Key(5000);
  struct Case {
    const char* name;
    KeyBound start;
    bool si;
    KeyBound end;
    bool ei;
    bool reverse;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {"fwd [600,700)", k600, true, k700, false, false, Range(600, 699)},
      {"rev [600,700)", k600, true, k700, false, true, Range(699, 600)},
      {"fwd (600,700]", k600, false, k700, true, false, Range(601, 700)},
      {"rev (600,700]", k600, false, k700, true, true, Range(700, 601)},
      {"fwd (681,682]", k681, false, k682, true, false, {682}},
      {"rev [681,682)", k681, true, k682, false, true, {681}},
      {"fwd boundary (1362,1363]", k1362, false, k1363, true, false, {1363}},
      {"rev boundary [1362,1363)", k1362, true, k1363, false, true, {1362}},
      {"rev boundary [1361,1363]", k1361, true, k1363, true, true, {1363, 1362, 1361}},
      {"fwd unbounded", std::nullopt, true, std::nullopt, true, false, Range(1, 1363)},
      {"rev unbounded", std::nullopt, true, std::nullopt, true, true, Range(1363, 1)},
      {"fwd open end", k682, true, std::nullopt, true, false, Range(682, 1363)},
      {"rev open start", std::nullopt, true, k600, true, true, Range(600, 1)},
      {"fwd below all", std::nullopt, true, k0, true, false, {}},
      {"rev above all", k5000, true, std::nullopt, true, true, {}},
      {"fwd empty [700,600]", k700, true, k600, true, false, {}},
      {"rev past end bound", k600, true, k5000, true, true, Range(1363, 600)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scan(c.start, c.si, c.end, c.ei, c.reverse), c.want) << c.name;
  }
}

TEST_F(BTreePKScanTest, VisitReturningFalseStopsAfterOneRow) {
  EXPECT_EQ(Scan(std::nullopt, true, std::nullopt, true, false, 1),
            (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(Scan(std::nullopt, true, std::nullopt, true, true, 1),
            (std::vector<std::uint64_t>{1363}));
  EXPECT_EQ(Scan(Key(681), true, std::nullopt, true, false, 2),
            (std::vector<std::uint64_t>{681, 682}));
}

TEST_F(BTreePKScanTest, UnreadableDataPagesAndMissingRowsAreSkipped) {
  auto dps = GetDataPageIDs(h_, root_);
  ASSERT_EQ(dps.size(), 1363u);
  std::set<PageID> distinct(dps.begin(), dps.end());
  EXPECT_EQ(distinct.size(), 1363u);
  // Row 10's page vanishes; row 11's row holds a key that no longer matches its entry.
  mem_.Handle().FreePage(dps[9]);
  StoreBE64(mem_.Page(dps[10])->data() + 44 + 9, 999999);
  EXPECT_EQ(Scan(Key(9), true, Key(12), true, false), (std::vector<std::uint64_t>{9, 12}));
  EXPECT_EQ(Scan(Key(9), true, Key(12), true, true), (std::vector<std::uint64_t>{12, 9}));
}

TEST_F(BTreePKTest, EmptyTree) {
  int visits = 0;
  EXPECT_TRUE(BTreePKRangeScan(0, h_, std::nullopt, true, std::nullopt, true, false,
                               [&](ByteView) { return ++visits, true; }));
  EXPECT_EQ(visits, 0);
  EXPECT_TRUE(GetDataPageIDs(h_, 0).empty());
  EXPECT_EQ(BTreeFindRightmostLeaf(0, h_), 0u);
  EXPECT_EQ(Lookup(1), std::nullopt);
}

TEST_F(BTreePKTest, DataPageListKeepsFirstOccurrenceOnly) {
  Put(1, 50);
  Put(2, 60);
  Put(3, 50);
  Put(4, 70);
  EXPECT_EQ(GetDataPageIDs(h_, root_), (std::vector<PageID>{50, 60, 70}));
}

TEST_F(BTreePKTest, UnreadableNodeOnTheWayDownFailsWithoutChange) {
  for (std::uint64_t k = 1; k <= 1363; ++k) Put(k, SyntheticDP(k));
  auto root = btLoad(h_, root_);
  mem_.Handle().FreePage(root->child(1));
  auto before = Snapshot();
  auto r = BTreePKInsert(root_, Key(5000), 1, h_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrLoadFailed));
  EXPECT_EQ(r.error().message(), "load failed");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(BTreePKLookup(root_, Key(5000), h_).has_value());

  auto gone = BTreePKInsert(999999, Key(1), 1, h_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), ErrLoadFailed));
  // Scans and lists end quietly with what they reached.
  EXPECT_EQ(GetDataPageIDs(h_, root_).size(), 1362u);
  EXPECT_EQ(BTreeFindRightmostLeaf(root_, h_), 0u);
}

TEST_F(BTreePKTest, ParentUnreadableWhileEnteringSplit) {
  for (std::uint64_t k = 1; k <= 2 * 1362; ++k) Put(k, SyntheticDP(k));  // right leaf full
  const PageID root = root_;
  // Let the descent read the root, then fail every attempt to change it.
  HandleDb flaky = h_;
  flaky.Modify = [&](PageID id, bool fresh) -> Result<page::PageBuf*> {
    if (id == root) return Fail(ErrEOF);
    return h_.Modify(id, fresh);
  };
  auto r = BTreePKInsert(root_, Key(5000), SyntheticDP(5000), flaky);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrParentLoadFailed));
  EXPECT_EQ(r.error().message(), "parent load failed");
  // The halves are written: the new right leaf is reachable along the leaf chain only.
  auto ids = GetDataPageIDs(h_, root_);
  EXPECT_EQ(ids.size(), 2u * 1362 + 1);
  EXPECT_EQ(ids.back(), SyntheticDP(5000));
  EXPECT_EQ(btLoad(h_, root_)->count(), 2u);
}

TEST_F(BTreePKTest, CyclesInDamagedTreesEndEveryWalk) {
  for (std::uint64_t k = 1; k <= 1363; ++k) Put(k, SyntheticDP(k));
  auto root = btLoad(h_, root_);
  const PageID left = root->child(0), right = root->child(1);

  // The right leaf's NextPage points back to the left leaf: the chain loops.
  StoreLE32(mem_.Page(right)->data() + page::hdr_off::kNextPage, left);
  EXPECT_EQ(GetDataPageIDs(h_, root_).size(), 1363u);
  int visits = 0;
  EXPECT_TRUE(BTreePKRangeScan(root_, h_, std::nullopt, true, std::nullopt, true, false,
                               [&](ByteView) { return ++visits, true; }));
  EXPECT_EQ(visits, 0) << "synthetic data pages hold no rows";

  // The root's second child is the root itself: descents must stop.
  StoreBE32(mem_.Page(root_)->data() + 32 + 12 + 8, root_);
  EXPECT_EQ(BTreeFindRightmostLeaf(root_, h_), 0u);
  auto r = BTreePKInsert(root_, Key(5000), 1, h_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrLoadFailed));
  EXPECT_TRUE(BTreePKRangeScan(root_, h_, Key(4000), true, std::nullopt, true, false,
                               [&](ByteView) { return true; }));
  EXPECT_TRUE(BTreePKRangeScan(root_, h_, std::nullopt, true, std::nullopt, true, true,
                               [&](ByteView) { return true; }));
}

}  // namespace
}  // namespace kyvo::core::index::btree
