#include "kyvo/core/pool/buffer_pool.h"

#include <algorithm>
#include <atomic>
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

BufferPool::BufferPool(std::size_t capacity, DiskRead diskRead, std::function<void()> onPressure)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      diskRead_(std::move(diskRead)),
      onPressure_(std::move(onPressure)) {
  pages_.reserve(std::min(capacity_, kMaxReserve));
}

Result<PageRef> BufferPool::Fetch(PageID id) {
  std::uint64_t changesBefore;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(id);
    if (it != pages_.end() && it->second.data) {
      touch(it->second);
      return PageRef(it->second.data);
    }
    changesBefore = changes_;
  }
  Image image = Image::Make(/*zeroed=*/false);
  if (Status st = diskRead_(id, *image); !st) return Fail(st.error());

  std::lock_guard lock(mu_);
  if (changes_ != changesBefore) {
    auto it = pages_.find(id);
    if (it != pages_.end() && it->second.data) {
      touch(it->second);
      return PageRef(it->second.data);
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
  if (pages_.size() > capacity_) evictClean();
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
    auto it = pages_.find(id);
    if (it != pages_.end() && it->second.data) break;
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
  if (pages_.size() > capacity_) evictClean();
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
    auto it = pages_.find(id);
    if (it != pages_.end() && it->second.data) {
      std::memcpy(b.data(), it->second.data->data(), std::min(b.size(), page::kPageSize));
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
    for (PageID id : dirty_) out.push_back({id, PageRef(pages_.at(id).data)});
  }
  std::sort(out.begin(), out.end(),
            [](const DirtyPage& a, const DirtyPage& b) { return a.id < b.id; });
  return out;
}

void BufferPool::MarkWritten(std::span<const DirtyPage> pages) {
  std::lock_guard lock(mu_);
  for (const DirtyPage& p : pages) {
    auto it = pages_.find(p.id);
    // A different image means the page was changed during the write; the newer image is
    // still to be written.
    if (it == pages_.end() || !it->second.dirty || it->second.data.get() != p.image.get()) continue;
    // A written page is data in use, whoever changed it: it joins the hot entries.
    it->second.dirty = false;
    it->second.scanned = false;
    relist(p.id, it->second);
    dirty_.erase(p.id);
  }
  if (pages_.size() > capacity_) evictClean();
}

std::size_t BufferPool::DiscardDirty() {
  std::lock_guard lock(mu_);
  const std::size_t n = dirty_.size();
  for (PageID id : dirty_) pages_.erase(id);
  dirty_.clear();
  return n;
}

void BufferPool::Clear() {
  std::lock_guard lock(mu_);
  pages_.clear();
  dirty_.clear();
  hot_.clear();
  scan_.clear();
}

void BufferPool::Discard(PageID id) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return;
  if (it->second.dirty) {
    dirty_.erase(id);
  } else {
    unlist(it->second);
  }
  pages_.erase(it);
}

std::size_t BufferPool::DirtyCount() const {
  std::lock_guard lock(mu_);
  return dirty_.size();
}

std::size_t BufferPool::Len() const {
  std::lock_guard lock(mu_);
  return pages_.size();
}

bool BufferPool::OverCapacity() const {
  std::lock_guard lock(mu_);
  return dirty_.size() >= capacity_;
}

BufferPool::pageEntry& BufferPool::entryFor(PageID id) {
  auto [it, inserted] = pages_.try_emplace(id);
  if (inserted) {
    pageEntry& e = it->second;
    e.scanned = noteCaller();
    e.epoch = epoch_;
    relist(id, e);
  }
  return it->second;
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
    if (e.scanned) scan_.splice(scan_.end(), scan_, e.lru);
    return;
  }
  if (e.scanned) {
    // A lookup's hit promotes a scanned page to the hot entries.
    hot_.splice(hot_.end(), scan_, e.lru);
    e.scanned = false;
    return;
  }
  hot_.splice(hot_.end(), hot_, e.lru);
}

void BufferPool::unlist(pageEntry& e) { (e.scanned ? scan_ : hot_).erase(e.lru); }

void BufferPool::relist(PageID id, pageEntry& e) {
  std::list<listed>& list = e.scanned ? scan_ : hot_;
  e.lru = list.insert(list.end(), listed{id, &e});
}

void BufferPool::evictClean() {
  while (pages_.size() > capacity_) {
    PageID victim;
    if (!hot_.empty() && stale(*hot_.front().entry)) {
      victim = hot_.front().id;
      hot_.pop_front();
    } else if (!scan_.empty() && stale(*scan_.front().entry)) {
      victim = scan_.front().id;
      scan_.pop_front();
    } else if (!scan_.empty()) {
      victim = scan_.back().id;
      scan_.pop_back();
    } else if (!hot_.empty()) {
      victim = hot_.front().id;
      hot_.pop_front();
    } else {
      break;  // only dirty entries are left
    }
    pages_.erase(victim);
  }
}

}  // namespace kyvo::core::pool
