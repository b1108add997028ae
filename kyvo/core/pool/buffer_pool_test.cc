#include "kyvo/core/pool/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kyvo/common/endian.h"

namespace kyvo::core::pool {
namespace {

using Image = std::vector<std::uint8_t>;

Image Img(std::uint8_t v, std::size_t len = page::kPageSize) { return Image(len, v); }

// A disk standing in for the file: thread-safe, counts transfers, and can fail writes of
// chosen pages.
class FakeDisk {
 public:
  DiskRead Reader() {
    return [this](PageID id, std::span<std::uint8_t> b) -> Status {
      std::lock_guard lock(mu_);
      ++reads_;
      auto it = pages_.find(id);
      if (it == pages_.end()) return Fail(ErrEOF);
      std::copy_n(it->second.begin(), std::min(b.size(), it->second.size()), b.begin());
      return {};
    };
  }
  std::function<Status(PageID, std::span<const std::uint8_t>)> Writer() {
    return [this](PageID id, std::span<const std::uint8_t> b) -> Status {
      std::lock_guard lock(mu_);
      if (failing_.contains(id)) return Fail("write failed");
      ++writes_;
      pages_[id].assign(b.begin(), b.end());
      return {};
    };
  }

  void Put(PageID id, Image img) {
    std::lock_guard lock(mu_);
    pages_[id] = std::move(img);
  }
  std::optional<Image> Get(PageID id) {
    std::lock_guard lock(mu_);
    auto it = pages_.find(id);
    if (it == pages_.end()) return std::nullopt;
    return it->second;
  }
  void SetFailing(std::set<PageID> ids) {
    std::lock_guard lock(mu_);
    failing_ = std::move(ids);
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::map<PageID, Image> pages_;
  std::set<PageID> failing_;
  int reads_ = 0;
  int writes_ = 0;
};

class BufferPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<BufferPool> Make(std::size_t capacity) {
    return std::make_unique<BufferPool>(capacity, disk_.Reader(), [this] { ++pressure_; });
  }
  Image Read(BufferPool& p, PageID id) {
    Image b(page::kPageSize);
    EXPECT_TRUE(p.ReadPage(id, b)) << id;
    return b;
  }
  // Writes the dirty pages the way the pager does: collect, write, report back.
  void WriteBack(BufferPool& p) {
    std::vector<BufferPool::DirtyPage> pages = p.DirtyPages();
    std::vector<BufferPool::DirtyPage> written;
    for (const BufferPool::DirtyPage& d : pages) {
      if (disk_.Writer()(d.id, *d.image)) written.push_back(d);
    }
    p.MarkWritten(written);
  }

  FakeDisk disk_;
  int pressure_ = 0;
};

TEST_F(BufferPoolTest, CopiesInAndOutWithoutTouchingTheDisk) {
  auto p = Make(100);
  Image mine = Img(1);
  ASSERT_TRUE(p->WritePage(5, mine));
  mine.assign(mine.size(), 2);  // the caller's buffer is its own
  Image got = Read(*p, 5);
  EXPECT_EQ(got, Img(1));
  got.assign(got.size(), 3);
  EXPECT_EQ(Read(*p, 5), Img(1));
  EXPECT_EQ(disk_.Reads(), 0);
  EXPECT_EQ(disk_.Writes(), 0);
  EXPECT_EQ(p->DirtyCount(), 1u);
  // A short image is zero-filled behind its end.
  ASSERT_TRUE(p->WritePage(6, Img(7, 10)));
  Image want(page::kPageSize, 0);
  std::fill_n(want.begin(), 10, 7);
  EXPECT_EQ(Read(*p, 6), want);
}

TEST_F(BufferPoolTest, ReadsAreCachedButFailuresAreNot) {
  auto p = Make(100);
  disk_.Put(4, Img(4));
  EXPECT_EQ(Read(*p, 4), Img(4));
  disk_.Put(4, Img(9));  // behind the pool's back
  EXPECT_EQ(Read(*p, 4), Img(4));
  EXPECT_EQ(disk_.Reads(), 1);
  EXPECT_EQ(p->DirtyCount(), 0u);

  Image b(page::kPageSize);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto st = p->ReadPage(8, b);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrEOF));
    EXPECT_EQ(disk_.Reads(), 1 + attempt);  // each attempt goes to the disk
  }
  auto m = p->Modify(8, /*fresh=*/false);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), ErrEOF));
  EXPECT_EQ(p->Len(), 1u);
}

// A peek reads a cached page (dirty or not) from the cache, and an uncached one from the
// disk, only as far as asked, without caching it.
TEST_F(BufferPoolTest, PeekReadsHeadsWithoutCaching) {
  auto p = Make(100);
  disk_.Put(4, Img(4));
  ASSERT_TRUE(p->WritePage(5, Img(5)));  // dirty, not on the disk
  Image head(40);
  ASSERT_TRUE(p->PeekPage(5, head));
  EXPECT_EQ(head, Img(5, 40));
  EXPECT_EQ(disk_.Reads(), 0);
  ASSERT_TRUE(p->PeekPage(4, head));
  EXPECT_EQ(head, Img(4, 40));
  EXPECT_EQ(disk_.Reads(), 1);
  EXPECT_EQ(p->Len(), 1u);  // page 4 stayed out of the cache
  EXPECT_TRUE(Is(p->PeekPage(9, head).error(), ErrEOF));
}

// Fetch hands out the cached image itself; Modify changes it in place unless someone
// still holds it, in which case the holder keeps the image it fetched.
TEST_F(BufferPoolTest, FetchSharesTheImageAndModifyCopiesOnlyWhileItIsHeld) {
  auto p = Make(100);
  disk_.Put(3, Img(3));
  PageRef a = *p->Fetch(3);
  PageRef b = *p->Fetch(3);
  EXPECT_EQ(a.get(), b.get()) << "a hit hands out the cached image, no copy";
  b.reset();

  PageBuf* m = *p->Modify(3, /*fresh=*/false);
  EXPECT_NE(m, a.get()) << "the image is still held: the page gets a copy";
  (*m)[0] = 33;
  EXPECT_EQ((*a)[0], 3) << "a held image never changes";
  EXPECT_EQ((**p->Fetch(3))[0], 33);
  a.reset();

  PageBuf* again = *p->Modify(3, /*fresh=*/false);
  EXPECT_EQ(again, m) << "nobody holds it now: changed in place";
  PageBuf* fresh = *p->Modify(3, /*fresh=*/true);
  EXPECT_EQ(fresh, m);
  EXPECT_EQ(*fresh, PageBuf{}) << "a fresh image starts zero-filled";
  EXPECT_EQ(disk_.Reads(), 1);
  EXPECT_EQ(p->DirtyCount(), 1u);
}

TEST_F(BufferPoolTest, WriteBackCleansOnlyTheImagesWritten) {
  auto p = Make(100);
  ASSERT_TRUE(p->WritePage(5, Img(1)));
  ASSERT_TRUE(p->WritePage(6, Img(6)));
  std::vector<BufferPool::DirtyPage> pages = p->DirtyPages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].id, 5u);  // by page id
  EXPECT_EQ(pages[1].id, 6u);

  // Page 5 changes while its collected image is being written: it stays dirty, with the
  // newer image, and the collected one is left as it was.
  PageBuf* m = *p->Modify(5, /*fresh=*/false);
  (*m)[0] = 2;
  EXPECT_EQ((*pages[0].image)[0], 1);
  p->MarkWritten(pages);
  EXPECT_EQ(p->DirtyCount(), 1u);
  EXPECT_EQ(p->DirtyPages().front().id, 5u);
  EXPECT_EQ((*p->DirtyPages().front().image)[0], 2);

  // A page whose write fails is not reported and stays dirty.
  disk_.SetFailing({5});
  WriteBack(*p);
  EXPECT_EQ(p->DirtyCount(), 1u);
  disk_.SetFailing({});
  WriteBack(*p);
  EXPECT_EQ(p->DirtyCount(), 0u);
  EXPECT_EQ((*disk_.Get(5))[0], 2);
}

TEST_F(BufferPoolTest, CleanPagesAreEvictedLeastRecentlyUsedFirstAndDirtyOnesNever) {
  auto p = Make(3);
  for (PageID id = 1; id <= 5; ++id) ASSERT_TRUE(p->WritePage(id, Img(id)));
  EXPECT_EQ(p->Len(), 5u) << "dirty pages are kept past capacity";
  EXPECT_TRUE(p->OverCapacity());
  EXPECT_GE(pressure_, 1) << "the owner is told to write pages back";
  WriteBack(*p);
  EXPECT_EQ(p->Len(), 3u) << "written pages become evictable";
  EXPECT_FALSE(p->OverCapacity());

  // Pages 3, 4 and 5 stay (the most recently used); 1 and 2 come from the disk again.
  const int reads = disk_.Reads();
  EXPECT_EQ(Read(*p, 5), Img(5));
  EXPECT_EQ(disk_.Reads(), reads);
  EXPECT_EQ(Read(*p, 1), Img(1));
  EXPECT_EQ(disk_.Reads(), reads + 1);
  EXPECT_EQ(p->Len(), 3u);
  // Reading 1 evicted 3, the least recently used.
  EXPECT_EQ(Read(*p, 3), Img(3));
  EXPECT_EQ(disk_.Reads(), reads + 2);
}

// The replacement policy restated plainly: every page's state in a table, the recency
// lists as use ticks, the victim found by a linear search in the order of the pool's file
// comment. The pool must hold exactly the pages the model holds after every step.
class ReplacementModel {
 public:
  explicit ReplacementModel(std::size_t capacity) : capacity_(capacity) {}

  struct Entry {
    bool dirty = false;
    bool scanned = false;
    std::uint64_t epoch = 0;
    std::uint64_t tick = 0;  // order in its recency list (clean entries)
  };

  // A new outermost ScanScope was opened: its first use advances the epoch.
  void StartScan() { scanPending_ = true; }
  void EndScan() { scanning_ = false; }

  void Fetch(PageID id) {
    note();
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      touch(it->second);
      return;
    }
    pages_[id] = Entry{false, scanning_, epoch_, ++tick_};
    evict();
  }
  void Modify(PageID id) {
    note();
    Entry& e = pages_[id];  // a new entry is listed, then leaves the list as dirty
    touch(e);
    e.dirty = true;
    evict();
  }
  void WriteBack() {
    for (auto& [id, e] : pages_) {  // ascending ids, as DirtyPages lists them
      if (!e.dirty) continue;
      e.dirty = false;
      e.scanned = false;
      e.tick = ++tick_;
    }
    evict();
  }

  bool Holds(PageID id) const { return pages_.contains(id); }
  const std::map<PageID, Entry>& Pages() const { return pages_; }
  // Whether a scan use may not evict `e`: a clean hot entry used in the epoch of the next
  // use (which a new scan's first use opens) or the one before.
  bool Protected(const Entry& e) const {
    return !e.scanned && !e.dirty && e.epoch + 1 >= epoch_ + (scanPending_ ? 1 : 0);
  }

 private:
  void note() {
    if (scanPending_) {
      scanPending_ = false;
      scanning_ = true;
      ++epoch_;
    }
  }
  bool stale(const Entry& e) const { return e.epoch + 1 < epoch_; }
  void touch(Entry& e) {
    e.epoch = epoch_;
    if (e.dirty) return;
    if (scanning_) {
      if (e.scanned) e.tick = ++tick_;
      return;
    }
    e.scanned = false;
    e.tick = ++tick_;
  }
  // The clean entry of the list `scanned` with the lowest (or highest) tick.
  std::optional<PageID> end(bool scanned, bool newest) const {
    std::optional<PageID> best;
    for (const auto& [id, e] : pages_) {
      if (e.dirty || e.scanned != scanned) continue;
      if (!best || (newest ? e.tick > pages_.at(*best).tick : e.tick < pages_.at(*best).tick)) {
        best = id;
      }
    }
    return best;
  }
  void evict() {
    while (pages_.size() > capacity_) {
      std::optional<PageID> oldHot = end(false, false);
      std::optional<PageID> oldScan = end(true, false);
      std::optional<PageID> victim;
      if (oldHot && stale(pages_.at(*oldHot))) {
        victim = oldHot;
      } else if (oldScan && stale(pages_.at(*oldScan))) {
        victim = oldScan;
      } else if (oldScan) {
        victim = end(true, true);
      } else {
        victim = oldHot;
      }
      if (!victim) return;
      pages_.erase(*victim);
    }
  }

  std::size_t capacity_;
  std::map<PageID, Entry> pages_;
  std::uint64_t epoch_ = 0;
  std::uint64_t tick_ = 0;
  bool scanPending_ = false;
  bool scanning_ = false;
};

// Random lookups, changes, write-backs and scans (runs of rising pages, some of them
// repeated, some with lookups of the same thread inside) against the model. After every
// step: the pool holds exactly the model's pages (probed with PeekPage, which changes
// nothing), every page reads back its latest contents, dirty pages are all held, no more
// than the capacity is held beyond them, and a scan step never evicted a page the
// lookups protect (hot and used in this or the previous epoch).
TEST_F(BufferPoolTest, ReplacementFollowsTheModel) {
  constexpr PageID kPages = 48;
  for (std::size_t capacity : {1u, 5u, 16u}) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " seed " << seed);
      for (PageID id = 1; id <= kPages; ++id) disk_.Put(id, Img(0));
      auto p = Make(capacity);
      ReplacementModel model(capacity);
      std::map<PageID, std::uint8_t> contents;  // latest byte of each page
      std::mt19937 rng(seed);
      std::optional<ScanScope> scan;
      PageID scanAt = 0, scanEnd = 0;
      auto pick = [&] { return static_cast<PageID>(rng() % kPages + 1); };

      for (int step = 0; step < 1500; ++step) {
        std::vector<PageID> guarded;
        for (const auto& [id, e] : model.Pages()) {
          if (model.Protected(e)) guarded.push_back(id);
        }
        bool scanStep = false;
        const unsigned r = rng() % 100;
        if (scan) {
          if (r < 10) {  // a lookup of the scanning thread stays a scan use
            const PageID id = pick();
            ASSERT_TRUE(p->Fetch(id).has_value());
            model.Fetch(id);
          } else if (r < 13) {
            const PageID id = pick();
            PageBuf* m = *p->Modify(id, /*fresh=*/false);
            (*m)[0] = ++contents[id];
            model.Modify(id);
          } else if (scanAt > scanEnd) {
            scan.reset();
            model.EndScan();
          } else {
            ASSERT_TRUE(p->Fetch(scanAt).has_value());
            model.Fetch(scanAt++);
            scanStep = true;
          }
        } else if (r < 45) {
          // Lookups favour a small working set.
          const PageID id = r < 35 ? static_cast<PageID>(rng() % 6 + 1) : pick();
          ASSERT_TRUE(p->Fetch(id).has_value());
          model.Fetch(id);
        } else if (r < 65) {
          const PageID id = pick();
          PageBuf* m = *p->Modify(id, /*fresh=*/false);
          (*m)[0] = ++contents[id];
          model.Modify(id);
        } else if (r < 80) {
          WriteBack(*p);
          model.WriteBack();
        } else {
          scan.emplace();
          model.StartScan();
          // Mostly the same long stretch again, sometimes another one.
          scanAt = r < 92 ? 10 : pick();
          scanEnd = std::min<PageID>(kPages, scanAt + static_cast<PageID>(capacity) * 2);
        }

        std::size_t held = 0, dirty = 0;
        for (PageID id = 1; id <= kPages; ++id) {
          const int before = disk_.Reads();
          Image b(page::kPageSize);
          ASSERT_TRUE(p->PeekPage(id, b));
          const bool inPool = disk_.Reads() == before;
          ASSERT_EQ(inPool, model.Holds(id)) << "page " << id << " at step " << step;
          ASSERT_EQ(b[0], contents[id]) << "page " << id << " at step " << step;
          if (inPool) {
            ++held;
            dirty += model.Pages().at(id).dirty ? 1 : 0;
          }
        }
        ASSERT_EQ(p->DirtyCount(), dirty);
        ASSERT_LE(held, std::max(capacity, dirty));
        if (scanStep) {
          for (PageID id : guarded) ASSERT_TRUE(model.Holds(id)) << "scan evicted " << id;
        }
      }
    }
  }
}

// Chosen cases of the same: a scan of 1.5 times the cache, repeated, with lookups of a
// working set between the scans and then without them.
TEST_F(BufferPoolTest, AScanKeepsTheLookupsPagesAndPartOfItselfForTheNextScan) {
  auto p = Make(20);
  for (PageID id = 1; id <= 40; ++id) disk_.Put(id, Img(static_cast<std::uint8_t>(id)));
  auto reads = [&](PageID first, PageID last) {
    const int before = disk_.Reads();
    for (PageID id = first; id <= last; ++id) EXPECT_TRUE(p->Fetch(id).has_value());
    return disk_.Reads() - before;
  };
  auto scan = [&] {
    ScanScope scanning;
    return reads(11, 40);
  };
  EXPECT_EQ(reads(1, 4), 4);
  EXPECT_EQ(scan(), 30) << "the first scan reads every page";
  EXPECT_EQ(reads(1, 4), 0) << "the lookups' pages survived the scan";
  // The 16 slots the lookups leave keep the scan's first pages: the next scan reads only
  // the other 14 (plain LRU would read all 30 and push out the lookups' pages).
  EXPECT_EQ(scan(), 14);
  EXPECT_EQ(reads(1, 4), 0);
  EXPECT_EQ(scan(), 14);
  // The lookups stop: one scan later their pages are stale and give way to the scan.
  EXPECT_EQ(scan(), 14);
  EXPECT_EQ(scan(), 10);
  EXPECT_EQ(reads(1, 4), 4);
}

TEST_F(BufferPoolTest, DiscardDropsChanges) {
  auto p = Make(10);
  disk_.Put(2, Img(2));
  PageBuf* m = *p->Modify(2, /*fresh=*/false);
  (*m)[0] = 9;
  ASSERT_TRUE(p->WritePage(3, Img(3)));
  EXPECT_EQ(p->DiscardDirty(), 2u);
  EXPECT_EQ(p->Len(), 0u);
  EXPECT_EQ(Read(*p, 2), Img(2));
  p->Discard(2);
  EXPECT_EQ(p->Len(), 0u);
}

// Writers (each owning a range of pages), a reader and a write-back run at once, the way
// the pager uses the pool: writers change pages under a latch that readers and the
// write-back also take while they fetch or collect images. An image holds its page id and a
// sequence number, so a reader can tell a wrong or stale page, and the write-back a torn one.
TEST_F(BufferPoolTest, ConcurrentUseKeepsEveryPageConsistent) {
  constexpr int kWriters = 2;
  constexpr PageID kPagesPerWriter = 16;
  constexpr std::uint32_t kRounds = 200;
  auto p = Make(12);
  std::mutex latch;

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint32_t seq = 1; seq <= kRounds; ++seq) {
        for (PageID i = 1; i <= kPagesPerWriter; ++i) {
          const PageID id = w * kPagesPerWriter + i;
          std::lock_guard lock(latch);
          Result<PageBuf*> m = p->Modify(id, /*fresh=*/seq == 1);
          ASSERT_TRUE(m.has_value());
          // Two steps, so a write-back that read the image mid-change would see them differ.
          StoreBE32((*m)->data(), id);
          StoreBE32((*m)->data() + 4, seq);
          StoreBE32((*m)->data() + 8, seq);
        }
      }
    });
  }
  threads.emplace_back([&] {  // reader: a page's sequence never goes backwards
    std::vector<std::uint32_t> seen(kWriters * kPagesPerWriter + 1, 0);
    while (!done.load()) {
      for (PageID id = 1; id < seen.size(); ++id) {
        // Fetched under the latch (never in the middle of a change); once fetched, the
        // image is the reader's to read without it.
        Result<PageRef> img = [&] {
          std::lock_guard lock(latch);
          return p->Fetch(id);
        }();
        if (!img) continue;  // not written yet
        const std::uint32_t seq = LoadBE32((*img)->data() + 4);
        ASSERT_EQ(LoadBE32((*img)->data()), id);
        ASSERT_EQ(LoadBE32((*img)->data() + 8), seq);
        ASSERT_GE(seq, seen[id]) << id;
        seen[id] = seq;
      }
    }
  });
  threads.emplace_back([&] {  // write-back
    while (!done.load()) {
      std::vector<BufferPool::DirtyPage> pages;
      {
        std::lock_guard lock(latch);
        pages = p->DirtyPages();
      }
      for (const BufferPool::DirtyPage& d : pages) {
        ASSERT_EQ(LoadBE32(d.image->data() + 4), LoadBE32(d.image->data() + 8)) << "torn image";
        ASSERT_TRUE(disk_.Writer()(d.id, *d.image));
      }
      p->MarkWritten(pages);
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  WriteBack(*p);
  for (PageID id = 1; id <= kWriters * kPagesPerWriter; ++id) {
    std::optional<Image> img = disk_.Get(id);
    ASSERT_TRUE(img.has_value()) << id;
    EXPECT_EQ(LoadBE32(img->data() + 4), kRounds) << id;
  }
}

}  // namespace
}  // namespace kyvo::core::pool
