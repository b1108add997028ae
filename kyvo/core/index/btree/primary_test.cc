#include "kyvo/core/index/btree/primary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <functional>
#include <random>
#include <set>
#include <tuple>

#include "kyvo/common/endian.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/primary_handler.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/rows/data_page.h"
#include "kyvo/testing/memory_pages.h"
#include "kyvo/testing/scratch_dir.h"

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
    EXPECT_TRUE(h_.ReadPage(pid, buf)) << "node " << pid;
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
    ASSERT_TRUE(dp.Save());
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
  ASSERT_TRUE(dps);
  ASSERT_EQ(dps->size(), k);
  EXPECT_EQ(dps->front(), SyntheticDP(1));
  EXPECT_EQ(dps->back(), SyntheticDP(k));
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
    auto st = BTreePKRangeScan(
        root_, h_, start, si, end, ei, reverse, [&](std::span<const ByteView> rows) {
          for (ByteView row : rows) {
            EXPECT_EQ(row.size(), 18u);
            EXPECT_EQ(LoadBE64(row.data()), LoadBE64(row.data() + 9)) << "pk and key";
            got.push_back(LoadBE64(row.data() + 9));
            if (got.size() >= limit) return false;
          }
          return true;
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

TEST_F(BTreePKScanTest, UnreadableDataPagesAndMissingRowsFailTheScan) {
  auto dps = GetDataPageIDs(h_, root_);
  ASSERT_TRUE(dps);
  ASSERT_EQ(dps->size(), 1363u);
  std::set<PageID> distinct(dps->begin(), dps->end());
  EXPECT_EQ(distinct.size(), 1363u);
  // Row 10's page vanishes; row 11's row holds a key that no longer matches its entry.
  mem_.Handle().FreePage((*dps)[9]);
  StoreBE64(mem_.Page((*dps)[10])->data() + 44 + 9, 999999);
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "descending" : "ascending");
    auto scan = [&](std::uint64_t from, std::uint64_t to) {
      return BTreePKRangeScan(root_, h_, Key(from), true, Key(to), true, reverse,
                              [](std::span<const ByteView>) { return true; });
    };
    EXPECT_FALSE(scan(9, 12)) << "a scan over both";
    EXPECT_FALSE(scan(10, 10)) << "the page of row 10 is gone";
    Status wrong = scan(11, 11);
    ASSERT_FALSE(wrong) << "the page of row 11 lacks it";
    EXPECT_TRUE(Is(wrong.error(), datapage::ErrDataPageCorrupt));
    EXPECT_TRUE(scan(12, 13)) << "rows on sound pages";
  }
}

TEST_F(BTreePKTest, EmptyTree) {
  int visits = 0;
  EXPECT_TRUE(BTreePKRangeScan(0, h_, std::nullopt, true, std::nullopt, true, false,
                               [&](std::span<const ByteView> rows) {
                                 visits += static_cast<int>(rows.size());
                                 return true;
                               }));
  EXPECT_EQ(visits, 0);
  auto none = GetDataPageIDs(h_, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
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
  // Scans and lists fail rather than end with what they reached.
  auto ids = GetDataPageIDs(h_, root_);
  ASSERT_FALSE(ids);
  EXPECT_TRUE(Is(ids.error(), ErrLoadFailed));
  EXPECT_FALSE(BTreePKWalk(root_, h_, std::nullopt, true, std::nullopt, true, false,
                           [](ByteView, PageID) { return true; }));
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
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u * 1362 + 1);
  EXPECT_EQ(ids->back(), SyntheticDP(5000));
  EXPECT_EQ(btLoad(h_, root_)->count(), 2u);
}

TEST_F(BTreePKTest, CyclesInDamagedTreesEndEveryWalk) {
  for (std::uint64_t k = 1; k <= 1363; ++k) Put(k, SyntheticDP(k));
  auto root = btLoad(h_, root_);
  const PageID left = root->child(0), right = root->child(1);

  // The right leaf's NextPage points back to the left leaf: the chain loops.
  StoreLE32(mem_.Page(right)->data() + page::hdr_off::kNextPage, left);
  auto ids = GetDataPageIDs(h_, root_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1363u);
  int visits = 0;
  EXPECT_TRUE(BTreePKWalk(root_, h_, std::nullopt, true, std::nullopt, true, false,
                          [&](ByteView, PageID) { return ++visits, true; }));
  EXPECT_EQ(visits, 1363) << "each entry once, then the loop ends the walk";

  // The root's second child is the root itself: descents must stop.
  StoreBE32(mem_.Page(root_)->data() + 32 + 12 + 8, root_);
  EXPECT_EQ(BTreeFindRightmostLeaf(root_, h_), 0u);
  auto r = BTreePKInsert(root_, Key(5000), 1, h_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrLoadFailed));
  // Scans stop too, with the error: they cannot reach the leaves.
  EXPECT_FALSE(BTreePKRangeScan(root_, h_, Key(4000), true, std::nullopt, true, false,
                                [&](std::span<const ByteView>) { return true; }));
  EXPECT_FALSE(BTreePKRangeScan(root_, h_, std::nullopt, true, std::nullopt, true, true,
                                [&](std::span<const ByteView>) { return true; }));
}


// ---------------------------------------------------------------------------------------
// Removal.

// A tree built by hand with few entries per node, so that a few hundred keys make it
// `levels` deep: leaves of `perLeaf` keys (keys 10, 20, 30, ...), `fanout` children per
// internal node, synthetic data pages.
PageID BuildSparseTree(const HandleDb& h, int levels, std::size_t fanout, std::size_t perLeaf,
                       std::size_t leafCount, std::vector<std::uint64_t>& keys) {
  struct Built {
    PageID id;
    std::uint64_t firstKey;
  };
  std::vector<Built> level;
  std::vector<btNode> leaves;
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < leafCount; ++i) {
    btNode leaf = btNew(h, true);
    const std::uint64_t first = k + 10;
    for (std::size_t j = 0; j < perLeaf; ++j) {
      k += 10;
      btInsEntry(leaf, j, btMakeEntry(Key(k), static_cast<PageID>(k + 1000000)));
      keys.push_back(k);
    }
    level.push_back({leaf.id(), first});
    leaves.push_back(std::move(leaf));
  }
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (i > 0) leaves[i].info.Hdr.PrePage = leaves[i - 1].id();
    if (i + 1 < leaves.size()) leaves[i].info.Hdr.NextPage = leaves[i + 1].id();
    EXPECT_TRUE(btWrite(h, leaves[i]));
  }
  for (int l = 1; l < levels; ++l) {
    std::vector<Built> up;
    for (std::size_t i = 0; i < level.size(); i += fanout) {
      btNode n = btNew(h, false);
      const std::size_t end = std::min(level.size(), i + fanout);
      for (std::size_t j = i; j < end; ++j) {
        // Entry j bounds child j from above by the next child's first key; the last
        // entry's key plays no part and gets a key of its own.
        const std::uint64_t bound = j + 1 < level.size() ? level[j + 1].firstKey : 7;
        btInsEntry(n, j - i, btMakeEntry(Key(bound), level[j].id));
      }
      EXPECT_TRUE(btWrite(h, n));
      up.push_back({n.id(), level[i].firstKey});
    }
    level = std::move(up);
  }
  EXPECT_EQ(level.size(), 1u);
  return level[0].id;
}

// Every page the store holds.
std::set<PageID> StoredPages(testing::MemoryPages& mem) {
  std::set<PageID> ids;
  for (PageID id = 1; id < mem.NextPageID(); ++id) {
    if (mem.Page(id) != nullptr) ids.insert(id);
  }
  return ids;
}

// Removes `key` through Locate and RemoveAt, expecting it to be there.
void RemoveKey(const HandleDb& h, PageID& root, std::uint64_t key) {
  Result<PKPlace> place = BTreePKLocate(root, Key(key), h);
  ASSERT_TRUE(place);
  ASSERT_TRUE(place->found) << key;
  Result<PageID> r = BTreePKRemoveAt(*place, h);
  ASSERT_TRUE(r) << r.error().message();
  root = *r;
}

// Random removals and inserts on sparse trees three and four levels deep, down to the
// empty tree: after every step the checker passes (so emptied leaves left the chain,
// emptied nodes left their parents, routing bounds and one leaf depth hold), the keys
// are the model's, and the store holds exactly the tree's nodes (freed nodes are gone,
// nothing is lost). Whole subtrees empty on the way, and the root collapses.
TEST_F(BTreePKTest, RandomRemovalsFromDeepTreesKeepInvariantsDownToEmpty) {
  struct Shape3 {
    int levels;
    std::size_t fanout, perLeaf, leaves;
  };
  for (const Shape3& shape : {Shape3{3, 3, 4, 9}, Shape3{4, 2, 2, 8}, Shape3{3, 5, 1, 25}}) {
    SCOPED_TRACE(::testing::Message() << "levels " << shape.levels << " fanout " << shape.fanout);
    for (int order = 0; order < 3; ++order) {  // rising, falling, shuffled removal
      SCOPED_TRACE(::testing::Message() << "order " << order);
      testing::MemoryPages mem;
      HandleDb h = FastHandle(mem);
      std::vector<std::uint64_t> keys;
      PageID root = BuildSparseTree(h, shape.levels, shape.fanout, shape.perLeaf, shape.leaves, keys);
      std::set<std::uint64_t> model(keys.begin(), keys.end());
      ASSERT_EQ(TreeChecker(h).Check(root).height, shape.levels);
      std::mt19937 rng(order * 7 + shape.levels);
      int step = 0;
      while (!model.empty()) {
        ++step;
        std::uint64_t key;
        if (rng() % 5 == 0) {
          // Now and then a key goes in again (between the others or at either end).
          key = 5 + 5 * (rng() % (shape.leaves * shape.perLeaf * 2 + 2));
          auto r = BTreePKInsert(root, Key(key), SyntheticDP(key), h);
          ASSERT_TRUE(r);
          root = r->root;
          model.insert(key);
        } else {
          auto it = model.begin();
          if (order == 1) it = std::prev(model.end());
          if (order == 2) std::advance(it, rng() % model.size());
          key = *it;
          model.erase(it);
          RemoveKey(h, root, key);
          if (HasFatalFailure()) return;
          EXPECT_EQ(Lookup(key), std::nullopt);
        }
        Shape s = TreeChecker(h).Check(root);
        ASSERT_EQ(s.keys, std::vector<std::uint64_t>(model.begin(), model.end())) << "step " << step;
        Result<std::vector<PageID>> nodes = BTreePKNodes(h, root);
        ASSERT_TRUE(nodes);
        ASSERT_EQ(std::set<PageID>(nodes->begin(), nodes->end()), StoredPages(mem)) << "step " << step;
        ASSERT_EQ(nodes->size(), s.leaves.size() + s.internalNodes);
        if (root != 0) {
          auto r = btLoad(h, root);
          ASSERT_TRUE(r->isLeaf() || r->count() > 1) << "a root with one child stays";
        }
      }
      EXPECT_EQ(root, 0u);
      EXPECT_TRUE(StoredPages(mem).empty());
    }
  }
}

// Chosen cases on a three-level tree (3 x 3 x 4 keys): emptying a whole middle subtree
// frees its leaves and its internal node and keeps the chain across the gap; emptying
// the last subtree leaves the root with one child, which becomes the root; removing the
// only key of a root leaf empties the tree; a key the tree lacks is not found.
TEST_F(BTreePKTest, RemovalEmptiesSubtreesAndCollapsesTheRoot) {
  std::vector<std::uint64_t> keys;
  root_ = BuildSparseTree(h_, 3, 3, 4, 9, keys);  // 36 keys 10..360
  const PageID top = root_;
  const PageID middle = btLoad(h_, root_)->child(1);
  Shape before = TreeChecker(h_).Check(root_);
  for (std::uint64_t k = 130; k <= 240; k += 10) RemoveKey(h_, root_, k);  // leaves 3..5
  Shape after = TreeChecker(h_).Check(root_);
  EXPECT_EQ(root_, top);
  EXPECT_EQ(after.leaves.size(), 6u);
  EXPECT_EQ(after.internalNodes, 3u);
  EXPECT_EQ(mem_.Page(middle), nullptr) << "the emptied internal node is freed";
  EXPECT_EQ(btLoad(h_, before.leaves[2])->info.Hdr.NextPage, before.leaves[6]);
  EXPECT_EQ(btLoad(h_, before.leaves[6])->info.Hdr.PrePage, before.leaves[2]);
  EXPECT_EQ(Lookup(250), SyntheticDP(250));
  EXPECT_EQ(Lookup(125), std::nullopt);

  // The last subtree: the root keeps one child, which takes its place.
  for (std::uint64_t k = 250; k <= 360; k += 10) RemoveKey(h_, root_, k);
  ASSERT_NE(root_, top);
  EXPECT_EQ(mem_.Page(top), nullptr);
  Shape left = TreeChecker(h_).Check(root_);
  EXPECT_EQ(left.height, 2);
  EXPECT_EQ(left.keys.size(), 12u);
  EXPECT_EQ(btLoad(h_, left.leaves.back())->info.Hdr.NextPage, 0u);
  EXPECT_EQ(BTreeFindRightmostLeaf(root_, h_), left.leaves.back());
  EXPECT_EQ(BTreePKLastEntry(root_, h_)->second, SyntheticDP(120));
  Put(1000, SyntheticDP(1000));  // the last leaf takes a rising key again
  EXPECT_EQ(TreeChecker(h_).Check(root_).keys.back(), 1000u);

  // Down to one leaf, then nothing.
  for (std::uint64_t k : {10, 20, 30, 40, 50, 60, 70, 80, 1000, 90, 100, 110}) RemoveKey(h_, root_, k);
  ASSERT_TRUE(btLoad(h_, root_)->isLeaf());
  EXPECT_EQ(btLoad(h_, root_)->info.Hdr.PrePage, 0u);
  EXPECT_EQ(btLoad(h_, root_)->info.Hdr.NextPage, 0u);
  RemoveKey(h_, root_, 120);
  EXPECT_EQ(root_, 0u);
  EXPECT_TRUE(StoredPages(mem_).empty());
  Put(5, SyntheticDP(5));
  EXPECT_EQ(Lookup(5), SyntheticDP(5));
}

// A removal that would empty a leaf whose neighbour or parent cannot be read fails
// before anything changes.
TEST_F(BTreePKTest, RemovalWithAnUnreadableNeighbourOrParentChangesNothing) {
  std::vector<std::uint64_t> keys;
  root_ = BuildSparseTree(h_, 3, 3, 1, 9, keys);  // one key per leaf: every removal empties one
  Shape s = TreeChecker(h_).Check(root_);
  const PageID parent = btLoad(h_, root_)->child(1);
  for (PageID broken : {s.leaves[3], s.leaves[5], parent}) {
    HandleDb flaky = h_;
    flaky.Modify = [&](PageID id, bool fresh) -> Result<page::PageBuf*> {
      if (id == broken) return Fail(ErrEOF);
      return h_.Modify(id, fresh);
    };
    auto before = Snapshot();
    Result<PKPlace> place = BTreePKLocate(root_, Key(50), flaky);
    ASSERT_TRUE(place && place->found);
    EXPECT_FALSE(BTreePKRemoveAt(*place, flaky)) << "page " << broken;
    EXPECT_EQ(Snapshot(), before) << "page " << broken;
  }
}

// The primary index's access path under long random runs of inserts, removals,
// overwrites and lookups, held against a std::map model: keys rising, falling and
// shuffled (negative ones too), removals from the low end, the high end or anywhere,
// removed keys coming back, down to an empty index and up again. After every step the
// touched row is found by key and by pk as the model says; every few steps the tree
// checker passes, scans both ways, CountKeys and LastKey agree with the model, every
// row is found by pk through the kept access path (its pk directory must stay exact)
// and through a new one, and every page of the store is either the index's (Pages) or
// free, never both, none lost.
class PrimaryRemovalModel {
 public:
  // `freePages` lists the pages on the store's free list; `usedElsewhere` the pages the
  // store holds for other owners; `allPages` every page id handed out so far.
  struct Store {
    HandleDb h;
    std::function<std::set<PageID>()> freePages;
    std::function<std::set<PageID>()> allPages;
    std::set<PageID> usedElsewhere;
    // Commits and reopens the store, returning the new handle; empty for a store that
    // cannot.
    std::function<HandleDb()> reopen;
    std::function<Status()> begin, commit, rollback;
  };

  PrimaryRemovalModel(Store store, int order, std::uint32_t seed)
      : s_(std::move(store)), order_(order), rng_(seed) {
    access_ = handler_.OpenPrimary(s_.h);
  }

  void Run(int phases, std::size_t peak) {
    for (int phase = 0; phase < phases; ++phase) {
      const bool grow = phase % 2 == 0;
      SCOPED_TRACE(::testing::Message() << "phase " << phase);
      for (int steps = 0; steps < 20000; ++steps) {
        if (grow ? model_.size() >= peak : model_.empty()) break;
        Step(grow ? 75 : 25);
        if (::testing::Test::HasFatalFailure()) return;
        if (++sinceCheck_ >= 241) FullCheck();
        if (::testing::Test::HasFatalFailure()) return;
      }
      FullCheck();
      if (::testing::Test::HasFatalFailure()) return;
      if (!grow) {
        EXPECT_EQ(entry_, 0u) << "an empty index has no pages";
        EXPECT_TRUE(handler_.Pages(s_.h, entry_)->empty());
      }
    }
  }

 private:
  struct Row {
    std::uint64_t pk;
    std::uint8_t fill;
  };

  // Keys compare as their big-endian bytes; the sign bit is flipped so that the model's
  // numeric order of signed keys is the index's order.
  static Bytes KeyBytes(std::int64_t k) {
    Bytes b(8);
    StoreBE64(b.data(), static_cast<std::uint64_t>(k) ^ (std::uint64_t{1} << 63));
    return b;
  }
  // Version byte 1, the key, and a payload whose length depends on the key alone (so an
  // overwrite keeps it) and whose bytes are `fill`.
  static Bytes Image(std::int64_t k, std::uint8_t fill) {
    Bytes img = {1};
    const Bytes kb = KeyBytes(k);
    img.insert(img.end(), kb.begin(), kb.end());
    img.insert(img.end(), 3 + static_cast<std::size_t>(static_cast<std::uint64_t>(k) * 2654435761u % 41), fill);
    return img;
  }

  std::int64_t NextKey() {
    if (!removed_.empty() && rng_() % 6 == 0) {
      const std::int64_t k = removed_[rng_() % removed_.size()];
      return k;
    }
    switch (order_) {
      case 0: return rising_ += 1 + static_cast<std::int64_t>(rng_() % 3);
      case 1: return falling_ -= 1 + static_cast<std::int64_t>(rng_() % 3);
      default: return static_cast<std::int64_t>(rng_() % 20000) - 10000;
    }
  }

  void Step(std::uint32_t insertShare) {
    const std::uint32_t op = rng_() % 100;
    // Commits and reopens sync the file: a few per run.
    const bool rare = rng_() % 8 == 0;
    if (op < 2 && rare && s_.begin && !inTxn_) {
      ASSERT_TRUE(s_.begin());
      inTxn_ = true;
      saved_ = {model_, entry_, nextPK_, removedPKs_};
      return;
    }
    if (op < 4 && rare && inTxn_) {
      inTxn_ = false;
      if (op == 2) {
        ASSERT_TRUE(s_.rollback());
        std::tie(model_, entry_, nextPK_, removedPKs_) = saved_;
        access_->Reset();
      } else {
        ASSERT_TRUE(s_.commit());
      }
      return;
    }
    if (op == 4 && rare && s_.reopen && !inTxn_) {
      FullCheck();
      s_.h = s_.reopen();
      access_ = handler_.OpenPrimary(s_.h);
      FullCheck();
      return;
    }
    if (op == 5) access_->Reset();
    if (op < insertShare || model_.empty()) {
      Insert(NextKey());
    } else if (op < insertShare + (100 - insertShare) * 3 / 4) {
      Remove();
    } else {
      Overwrite();
    }
  }

  void Insert(std::int64_t k) {
    const std::uint8_t fill = static_cast<std::uint8_t>(rng_());
    const Bytes img = Image(k, fill);
    Status st = access_->Insert(entry_, ByteView(img).subspan(1, 8), nextPK_ + 1, img);
    if (model_.contains(k)) {
      ASSERT_FALSE(st) << "key " << k << " stored twice";
      ASSERT_TRUE(Is(st.error(), ErrDuplicateKey));
    } else {
      ASSERT_TRUE(st) << "key " << k << ": " << st.error().message();
      model_[k] = {++nextPK_, fill};
    }
    ExpectRow(k);
  }

  std::map<std::int64_t, Row>::iterator Pick() {
    switch (order_) {
      case 0: return model_.begin();                // rising keys leave from the low end
      case 1: return model_.begin();                // falling keys too (the newest)
      default: {
        auto it = model_.begin();
        std::advance(it, rng_() % model_.size());
        return it;
      }
    }
  }

  void Remove() {
    auto it = rng_() % 3 == 0 ? std::prev(model_.end()) : Pick();
    const std::int64_t k = it->first;
    const Row row = it->second;
    // A wrong pk or an absent key is not found and changes nothing.
    const PageID entryBefore = entry_;
    Status wrong = access_->Remove(entry_, KeyBytes(k), row.pk + 1);
    ASSERT_FALSE(wrong);
    ASSERT_TRUE(Is(wrong.error(), ErrEntryNotFound));
    Status absent = access_->Remove(entry_, KeyBytes(k + 100000), row.pk);
    ASSERT_FALSE(absent);
    ASSERT_TRUE(Is(absent.error(), ErrEntryNotFound));
    ASSERT_EQ(entry_, entryBefore);

    Status st = access_->Remove(entry_, KeyBytes(k), row.pk);
    ASSERT_TRUE(st) << "key " << k << ": " << st.error().message();
    model_.erase(it);
    removed_.push_back(k);
    if (removed_.size() > 64) removed_.erase(removed_.begin());
    removedPKs_.push_back(row.pk);
    ExpectRow(k);
    ASSERT_FALSE(access_->FindByPK(entry_, row.pk).has_value()) << "removed pk " << row.pk;
  }

  void Overwrite() {
    auto it = Pick();
    const std::int64_t k = it->first;
    const std::uint8_t fill = static_cast<std::uint8_t>(rng_());
    const Bytes img = Image(k, fill);
    ASSERT_TRUE(access_->Overwrite(entry_, KeyBytes(k), it->second.pk, img));
    it->second.fill = fill;
    Bytes longer = img;
    longer.push_back(0);
    Status reshaped = access_->Overwrite(entry_, KeyBytes(k), it->second.pk, longer);
    ASSERT_FALSE(reshaped);
    ASSERT_TRUE(Is(reshaped.error(), ErrRowReshaped));
    ExpectRow(k);
  }

  // Checks a stored row (pk + image) against the model's row of key `k`.
  void ExpectStored(ByteView stored, std::int64_t k, const Row& row) {
    const Bytes want = Image(k, row.fill);
    ASSERT_EQ(stored.size(), 8 + want.size()) << "key " << k;
    ASSERT_EQ(LoadBE64(stored.data()), row.pk) << "key " << k;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), stored.begin() + 8)) << "key " << k;
  }

  // Key `k` is found by key (and its pk by pk) exactly when the model holds it.
  void ExpectRow(std::int64_t k) {
    Result<std::optional<RowRef>> byKey = access_->FindByKey(entry_, KeyBytes(k));
    ASSERT_TRUE(byKey);
    auto it = model_.find(k);
    if (it == model_.end()) {
      ASSERT_FALSE(byKey->has_value()) << "removed key " << k << " still found";
      return;
    }
    ASSERT_TRUE(byKey->has_value()) << "key " << k << " not found";
    ExpectStored((*byKey)->stored, k, it->second);
    std::optional<RowRef> byPK = access_->FindByPK(entry_, it->second.pk);
    ASSERT_TRUE(byPK.has_value()) << "pk " << it->second.pk;
    ExpectStored(byPK->stored, k, it->second);
  }

  void FullCheck() {
    sinceCheck_ = 0;
    // The tree: invariants, and the model's keys.
    Shape shape = TreeChecker(s_.h).Check(entry_);
    std::vector<std::uint64_t> want;
    for (const auto& [k, row] : model_) want.push_back(LoadBE64(KeyBytes(k).data()));
    ASSERT_EQ(shape.keys, want);

    // Scans both ways, and through a bounded range.
    for (bool reverse : {false, true}) {
      auto it = model_.begin();
      auto rit = model_.rbegin();
      std::size_t seen = 0;
      ASSERT_TRUE(access_->Scan(entry_, std::nullopt, true, std::nullopt, true, reverse,
                                [&](ByteView stored) {
                                  if (seen++ >= model_.size()) return false;
                                  const auto& [k, row] = reverse ? *rit++ : *it++;
                                  ExpectStored(stored, k, row);
                                  return !::testing::Test::HasFatalFailure();
                                }));
      ASSERT_EQ(seen, model_.size()) << (reverse ? "reverse" : "forward");
    }
    const std::int64_t lo = static_cast<std::int64_t>(rng_() % 30000) - 15000;
    const std::int64_t hi = lo + static_cast<std::int64_t>(rng_() % 8000);
    const std::size_t inRange = static_cast<std::size_t>(
        std::distance(model_.lower_bound(lo), model_.upper_bound(hi)));
    EXPECT_EQ(access_->CountKeys(entry_, ByteView(KeyBytes(lo)), true, ByteView(KeyBytes(hi)), true),
              inRange);
    EXPECT_EQ(access_->CountKeys(entry_, std::nullopt, true, std::nullopt, true), model_.size());
    const std::optional<Bytes> last = access_->LastKey(entry_, KeyBytes(hi));
    auto atOrBelow = model_.upper_bound(hi);
    if (atOrBelow == model_.begin()) {
      EXPECT_FALSE(last.has_value());
    } else {
      EXPECT_EQ(last, KeyBytes(std::prev(atOrBelow)->first));
    }

    // Every row by pk, through the kept access path and a new one; removed pks are gone.
    std::unique_ptr<PrimaryAccess> fresh = handler_.OpenPrimary(s_.h);
    for (PrimaryAccess* a : {access_.get(), fresh.get()}) {
      for (const auto& [k, row] : model_) {
        std::optional<RowRef> byPK = a->FindByPK(entry_, row.pk);
        ASSERT_TRUE(byPK.has_value()) << "pk " << row.pk;
        ExpectStored(byPK->stored, k, row);
      }
      for (std::size_t i = 0; i < removedPKs_.size(); i += 7) {
        ASSERT_FALSE(a->FindByPK(entry_, removedPKs_[i]).has_value());
      }
    }

    // Page accounting: every page handed out is the index's, free, or another owner's;
    // exactly one of these.
    Result<std::vector<PageID>> pages = handler_.Pages(s_.h, entry_);
    ASSERT_TRUE(pages) << pages.error().message();
    const std::set<PageID> mine(pages->begin(), pages->end());
    ASSERT_EQ(mine.size(), pages->size()) << "a page listed twice";
    const std::set<PageID> free = s_.freePages();
    std::set<PageID> all = s_.usedElsewhere;
    for (PageID id : mine) ASSERT_TRUE(all.insert(id).second) << "page " << id << " used twice";
    for (PageID id : free) ASSERT_TRUE(all.insert(id).second) << "page " << id << " used and free";
    ASSERT_EQ(all, s_.allPages()) << "pages lost or unknown";
    // Data pages: every one holds a live row (an emptied page left the index).
    auto dps = GetDataPageIDs(s_.h, entry_);
    ASSERT_TRUE(dps);
    for (PageID dp : *dps) {
      Result<page::PageRef> img = s_.h.Fetch(dp);
      ASSERT_TRUE(img);
      ASSERT_GT(datapage::DataPageView(**img).LiveCount(), 0u) << "page " << dp;
    }
  }

  Store s_;
  PrimaryHandler handler_;
  std::unique_ptr<PrimaryAccess> access_;
  int order_;
  std::mt19937 rng_;
  PageID entry_ = 0;
  std::uint64_t nextPK_ = 0;
  std::map<std::int64_t, Row> model_;
  std::vector<std::int64_t> removed_;
  std::vector<std::uint64_t> removedPKs_;
  std::int64_t rising_ = -3000;
  std::int64_t falling_ = 3000;
  int sinceCheck_ = 0;
  bool inTxn_ = false;
  // What Begin saw, for a rollback.
  std::tuple<std::map<std::int64_t, Row>, PageID, std::uint64_t, std::vector<std::uint64_t>> saved_;
};

TEST(PrimaryRemovalModelTest, MemoryStoreMatchesTheModel) {
  for (int fill : {100, 50}) {
    for (int order = 0; order < 3; ++order) {
      SCOPED_TRACE(::testing::Message() << "fill " << fill << " order " << order);
      FillFactor ff(fill);  // at 50 the peak makes three leaves, at 100 two
      testing::MemoryPages mem;
      PrimaryRemovalModel::Store store;
      store.h = FastHandle(mem);
      // The store forgets freed pages: every page it holds must be the index's.
      store.freePages = [] { return std::set<PageID>(); };
      store.allPages = [&mem] { return StoredPages(mem); };
      PrimaryRemovalModel(std::move(store), order, 100 + order * 10 + fill)
          .Run(/*phases=*/4, /*peak=*/1500);
    }
  }
}

// The same run on a database file: pages come back from the free list, transactions
// commit and roll back, and the file is closed and opened again in between.
TEST(PrimaryRemovalModelTest, DatabaseFileMatchesTheModelAcrossReopens) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(::testing::Message() << "order " << order);
    testing::ScratchDir dir;
    const std::string path = dir.File("removal.db");
    auto opened = DB::Open(path);
    ASSERT_TRUE(opened);
    std::unique_ptr<DB> db = std::move(*opened);
    // Counts the pages the index takes, to see that freed ones are taken again.
    std::size_t taken = 0;
    auto counting = [&taken](HandleDb h) {
      h.NewPage = [&taken, next = h.NewPage] {
        ++taken;
        return next();
      };
      return h;
    };
    PrimaryRemovalModel::Store store;
    store.h = counting(db->handle());
    // The pages the new file already holds belong to its directory.
    for (PageID id = 2; id < db->header().NextFreePage; ++id) store.usedElsewhere.insert(id);
    const std::size_t baseline = store.usedElsewhere.size();
    store.freePages = [&db] {
      std::set<PageID> ids;
      page::PageBuf buf;
      PageID id = db->header().FreePageStart;
      for (std::uint32_t n = 0; id != 0 && n <= db->header().FreePageCount; ++n) {
        EXPECT_TRUE(ids.insert(id).second) << "free list loops at " << id;
        EXPECT_TRUE(db->handle().ReadPage(id, buf));
        id = LoadBE32(buf.data() + kFreeLinkOffset);
      }
      EXPECT_EQ(id, 0u) << "free list longer than its count";
      EXPECT_EQ(ids.size(), db->header().FreePageCount);
      return ids;
    };
    store.allPages = [&db] {
      std::set<PageID> ids;
      for (PageID id = 2; id < db->header().NextFreePage; ++id) ids.insert(id);
      return ids;
    };
    store.reopen = [&db, &path, counting] {
      EXPECT_TRUE(db->Close());
      db.reset();
      auto again = DB::Open(path);
      EXPECT_TRUE(again);
      db = std::move(*again);
      return counting(db->handle());
    };
    store.begin = [&db] { return db->Begin(); };
    store.commit = [&db] { return db->Commit(); };
    store.rollback = [&db] { return db->Rollback(); };
    FillFactor ff(50);  // two leaves at the peak
    PrimaryRemovalModel(std::move(store), order, 7 + order).Run(/*phases=*/4, /*peak=*/900);
    if (::testing::Test::HasFatalFailure()) return;
    // Freed pages were taken again: the file holds far fewer pages than the index took.
    const std::size_t grown = db->header().NextFreePage - 2 - baseline;
    EXPECT_LT(grown * 2, taken) << grown << " pages at the end of the file, " << taken << " taken";
    ASSERT_TRUE(db->Close());
  }
}

}  // namespace
}  // namespace kyvo::core::index::btree
