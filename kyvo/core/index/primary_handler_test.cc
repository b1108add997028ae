#include "kyvo/core/index/primary_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/rows/data_page.h"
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

// One access object kept across inserts, as a table keeps it: keys in every order must
// leave a tree whose full scan ascends and in which every key is found. Keys that land
// inside the rightmost leaf between rising ones once made the rising-key shortcut insert
// behind a stale count.
TEST_F(PrimaryHandlerTest, KeptAccessTakesKeysInEveryOrder) {
  for (const char* order : {"rising", "falling", "shuffled", "zigzag"}) {
    SCOPED_TRACE(order);
    testing::MemoryPages mem;
    HandleDb h = mem.Handle();
    std::unique_ptr<PrimaryAccess> access = handler_.OpenPrimary(h);
    std::vector<std::uint64_t> keys(3000);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = i + 1;
    const std::string o = order;
    if (o == "falling") std::reverse(keys.begin(), keys.end());
    if (o == "shuffled") std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
    if (o == "zigzag") {
      // Pairs of a high key then a lower one: each lower key lands inside the last leaf.
      for (std::size_t i = 0; i + 1 < keys.size(); i += 2) std::swap(keys[i], keys[i + 1]);
    }
    PageID entry = 0;
    std::set<std::uint64_t> model;
    std::uint64_t pk = 0;
    for (std::uint64_t k : keys) {
      Bytes img = Image(k);
      ASSERT_TRUE(access->Insert(entry, ByteView(img).subspan(1, 8), ++pk, img));
      model.insert(k);
    }
    std::vector<std::uint64_t> scanned;
    ASSERT_TRUE(access->Scan(entry, std::nullopt, true, std::nullopt, true, false,
                             [&](ByteView row) {
                               scanned.push_back(LoadBE64(row.data() + 9));
                               return true;
                             }));
    EXPECT_EQ(scanned, std::vector<std::uint64_t>(model.begin(), model.end()));
    for (std::uint64_t k : model) {
      Bytes key(8);
      StoreBE64(key.data(), k);
      auto found = access->FindByKey(entry, key);
      ASSERT_TRUE(found.has_value());
      ASSERT_TRUE(found->has_value()) << "key " << k;
    }
  }
}

TEST_F(PrimaryHandlerTest, RegisteredUnderCodeTwo) {
  EXPECT_NE(dynamic_cast<PrimaryHandler*>(Compose().GetHandler(page::IndexTypePrimary)), nullptr);
}

TEST_F(PrimaryHandlerTest, FirstInsertReportsRootAndStoresTheRow) {
  Put(1, 10);
  ASSERT_NE(entry_, 0u);
  auto dps = handler_.GetDataPageIDs(h_, entry_).value();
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
  // The rows share data pages, filled in pk order.
  auto dps = handler_.GetDataPageIDs(h_, entry_).value();
  ASSERT_EQ(dps.size(), 3u);
  std::vector<Bytes> paged;
  for (PageID dp : dps) {
    for (Bytes& r : handler_.ReadDataPageRows(h_, dp)) paged.push_back(std::move(r));
  }
  EXPECT_EQ(paged, fwd);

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

TEST_F(PrimaryHandlerTest, DuplicateKeyIsRefusedAndLeavesEveryPageAsItWas) {
  Put(1, 10);
  Put(2, 20);
  const PageID before = entry_;
  std::map<PageID, Bytes> pages;
  for (PageID id = 1; id < mem_.NextPageID(); ++id) {
    if (auto* p = mem_.Page(id)) pages[id] = Bytes(p->begin(), p->end());
  }
  Bytes img = Image(20);
  auto r = handler_.Insert(h_, entry_, ByteView(img).subspan(1, 8), 3, img, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), btree::ErrDuplicateKey));
  EXPECT_EQ(r.error().message(), "duplicate key");
  EXPECT_EQ(entry_, before);
  for (const auto& [id, image] : pages) {
    EXPECT_EQ(Bytes(mem_.Page(id)->begin(), mem_.Page(id)->end()), image)
        << "page " << id << ": the shared data page keeps no refused row";
  }
  EXPECT_EQ(mem_.PageCount(), pages.size());
  EXPECT_EQ(ScanAll(false), (std::vector<Bytes>{Stored(1, 10), Stored(2, 20)}));
}

// Keys in any order are packed by pk: every page's pks ascend, every page but the last
// is full, and a scan still yields key order.
TEST_F(PrimaryHandlerTest, OutOfOrderKeysArePackedByPkAndScannedByKey) {
  std::vector<std::uint64_t> keys(3000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = i * 7 + 3;
  std::mt19937 rng(11);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (std::size_t i = 0; i < keys.size(); ++i) Put(i + 1, keys[i]);

  std::set<PageID> distinct;
  const std::vector<PageID> dps = handler_.GetDataPageIDs(h_, entry_).value();
  for (PageID dp : dps) distinct.insert(dp);
  std::size_t rows = 0;
  for (PageID dp : distinct) {
    std::vector<Bytes> onPage = handler_.ReadDataPageRows(h_, dp);
    rows += onPage.size();
    for (std::size_t i = 1; i < onPage.size(); ++i) {
      ASSERT_LT(LoadBE64(onPage[i - 1].data()), LoadBE64(onPage[i].data())) << "page " << dp;
    }
  }
  EXPECT_EQ(rows, keys.size());
  const std::size_t perPage = (16384 - 40) / (4 + 8 + 15);
  EXPECT_EQ(distinct.size(), (keys.size() + perPage - 1) / perPage);

  std::vector<Bytes> want;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> byKey;
  for (std::size_t i = 0; i < keys.size(); ++i) byKey.emplace_back(keys[i], i + 1);
  std::sort(byKey.begin(), byKey.end());
  for (auto [key, pk] : byKey) want.push_back(Stored(pk, key));
  EXPECT_EQ(ScanAll(false), want);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(ScanAll(true), want);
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

// The row is appended to its shared page before the tree takes its entry; when the tree
// then fails, the row comes off the page again, and a page started for it is handed back.
TEST_F(PrimaryHandlerTest, TreeFailureAfterTheAppendLeavesNoRowBehind) {
  Put(1, 10);
  Put(2, 20);
  const PageID dp = handler_.GetDataPageIDs(h_, entry_).value().front();
  const Bytes before(mem_.Page(dp)->begin(), mem_.Page(dp)->end());
  const PageID leaf = entry_;
  HandleDb flaky = h_;
  flaky.Modify = [&](PageID id, bool fresh) -> Result<page::PageBuf*> {
    if (id == leaf) return Fail(ErrEOF);
    return h_.Modify(id, fresh);
  };
  Bytes img = Image(30);
  auto r = handler_.Insert(flaky, entry_, ByteView(img).subspan(1, 8), 3, img, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), btree::ErrLoadFailed));
  EXPECT_EQ(Bytes(mem_.Page(dp)->begin(), mem_.Page(dp)->end()), before);
  EXPECT_EQ(ScanAll(false), (std::vector<Bytes>{Stored(1, 10), Stored(2, 20)}));
  Put(3, 30);  // and the next insert goes where the refused one would have
  EXPECT_EQ(handler_.ReadDataPageRows(h_, dp).back(), Stored(3, 30));
}

TEST_F(PrimaryHandlerTest, UnreadableRootFailsAndAllocatesNothing) {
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

// The long-lived access path (one per table, kept across inserts, as the catalog keeps
// it) against a std::map model: keys rising, falling, shuffled, zigzagging between the
// ends and repeating (refused), with the access path now and then forgotten (Reset, as a
// rollback does) or replaced (as a reopen does), at full and half-full leaves. After
// every insert the key is found and the greatest key at or below a random limit is the
// model's; every 97 steps and at the end a full walk, every key, every pk and random
// ranges are held against the model.
// Chosen removals on rows packed by pk over four data pages (keys = pks 1..2000): every
// row of the first, a middle or the last page, or of all of them; the only row of an
// index. A page that loses its last row is freed and named by nothing; a page that keeps
// rows keeps the removed ones' slots with the deleted bit set; inserts go on afterwards.
TEST_F(PrimaryHandlerTest, RemovingEveryRowOfAPageFreesItAndNothingElse) {
  enum Which { kFirst, kMiddle, kLast, kAll };
  for (Which which : {kFirst, kMiddle, kLast, kAll}) {
    SCOPED_TRACE(::testing::Message() << "page " << which);
    testing::MemoryPages mem;
    HandleDb h = mem.Handle();
    std::unique_ptr<PrimaryAccess> access = handler_.OpenPrimary(h);
    PageID entry = 0;
    auto key = [](std::uint64_t k) {
      Bytes b(8);
      StoreBE64(b.data(), k);
      return b;
    };
    for (std::uint64_t k = 1; k <= 2000; ++k) {
      Bytes img = Image(k);
      ASSERT_TRUE(access->Insert(entry, key(k), k, img));
    }
    std::vector<PageID> dps = handler_.GetDataPageIDs(h, entry).value();
    ASSERT_EQ(dps.size(), 4u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pkRange;
    for (PageID dp : dps) {
      const datapage::DataPageView v(*mem.Page(dp));
      pkRange.push_back({v.MinPK(), v.MaxPK()});
    }
    const std::size_t from = which == kAll ? 0 : which == kFirst ? 0 : which == kMiddle ? 1 : 3;
    const std::size_t to = which == kAll ? 3 : from;
    std::vector<std::uint64_t> gone;
    for (std::size_t p = from; p <= to; ++p) {
      for (std::uint64_t k = pkRange[p].first; k <= pkRange[p].second; ++k) gone.push_back(k);
    }
    // One row of a page that stays: its slot is marked, its bytes stay.
    const std::uint64_t marked = which == kMiddle ? pkRange[2].first : pkRange[1].first + 1;
    if (which != kAll) gone.push_back(marked);
    std::shuffle(gone.begin(), gone.end(), std::mt19937(which));
    for (std::uint64_t k : gone) ASSERT_TRUE(access->Remove(entry, key(k), k)) << k;

    std::set<std::uint64_t> left;
    for (std::uint64_t k = 1; k <= 2000; ++k) left.insert(k);
    for (std::uint64_t k : gone) left.erase(k);
    for (std::size_t p = 0; p < 4; ++p) {
      const bool freed = p >= from && p <= to;
      EXPECT_EQ(mem.Page(dps[p]) == nullptr, freed) << "page " << p;
    }
    if (which == kAll) {
      EXPECT_EQ(entry, 0u);
      EXPECT_EQ(mem.PageCount(), 0u);
    } else {
      const PageID holder = dps[which == kMiddle ? 2 : 1];
      const datapage::DataPageView v(*mem.Page(holder));
      bool sawMarked = false;
      v.Walk([&](ByteView row, bool deleted) {
        if (LoadBE64(row.data()) == marked) {
          sawMarked = deleted && Bytes(row.begin() + 8, row.end()) == Image(marked);
        } else {
          EXPECT_FALSE(deleted);
        }
        return true;
      });
      EXPECT_TRUE(sawMarked);
      Result<std::vector<PageID>> pages = handler_.Pages(h, entry);
      ASSERT_TRUE(pages);
      std::set<PageID> stored;
      for (PageID id = 1; id < mem.NextPageID(); ++id) {
        if (mem.Page(id) != nullptr) stored.insert(id);
      }
      EXPECT_EQ(std::set<PageID>(pages->begin(), pages->end()), stored);
    }
    std::vector<std::uint64_t> scanned;
    ASSERT_TRUE(access->Scan(entry, std::nullopt, true, std::nullopt, true, false,
                             [&](ByteView row) {
                               scanned.push_back(LoadBE64(row.data()));
                               return true;
                             }));
    EXPECT_EQ(scanned, std::vector<std::uint64_t>(left.begin(), left.end()));
    for (std::uint64_t k : {std::uint64_t{1}, marked, pkRange[1].second, std::uint64_t{2000}}) {
      EXPECT_EQ(access->FindByPK(entry, k).has_value(), left.contains(k)) << k;
      Result<std::optional<RowRef>> byKey = access->FindByKey(entry, key(k));
      ASSERT_TRUE(byKey);
      EXPECT_EQ(byKey->has_value(), left.contains(k)) << k;
    }
    // Removed keys go in again, and new ones after them.
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{2000}, std::uint64_t{2001}}) {
      if (left.contains(k)) continue;
      Bytes img = Image(k);
      ASSERT_TRUE(access->Insert(entry, key(k), 3000 + k, img)) << k;
      std::optional<RowRef> row = access->FindByPK(entry, 3000 + k);
      ASSERT_TRUE(row.has_value()) << k;
      EXPECT_EQ(LoadBE64(row->stored.data() + 9), k);
    }
  }
}

// The only row of an index: its removal leaves no page at all, and the index takes rows
// again.
TEST_F(PrimaryHandlerTest, RemovingTheOnlyRowEmptiesTheIndex) {
  std::unique_ptr<PrimaryAccess> access = handler_.OpenPrimary(h_);
  Bytes img = Image(10);
  const ByteView key = ByteView(img).subspan(1, 8);
  ASSERT_TRUE(access->Insert(entry_, key, 1, img));
  Status wrongPK = access->Remove(entry_, key, 2);
  ASSERT_FALSE(wrongPK);
  EXPECT_TRUE(Is(wrongPK.error(), ErrEntryNotFound));
  ASSERT_TRUE(access->Remove(entry_, key, 1));
  EXPECT_EQ(entry_, 0u);
  EXPECT_EQ(mem_.PageCount(), 0u);
  Status again = access->Remove(entry_, key, 1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrEntryNotFound));
  EXPECT_FALSE(access->Overwrite(entry_, key, 1, img));
  ASSERT_TRUE(access->Insert(entry_, key, 2, img));
  EXPECT_EQ(ScanAll(false), std::vector<Bytes>{Stored(2, 10)});
}

// Pages lists exactly the pages the store holds (it holds nothing but this index), each
// once, over a tree of several leaves whose data pages are named by many leaf entries
// each; a node or data page that cannot be read, or a leaf entry naming a page that is no
// data page, fails the list instead of shortening it.
TEST_F(PrimaryHandlerTest, PagesListsEveryNodeAndDataPageOnce) {
  ASSERT_TRUE(handler_.Pages(h_, 0));
  EXPECT_TRUE(handler_.Pages(h_, 0)->empty());
  std::vector<std::uint64_t> keys(20000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = i * 3;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
  std::unique_ptr<PrimaryAccess> access = handler_.OpenPrimary(h_);
  std::uint64_t pk = 0;
  for (std::uint64_t k : keys) {
    Bytes img = Image(k);
    ASSERT_TRUE(access->Insert(entry_, ByteView(img).subspan(1, 8), ++pk, img));
  }
  ASSERT_FALSE(btree::btLoad(h_, entry_)->isLeaf());

  Result<std::vector<PageID>> pages = handler_.Pages(h_, entry_);
  ASSERT_TRUE(pages);
  std::set<PageID> listed(pages->begin(), pages->end());
  EXPECT_EQ(listed.size(), pages->size()) << "a page listed twice";
  std::set<PageID> stored;
  for (PageID id = 1; id < mem_.NextPageID(); ++id) {
    if (mem_.Page(id) != nullptr) stored.insert(id);
  }
  EXPECT_EQ(listed, stored);

  const PageID firstLeaf = btree::btLoad(h_, entry_)->child(0);
  const PageID dp = handler_.GetDataPageIDs(h_, entry_).value()[7];
  for (PageID gone : {dp, btree::btLoad(h_, entry_)->child(1)}) {
    testing::MemoryPages copy = mem_;
    HandleDb h = copy.Handle();
    h.FreePage(gone);
    EXPECT_FALSE(handler_.Pages(h, entry_)) << "page " << gone;
  }
  StoreBE32(mem_.Page(firstLeaf)->data() + btree::pklayout::kEntriesOff + btree::pklayout::kChildOff,
            entry_);
  Result<std::vector<PageID>> damaged = handler_.Pages(h_, entry_);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(Is(damaged.error(), datapage::ErrDataPageCorrupt));
}

TEST(PrimaryAccessModelTest, AnyKeyOrderMatchesTheModel) {
  enum class Order { kRising, kFalling, kShuffled, kZigzag };
  for (int fill : {100, 50}) {
    for (Order order : {Order::kRising, Order::kFalling, Order::kShuffled, Order::kZigzag}) {
      SCOPED_TRACE(::testing::Message()
                   << "fill " << fill << ", order " << static_cast<int>(order));
      const int savedFill = page::BTreeFillFactor;
      page::BTreeFillFactor = fill;
      testing::MemoryPages mem;
      HandleDb h = mem.Handle();
      PrimaryHandler handler;
      std::unique_ptr<PrimaryAccess> access = handler.OpenPrimary(h);
      PageID entry = 0;
      std::map<std::uint64_t, std::uint64_t> model;  // key -> pk
      std::mt19937_64 rng(static_cast<std::uint64_t>(order) * 31 + fill);

      constexpr int kSteps = 4000;
      std::vector<std::uint64_t> keys;
      for (int i = 0; i < kSteps; ++i) {
        switch (order) {
          case Order::kRising: keys.push_back(static_cast<std::uint64_t>(i) * 5); break;
          case Order::kFalling: keys.push_back(static_cast<std::uint64_t>(kSteps - i) * 5); break;
          case Order::kShuffled: keys.push_back(rng() % (kSteps * 2)); break;
          case Order::kZigzag:
            keys.push_back(i % 2 == 0 ? 100000 + static_cast<std::uint64_t>(i)
                                      : 100000 - static_cast<std::uint64_t>(i));
            break;
        }
        // Now and then a key far above (a negative int64) or a repeat of an earlier key.
        if (rng() % 29 == 0) keys.back() = ~std::uint64_t{0} - rng() % 100;
        if (i > 0 && rng() % 23 == 0) keys.back() = keys[rng() % keys.size()];
      }

      auto fullCheck = [&] {
        std::vector<std::uint64_t> walked;
        ASSERT_TRUE(access->Scan(entry, std::nullopt, true, std::nullopt, true, false,
                                 [&](ByteView stored) {
                                   walked.push_back(LoadBE64(stored.data() + 9));
                                   return true;
                                 }));
        ASSERT_EQ(walked.size(), model.size());
        auto it = model.begin();
        for (std::uint64_t k : walked) {
          ASSERT_EQ(k, it->first) << "walk out of key order";
          ++it;
        }
      };

      std::uint64_t pk = 0;
      for (int i = 0; i < kSteps; ++i) {
        const std::uint32_t op = rng() % 100;
        if (op == 0) access->Reset();
        if (op == 1) access = handler.OpenPrimary(h);

        const std::uint64_t key = keys[static_cast<std::size_t>(i)];
        const Bytes img = Image(key);
        Status st = access->Insert(entry, ByteView(img).subspan(1, 8), pk + 1, img);
        if (model.contains(key)) {
          ASSERT_FALSE(st) << "repeated key " << key << " stored";
          ASSERT_TRUE(Is(st.error(), btree::ErrDuplicateKey));
        } else {
          ASSERT_TRUE(st) << "key " << key << ": " << st.error().message();
          model[key] = ++pk;
        }
        Result<std::optional<RowRef>> found = access->FindByKey(entry, ByteView(img).subspan(1, 8));
        ASSERT_TRUE(found);
        ASSERT_TRUE(found->has_value()) << "key " << key << " not found after its insert";
        ASSERT_EQ(LoadBE64((*found)->stored.data()), model[key]);

        const std::uint64_t limit = rng() % 2 == 0 ? rng() % (kSteps * 6) : ~std::uint64_t{0} >> 1;
        Bytes limitKey(8);
        StoreBE64(limitKey.data(), limit);
        const std::optional<Bytes> last = access->LastKey(entry, limitKey);
        auto atOrBelow = model.upper_bound(limit);
        if (atOrBelow == model.begin()) {
          ASSERT_FALSE(last.has_value()) << "limit " << limit;
        } else {
          ASSERT_TRUE(last.has_value()) << "limit " << limit;
          ASSERT_EQ(LoadBE64(last->data()), std::prev(atOrBelow)->first) << "limit " << limit;
        }
        if (i % 97 == 0) {
          fullCheck();
          if (HasFatalFailure()) break;
        }
      }
      page::BTreeFillFactor = savedFill;
      if (HasFatalFailure()) return;
      fullCheck();

      access = handler.OpenPrimary(h);
      for (const auto& [key, rowPK] : model) {
        Bytes k(8);
        StoreBE64(k.data(), key);
        Result<std::optional<RowRef>> byKey = access->FindByKey(entry, k);
        ASSERT_TRUE(byKey && byKey->has_value()) << key;
        EXPECT_EQ(LoadBE64((*byKey)->stored.data()), rowPK);
        std::optional<RowRef> byPK = access->FindByPK(entry, rowPK);
        ASSERT_TRUE(byPK.has_value()) << rowPK;
        EXPECT_EQ(LoadBE64(byPK->stored.data() + 9), key);
      }
      for (int r = 0; r < 50; ++r) {
        const std::uint64_t lo = rng() % (kSteps * 6);
        const std::uint64_t hi = lo + rng() % 3000;
        const bool reverse = r % 2 == 1;
        Bytes loKey(8), hiKey(8);
        StoreBE64(loKey.data(), lo);
        StoreBE64(hiKey.data(), hi);
        std::vector<std::uint64_t> got, want;
        ASSERT_TRUE(access->Scan(entry, ByteView(loKey), true, ByteView(hiKey), false, reverse,
                                 [&](ByteView stored) {
                                   got.push_back(LoadBE64(stored.data() + 9));
                                   return true;
                                 }));
        for (auto it = model.lower_bound(lo); it != model.end() && it->first < hi; ++it) {
          want.push_back(it->first);
        }
        if (reverse) std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want) << "[" << lo << ", " << hi << ")" << (reverse ? " reverse" : "");
      }
    }
  }
}

}  // namespace
}  // namespace kyvo::core::index
