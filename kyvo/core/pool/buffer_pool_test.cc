#include "kyvo/core/pool/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kyvo/common/endian.h"

namespace kyvo::core::pool {
namespace {

using Image = std::vector<std::uint8_t>;

Image Img(std::uint8_t v, std::size_t len = page::kPageSize) { return Image(len, v); }

// A disk standing in for the file: thread-safe, counts transfers, can fail writes of
// chosen pages, and can run a hook before each write (without its own lock held).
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
  DiskWrite Writer() {
    return [this](PageID id, std::span<const std::uint8_t> b) -> Status {
      if (beforeWrite) beforeWrite(id, b);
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

  // Set before the pool is made; called on the flushing thread.
  std::function<void(PageID, std::span<const std::uint8_t>)> beforeWrite;

 private:
  std::mutex mu_;
  std::map<PageID, Image> pages_;
  std::set<PageID> failing_;
  int reads_ = 0;
  int writes_ = 0;
};

// Most tests stop the background task first, so that every flush happens where the test
// asks for it; reads, writes and flushes work the same on a stopped pool.
class BufferPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<BufferPool> Make(std::size_t capacity, bool stopTask = true) {
    auto p = NewBufferPool(capacity, disk_.Reader(), disk_.Writer());
    if (stopTask) p->Stop();
    return p;
  }
  Image Read(BufferPool& p, PageID id) {
    Image b(page::kPageSize);
    EXPECT_TRUE(p.ReadPage(id, b)) << id;
    return b;
  }

  FakeDisk disk_;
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
  EXPECT_EQ(p->Len(), 1u);
}

TEST_F(BufferPoolTest, WritePastCapacityFlushesAllThenEvictsLeastRecentlyUsed) {
  auto p = Make(3);
  for (PageID id = 1; id <= 3; ++id) ASSERT_TRUE(p->WritePage(id, Img(id)));
  EXPECT_EQ(disk_.Writes(), 0);
  EXPECT_EQ(p->DirtyCount(), 3u);
  Read(*p, 1);  // page 2 is now the least recently used

  ASSERT_TRUE(p->WritePage(4, Img(4)));
  EXPECT_EQ(disk_.Writes(), 4);  // all four written before WritePage returned
  for (PageID id = 1; id <= 4; ++id) EXPECT_EQ(disk_.Get(id), Img(id)) << id;
  EXPECT_EQ(p->DirtyCount(), 0u);
  EXPECT_EQ(p->Len(), 3u);

  // Page 2 was evicted: reading it goes to the disk again, and evicts page 3.
  const int reads = disk_.Reads();
  EXPECT_EQ(Read(*p, 2), Img(2));
  EXPECT_EQ(disk_.Reads(), reads + 1);
  EXPECT_EQ(p->Len(), 3u);
  EXPECT_EQ(Read(*p, 1), Img(1));
  EXPECT_EQ(disk_.Reads(), reads + 1);

  // Rewriting a cached page stays within capacity and does not flush; a new page does.
  ASSERT_TRUE(p->WritePage(4, Img(44)));
  EXPECT_EQ(disk_.Writes(), 4);
  ASSERT_TRUE(p->WritePage(5, Img(5)));
  EXPECT_EQ(disk_.Writes(), 6);
  EXPECT_EQ(disk_.Get(4), Img(44));
  EXPECT_EQ(p->Len(), 3u);
}

TEST_F(BufferPoolTest, PageRewrittenDuringItsFlushStaysDirty) {
  BufferPool* pool = nullptr;
  bool rewritten = false;
  // Rewrites page 5 while its older image is on its way to the disk. Calling into the
  // pool from here also proves the flush does not hold the pool's lock while writing.
  disk_.beforeWrite = [&](PageID id, std::span<const std::uint8_t> b) {
    if (id == 5 && b[0] == 1 && !rewritten) {
      rewritten = true;
      ASSERT_TRUE(pool->WritePage(5, Img(2)));
    }
  };
  auto p = Make(100);
  pool = p.get();
  ASSERT_TRUE(p->WritePage(5, Img(1)));
  ASSERT_TRUE(p->WritePage(6, Img(6)));

  p->Flush();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(disk_.Get(5), Img(1));
  EXPECT_EQ(disk_.Get(6), Img(6));
  EXPECT_EQ(p->DirtyCount(), 1u);
  EXPECT_EQ(Read(*p, 5), Img(2));

  p->Flush();
  EXPECT_EQ(disk_.Get(5), Img(2));
  EXPECT_EQ(p->DirtyCount(), 0u);
}

// A second flush started while the first is still writing an older image must not let
// that older image land last while the page reads clean.
TEST_F(BufferPoolTest, OverlappingFlushesNeverLeaveAnOlderImageOnDisk) {
  std::mutex mu;
  std::condition_variable cv;
  bool firstWriting = false, secondDone = false;
  disk_.beforeWrite = [&](PageID id, std::span<const std::uint8_t> b) {
    if (id != 5 || b[0] != 1) return;
    std::unique_lock lock(mu);
    firstWriting = true;
    cv.notify_all();
    // Give an overlapping flush the chance to finish first; a pool that serialises
    // flushes keeps it waiting, so this times out.
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return secondDone; });
  };
  auto p = Make(100);
  ASSERT_TRUE(p->WritePage(5, Img(1)));
  std::thread first([&] { p->Flush(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return firstWriting; });
  }
  ASSERT_TRUE(p->WritePage(5, Img(2)));
  p->Flush();
  {
    std::lock_guard lock(mu);
    secondDone = true;
  }
  cv.notify_all();
  first.join();
  p->Flush();
  EXPECT_EQ(disk_.Get(5), Img(2));
  EXPECT_EQ(p->DirtyCount(), 0u);
}

TEST_F(BufferPoolTest, FailedWritesStayDirtyAndAreNeverEvicted) {
  auto p = Make(2);
  disk_.SetFailing({1, 2, 3, 4, 5});
  for (PageID id = 1; id <= 5; ++id) ASSERT_TRUE(p->WritePage(id, Img(id)));
  EXPECT_EQ(disk_.Writes(), 0);
  EXPECT_EQ(p->DirtyCount(), 5u);
  EXPECT_EQ(p->Len(), 5u);  // over capacity: nothing clean to evict
  for (PageID id = 1; id <= 5; ++id) EXPECT_EQ(Read(*p, id), Img(id));

  disk_.SetFailing({3});
  p->Flush();
  EXPECT_EQ(p->DirtyCount(), 1u);
  EXPECT_FALSE(disk_.Get(3).has_value());
  disk_.SetFailing({});
  p->Flush();
  EXPECT_EQ(p->DirtyCount(), 0u);
  EXPECT_EQ(disk_.Get(3), Img(3));
}

TEST_F(BufferPoolTest, EvictionBoundsMemoryAndEveryPageReadsBackItsLatestImage) {
  constexpr std::size_t kCapacity = 8;
  constexpr PageID kPages = 60;
  auto p = Make(kCapacity, /*stopTask=*/false);
  for (int round = 0; round < 3; ++round) {
    for (PageID id = 1; id <= kPages; ++id) {
      if (round > 0 && id % round != 0) continue;  // rewrite a subset
      ASSERT_TRUE(p->WritePage(id, Img(static_cast<std::uint8_t>(id + round * 64))));
      ASSERT_LE(p->Len(), kCapacity);
    }
  }
  for (PageID id = kPages; id >= 1; --id) {
    const int last = (id % 2 == 0) ? 2 : 1;
    ASSERT_EQ(Read(*p, id), Img(static_cast<std::uint8_t>(id + last * 64))) << id;
    ASSERT_LE(p->Len(), kCapacity);
  }
}

TEST_F(BufferPoolTest, BackgroundTaskFlushesAndStopLeavesEveryPageOnDisk) {
  auto p = Make(1000, /*stopTask=*/false);
  ASSERT_TRUE(p->WritePage(1, Img(1)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p->DirtyCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(disk_.Get(1), Img(1));

  for (PageID id = 2; id <= 40; ++id) ASSERT_TRUE(p->WritePage(id, Img(id)));
  p->Stop();
  for (PageID id = 1; id <= 40; ++id) EXPECT_EQ(disk_.Get(id), Img(id)) << id;
  EXPECT_EQ(p->DirtyCount(), 0u);

  // A second Stop does nothing: no flush, even with a dirty page waiting.
  ASSERT_TRUE(p->WritePage(41, Img(41)));
  const int writes = disk_.Writes();
  p->Stop();
  EXPECT_EQ(disk_.Writes(), writes);
  EXPECT_EQ(p->DirtyCount(), 1u);
}

TEST_F(BufferPoolTest, DestructorWithoutStopEndsTheTaskAndFlushes) {
  {
    auto p = Make(1000, /*stopTask=*/false);
    ASSERT_TRUE(p->WritePage(3, Img(3)));
  }
  EXPECT_EQ(disk_.Get(3), Img(3));
}

TEST_F(BufferPoolTest, CommitFlushesThenCallsTheHook) {
  bool sawPage = false;
  auto p =
      NewBufferPool(100, disk_.Reader(), disk_.Writer(), [&] { sawPage = disk_.Get(2) == Img(2); });
  p->Stop();
  ASSERT_TRUE(p->WritePage(2, Img(2)));
  p->Commit();
  EXPECT_TRUE(sawPage);
  EXPECT_EQ(p->DirtyCount(), 0u);
}

// Writers, readers and explicit flushes race with the background task and with
// over-capacity flushes and evictions. Each writer owns a range of pages; an image holds
// its page id and a sequence number, so a reader can tell a wrong or stale page.
TEST_F(BufferPoolTest, ConcurrentUseKeepsEveryPageConsistent) {
  constexpr int kWriters = 2;
  constexpr PageID kPagesPerWriter = 16;
  constexpr std::uint32_t kRounds = 300;
  constexpr std::size_t kLen = 64;  // small images keep the test fast under sanitizers
  auto p = Make(12, /*stopTask=*/false);

  const auto image = [](PageID id, std::uint32_t seq) {
    Image b(kLen);
    StoreBE32(b.data(), id);
    StoreBE32(b.data() + 4, seq);
    return b;
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint32_t seq = 1; seq <= kRounds; ++seq) {
        for (PageID i = 1; i <= kPagesPerWriter; ++i) {
          PageID id = w * kPagesPerWriter + i;
          EXPECT_TRUE(p->WritePage(id, image(id, seq)));
        }
      }
    });
  }
  threads.emplace_back([&] {  // reader: a page's sequence never goes backwards
    std::vector<std::uint32_t> seen(kWriters * kPagesPerWriter + 1, 0);
    Image b(kLen);
    while (!done.load()) {
      for (PageID id = 1; id < seen.size(); ++id) {
        if (!p->ReadPage(id, b)) continue;  // not written yet
        ASSERT_EQ(LoadBE32(b.data()), id);
        std::uint32_t seq = LoadBE32(b.data() + 4);
        ASSERT_GE(seq, seen[id]) << id;
        seen[id] = seq;
      }
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      p->Flush();
      (void)p->Len();
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  p->Stop();
  for (PageID id = 1; id <= kWriters * kPagesPerWriter; ++id) {
    EXPECT_EQ(disk_.Get(id), image(id, kRounds)) << id;
  }
}

}  // namespace
}  // namespace kyvo::core::pool
