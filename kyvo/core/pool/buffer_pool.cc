#include "kyvo/core/pool/buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kyvo::core::pool {
namespace {

// Reserving room for a huge capacity up front would cost memory the pool may never use.
constexpr std::size_t kMaxReserve = std::size_t{1} << 16;

}  // namespace

std::unique_ptr<BufferPool> NewBufferPool(std::size_t capacity, DiskRead diskRead,
                                          DiskWrite diskWrite, CommitHook onCommit) {
  return std::unique_ptr<BufferPool>(
      new BufferPool(capacity, std::move(diskRead), std::move(diskWrite), std::move(onCommit)));
}

BufferPool::BufferPool(std::size_t capacity, DiskRead diskRead, DiskWrite diskWrite,
                       CommitHook onCommit)
    : capacity_(capacity),
      diskRead_(std::move(diskRead)),
      diskWrite_(std::move(diskWrite)),
      onCommit_(std::move(onCommit)) {
  pages_.reserve(std::min(capacity, kMaxReserve));
  // Started last: the task uses every other member.
  task_ = std::thread(&BufferPool::run, this);
}

BufferPool::~BufferPool() { Stop(); }

Status BufferPool::ReadPage(PageID id, std::span<std::uint8_t> b) {
  Image hit;
  std::uint64_t writesBefore;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      touch(it->second);
      hit = it->second.data;
    }
    writesBefore = writes_;
  }
  if (hit) {
    // The image is immutable, so copying it after unlocking is safe.
    std::memcpy(b.data(), hit->data(), std::min(b.size(), hit->size()));
    return {};
  }

  if (Status st = diskRead_(id, b); !st) return st;
  auto image = std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end());

  std::lock_guard lock(mu_);
  // A write during the disk read makes what was read possibly older than the file's
  // latest image; the caller still gets it, but it is not cached.
  if (writes_ != writesBefore || pages_.contains(id)) return {};
  pageEntry& e = pages_[id];
  e.data = std::move(image);
  e.dirty = false;
  e.pageLen = b.size();
  e.lru = lru_.insert(lru_.end(), id);
  if (pages_.size() > capacity_) evictClean();
  return {};
}

Status BufferPool::WritePage(PageID id, std::span<const std::uint8_t> b) {
  auto image = std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end());
  Image replaced;  // released after unlocking
  std::size_t n;
  {
    std::lock_guard lock(mu_);
    ++writes_;
    auto [it, inserted] = pages_.try_emplace(id);
    pageEntry& e = it->second;
    replaced = std::exchange(e.data, std::move(image));
    e.dirty = true;
    e.pageLen = b.size();
    if (inserted) {
      e.lru = lru_.insert(lru_.end(), id);
    } else {
      touch(e);
    }
    dirty_.insert(id);
    n = pages_.size();
  }
  if (n > capacity_) {
    Flush();
    std::lock_guard lock(mu_);
    evictClean();
  }
  return {};
}

void BufferPool::Flush() {
  std::lock_guard serial(flush_mu_);
  std::vector<flushItem> items;
  {
    std::lock_guard lock(mu_);
    items.reserve(dirty_.size());
    for (PageID id : dirty_) items.push_back({id, pages_.at(id).data});
  }
  for (flushItem& item : items) {
    item.written = diskWrite_(item.pageID, *item.data).has_value();
  }
  std::lock_guard lock(mu_);
  for (const flushItem& item : items) {
    if (!item.written) continue;
    auto it = pages_.find(item.pageID);
    // A different image means the page was rewritten during the write; the newer image
    // is still to be written.
    if (it == pages_.end() || it->second.data != item.data) continue;
    it->second.dirty = false;
    dirty_.erase(item.pageID);
  }
}

void BufferPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopRequested_) return;
    stopRequested_ = true;
  }
  stopCv_.notify_all();
  if (task_.joinable()) task_.join();
  Flush();
}

void BufferPool::Commit() {
  Flush();
  if (onCommit_) onCommit_();
}

std::size_t BufferPool::DirtyCount() const {
  std::lock_guard lock(mu_);
  return dirty_.size();
}

std::size_t BufferPool::Len() const {
  std::lock_guard lock(mu_);
  return pages_.size();
}

void BufferPool::run() {
  std::unique_lock lock(mu_);
  while (!stopCv_.wait_for(lock, kFlushPeriod, [this] { return stopRequested_; })) {
    lock.unlock();
    Flush();
    lock.lock();
  }
}

void BufferPool::touch(pageEntry& e) { lru_.splice(lru_.end(), lru_, e.lru); }

void BufferPool::evictClean() {
  for (auto it = lru_.begin(); it != lru_.end() && pages_.size() > capacity_;) {
    auto entry = pages_.find(*it);
    if (entry->second.dirty) {
      ++it;
      continue;
    }
    it = lru_.erase(it);
    pages_.erase(entry);
  }
}

}  // namespace kyvo::core::pool
