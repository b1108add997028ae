#include "kyvo/core/index/time_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/chain_util.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/index/timeindex/time_data_page.h"
#include "kyvo/core/rows/data_page.h"
#include "kyvo/testing/free_list_pages.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index {
namespace {

using datapage::DataPage;
using page::IndexHead;

// Row image sizes: a small row, and a big one that fills a data page on its own (a
// stored row of 16300 bytes leaves room for one small row but not for another big one).
constexpr std::size_t kSmall = 16;
constexpr std::size_t kBig = 16292;

Bytes Time(std::int64_t t) {
  Bytes b(8);
  StoreBE64(b.data(), static_cast<std::uint64_t>(t));
  return b;
}

// 12-byte entry: 8-byte big-endian key, 4-byte big-endian page id.
Bytes Entry12(std::uint64_t key, std::uint32_t id) {
  Bytes e(12);
  StoreBE64(e.data(), key);
  StoreBE32(e.data() + 8, id);
  return e;
}

// A row image: version byte, 8-byte time, filler up to `size` bytes.
Bytes RowImage(std::int64_t t, std::size_t size) {
  Bytes r(std::max<std::size_t>(size, 9), 0xAB);
  r[0] = 1;
  StoreBE64(r.data() + 1, static_cast<std::uint64_t>(t));
  return r;
}

struct TimeEntryView {
  std::int64_t time;
  PageID page;
  bool operator==(const TimeEntryView&) const = default;
};

class TimeIndex : public ::testing::Test {
 protected:
  void Add(std::int64_t t, std::uint64_t pk, std::size_t size) {
    auto r = handler_.Insert(h_, entryPage_, Time(t), pk, RowImage(t, size), 8);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, entryPage_);
  }

  // Every entry of the chain, in chain order.
  std::vector<TimeEntryView> Entries() {
    std::vector<TimeEntryView> out;
    const std::vector<ChainPage> chain = readIndexChain(h_, entryPage_, 4).value();
    for (const ChainPage& p : chain) {
      for (std::uint32_t i = 0; i < p.count; ++i) {
        out.push_back({static_cast<std::int64_t>(LoadBE64(p.Entry(i).data())),
                       LoadBE32(p.Entry(i).data() + 8)});
      }
    }
    return out;
  }

  std::vector<std::uint32_t> ChainCounts() {
    std::vector<std::uint32_t> out;
    const std::vector<ChainPage> chain = readIndexChain(h_, entryPage_, 4).value();
    for (const ChainPage& p : chain) out.push_back(p.count);
    return out;
  }

  // The pks stored on a data page, in page order.
  std::vector<std::uint64_t> PKsOn(PageID id) {
    std::vector<std::uint64_t> out;
    for (const Bytes& r : handler_.ReadDataPageRows(h_, id)) out.push_back(LoadBE64(r.data()));
    return out;
  }

  // The data page whose rows include `pk`, or 0.
  PageID PageOf(std::uint64_t pk) {
    const std::vector<PageID> ids = handler_.GetDataPageIDs(h_, entryPage_).value();
    for (PageID id : ids) {
      auto pks = PKsOn(id);
      if (std::find(pks.begin(), pks.end(), pk) != pks.end()) return id;
    }
    return 0;
  }

  std::vector<std::uint64_t> Scan(KeyBound start, KeyBound end, bool reverse,
                                  std::size_t stopAfter = SIZE_MAX) {
    std::vector<std::uint64_t> got;
    auto st =
        handler_.RangeScan(h_, entryPage_, start, end, true, true, reverse, [&](ByteView row) {
          got.push_back(LoadBE64(row.data()));
          return got.size() < stopAfter;
        });
    EXPECT_TRUE(st);
    return got;
  }

  kyvo::testing::FreeListPages store_;
  kyvo::testing::MemoryPages& mem_ = store_.mem();
  HandleDb h_ = store_.Handle();
  TimeIndexHandler handler_;
  PageID entryPage_ = 0;
};

// The time index as a table's primary access path, against a model of its rows
// (pk -> time, image size): rows enter and leave through the access path, and every
// check reads the file back.
class TimeRows : public TimeIndex {
 protected:
  void Put(std::int64_t t, std::uint64_t pk, std::size_t size) {
    auto st = access_->Insert(entryPage_, Time(t), pk, RowImage(t, size));
    ASSERT_TRUE(st) << st.error().message();
    model_[pk] = {t, size};
  }
  void Drop(std::uint64_t pk) {
    auto st = access_->Remove(entryPage_, Time(model_.at(pk).first), pk);
    ASSERT_TRUE(st) << st.error().message();
    model_.erase(pk);
  }

  // A scan yields the model's rows once each; every row is found by its pk and a removed
  // one is not; the chain is sound, in key order, and names only data pages with live
  // rows; chain and data pages plus the free list account for every page.
  void CheckAgainstModel(const std::vector<std::uint64_t>& gone = {}) {
    std::vector<std::uint64_t> got;
    ASSERT_TRUE(access_->Scan(entryPage_, std::nullopt, true, std::nullopt, true, false,
                              [&](ByteView row) {
                                got.push_back(LoadBE64(row.data()));
                                return true;
                              }));
    std::sort(got.begin(), got.end());
    std::vector<std::uint64_t> want;
    for (const auto& [pk, v] : model_) want.push_back(pk);
    ASSERT_EQ(got, want);
    for (const auto& [pk, v] : model_) {
      std::optional<RowRef> r = access_->FindByPK(entryPage_, pk);
      ASSERT_TRUE(r) << pk;
      EXPECT_EQ(Bytes(r->stored.begin() + 8, r->stored.end()), RowImage(v.first, v.second));
    }
    for (std::uint64_t pk : gone) EXPECT_FALSE(access_->FindByPK(entryPage_, pk)) << pk;
    const auto entries = Entries();
    for (std::size_t i = 1; i < entries.size(); ++i) {
      EXPECT_LE(entries[i - 1].time, entries[i].time) << "chain out of key order at " << i;
    }
    const std::vector<ChainPage> chain = readIndexChain(h_, entryPage_, 4).value();
    for (const ChainPage& p : chain) {
      EXPECT_GT(p.count, 0u) << "empty chain page " << p.id;
    }
    const std::vector<PageID> ids = handler_.GetDataPageIDs(h_, entryPage_).value();
    for (PageID id : ids) {
      EXPECT_FALSE(PKsOn(id).empty()) << "data page " << id << " without live rows";
    }
    auto pages = handler_.Pages(h_, entryPage_);
    ASSERT_TRUE(pages) << pages.error().message();
    store_.Account(*pages);
  }

  std::unique_ptr<PrimaryAccess> access_ = handler_.OpenPrimary(h_);
  std::map<std::uint64_t, std::pair<std::int64_t, std::size_t>> model_;
};

// Removal against the model: times of few distinct values entered rising, falling and
// shuffled, rows of mixed sizes (a few to a page, or one), then a random mix of inserts
// and removals, then removal down to an empty index before the next order refills it.
TEST_F(TimeRows, RemovalMatchesTheModelInEveryTimeOrder) {
  std::mt19937_64 rng(5);
  const std::size_t sizes[] = {kSmall, 2000, 7000, kBig};
  std::uint64_t nextPK = 1;
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    std::vector<std::int64_t> times;
    for (int i = 0; i < 150; ++i) times.push_back(100 * (i % 9));
    std::sort(times.begin(), times.end());
    if (order == 1) std::reverse(times.begin(), times.end());
    if (order == 2) std::shuffle(times.begin(), times.end(), rng);
    for (std::int64_t t : times) Put(t, nextPK++, sizes[rng() % 4]);
    CheckAgainstModel();
    std::vector<std::uint64_t> gone;
    for (int step = 0; step < 300; ++step) {
      if (rng() % 2 == 0 && !model_.empty()) {
        auto it = model_.begin();
        std::advance(it, static_cast<long>(rng() % model_.size()));
        gone.push_back(it->first);
        Drop(it->first);
      } else {
        Put(100 * static_cast<std::int64_t>(rng() % 9), nextPK++, sizes[rng() % 4]);
      }
      CheckAgainstModel(gone);
      if (HasFailure()) return;
    }
    while (!model_.empty()) {
      gone.push_back(model_.begin()->first);
      Drop(model_.begin()->first);
      CheckAgainstModel(gone);
      if (HasFailure()) return;
    }
    EXPECT_EQ(entryPage_, 0u);
    EXPECT_EQ(mem_.PageCount(), 0u);
  }
}

// A slot is marked deleted while its page keeps live rows; the page's last row takes the
// page out instead. A chain page whose entries all go leaves the chain. Absent rows, and
// a pk removed under another time, fail with ErrEntryNotFound and change nothing.
TEST_F(TimeRows, RemovalMarksSlotsAndTakesEmptiedPagesOut) {
  Put(100, 1, kSmall);
  Put(100, 2, kSmall);
  const PageID page = Entries()[0].page;
  Drop(1);
  auto dp = DataPage::Load(h_, page);
  ASSERT_TRUE(dp);
  EXPECT_EQ(dp->Count(), 2u);  // the slot stays, marked
  EXPECT_EQ(PKsOn(page), (std::vector<std::uint64_t>{2}));
  const int saves = mem_.Saves();
  for (auto [t, pk] : {std::pair<std::int64_t, std::uint64_t>{100, 1}, {100, 77}, {200, 2}}) {
    auto st = access_->Remove(entryPage_, Time(t), pk);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrEntryNotFound)) << pk;
  }
  EXPECT_EQ(mem_.Saves(), saves);
  Drop(2);
  EXPECT_EQ(entryPage_, 0u);
  CheckAgainstModel({1, 2});

  // 1500 pages of one row each: two chain pages; the second one's rows all leave.
  for (std::uint64_t pk = 1; pk <= 1500; ++pk) Put(static_cast<std::int64_t>(pk), pk, kBig);
  const auto chain = readIndexChain(h_, entryPage_, 4).value();
  ASSERT_EQ(chain.size(), 2u);
  for (std::uint64_t pk = 1500; pk > 1500 - chain[1].count; --pk) Drop(pk);
  ASSERT_EQ(readIndexChain(h_, entryPage_, 4).value().size(), 1u);
  EXPECT_EQ(IndexHead::Decode(*mem_.Page(entryPage_)).Hdr.NextPage, 0u);
  CheckAgainstModel();
}

// Overwrite writes an image of the stored length in place; another length, an absent
// row or another time fail.
TEST_F(TimeRows, OverwriteReplacesTheImageInPlace) {
  Put(100, 1, kSmall);
  Put(100, 2, kSmall);
  Bytes image = RowImage(100, kSmall);
  image.back() = 0x5A;
  ASSERT_TRUE(access_->Overwrite(entryPage_, Time(100), 2, image));
  std::optional<RowRef> r = access_->FindByPK(entryPage_, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(r->stored.begin() + 8, r->stored.end()), image);
  EXPECT_EQ(Bytes(access_->FindByPK(entryPage_, 1)->stored.begin() + 8,
                  access_->FindByPK(entryPage_, 1)->stored.end()),
            RowImage(100, kSmall));

  auto longer = access_->Overwrite(entryPage_, Time(100), 2, RowImage(100, kSmall + 1));
  ASSERT_FALSE(longer);
  EXPECT_TRUE(Is(longer.error(), ErrOverwriteLength));
  auto absent = access_->Overwrite(entryPage_, Time(100), 3, image);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrEntryNotFound));
  auto otherTime = access_->Overwrite(entryPage_, Time(200), 2, image);
  ASSERT_FALSE(otherTime);
  EXPECT_TRUE(Is(otherTime.error(), ErrEntryNotFound));
}

TEST_F(TimeIndex, FirstInsertMakesADataPageAndAChainPage) {
  Add(1000, 7, kSmall);
  ASSERT_NE(entryPage_, 0u);
  EXPECT_EQ(mem_.PageCount(), 2u);

  const IndexHead hd = IndexHead::Decode(*mem_.Page(entryPage_));
  EXPECT_EQ(hd.Hdr.Type, page::PageTypeIndex);
  EXPECT_EQ(hd.Hdr.UseSize, 44u);
  EXPECT_EQ(hd.IndexType, 0);
  EXPECT_EQ(hd.EntryLen, 12);
  EXPECT_EQ(hd.Count, 1u);
  EXPECT_EQ(hd.IsLeaf, 1);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].time, 1000);

  // The first stored row carries its pk like every other, so a lookup by pk finds it.
  auto dp = DataPage::Load(h_, entries[0].page);
  ASSERT_TRUE(dp);
  auto row = dp->FindRowByPK(Time(7));
  ASSERT_TRUE(row);
  EXPECT_EQ(Bytes(row->begin() + 8, row->end()), RowImage(1000, kSmall));
}

TEST_F(TimeIndex, RowsGoToThePageTheirTimeBelongsToInArrivalOrder) {
  Add(100, 1, kSmall);
  Add(50, 2, kSmall);   // below the first entry: its page
  Add(300, 3, kBig);    // does not fit: opens a page with entry 300
  Add(200, 4, kSmall);  // between two entries: the earlier one's page
  Add(400, 5, kSmall);
  Add(90, 6, kSmall);

  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].time, 100);
  EXPECT_EQ(entries[1].time, 300);
  EXPECT_EQ(PKsOn(entries[0].page), (std::vector<std::uint64_t>{1, 2, 4, 6}));
  EXPECT_EQ(PKsOn(entries[1].page), (std::vector<std::uint64_t>{3, 5}));
}

TEST_F(TimeIndex, FullDataPageOpensAnEntryInKeyOrder) {
  Add(100, 1, kBig);
  Add(300, 2, kBig);
  Add(200, 3, kBig);
  Add(50, 4, kBig);
  const auto entries = Entries();
  std::vector<std::int64_t> times;
  for (const auto& e : entries) times.push_back(e.time);
  EXPECT_EQ(times, (std::vector<std::int64_t>{50, 100, 200, 300}));
  EXPECT_EQ(PKsOn(entries[0].page), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(PKsOn(entries[1].page), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(PKsOn(entries[2].page), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(PKsOn(entries[3].page), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ChainCounts(), (std::vector<std::uint32_t>{4}));
}

TEST_F(TimeIndex, EqualBeginTimesGoFirstAndTheNewestPageIsFilled) {
  Add(100, 1, kBig);
  Add(100, 2, kBig);    // the page of 100 is full: a new entry before the old one
  Add(100, 3, kSmall);  // fits the newest page of 100
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(PKsOn(entries[0].page), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(PKsOn(entries[1].page), (std::vector<std::uint64_t>{1}));

  Add(100, 4, kSmall);  // the newest page is full now
  entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(PKsOn(entries[0].page), (std::vector<std::uint64_t>{4}));
}

TEST_F(TimeIndex, ManyRowsOfOneTimeFillPagesOneAfterAnother) {
  // 112-byte slots: 145 rows fit a data page.
  for (std::uint64_t pk = 1; pk <= 1000; ++pk) Add(5, pk, 100);
  const auto ids = handler_.GetDataPageIDs(h_, entryPage_).value();
  ASSERT_EQ(ids.size(), 7u);
  std::size_t total = 0;
  for (PageID id : ids) total += PKsOn(id).size();
  EXPECT_EQ(total, 1000u);
}

TEST_F(TimeIndex, ChainGrowsPastOnePageAndStaysInOrder) {
  // One big row per data page: every row adds an entry.
  for (std::int64_t i = 1; i <= 1362; ++i) Add(10 * i, i, kBig);
  ASSERT_EQ(ChainCounts(), (std::vector<std::uint32_t>{1362}));
  EXPECT_EQ(IndexHead::Decode(*mem_.Page(entryPage_)).Hdr.UseSize, 32u + 1362u * 12u);

  const PageID first = entryPage_;
  Add(13630, 1363, kBig);
  EXPECT_EQ(entryPage_, first);
  ASSERT_EQ(ChainCounts(), (std::vector<std::uint32_t>{1362, 1}));

  // The data page search looks at every chain page.
  Add(51, 2000, kSmall);
  Add(13631, 2001, kSmall);
  auto entries = Entries();
  EXPECT_EQ(PageOf(2000), entries[4].page);  // the entry of time 50
  EXPECT_EQ(PageOf(2001), entries[1362].page);

  // An entry that belongs inside the full first page splits it; nothing is lost.
  Add(7005, 2002, kBig);
  EXPECT_EQ(ChainCounts(), (std::vector<std::uint32_t>{701, 662, 1}));
  entries = Entries();
  ASSERT_EQ(entries.size(), 1364u);
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.time < b.time; }));
  EXPECT_EQ(entries[700].time, 7005);
  EXPECT_EQ(PKsOn(entries[700].page), (std::vector<std::uint64_t>{2002}));
  EXPECT_EQ(entries.back().time, 13630);

  // Every stored row is still reachable, each exactly once.
  auto all = Scan(std::nullopt, std::nullopt, false);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), 1366u);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST_F(TimeIndex, ScansWalkPagesInEntryOrderBothWays) {
  Add(100, 1, kSmall);
  Add(150, 3, kSmall);
  Add(300, 2, kBig);  // does not fit the page of 100 behind two rows
  Add(310, 4, kSmall);
  Add(50, 5, kBig);  // does not fit the page of 100: a new first entry
  // Entries: 50 -> [5], 100 -> [1, 3], 300 -> [2, 4].
  EXPECT_EQ(Scan(std::nullopt, std::nullopt, false), (std::vector<std::uint64_t>{5, 1, 3, 2, 4}));
  EXPECT_EQ(Scan(std::nullopt, std::nullopt, true), (std::vector<std::uint64_t>{4, 2, 3, 1, 5}));
  EXPECT_EQ(Scan(std::nullopt, std::nullopt, false, 2), (std::vector<std::uint64_t>{5, 1}));
  EXPECT_EQ(Scan(std::nullopt, std::nullopt, true, 1), (std::vector<std::uint64_t>{4}));

  // Bounds never drop a page whose rows might lie in range, only an empty range.
  const Bytes t60 = Time(60), t120 = Time(120);
  EXPECT_EQ(Scan(t60, t120, false).size(), 5u);
  EXPECT_TRUE(Scan(t120, t60, false).empty());
  std::vector<std::uint64_t> got;
  ASSERT_TRUE(handler_.RangeScan(h_, entryPage_, t60, t60, true, false, false, [&](ByteView r) {
    got.push_back(LoadBE64(r.data()));
    return true;
  }));
  EXPECT_TRUE(got.empty());

  // Each row is handed out as stored: pk, then the row image.
  std::vector<Bytes> rows;
  ASSERT_TRUE(handler_.RangeScan(h_, entryPage_, std::nullopt, std::nullopt, true, true, false,
                                 [&](ByteView r) {
                                   rows.emplace_back(r.begin(), r.end());
                                   return true;
                                 }));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(Bytes(rows[1].begin() + 8, rows[1].end()), RowImage(100, kSmall));
}

TEST_F(TimeIndex, EmptyIndexHasNothing) {
  EXPECT_TRUE(handler_.GetDataPageIDs(h_, 0).value().empty());
  EXPECT_TRUE(Scan(std::nullopt, std::nullopt, false).empty());
  EXPECT_TRUE(handler_.ReadDataPageRows(h_, 12345).empty());
}

TEST_F(TimeIndex, DataPageListSkipsZeroIdsAndDuplicates) {
  Add(100, 1, kBig);
  Add(200, 2, kBig);
  Add(300, 3, kBig);
  const auto entries = Entries();
  auto& buf = *mem_.Page(entryPage_);
  StoreBE32(buf.data() + 32 + 12 + 8, 0);                // second entry names no page
  StoreBE32(buf.data() + 32 + 24 + 8, entries[0].page);  // third repeats the first
  EXPECT_EQ(handler_.GetDataPageIDs(h_, entryPage_), (std::vector<PageID>{entries[0].page}));
}

TEST_F(TimeIndex, UnreadablePagesFailTheInsertWithoutSideEffects) {
  Add(100, 1, kSmall);
  // The entry's data page disappears.
  auto& buf = *mem_.Page(entryPage_);
  StoreBE32(buf.data() + 32 + 8, 4242);
  const PageID next = mem_.NextPageID();
  const PageID first = entryPage_;
  auto r = handler_.Insert(h_, entryPage_, Time(150), 2, RowImage(150, kSmall), 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  EXPECT_EQ(mem_.NextPageID(), next);
  EXPECT_EQ(entryPage_, first);

  // A chain link to a page that was never written.
  IndexHead hd = IndexHead::Decode(buf);
  hd.Hdr.NextPage = 9999;
  hd.Encode(buf);
  r = handler_.Insert(h_, entryPage_, Time(150), 2, RowImage(150, kSmall), 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  EXPECT_EQ(mem_.NextPageID(), next);
}

TEST_F(TimeIndex, DamagedChainPageIsPassedOver) {
  Add(100, 1, kSmall);
  auto& buf = *mem_.Page(entryPage_);
  IndexHead hd = IndexHead::Decode(buf);
  hd.Hdr.UseSize = 9000;  // disagrees with its count
  hd.Encode(buf);
  Add(200, 2, kSmall);
  const auto counts = ChainCounts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(PKsOn(Entries()[1].page), (std::vector<std::uint64_t>{2}));
}

// Pages lists exactly the pages the store holds (chain pages, then data pages), each
// once; an unreadable chain or data page, or a data page of another kind, fails it.
TEST_F(TimeIndex, PagesListsChainAndDataPagesOrFails) {
  auto empty = handler_.Pages(h_, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Big rows open a data page each: 1500 entries spread over two chain pages.
  for (std::int64_t i = 0; i < 1500; ++i) Add((i * 7919) % 2000, static_cast<std::uint64_t>(i) + 1, kBig);
  ASSERT_GE(ChainCounts().size(), 2u);
  auto pages = handler_.Pages(h_, entryPage_);
  ASSERT_TRUE(pages) << pages.error().message();
  std::vector<PageID> sorted = *pages;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(pages->size(), mem_.PageCount());
  const auto data = handler_.GetDataPageIDs(h_, entryPage_).value();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), pages->end() - static_cast<std::ptrdiff_t>(data.size())));

  mem_.Page(data[5])->at(0) = page::PageTypeIndex;
  auto foreign = handler_.Pages(h_, entryPage_);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrTimeDataPageDamaged));
  h_.FreePage(data[5]);
  auto lost = handler_.Pages(h_, entryPage_);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), ErrEOF));
}

TEST(TimeRegistry, HandlerAndCodecAreRegistered) {
  auto* h = dynamic_cast<TimeIndexHandler*>(Compose().GetHandler(page::IndexTypeTime));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(
      dynamic_cast<timeindex::IndexTimeEntry*>(Compose().GetEntryHandler(page::IndexTypeTime)),
      nullptr);
  EXPECT_NE(dynamic_cast<timeindex::TimeDataPage*>(h->getDataEntry().get()), nullptr);
}

TEST(InsertEntrySorted, PlacesByKeyAndEqualKeysFirst) {
  struct Case {
    std::uint64_t key;
    std::vector<std::uint64_t> want;  // keys in page order afterwards
    std::size_t at;                   // where the new entry lands
  };
  const std::vector<Case> cases = {
      {5, {5, 10, 20, 30}, 0},
      {25, {10, 20, 25, 30}, 2},
      {35, {10, 20, 30, 35}, 3},
      {20, {10, 20, 20, 30}, 1},                                  // before the existing 20
      {0xFF00000000000000, {10, 20, 30, 0xFF00000000000000}, 3},  // unsigned bytes
  };
  for (const Case& c : cases) {
    auto buf = page::NewPageBuf();
    IndexHead hd;
    hd.Hdr.Type = page::PageTypeIndex;
    hd.Hdr.UseSize = 32 + 36;
    hd.EntryLen = 12;
    hd.Count = 3;
    hd.IsLeaf = 1;
    hd.Encode(*buf);
    for (std::uint32_t i = 0; i < 3; ++i) {
      const Bytes e = Entry12((i + 1) * 10, i + 1);
      std::copy(e.begin(), e.end(), buf->begin() + 32 + 12 * i);
    }
    insertEntrySorted(*buf, hd, Entry12(c.key, 77));

    EXPECT_EQ(hd.Count, 4u);
    EXPECT_EQ(hd.Hdr.UseSize, 32u + 48u);
    const IndexHead stored = IndexHead::Decode(*buf);
    EXPECT_EQ(stored.Count, 4u);
    EXPECT_EQ(stored.Hdr.UseSize, 80u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(LoadBE64(buf->data() + 32 + 12 * i), c.want[i]) << "key " << c.key;
    }
    EXPECT_EQ(LoadBE32(buf->data() + 32 + 12 * c.at + 8), 77u) << "key " << c.key;
  }
}

}  // namespace
}  // namespace kyvo::core::index
