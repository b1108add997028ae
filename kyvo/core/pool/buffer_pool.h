// The page cache through which every page access of an open database goes.
//
// The pager (pager/pager.h) owns one pool per open database. The pool keeps one image per page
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
// Locking: `mu_` guards the entries, their index by page id, the dirty set and the recency
// lists and is never held across disk I/O. The page contents behind a `Modify` pointer are
// guarded by the engine latch of the caller, not by `mu_`.
//
// Decisions beyond the bare cache design:
// - Bounded memory: past `capacity` entries, clean entries are evicted (see Replacement).
//   Dirty entries are never evicted, so the pool may exceed its capacity until the pager
//   writes them back (`OverCapacity` tells it to hurry). A read of an evicted page goes
//   to the file again.
// - A read miss does not cache its image when the page was changed during the disk read.
// - A page whose write-back fails stays dirty, so a later write-back retries it; a page
//   changed while its older image was being written stays dirty as well.
//
// Replacement. Plain least-recently-used replacement fails the two access patterns a
// table scan brings: a scan longer than the cache pushes out every page that point
// lookups keep using, and scanning a file larger than the cache again misses on every
// page (each page is evicted just before the scan comes back to it). The query executor
// therefore says when it scans (`ScanScope`), and the pool keeps its clean entries in two
// recency lists:
//   hot   pages read or written outside a scan (and written pages once clean); a hit
//         from outside a scan moves a page here;
//   scan  pages first read by a scan; a scan's hit on a page moves it to the recent end
//         of its own list but never into the hot list.
// Every entry carries the scan epoch of its last use: the pool's epoch advances once per
// scan that starts reading through it. An entry is stale when no use touched it during
// the current epoch or the one before, i.e. neither the scan under way nor the previous
// one (and no lookup in that time) used it. Past capacity the victim is, in this order:
//   1. the least recent hot entry, if stale: data nobody uses any more gives way;
//   2. the least recent scan entry, if stale: what an earlier scan of other data left;
//   3. the most recent scan entry: a scan that finds the cache full does not keep the
//      page it has just read (usually the page being read itself), so the part of the
//      file already cached stays, and the next scan of the same data finds it again
//      instead of missing on every page (for a cyclic scan, keeping the oldest pages is
//      the best any replacement can do);
//   4. the least recent hot entry: only lookups compete, as in plain LRU.
// A scan thus never evicts a page that lookups used in the current or the previous scan
// epoch, and point lookups alone see plain LRU. The alternatives were weighed: 2Q and
// CLOCK-Pro tell scans from reuse only by counting re-references, but a scan touches each
// page many times in a row (once per row), which looks like reuse; reading scans through
// the OS cache without caching them would miss the gain of a second scan of data the
// cache could hold. The hint is per thread, so a lookup on another thread during a scan
// is still a lookup.
#ifndef KYVO_CORE_POOL_BUFFER_POOL_H_
#define KYVO_CORE_POOL_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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

// While alive, marks the page reads of the calling thread as part of one scan (see
// Replacement above). Scopes nest; the outermost one is the scan. Callers: the query
// executor around a full table scan.
class ScanScope {
 public:
  ScanScope();
  ~ScanScope();
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;

  // The serial number of the calling thread's scan under way, or 0 outside one. Serials
  // rise with each outermost scope opened in the process.
  static std::uint64_t Current();
};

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
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // One cached page. Entries are numbered by their place in entries_ (a deque: an entry
  // never moves, so a reference to it holds until it is freed); freed numbers are reused.
  struct pageEntry {
    PageID id = 0;
    std::uint32_t self = kNone;  // this entry's number
    Image data;
    bool dirty = false;
    bool scanned = false;        // in scan_ rather than hot_ (clean entries only)
    std::uint64_t epoch = 0;     // the scan epoch of the last use
    std::uint32_t prev = kNone;  // neighbours in hot_ or scan_ (clean entries only)
    std::uint32_t next = kNone;
  };

  // A recency list threaded through the entries, least recent at `head`.
  struct recency {
    std::uint32_t head = kNone;
    std::uint32_t tail = kNone;
  };

  // Page id -> entry number: open addressing with linear probing in a power-of-two table
  // kept at most half full, so that a lookup reads one or two adjacent slots of a table
  // small enough to stay in the processor's cache (a node-based map costs a memory miss
  // per node on every lookup and removal of a large cache).
  class pageIndex {
   public:
    explicit pageIndex(std::size_t expected);
    // The entry number of `id`, or kNone.
    std::uint32_t find(PageID id) const;
    // REQUIRES: `id` is not in the index.
    void insert(PageID id, std::uint32_t entry);
    // Removes `id` when present.
    void erase(PageID id);
    void clear();
    std::size_t size() const { return used_; }

   private:
    struct slot {
      PageID id = 0;
      std::uint32_t entry = kNone;  // kNone: free
    };
    std::size_t home(PageID id) const {
      return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void resize(std::size_t slots);

    std::vector<slot> slots_;
    int shift_ = 64;
    std::size_t used_ = 0;
  };

  // The entry of `id`, made (clean, empty, in the list of the caller's kind of use) when
  // missing. REQUIRES: mu_ held.
  pageEntry& entryFor(PageID id);
  // The entry of `id`, or null. REQUIRES: mu_ held.
  pageEntry* find(PageID id);
  const pageEntry* find(PageID id) const;
  // Frees `e`, which must be in no recency list. REQUIRES: mu_ held.
  void drop(pageEntry& e);
  // Records a use of the clean or dirty `e` by the caller (a scan or not): stamps the
  // epoch and moves a clean entry to the recent end of its list (of hot_ for a use
  // outside a scan). REQUIRES: mu_ held.
  void touch(pageEntry& e);
  // Takes the clean `e` out of its recency list. REQUIRES: mu_ held.
  void unlist(pageEntry& e);
  // Puts the clean `e` (in no list) at the recent end of the list its `scanned` names.
  // REQUIRES: mu_ held.
  void relist(pageEntry& e);
  // Advances the epoch when the caller's scan is one the pool has not seen yet, and
  // returns whether the caller is scanning. REQUIRES: mu_ held.
  bool noteCaller();
  // Whether `e` was last used before the previous epoch. REQUIRES: mu_ held.
  bool stale(const pageEntry& e) const { return e.epoch + 1 < epoch_; }
  // Evicts clean entries until at most capacity_ remain or none is left, in the order of
  // the file comment. REQUIRES: mu_ held.
  void evictClean();

  const std::size_t capacity_;
  const DiskRead diskRead_;
  const std::function<void()> onPressure_;

  mutable std::mutex mu_;
  // Guarded by mu_: the entries, the numbers free for reuse, and the index by page id.
  std::deque<pageEntry> entries_;
  std::vector<std::uint32_t> free_;
  pageIndex index_;
  std::unordered_set<PageID> dirty_;  // guarded by mu_; ids of dirty entries
  // Guarded by mu_: the clean entries of each kind, least recent first; the scan epoch;
  // the highest scan serial seen.
  recency hot_;
  recency scan_;
  std::uint64_t epoch_ = 0;
  std::uint64_t lastScan_ = 0;
  std::uint64_t changes_ = 0;  // guarded by mu_; count of Modify calls
};

}  // namespace kyvo::core::pool

#endif  // KYVO_CORE_POOL_BUFFER_POOL_H_
