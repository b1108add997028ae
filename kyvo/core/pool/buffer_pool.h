// The page cache through which every page access of an open database goes.
//
// The pager (pager.h) owns one pool per open database. The pool keeps one image per page
// it has seen: readers get that image itself, shared and read-only (`Fetch`), and writers
// change the cached image in place (`Modify`), which marks the page dirty. The pool never
// writes to the file: the pager collects the dirty pages (`DirtyPages`), writes them, and
// reports back which images reached the file (`MarkWritten`).
//
// Images and sharing: an entry's image is a reference-counted buffer. `Modify` changes it
// in place only while the pool holds the sole reference; when a reader or a write-back
// still holds the image, the page first gets a private copy, so every image handed out
// stays unchanged for as long as it is held ("copy on write"). A write-back therefore
// never sees a half-changed image as long as it collects its images while no writer is
// in the middle of a change (the pager holds the engine latch for that).
//
// Locking: `mu_` guards the map, the dirty set and the recency list and is never held
// across disk I/O. The page contents behind a `Modify` pointer are guarded by the engine
// latch of the caller, not by `mu_`.
//
// Decisions beyond the bare cache design:
// - Bounded memory: past `capacity` entries, clean entries are evicted least recently
//   used first. Dirty entries are never evicted, so the pool may exceed its capacity until
//   the pager writes them back (`OverCapacity` tells it to hurry). A read of an evicted
//   page goes to the file again.
// - A read miss does not cache its image when the page was changed during the disk read.
// - A page whose write-back fails stays dirty, so a later write-back retries it; a page
//   changed while its older image was being written stays dirty as well.
#ifndef KYVO_CORE_POOL_BUFFER_POOL_H_
#define KYVO_CORE_POOL_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::pool {

using page::PageBuf;
using page::PageID;
using page::PageRef;

// Reads page `id` from the file into `buf`; fails with ErrEOF past the end of the file.
using DiskRead = std::function<Status(PageID, std::span<std::uint8_t>)>;

class BufferPool {
 public:
  // A pool that holds up to `capacity` entries (at least 1) and reads misses with
  // `diskRead`, which must stay callable for the pool's lifetime. `onPressure` (may be
  // empty) is called, without the pool's lock, whenever a page turns dirty while dirty
  // pages fill the whole capacity: the owner should write pages back soon.
  BufferPool(std::size_t capacity, DiskRead diskRead, std::function<void()> onPressure = nullptr);

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Page `id`'s current image, from memory when cached, otherwise read from the file and
  // cached. A failed disk read is returned unchanged and nothing is cached.
  Result<PageRef> Fetch(PageID id);

  // Page `id`'s cached image for changing in place, marked dirty; zero-filled when
  // `fresh`, otherwise the current image (read from the file on a miss, failing as
  // Fetch). REQUIRES: the caller holds the engine latch until it has finished changing
  // the image, and does not use the pointer after that.
  Result<PageBuf*> Modify(PageID id, bool fresh);

  // Copies page `id`'s current image into `b` (as many bytes as the shorter holds).
  Status ReadPage(PageID id, std::span<std::uint8_t> b);
  // As ReadPage, but a page that is not cached is read from the file (only b.size()
  // bytes of it) and stays uncached. REQUIRES: the caller holds the engine latch.
  Status PeekPage(PageID id, std::span<std::uint8_t> b);

  // Replaces page `id`'s image by a copy of `b` (zero-filled past its end), marked dirty.
  // Always succeeds.
  Status WritePage(PageID id, std::span<const std::uint8_t> b);

  // One page picked for writing back, with the image to write.
  struct DirtyPage {
    PageID id = 0;
    PageRef image;
  };

  // Every dirty page with its current image, by ascending page id. The pages stay dirty
  // until `MarkWritten`. REQUIRES: no writer is in the middle of changing an image (the
  // caller holds the engine latch).
  std::vector<DirtyPage> DirtyPages() const;

  // Marks clean every page of `pages` whose entry still holds the very image listed (a
  // page changed since keeps its newer image dirty), then evicts past capacity.
  void MarkWritten(std::span<const DirtyPage> pages);

  // Drops every dirty entry (their changes are lost) and returns how many there were.
  std::size_t DiscardDirty();

  // Drops every entry, dirty or not.
  void Clear();

  // Drops the entry of page `id`, dirty or not.
  void Discard(PageID id);

  // The number of dirty entries, of all entries, and the capacity.
  std::size_t DirtyCount() const;
  std::size_t Len() const;
  std::size_t Capacity() const { return capacity_; }
  // Whether dirty pages alone take up the whole capacity.
  bool OverCapacity() const;

 private:
  using Image = page::PageImage;

  struct pageEntry {
    Image data;
    bool dirty = false;
    std::list<PageID>::iterator lru;  // position in lru_; clean entries only
  };

  // The entry of `id`, made (clean, empty) when missing. REQUIRES: mu_ held.
  pageEntry& entryFor(PageID id);
  // Moves a clean `e` to the most recently used end of lru_. REQUIRES: mu_ held.
  void touch(pageEntry& e);
  // Evicts clean entries, least recently used first, until at most capacity_ remain.
  // REQUIRES: mu_ held.
  void evictClean();

  const std::size_t capacity_;
  const DiskRead diskRead_;
  const std::function<void()> onPressure_;

  mutable std::mutex mu_;
  std::unordered_map<PageID, pageEntry> pages_;  // guarded by mu_
  std::unordered_set<PageID> dirty_;             // guarded by mu_; ids of dirty entries
  std::list<PageID> lru_;  // guarded by mu_; the clean entries, least recent first
  std::uint64_t changes_ = 0;                    // guarded by mu_; count of Modify calls
};

}  // namespace kyvo::core::pool

#endif  // KYVO_CORE_POOL_BUFFER_POOL_H_
