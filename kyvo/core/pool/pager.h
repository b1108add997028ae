// The pager of an open database: the file, its header page, the page cache in front of
// the file, the page allocator, and the write-back that carries changed pages to the file.
//
// The engine's database handle (kyvo/core/db.h) opens one pager per database and binds
// the page handle (`Handle`) that every page-owning object uses. Pages are changed in the
// cache (buffer_pool.h); the pager writes the dirty pages back, in page-id order and then
// the header, from a background task every 100 ms, sooner when dirty pages fill the
// cache, and when the database is closed. Allocating or freeing a page changes only the
// in-memory header; the header reaches the file with the write-back that writes the pages
// it describes.
//
// Locking: the engine latch (`latch()`, handed out through `HandleDb::Latch`) serialises
// engine operations. The write-back holds it only while it collects the dirty images (so
// it never sees an image in the middle of a change); it writes them without it, and
// `Modify` gives a page that is being written a private copy first. `flushMu_` serialises
// write-backs, so an older image can never land on disk after a newer one.
//
// Decisions:
// - A page whose write fails stays dirty and is retried by the next write-back; `Flush`
//   and `Close` return the first failure, and so does any later `Flush` until a
//   write-back succeeds completely.
// - `Close` is idempotent; the destructor closes a pager that was not closed.
#ifndef KYVO_CORE_POOL_PAGER_H_
#define KYVO_CORE_POOL_PAGER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kyvo/common/error.h"
#include "kyvo/common/options.h"
#include "kyvo/core/file.h"
#include "kyvo/core/header_page.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/pool/buffer_pool.h"

namespace kyvo::core::pool {

// The period of the background write-back.
inline constexpr std::chrono::milliseconds kFlushPeriod{100};

class Pager {
 public:
  // Opens `file` (taking ownership): reads and checks its header (ErrNotDatabase for a
  // file shorter than a header or whose header is not a kyvo header; nothing is written
  // then), or gives an empty file a new header (description `description`) and writes
  // it at once. Starts the background write-back. Errors of the header read or write are
  // returned; the file is then closed.
  static Result<std::unique_ptr<Pager>> Open(std::unique_ptr<File> file,
                                             const OpenOptions& options,
                                             std::string_view description);

  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;
  // Closes the pager if `Close` was never called, ignoring the result.
  ~Pager();

  // A page handle bound to this pager. REQUIRES: the pager outlives every copy.
  page::HandleDb Handle();

  // The engine latch.
  std::recursive_mutex& latch() { return latch_; }

  // The in-memory header (the authoritative copy). REQUIRES: the latch is held to change
  // it, followed by `HeaderChanged`.
  HeaderPage& header() { return header_; }
  const HeaderPage& header() const { return header_; }
  // Marks the header for the next write-back.
  void HeaderChanged() { headerDirty_ = true; }
  // Whether the file was empty and got a new header at open.
  bool created() const { return created_; }

  // The allocator and the free list, as the page handle binds them: a page taken from
  // the free list (its head read through the cache) or from the end of the file.
  page::PageID NewPage();
  void FreePage(page::PageID id);

  // Sets the function each write-back calls, under the latch, before it collects the
  // dirty pages: the engine writes back what it keeps in memory first (table records).
  // REQUIRES: the function stays callable until the pager is closed.
  void SetBeforeWriteBack(std::function<void()> fn);

  // Writes every dirty page and then the header (when changed) to the file. Returns the
  // first write failure; the pages that failed stay dirty.
  Status Flush();

  // Stops the background write-back, writes everything back and closes the file.
  // Returns the first failure of the final write-back or the close. A second call
  // returns success at once.
  Status Close();

  BufferPool& cache() { return *cache_; }
  File& file() { return *file_; }

 private:
  Pager(std::unique_ptr<File> file, HeaderPage header, std::size_t capacityPages, bool created);

  void run();
  // Wakes the background write-back early (dirty pages fill the cache).
  void wake();

  std::unique_ptr<File> file_;
  std::unique_ptr<BufferPool> cache_;
  const bool created_;

  std::recursive_mutex latch_;
  std::function<void()> beforeWriteBack_;  // guarded by latch_
  HeaderPage header_;                    // guarded by latch_
  std::atomic<bool> headerDirty_{false};  // set under latch_; taken by write-backs

  // Serialises write-backs; held across their disk writes. Lock order: latch_, then
  // flushMu_ (a write-back takes both to collect its images and keeps only flushMu_).
  std::mutex flushMu_;

  std::mutex taskMu_;
  std::condition_variable taskCv_;
  bool stop_ = false;    // guarded by taskMu_
  bool wakeUp_ = false;  // guarded by taskMu_
  bool closed_ = false;  // guarded by taskMu_
  std::thread task_;
};

}  // namespace kyvo::core::pool

#endif  // KYVO_CORE_POOL_PAGER_H_
