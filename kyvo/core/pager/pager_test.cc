/*
 * Tests the pager against a real file in a scratch directory. Each test opens a pager, changes
 * pages through its handle, then reads the file's bytes directly to see what a flush, the
 * background write-back or Close carried there. The tests cover creating the header, allocation
 * and the free list, closing twice, cache pressure, and writers, readers and flushes running at
 * once.
 */
#include "kyvo/core/pager/pager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::core::pool {
namespace {

using page::PageBuf;
using page::PageID;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PageBuf Filled(std::uint8_t v) {
  PageBuf b;
  b.fill(v);
  return b;
}

class PagerTest : public ::testing::Test {
 protected:
  // On a failed open this records a test failure and returns nullptr instead of a pager.
  std::unique_ptr<Pager> Open(std::size_t cacheBytes = kDefaultCacheBytes) {
    auto p = Pager::Open(path_, OpenOptions{.cacheBytes = cacheBytes}, "kyvo");
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  // The header as the file holds it now.
  HeaderPage OnDisk() {
    std::vector<std::uint8_t> b = FileBytes(path_);
    EXPECT_GE(b.size(), kHeaderPageSize);
    // A file shorter than a header has already failed the check above; resizing pads it with zeros
    // so that Decode still gets a full header buffer.
    b.resize(kHeaderPageSize);
    return HeaderPage::Decode(b);
  }
  // Waits up to ten seconds for `done`.
  template <typename Fn>
  static bool Eventually(Fn&& done) {
    // Polls every 5 ms. Ten seconds leaves ample room over the 100 ms write-back period on a slow
    // machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  kyvo::testing::ScratchDir dir_;
  std::string path_ = dir_.File("t.db");
};

TEST_F(PagerTest, NewFileGetsAHeaderAndAllocationWaitsForTheWriteBack) {
  auto p = Open();
  ASSERT_TRUE(p->created());
  EXPECT_EQ(FileBytes(path_).size(), kHeaderPageSize);
  page::HandleDb h = p->Handle();
  // A new header's NextFreePage is 2, as the on-disk check below shows, so allocation hands out 2,
  // 3, 4.
  for (PageID want : {2u, 3u, 4u}) EXPECT_EQ(h.NewPage(), want);
  EXPECT_EQ(OnDisk().NextFreePage, 2u) << "allocation alone writes nothing";

  // A page just allocated at the end of the file cannot be read until written once.
  auto st = h.Fetch(4);
  ASSERT_FALSE(st.has_value());
  // The file still ends after the header, so reading slot 4 runs past its end.
  EXPECT_TRUE(Is(st.error(), ErrEOF));

  ASSERT_TRUE(h.SavePage(4, Filled(4)));
  ASSERT_TRUE(p->Flush());
  EXPECT_EQ(OnDisk().NextFreePage, 5u);
  // Only page 4 was written, but the file grows to cover slots 1 to 4: header plus 4 × kPageSize.
  EXPECT_EQ(FileBytes(path_).size(), kHeaderPageSize + 4 * page::kPageSize);
  EXPECT_EQ(p->cache().DirtyCount(), 0u);
}

TEST_F(PagerTest, FreedPagesAreReusedLastInFirstOut) {
  auto p = Open();
  page::HandleDb h = p->Handle();
  for (PageID id = 2; id <= 9; ++id) {
    ASSERT_EQ(h.NewPage(), id);
    ASSERT_TRUE(h.SavePage(id, Filled(static_cast<std::uint8_t>(id))));
  }
  const auto onDisk = [&] {
    EXPECT_TRUE(p->Flush());
    HeaderPage d = OnDisk();
    return std::pair(d.FreePageStart, d.FreePageCount);
  };
  // The on-disk header records the free list as its head (FreePageStart) and a count, so each
  // flush shows a last-in-first-out stack.
  h.FreePage(7);
  EXPECT_EQ(onDisk(), std::pair(7u, 1u));
  h.FreePage(9);
  EXPECT_EQ(onDisk(), std::pair(9u, 2u));

  PageBuf image;
  ASSERT_TRUE(h.ReadPage(9, image));
  PageBuf want{};
  // A freed page stores the previous head as a big-endian 32-bit id in its first four bytes, so
  // head 7 puts 7 in byte 3 and leaves the rest zero.
  want[3] = 7;  // the previous head, big-endian
  EXPECT_EQ(image, want);

  // NewPage pops the head (9, then 7). Once the list is empty, it extends the file with page 10.
  EXPECT_EQ(h.NewPage(), 9u);
  EXPECT_EQ(onDisk(), std::pair(7u, 1u));
  EXPECT_EQ(h.NewPage(), 7u);
  EXPECT_EQ(onDisk(), std::pair(0u, 0u));
  EXPECT_EQ(h.NewPage(), 10u);
  EXPECT_TRUE(p->Flush());
  EXPECT_EQ(OnDisk().NextFreePage, 11u);
}

TEST_F(PagerTest, CloseWritesEverythingAndIsIdempotent) {
  auto p = Open();
  page::HandleDb h = p->Handle();
  for (PageID id = 2; id <= 5; ++id) {
    ASSERT_EQ(h.NewPage(), id);
    PageBuf* m = *h.Modify(id, /*fresh=*/true);
    m->fill(static_cast<std::uint8_t>(id));
  }
  ASSERT_TRUE(p->Close());
  std::vector<std::uint8_t> b = FileBytes(path_);
  ASSERT_EQ(b.size(), kHeaderPageSize + 5 * page::kPageSize);
  // Slot 1 was never written, so it stays all zero while slots 2 to 5 carry their ids.
  for (PageID id = 2; id <= 5; ++id) EXPECT_EQ(b[PageOffset(id) + 100], id);
  for (std::size_t i = PageOffset(1); i < PageOffset(2); ++i) ASSERT_EQ(b[i], 0);
  EXPECT_EQ(OnDisk().NextFreePage, 6u);
  EXPECT_TRUE(p->Close());  // second close: nothing happens
}

TEST_F(PagerTest, BackgroundWriteBackCarriesChangesToTheFile) {
  auto p = Open();
  page::HandleDb h = p->Handle();
  const PageID id = h.NewPage();
  {
    // The change is made under the latch, which is what the write-back takes to collect dirty
    // pages.
    auto latch = h.Lock();
    (*h.Modify(id, /*fresh=*/true))->fill(7);
  }
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::uint8_t> b = FileBytes(path_);
    return b.size() == PageOffset(id) + page::kPageSize && b[PageOffset(id)] == 7 &&
           OnDisk().NextFreePage == id + 1;
  }));
}

// With a cache of two pages, dirty pages beyond it wake the write-back at once, and the
// cache shrinks back to its size once they are written.
TEST_F(PagerTest, AFullCacheIsWrittenBackAndShrinks) {
  // A capacity of two pages makes Modify report pressure almost at once. The 50 pages get ids 2 to
  // 51, so page 51 holds fill value 49.
  auto p = Open(2 * page::kPageSize);
  page::HandleDb h = p->Handle();
  for (int i = 0; i < 50; ++i) {
    auto latch = h.Lock();
    const PageID id = h.NewPage();
    (*h.Modify(id, /*fresh=*/true))->fill(static_cast<std::uint8_t>(i));
  }
  EXPECT_TRUE(Eventually([&] { return p->cache().DirtyCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return p->cache().Len() <= 2; }));
  PageBuf image;
  ASSERT_TRUE(h.ReadPage(2, image));
  EXPECT_EQ(image[0], 0);
  ASSERT_TRUE(h.ReadPage(51, image));
  EXPECT_EQ(image[0], 49);
}

// Engine operations (under the latch) change pages in place while readers fetch them,
// the background write-back and explicit flushes run: every image that reaches the file
// is whole (both halves of a change), and the last one wins.
TEST_F(PagerTest, ConcurrentChangesReadsAndWriteBacks) {
  // Each writer owns 8 pages. Every round stamps its sequence number into a page's first and last
  // four bytes under the latch, so a torn image would show two different numbers.
  constexpr int kWriters = 2;
  constexpr int kPagesPerWriter = 8;
  constexpr std::uint32_t kRounds = 150;
  auto p = Open(6 * page::kPageSize);
  page::HandleDb h = p->Handle();
  std::vector<PageID> ids;
  for (int i = 0; i < kWriters * kPagesPerWriter; ++i) {
    auto latch = h.Lock();
    ids.push_back(h.NewPage());
    ASSERT_TRUE(h.Modify(ids.back(), /*fresh=*/true));
  }

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint32_t seq = 1; seq <= kRounds; ++seq) {
        for (int i = 0; i < kPagesPerWriter; ++i) {
          const PageID id = ids[static_cast<std::size_t>(w * kPagesPerWriter + i)];
          auto latch = h.Lock();
          Result<PageBuf*> m = h.Modify(id, /*fresh=*/false);
          ASSERT_TRUE(m.has_value());
          StoreBE32((*m)->data(), seq);
          StoreBE32((*m)->data() + page::kPageSize - 4, seq);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      for (PageID id : ids) {
        Result<page::PageRef> img = [&] {
          auto latch = h.Lock();
          return h.Fetch(id);
        }();
        ASSERT_TRUE(img.has_value());
        // The reader checks that both ends agree, whichever image it got: the cached one, or a
        // private copy made while a write-back held it.
        ASSERT_EQ(LoadBE32((*img)->data()), LoadBE32((*img)->data() + page::kPageSize - 4));
      }
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) ASSERT_TRUE(p->Flush());
  });
  // The writers are joined first, and only then is done set, so the reader and the flusher stop
  // after the last change.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  ASSERT_TRUE(p->Close());

  std::vector<std::uint8_t> b = FileBytes(path_);
  for (PageID id : ids) {
    // Close commits whatever is pending, so every page must end with kRounds at both ends, the
    // last image winning.
    EXPECT_EQ(LoadBE32(b.data() + PageOffset(id)), kRounds) << id;
    EXPECT_EQ(LoadBE32(b.data() + PageOffset(id) + page::kPageSize - 4), kRounds) << id;
  }
}

}  // namespace
}  // namespace kyvo::core::pool
