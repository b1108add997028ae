#include "kyvo/core/index/compose_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/chain_util.h"
#include "kyvo/core/index/composepage/compose_entry_page.h"
#include "kyvo/testing/free_list_pages.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index {
namespace {

using page::IndexHead;

Bytes BE8(std::uint64_t v) {
  Bytes b(8);
  StoreBE64(b.data(), v);
  return b;
}

// A compose index in memory plus the model of what it should hold.
class ComposeIndex : public ::testing::Test {
 protected:
  void Add(const Bytes& key, std::uint64_t pk) {
    auto r = handler_.Insert(h_, entryPage_, key, pk, Bytes{1, 2, 3}, key.size());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, entryPage_);
    model_[pk] = key;
  }
  void Add(std::uint64_t key, std::uint64_t pk) { Add(BE8(key), pk); }

  // The pks handed out by a scan, checking that each is an 8-byte value.
  std::vector<std::uint64_t> Scan(KeyBound start, KeyBound end, bool si, bool ei, bool reverse,
                                  std::size_t stopAfter = SIZE_MAX) {
    std::vector<std::uint64_t> got;
    auto st = handler_.RangeScan(h_, entryPage_, start, end, si, ei, reverse, [&](ByteView pk) {
      EXPECT_EQ(pk.size(), 8u);
      got.push_back(LoadBE64(pk.data()));
      return got.size() < stopAfter;
    });
    EXPECT_TRUE(st);
    return got;
  }

  std::vector<PageID> ChainPages() {
    std::vector<PageID> ids;
    Result<std::vector<ChainPage>> chain = readIndexChain(h_, entryPage_, 8);
    EXPECT_TRUE(chain);
    if (!chain) return ids;
    for (const ChainPage& p : *chain) ids.push_back(p.id);
    return ids;
  }

  // Removes the entry of (key, pk) and drops it from the model.
  void Drop(const Bytes& key, std::uint64_t pk) {
    auto st = handler_.Remove(h_, entryPage_, key, pk);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(model_.erase(pk), 1u);
  }

  // What every step of a model test checks: a full scan in both directions gives the
  // model's pks once each, keys ascending; every chain page is sound and holds entries;
  // the chain's pages and the free list account for every page.
  void CheckAgainstModel() {
    const auto fwd = Scan(std::nullopt, std::nullopt, true, true, false);
    const auto rev = Scan(std::nullopt, std::nullopt, true, true, true);
    std::vector<std::uint64_t> sorted = fwd, want;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [pk, key] : model_) want.push_back(pk);
    ASSERT_EQ(sorted, want);
    EXPECT_TRUE(std::is_sorted(fwd.begin(), fwd.end(), [&](auto a, auto c) {
      return std::lexicographical_compare(model_[a].begin(), model_[a].end(), model_[c].begin(),
                                          model_[c].end());
    }));
    EXPECT_TRUE(std::equal(fwd.begin(), fwd.end(), rev.rbegin(), rev.rend()));
    for (PageID id : ChainPages()) {
      const IndexHead hd = IndexHead::Decode(*mem_.Page(id));
      EXPECT_TRUE(chainPageConsistent(hd)) << "page " << id;
      EXPECT_GT(hd.Count, 0u) << "empty page " << id << " left in the chain";
      const auto& buf = *mem_.Page(id);
      EXPECT_TRUE(std::all_of(buf.begin() + hd.Hdr.UseSize, buf.end(), [](auto b) { return b == 0; }));
    }
    auto pages = handler_.Pages(h_, entryPage_);
    ASSERT_TRUE(pages) << pages.error().message();
    store_.Account(*pages);
  }

  kyvo::testing::FreeListPages store_;
  kyvo::testing::MemoryPages& mem_ = store_.mem();
  HandleDb h_ = store_.Handle();
  ComposeChainHandler handler_;
  PageID entryPage_ = 0;
  std::map<std::uint64_t, Bytes> model_;  // pk -> key
};

TEST_F(ComposeIndex, FirstInsertMakesOneChainPage) {
  Add(0x1122334455667788, 42);
  ASSERT_NE(entryPage_, 0u);
  const auto& buf = *mem_.Page(entryPage_);
  const IndexHead hd = IndexHead::Decode(buf);
  EXPECT_EQ(hd.Hdr.Type, page::PageTypeIndex);
  EXPECT_EQ(hd.Hdr.NextPage, 0u);
  EXPECT_EQ(hd.Hdr.UseSize, 48u);
  EXPECT_EQ(hd.IndexType, 0);
  EXPECT_EQ(hd.EntryLen, 16);
  EXPECT_EQ(hd.Count, 1u);
  EXPECT_EQ(hd.IsLeaf, 1);
  EXPECT_EQ(LoadBE64(buf.data() + 32), 0x1122334455667788u);
  EXPECT_EQ(LoadBE64(buf.data() + 40), 42u);
  EXPECT_EQ(mem_.PageCount(), 1u);
}

TEST_F(ComposeIndex, FullPagesGrowTheChainAtItsEnd) {
  // 1022 entries of 16 bytes fill a page; each further full page adds one behind the last.
  for (std::uint64_t i = 0; i < 1022; ++i) Add(5000 - i, i + 1);
  ASSERT_EQ(ChainPages().size(), 1u);
  const IndexHead full = IndexHead::Decode(*mem_.Page(entryPage_));
  EXPECT_EQ(full.Count, 1022u);
  EXPECT_EQ(full.Hdr.UseSize, 32u + 1022u * 16u);

  const PageID first = entryPage_;
  Add(1, 1023);
  auto pages = ChainPages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(entryPage_, first);
  EXPECT_EQ(IndexHead::Decode(*mem_.Page(pages[1])).Count, 1u);

  for (std::uint64_t i = 1024; i <= 2045; ++i) Add(i, i);
  pages = ChainPages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(IndexHead::Decode(*mem_.Page(pages[1])).Count, 1022u);
  EXPECT_EQ(IndexHead::Decode(*mem_.Page(pages[2])).Count, 1u);
  EXPECT_EQ(IndexHead::Decode(*mem_.Page(pages[2])).Hdr.NextPage, 0u);
}

TEST_F(ComposeIndex, EqualKeysGoBeforeExistingOnes) {
  Add(7, 1);
  Add(9, 2);
  Add(7, 3);
  Add(7, 4);
  const auto& buf = *mem_.Page(entryPage_);
  std::vector<std::uint64_t> pks;
  for (int i = 0; i < 4; ++i) pks.push_back(LoadBE64(buf.data() + 32 + 16 * i + 8));
  EXPECT_EQ(pks, (std::vector<std::uint64_t>{4, 3, 1, 2}));
}

TEST_F(ComposeIndex, ScanOfEmptyIndexVisitsNothing) {
  EXPECT_TRUE(Scan(std::nullopt, std::nullopt, true, true, false).empty());
  EXPECT_EQ(handler_.GetDataPageIDs(h_, entryPage_), std::vector<PageID>{});
}

TEST_F(ComposeIndex, HasNoDataPages) {
  Add(1, 1);
  EXPECT_EQ(handler_.GetDataPageIDs(h_, entryPage_), std::vector<PageID>{});
  EXPECT_TRUE(handler_.ReadDataPageRows(h_, entryPage_).empty());
}

TEST_F(ComposeIndex, BoundsHoldAcrossPagesWhoseKeysOverlap) {
  // The first page holds high keys, the second lower ones: a scan that stopped at the
  // first entry beyond its bound would miss the second page.
  for (std::uint64_t i = 0; i < 1022; ++i) Add(1000 + i, i + 1);
  for (std::uint64_t i = 0; i < 10; ++i) Add(10 * i, 2000 + i);  // 0, 10, ..., 90
  ASSERT_EQ(ChainPages().size(), 2u);

  const Bytes b50 = BE8(50), b1005 = BE8(1005);
  EXPECT_EQ(Scan(std::nullopt, b50, true, true, false),
            (std::vector<std::uint64_t>{2000, 2001, 2002, 2003, 2004, 2005}));
  EXPECT_EQ(Scan(std::nullopt, b50, true, false, false),
            (std::vector<std::uint64_t>{2000, 2001, 2002, 2003, 2004}));
  // Reverse with a start bound: ends below the bound on every page, not at the first.
  EXPECT_EQ(Scan(b50, b1005, false, true, true),
            (std::vector<std::uint64_t>{6, 5, 4, 3, 2, 1, 2009, 2008, 2007, 2006}));
  EXPECT_EQ(Scan(b50, b1005, true, false, true),
            (std::vector<std::uint64_t>{5, 4, 3, 2, 1, 2009, 2008, 2007, 2006, 2005}));
}

TEST_F(ComposeIndex, ScansAgreeWithTheModelInBothDirections) {
  std::mt19937_64 rng(8);
  for (std::uint64_t pk = 1; pk <= 2600; ++pk) Add(rng() % 900, pk);  // duplicates too
  ASSERT_EQ(ChainPages().size(), 3u);

  struct Bounds {
    std::optional<std::uint64_t> lo, hi;
    bool si, ei;
  };
  const std::vector<Bounds> cases = {
      {std::nullopt, std::nullopt, true, true},
      {100, 200, true, true},
      {100, 200, false, false},
      {std::nullopt, 300, true, false},
      {600, std::nullopt, false, true},
      {450, 450, true, true},
      {450, 450, false, true},
      {700, 100, true, true},
  };
  for (const Bounds& b : cases) {
    Bytes lo = b.lo ? BE8(*b.lo) : Bytes{}, hi = b.hi ? BE8(*b.hi) : Bytes{};
    KeyBound start = b.lo ? KeyBound(lo) : std::nullopt;
    KeyBound end = b.hi ? KeyBound(hi) : std::nullopt;
    auto in = [&](std::uint64_t k) {
      if (b.lo && (k < *b.lo || (k == *b.lo && !b.si))) return false;
      if (b.hi && (k > *b.hi || (k == *b.hi && !b.ei))) return false;
      return true;
    };
    std::vector<std::uint64_t> want;
    for (const auto& [pk, key] : model_) {
      if (in(LoadBE64(key.data()))) want.push_back(pk);
    }

    const auto fwd = Scan(start, end, b.si, b.ei, false);
    const auto rev = Scan(start, end, b.si, b.ei, true);
    auto sorted = fwd;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, want) << "lo=" << b.lo.value_or(0) << " hi=" << b.hi.value_or(0);
    auto keyOf = [&](std::uint64_t pk) { return LoadBE64(model_[pk].data()); };
    EXPECT_TRUE(std::is_sorted(fwd.begin(), fwd.end(),
                               [&](auto a, auto c) { return keyOf(a) < keyOf(c); }));
    EXPECT_TRUE(std::equal(fwd.begin(), fwd.end(), rev.rbegin(), rev.rend()));
  }
}

TEST_F(ComposeIndex, VisitReturningFalseStopsTheScan) {
  for (std::uint64_t pk = 1; pk <= 20; ++pk) Add(pk * 3, pk);
  EXPECT_EQ(Scan(std::nullopt, std::nullopt, true, true, false, 3),
            (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(Scan(std::nullopt, std::nullopt, true, true, true, 2),
            (std::vector<std::uint64_t>{20, 19}));
}

TEST_F(ComposeIndex, WideKeysOrderBytewise) {
  std::mt19937_64 rng(32);
  std::vector<std::pair<Bytes, std::uint64_t>> keys;
  for (std::uint64_t pk = 1; pk <= 300; ++pk) {
    Bytes k(32);
    // Few distinct leading bytes, so later words often decide.
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(rng() % 3 * 0x7F);
    Add(k, pk);
    keys.emplace_back(k, pk);
  }
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto got = Scan(std::nullopt, std::nullopt, true, true, false);
  ASSERT_EQ(got.size(), keys.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(model_[got[i]], keys[i].first);

  // A bound shorter than the key orders before every key that starts with it.
  const Bytes prefix = {0x7F};
  std::size_t want = 0;
  for (const auto& [k, pk] : keys) want += k[0] >= 0x7F;
  EXPECT_EQ(Scan(prefix, std::nullopt, true, true, false).size(), want);
}

TEST_F(ComposeIndex, NarrowSignedKeysOrderByTheirBytes) {
  // int16 column: -1 (0xFFFF) orders after 32767 (0x7FFF).
  Add(Bytes{0xFF, 0xFF}, 1);
  Add(Bytes{0x7F, 0xFF}, 2);
  Add(Bytes{0x00, 0x01}, 3);
  Add(Bytes{0x00, 0x00}, 4);
  EXPECT_EQ(Scan(std::nullopt, std::nullopt, true, true, false),
            (std::vector<std::uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(IndexHead::Decode(*mem_.Page(entryPage_)).EntryLen, 10);
}

TEST_F(ComposeIndex, UnreadableChainPageFailsInsertAndScan) {
  for (std::uint64_t i = 0; i < 1023; ++i) Add(i, i + 1);
  const auto pages = ChainPages();
  ASSERT_EQ(pages.size(), 2u);
  // Point the first page at a page that was never written.
  IndexHead hd = IndexHead::Decode(*mem_.Page(pages[0]));
  hd.Hdr.NextPage = 9999;
  hd.Encode(*mem_.Page(pages[0]));

  const PageID before = entryPage_;
  auto r = handler_.Insert(h_, entryPage_, BE8(5), 5000, {}, 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  EXPECT_EQ(entryPage_, before);
  int visits = 0;
  Status scan = handler_.RangeScan(h_, entryPage_, std::nullopt, std::nullopt, true, true, false,
                                   [&](ByteView) { return ++visits, true; });
  ASSERT_FALSE(scan) << "the scan returned " << visits << " of 1023 entries";
  EXPECT_TRUE(Is(scan.error(), ErrEOF));
  EXPECT_EQ(visits, 0) << "nothing is handed out before the chain is read whole";
}

TEST_F(ComposeIndex, CyclicChainStillTerminates) {
  for (std::uint64_t i = 0; i < 1023; ++i) Add(i, i + 1);
  const auto pages = ChainPages();
  ASSERT_EQ(pages.size(), 2u);
  IndexHead hd = IndexHead::Decode(*mem_.Page(pages[1]));
  hd.Hdr.NextPage = pages[0];
  hd.Encode(*mem_.Page(pages[1]));

  Add(5000, 5000);  // the second page still has room
  EXPECT_EQ(Scan(std::nullopt, std::nullopt, true, true, false).size(), 1024u);
}

TEST_F(ComposeIndex, PassesOverPagesOfAnotherEntryWidth) {
  Add(1, 1);
  // A 4-byte key cannot share a page of 16-byte entries: it starts a page of its own.
  ASSERT_TRUE(handler_.Insert(h_, entryPage_, Bytes{0, 0, 0, 2}, 2, {}, 4));
  const auto pages = ChainPages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(IndexHead::Decode(*mem_.Page(pages[1])).EntryLen, 12);
}

// Pages lists exactly the pages the store holds (the index is all there is), each once;
// a chain page that cannot be read, or a link to a page of another kind, fails it.
TEST_F(ComposeIndex, PagesListsTheWholeChainOrFails) {
  auto empty = handler_.Pages(h_, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (std::uint64_t i = 0; i < 3500; ++i) Add((i * 7919) % 1000, i + 1);
  auto pages = handler_.Pages(h_, entryPage_);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_EQ(*pages, ChainPages());
  EXPECT_EQ(pages->size(), mem_.PageCount());

  const PageID third = (*pages)[2];
  mem_.Page(third)->at(0) = page::PageTypeData;
  auto foreign = handler_.Pages(h_, entryPage_);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrChainDamaged));
  h_.FreePage(third);
  auto lost = handler_.Pages(h_, entryPage_);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), ErrEOF));
}

// Removal against the model: 256-byte keys (61 entries a page) of few distinct values,
// entered rising, falling and shuffled, then a random mix of inserts and removals, then
// removal down to an empty chain before the next order refills it from the free list.
TEST_F(ComposeIndex, RemovalMatchesTheModelInEveryKeyOrder) {
  std::mt19937_64 rng(21);
  auto key = [](std::uint64_t v) {
    Bytes k(256, 0);
    StoreBE64(k.data(), v);
    return k;
  };
  std::uint64_t nextPK = 1;
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    std::vector<std::uint64_t> vals;
    for (int i = 0; i < 400; ++i) vals.push_back(static_cast<std::uint64_t>(i % 7));
    std::sort(vals.begin(), vals.end());
    if (order == 1) std::reverse(vals.begin(), vals.end());
    if (order == 2) std::shuffle(vals.begin(), vals.end(), rng);
    for (std::uint64_t v : vals) Add(key(v), nextPK++);
    CheckAgainstModel();
    for (int step = 0; step < 600; ++step) {
      if (rng() % 2 == 0 && !model_.empty()) {
        auto it = model_.begin();
        std::advance(it, static_cast<long>(rng() % model_.size()));
        Drop(it->second, it->first);
      } else {
        Add(key(rng() % 7), nextPK++);
      }
      CheckAgainstModel();
      if (HasFailure()) return;
    }
    while (!model_.empty()) {
      auto it = model_.begin();
      std::advance(it, static_cast<long>(rng() % model_.size()));
      Drop(it->second, it->first);
      CheckAgainstModel();
      if (HasFailure()) return;
    }
    EXPECT_EQ(entryPage_, 0u);
    EXPECT_EQ(mem_.PageCount(), 0u);
  }
}

// An entry the chain does not hold fails with ErrEntryNotFound and writes nothing; an
// emptied page in the middle or at the head leaves the chain with its links fixed.
TEST_F(ComposeIndex, RemovalUnlinksEmptiedPagesAndRefusesAbsentEntries) {
  for (std::uint64_t i = 0; i < 3 * 1022; ++i) Add(i / 1022 * 100 + i % 5, i + 1);
  auto pages = ChainPages();
  ASSERT_EQ(pages.size(), 3u);
  const int saves = mem_.Saves();
  for (auto [k, pk] : {std::pair<std::uint64_t, std::uint64_t>{0, 2}, {7, 1}, {0, 9999}}) {
    auto st = handler_.Remove(h_, entryPage_, BE8(k), pk);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrEntryNotFound));
  }
  EXPECT_EQ(mem_.Saves(), saves);

  for (std::uint64_t i = 1022; i < 2044; ++i) Drop(BE8(100 + i % 5), i + 1);  // the middle page
  EXPECT_EQ(ChainPages(), (std::vector<PageID>{pages[0], pages[2]}));
  for (std::uint64_t i = 0; i < 1022; ++i) Drop(BE8(i % 5), i + 1);  // the head
  EXPECT_EQ(entryPage_, pages[2]);
  EXPECT_EQ(ChainPages(), (std::vector<PageID>{pages[2]}));
  CheckAgainstModel();
  // New entries fill the room left on the remaining page, then reuse freed pages.
  for (std::uint64_t i = 0; i < 1022; ++i) Add(i % 3, 10000 + i);
  EXPECT_EQ(ChainPages().size(), 2u);
  EXPECT_TRUE(store_.freed().size() == 1u);
  CheckAgainstModel();
}

TEST(ComposeRegistry, HandlerAndCodecsAreRegistered) {
  auto* h = dynamic_cast<ComposeChainHandler*>(Compose().GetHandler(page::IndexTypeCompose));
  ASSERT_NE(h, nullptr);
  for (std::uint8_t code : {page::IndexTypeCompose, page::IndexTypeBTree}) {
    EXPECT_NE(dynamic_cast<composepage::ComposeEntry*>(Compose().GetEntryHandler(code)), nullptr);
  }
  EXPECT_NE(dynamic_cast<composepage::ComposeEntryPage*>(h->getDataEntry().get()), nullptr);
}

}  // namespace
}  // namespace kyvo::core::index
