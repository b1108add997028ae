#include "kyvo/core/pool/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

namespace kyvo::core::pool {
namespace {

// Reserving room for a huge capacity up front would cost memory the pool may never use.
constexpr std::size_t kMaxReserve = std::size_t{1} << 16;

// The serial of the last outermost ScanScope opened in the process.
std::atomic<std::uint64_t> lastScanSerial{0};

// The calling thread's open ScanScopes, and the serial of the outermost.
thread_local int scanDepth = 0;
thread_local std::uint64_t scanSerial = 0;

}  // namespace

ScanScope::ScanScope() {
  if (scanDepth++ == 0) scanSerial = lastScanSerial.fetch_add(1, std::memory_order_relaxed) + 1;
}

ScanScope::~ScanScope() {
  if (--scanDepth == 0) scanSerial = 0;
}

std::uint64_t ScanScope::Current() { return scanSerial; }

BufferPool::pageIndex::pageIndex(std::size_t expected) {
  std::size_t slots = 16;
  while (slots < 2 * expected) slots *= 2;
  resize(slots);
}

void BufferPool::pageIndex::resize(std::size_t slots) {
  std::vector<slot> old = std::exchange(slots_, std::vector<slot>(slots));
  shift_ = 64 - std::countr_zero(slots);
  used_ = 0;
  for (const slot& s : old) {
    if (s.entry != kNone) insert(s.id, s.entry);
  }
}

std::uint32_t BufferPool::pageIndex::find(PageID id) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    if (slots_[i].entry == kNone) return kNone;
    if (slots_[i].id == id) return slots_[i].entry;
  }
}

void BufferPool::pageIndex::insert(PageID id, std::uint32_t entry) {
  if (2 * (used_ + 1) > slots_.size()) resize(2 * slots_.size());
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id);
  while (slots_[i].entry != kNone) i = (i + 1) & mask;
  slots_[i] = slot{id, entry};
  ++used_;
}

void BufferPool::pageIndex::erase(PageID id) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id);
  for (;; i = (i + 1) & mask) {
    if (slots_[i].entry == kNone) return;
    if (slots_[i].id == id) break;
  }
  // Backward shift: each later slot of the run moves into the hole unless its home lies
  // cyclically after the hole (then a lookup for it never passes the hole).
  for (std::size_t j = (i + 1) & mask; slots_[j].entry != kNone; j = (j + 1) & mask) {
    const std::size_t h = home(slots_[j].id);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = slot{};
  --used_;
}

void BufferPool::pageIndex::clear() {
  std::fill(slots_.begin(), slots_.end(), slot{});
  used_ = 0;
}

BufferPool::BufferPool(std::size_t capacity, DiskRead diskRead, std::function<void()> onPressure)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      diskRead_(std::move(diskRead)),
      onPressure_(std::move(onPressure)),
      index_(std::min(capacity_, kMaxReserve)) {}

BufferPool::pageEntry* BufferPool::find(PageID id) {
  const std::uint32_t n = index_.find(id);
  return n == kNone ? nullptr : &entries_[n];
}

const BufferPool::pageEntry* BufferPool::find(PageID id) const {
  const std::uint32_t n = index_.find(id);
  return n == kNone ? nullptr : &entries_[n];
}

Result<PageRef> BufferPool::Fetch(PageID id) {
  std::uint64_t changesBefore;
  {
    std::lock_guard lock(mu_);
    if (pageEntry* e = find(id); e != nullptr && e->data) {
      touch(*e);
      return PageRef(e->data);
    }
    changesBefore = changes_;
  }
  Image image = Image::Make(/*zeroed=*/false);
  if (Status st = diskRead_(id, *image); !st) return Fail(st.error());

  std::lock_guard lock(mu_);
  if (changes_ != changesBefore) {
    if (pageEntry* e = find(id); e != nullptr && e->data) {
      touch(*e);
      return PageRef(e->data);
    }
    // A change during the disk read makes what was read possibly older than the cached
    // state; the caller still gets it, but it is not cached.
    return PageRef(std::move(image));
  }
  pageEntry& e = entryFor(id);
  if (e.data) {
    // Another reader cached it meanwhile; hand out the one image everybody shares.
    touch(e);
    return PageRef(e.data);
  }
  e.data = image;
  if (index_.size() > capacity_) evictClean();
  return PageRef(std::move(image));
}

Result<PageBuf*> BufferPool::Modify(PageID id, bool fresh) {
  Image loaded;
  Image released;  // an image replaced here is released after unlocking
  bool pressure = false;
  std::unique_lock lock(mu_);
  // A page that is not cached is read outside the lock (the engine latch keeps other
  // writers of this page away). It is looked up again afterwards: a clean cached image
  // may have been evicted meanwhile by a reader's Fetch.
  while (!fresh && !loaded) {
    if (const pageEntry* e = find(id); e != nullptr && e->data) break;
    lock.unlock();
    loaded = Image::Make(/*zeroed=*/false);
    if (Status st = diskRead_(id, *loaded); !st) return Fail(st.error());
    lock.lock();
  }
  ++changes_;
  pageEntry& e = entryFor(id);
  if (fresh) {
    if (e.data && e.data.Exclusive()) {
      e.data->fill(0);
    } else {
      released = std::exchange(e.data, Image::Make(/*zeroed=*/true));
    }
  } else if (!e.data) {
    e.data = std::move(loaded);
  } else if (!e.data.Exclusive()) {
    // Someone still holds this image: it must stay as they saw it.
    auto copy = Image::Make(/*zeroed=*/false);
    std::memcpy(copy->data(), e.data->data(), page::kPageSize);
    released = std::exchange(e.data, std::move(copy));
  }
  touch(e);
  if (!e.dirty) {
    // Dirty entries leave the recency lists: they cannot be evicted, and keeping them out
    // lets eviction take clean entries from the lists' ends without skipping any.
    unlist(e);
    e.dirty = true;
    dirty_.insert(id);
    pressure = dirty_.size() >= capacity_;
  }
  PageBuf* out = e.data.get();
  if (index_.size() > capacity_) evictClean();
  lock.unlock();
  if (pressure && onPressure_) onPressure_();
  return out;
}

Status BufferPool::ReadPage(PageID id, std::span<std::uint8_t> b) {
  Result<PageRef> image = Fetch(id);
  if (!image) return Fail(image.error());
  std::memcpy(b.data(), (*image)->data(), std::min(b.size(), page::kPageSize));
  return {};
}

Status BufferPool::PeekPage(PageID id, std::span<std::uint8_t> b) {
  {
    std::lock_guard lock(mu_);
    if (const pageEntry* e = find(id); e != nullptr && e->data) {
      std::memcpy(b.data(), e->data->data(), std::min(b.size(), page::kPageSize));
      return {};
    }
  }
  // Not cached, so not dirty: the file holds its latest image.
  return diskRead_(id, b.first(std::min(b.size(), page::kPageSize)));
}

Status BufferPool::WritePage(PageID id, std::span<const std::uint8_t> b) {
  Result<PageBuf*> image = Modify(id, /*fresh=*/true);
  if (!image) return Fail(image.error());
  std::memcpy((*image)->data(), b.data(), std::min(b.size(), page::kPageSize));
  return {};
}

std::vector<BufferPool::DirtyPage> BufferPool::DirtyPages() const {
  std::vector<DirtyPage> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(dirty_.size());
    for (PageID id : dirty_) out.push_back({id, PageRef(find(id)->data)});
  }
  std::sort(out.begin(), out.end(),
            [](const DirtyPage& a, const DirtyPage& b) { return a.id < b.id; });
  return out;
}

void BufferPool::MarkWritten(std::span<const DirtyPage> pages) {
  std::lock_guard lock(mu_);
  for (const DirtyPage& p : pages) {
    pageEntry* e = find(p.id);
    // A different image means the page was changed during the write; the newer image is
    // still to be written.
    if (e == nullptr || !e->dirty || e->data.get() != p.image.get()) continue;
    // A written page is data in use, whoever changed it: it joins the hot entries.
    e->dirty = false;
    e->scanned = false;
    relist(*e);
    dirty_.erase(p.id);
  }
  if (index_.size() > capacity_) evictClean();
}

std::size_t BufferPool::DiscardDirty() {
  std::lock_guard lock(mu_);
  const std::size_t n = dirty_.size();
  for (PageID id : dirty_) drop(*find(id));
  dirty_.clear();
  return n;
}

void BufferPool::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  free_.clear();
  index_.clear();
  dirty_.clear();
  hot_ = {};
  scan_ = {};
}

void BufferPool::Discard(PageID id) {
  std::lock_guard lock(mu_);
  pageEntry* e = find(id);
  if (e == nullptr) return;
  if (e->dirty) {
    dirty_.erase(id);
  } else {
    unlist(*e);
  }
  drop(*e);
}

std::size_t BufferPool::DirtyCount() const {
  std::lock_guard lock(mu_);
  return dirty_.size();
}

std::size_t BufferPool::Len() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

bool BufferPool::OverCapacity() const {
  std::lock_guard lock(mu_);
  return dirty_.size() >= capacity_;
}

BufferPool::pageEntry& BufferPool::entryFor(PageID id) {
  if (pageEntry* e = find(id)) return *e;
  std::uint32_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
  } else {
    n = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  index_.insert(id, n);
  pageEntry& e = entries_[n];
  e = pageEntry{};
  e.id = id;
  e.self = n;
  e.scanned = noteCaller();
  e.epoch = epoch_;
  relist(e);
  return e;
}

void BufferPool::drop(pageEntry& e) {
  const std::uint32_t n = e.self;
  index_.erase(e.id);
  e = pageEntry{};  // releases the image
  free_.push_back(n);
}

bool BufferPool::noteCaller() {
  const std::uint64_t serial = ScanScope::Current();
  if (serial == 0) return false;
  if (serial > lastScan_) {
    lastScan_ = serial;
    ++epoch_;
  }
  return true;
}

void BufferPool::touch(pageEntry& e) {
  const bool scanning = noteCaller();
  e.epoch = epoch_;
  if (e.dirty) return;
  if (scanning) {
    // A scan keeps a hot page where lookups left it, and a scanned page recent.
    if (e.scanned) {
      unlist(e);
      relist(e);
    }
    return;
  }
  // A lookup's hit moves the page to the recent end of the hot entries, promoting a
  // scanned page.
  unlist(e);
  e.scanned = false;
  relist(e);
}

void BufferPool::unlist(pageEntry& e) {
  recency& list = e.scanned ? scan_ : hot_;
  (e.prev == kNone ? list.head : entries_[e.prev].next) = e.next;
  (e.next == kNone ? list.tail : entries_[e.next].prev) = e.prev;
  e.prev = e.next = kNone;
}

void BufferPool::relist(pageEntry& e) {
  recency& list = e.scanned ? scan_ : hot_;
  const std::uint32_t n = e.self;
  e.prev = list.tail;
  e.next = kNone;
  (list.tail == kNone ? list.head : entries_[list.tail].next) = n;
  list.tail = n;
}

void BufferPool::evictClean() {
  while (index_.size() > capacity_) {
    pageEntry* victim;
    if (hot_.head != kNone && stale(entries_[hot_.head])) {
      victim = &entries_[hot_.head];
    } else if (scan_.head != kNone && stale(entries_[scan_.head])) {
      victim = &entries_[scan_.head];
    } else if (scan_.tail != kNone) {
      victim = &entries_[scan_.tail];
    } else if (hot_.head != kNone) {
      victim = &entries_[hot_.head];
    } else {
      break;  // only dirty entries are left
    }
    unlist(*victim);
    drop(*victim);
  }
}

}  // namespace kyvo::core::pool
