// The write-back page cache through which every page transfer of an open database goes.
//
// `File` attaches one pool when the database is opened. The pool keeps its own copy of
// each page image it has seen, answers reads from memory, takes writes into memory as
// dirty pages, and writes dirty pages to the file from a background task every 100 ms,
// when a write takes it past its capacity, and when it is stopped. Callers never share
// a buffer with the pool: reads copy out, writes copy in.
//
// Two threads use a pool: the application thread (reads, writes, Stop) and the
// background task (Flush). `mu_` guards the page map, the dirty set and the recency
// list, and is never held across disk I/O: an entry's image is immutable and shared, so
// a flush takes a reference under the lock and writes it without the lock; a page
// rewritten meanwhile gets a new image, and pointer identity tells the flush that its
// write is stale.
//
// Decisions beyond the bare cache design:
// - A page whose disk write fails stays dirty, so a later flush retries it.
// - Flushes are serialised by `flush_mu_` (held across the writes of one flush, never
//   taken under `mu_`). Two overlapping flushes could otherwise finish writing the same
//   page in the wrong order: the older image would land last while the entry reads
//   clean, and the newer image would never reach the file.
// - Bounded memory: after the flush that a write past capacity triggers, and after a
//   read miss takes the pool past capacity, clean entries are evicted least recently
//   used first until at most `capacity` remain. Dirty entries are never evicted, so the
//   pool may exceed its capacity while writes fail. A read of an evicted page goes to
//   the file again.
// - `Stop` is idempotent; a second call returns at once. The destructor runs `Stop` if
//   it was never called (ending the task and writing every dirty page).
// - `Commit` flushes every dirty page, then calls `onCommit` when one was given;
//   `DirtyCount` and `Len` report counts.
#ifndef KYVO_CORE_POOL_BUFFER_POOL_H_
#define KYVO_CORE_POOL_BUFFER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::pool {

using page::PageID;

// Reads page `id` from the file into `buf`; fails with ErrEOF past the end of the file.
using DiskRead = std::function<Status(PageID, std::span<std::uint8_t>)>;
// Writes `buf` as page `id` to the file.
using DiskWrite = std::function<Status(PageID, std::span<const std::uint8_t>)>;
// Called by `Commit` after its flush.
using CommitHook = std::function<void()>;

// The period of the background flush.
inline constexpr std::chrono::milliseconds kFlushPeriod{100};

class BufferPool;

// Makes a pool holding up to `capacity` entries before writes flush, and starts its
// background flush task. `diskRead` and `diskWrite` must stay callable until the pool is
// destroyed; `onCommit` may be empty.
std::unique_ptr<BufferPool> NewBufferPool(std::size_t capacity, DiskRead diskRead,
                                          DiskWrite diskWrite, CommitHook onCommit = nullptr);

class BufferPool {
 public:
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Runs `Stop` if it was never called.
  ~BufferPool();

  // Fills `b` with page `id`'s current image (as many bytes as the shorter of `b` and
  // the image hold), from memory when cached, otherwise from the file through
  // `diskRead`. A failed disk read is returned unchanged and nothing is cached.
  Status ReadPage(PageID id, std::span<std::uint8_t> b);

  // Takes a copy of `b` as page `id`'s new current image, marked dirty. When the pool
  // then holds more than `capacity` entries, flushes and evicts clean entries before
  // returning. Always succeeds.
  Status WritePage(PageID id, std::span<const std::uint8_t> b);

  // Writes every page that is dirty when it starts. Failed writes stay dirty; a page
  // rewritten while its older image was being written stays dirty too.
  void Flush();

  // Ends the background task, waits for it, then flushes once more, so every page
  // written before `Stop` is in the file (unless its write failed). Idempotent.
  void Stop();

  // Flushes every dirty page, then calls the commit hook if there is one.
  void Commit();

  // The number of dirty entries.
  std::size_t DirtyCount() const;
  // The number of cached entries.
  std::size_t Len() const;

 private:
  using Image = std::shared_ptr<const std::vector<std::uint8_t>>;

  // One cached page. `data` is never changed after the entry is made; a write replaces
  // it with a new image.
  struct pageEntry {
    Image data;
    bool dirty = false;
    std::size_t pageLen = 0;
    std::list<PageID>::iterator lru;  // position in lru_
  };

  // One page picked for writing by a flush.
  struct flushItem {
    PageID pageID;
    Image data;
    bool written = false;
  };

  friend std::unique_ptr<BufferPool> NewBufferPool(std::size_t capacity, DiskRead diskRead,
                                                   DiskWrite diskWrite, CommitHook onCommit);
  BufferPool(std::size_t capacity, DiskRead diskRead, DiskWrite diskWrite, CommitHook onCommit);

  void run();
  // Moves `e` to the most recently used end of lru_. REQUIRES: mu_ held.
  void touch(pageEntry& e);
  // Evicts clean entries, least recently used first, until at most capacity_ remain.
  // REQUIRES: mu_ held.
  void evictClean();

  const std::size_t capacity_;
  const DiskRead diskRead_;
  const DiskWrite diskWrite_;
  const CommitHook onCommit_;

  mutable std::mutex mu_;
  std::unordered_map<PageID, pageEntry> pages_;  // guarded by mu_
  std::unordered_set<PageID> dirty_;             // guarded by mu_; ids of dirty entries
  std::list<PageID> lru_;                        // guarded by mu_; least recent first
  std::uint64_t writes_ = 0;                     // guarded by mu_; count of WritePage calls
  bool stopRequested_ = false;                   // guarded by mu_
  std::condition_variable stopCv_;               // wakes the task when Stop is requested

  std::mutex flush_mu_;  // serialises flushes; held across their disk writes
  std::thread task_;
};

}  // namespace kyvo::core::pool

#endif  // KYVO_CORE_POOL_BUFFER_POOL_H_
