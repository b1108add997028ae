/*
 * Opens a database file behind a page cache and keeps the cache's changed pages flowing back to
 * the file. Open checks or creates the header, builds the pager and only then starts a thread
 * running run, which calls Flush each period or sooner when the cache calls wake. The handle from
 * Handle routes page reads, writes and allocations through the cache and the in-memory header.
 * Flush copies dirty images and the header under the latch, then writes them holding only
 * flushMu_, pages before header.
 */
#include "kyvo/core/pool/pager.h"

#include <sstream>
#include <utility>
#include <vector>

namespace kyvo::core::pool {

Result<std::unique_ptr<Pager>> Pager::Open(std::unique_ptr<File> file, const OpenOptions& options,
                                           std::string_view description) {
  // Open owns the file, so each failure after this point closes it before returning; the close
  // result is dropped so the original error is the one reported.
  auto fail = [&file](const Error& err) {
    (void)file->Close();
    return Fail(err);
  };
  Result<std::uint64_t> size = file->Size();
  if (!size) return fail(size.error());
  // A zero-byte file is treated as new and gets a fresh header; any other size must already hold a
  // valid header.
  const bool created = *size == 0;
  Result<HeaderPage> header = [&]() -> Result<HeaderPage> {
    if (!created) {
      // The header of an existing file is checked before anything is written to it, so
      // a file that is not a kyvo database is left as it was.
      if (*size < kHeaderPageSize) {
        std::ostringstream msg;
        msg << ErrNotDatabase.message() << ": the file is " << *size
            << " bytes, shorter than its " << kHeaderPageSize << "-byte header";
        return Fail(Error::Define(ErrNotDatabase.id(), msg.str()));
      }
      Result<HeaderPage> h = file->ReadHeader();
      if (!h) return h;
      if (Status st = CheckHeader(*h); !st) return Fail(st.error());
      return h;
    }
    Result<HeaderPage> fresh = newHeader(description);
    if (!fresh) return fresh;
    if (Status st = file->WriteHeader(*fresh); !st) return Fail(st.error());
    return fresh;
  }();
  if (!header) return fail(header.error());

  // Integer division: cacheBytes of three and a half pages gives a capacity of 3, and less than
  // one page gives 0.
  const std::size_t capacity = options.cacheBytes / page::kPageSize;
  std::unique_ptr<Pager> pager(new Pager(std::move(file), *header, capacity, created));
  // The thread starts only after the pager is fully built, because run calls Flush, which uses the
  // cache and the file.
  pager->task_ = std::thread(&Pager::run, pager.get());
  return pager;
}

Pager::Pager(std::unique_ptr<File> file, HeaderPage header, std::size_t capacityPages,
             bool created)
    : file_(std::move(file)), created_(created), header_(header) {
  // The read callback keeps a raw File pointer, valid while file_ owns the file; the second
  // callback lets the cache wake the write-back early.
  File* f = file_.get();
  cache_ = std::make_unique<BufferPool>(
      capacityPages,
      [f](page::PageID id, std::span<std::uint8_t> b) { return f->readPageDisk(id, b); },
      [this] { wake(); });
}

Pager::~Pager() { (void)Close(); }

page::HandleDb Pager::Handle() {
  page::HandleDb h;
  h.NewPage = [this] { return NewPage(); };
  h.FreePage = [this](page::PageID id) { FreePage(id); };
  h.SavePage = [this](page::PageID id, std::span<const std::uint8_t> b) {
    // The same check guards ReadPage, Fetch and Modify, so id 0 never reaches the cache.
    if (id == 0) return Status(Fail(ErrPageZero));
    return cache_->WritePage(id, b);
  };
  h.ReadPage = [this](page::PageID id, std::span<std::uint8_t> b) {
    if (id == 0) return Status(Fail(ErrPageZero));
    return cache_->ReadPage(id, b);
  };
  h.Fetch = [this](page::PageID id) -> Result<page::PageRef> {
    if (id == 0) return Fail(ErrPageZero);
    return cache_->Fetch(id);
  };
  h.Modify = [this](page::PageID id, bool fresh) -> Result<page::PageBuf*> {
    if (id == 0) return Fail(ErrPageZero);
    return cache_->Modify(id, fresh);
  };
  h.Latch = &latch_;
  return h;
}

page::PageID Pager::NewPage() {
  std::lock_guard latch(latch_);
  // The free-list page is read through the cache, so a change not yet written back is seen.
  const page::PageID id = header_.newPageWithReader(
      [this](page::PageID p, std::span<std::uint8_t> b) { return cache_->ReadPage(p, b); });
  headerDirty_ = true;
  return id;
}

void Pager::FreePage(page::PageID id) {
  std::lock_guard latch(latch_);
  (void)header_.recyclePage(
      id, [this](page::PageID p, std::span<const std::uint8_t> b) { return cache_->WritePage(p, b); });
  headerDirty_ = true;
}

void Pager::SetBeforeWriteBack(std::function<void()> fn) {
  std::lock_guard latch(latch_);
  beforeWriteBack_ = std::move(fn);
}

Status Pager::Flush() {
  // Lock order: the latch, then flushMu_. The images are collected under both; the
  // writes run with flushMu_ only, so engine operations go on meanwhile.
  std::unique_lock latch(latch_);
  std::lock_guard serial(flushMu_);
  // The hook runs before DirtyPages, so whatever it writes into the cache is part of this
  // write-back.
  if (beforeWriteBack_) beforeWriteBack_();
  std::vector<BufferPool::DirtyPage> pages = cache_->DirtyPages();
  std::optional<std::array<std::uint8_t, kHeaderPageSize>> headerImage;
  // exchange reads and clears the flag in one step, so a header change made after the unlock sets
  // it again for a later write-back.
  if (headerDirty_.exchange(false)) {
    headerImage.emplace();
    header_.Encode(*headerImage);
  }
  latch.unlock();

  std::vector<std::pair<page::PageID, const std::uint8_t*>> runs;
  runs.reserve(pages.size());
  for (const BufferPool::DirtyPage& p : pages) runs.emplace_back(p.id, p.image->data());
  std::size_t written = 0;
  // written counts the pages that reached the file before a failure; only that leading part is
  // marked clean, and the rest stay dirty.
  Status st = file_->writePagesDisk(runs, &written);
  cache_->MarkWritten(std::span(pages).first(written));
  // The header describes the pages; it goes only after all of them are in the file.
  if (st && headerImage) st = file_->writeHeaderImage(*headerImage);
  // The flag was cleared above, so it is set again to keep the header for the retry.
  if (!st && headerImage) headerDirty_ = true;
  return st;
}

Status Pager::Close() {
  {
    std::lock_guard lock(taskMu_);
    // A second call, including the destructor's, returns success without touching the file.
    if (closed_) return {};
    closed_ = true;
    stop_ = true;
  }
  taskCv_.notify_all();
  if (task_.joinable()) task_.join();
  // The file is closed even when the flush failed; the flush error takes precedence.
  Status st = Flush();
  Status closed = file_->Close();
  if (!st) return st;
  return closed;
}

void Pager::wake() {
  {
    std::lock_guard lock(taskMu_);
    wakeUp_ = true;
  }
  taskCv_.notify_one();
}

void Pager::run() {
  std::unique_lock lock(taskMu_);
  while (!stop_) {
    // The wait lasts at most kFlushPeriod, and the predicate catches a wake or stop that came
    // before waiting began.
    taskCv_.wait_for(lock, kFlushPeriod, [this] { return stop_ || wakeUp_; });
    if (stop_) break;
    wakeUp_ = false;
    // taskMu_ is released during Flush so wake and Close do not wait behind disk writes.
    lock.unlock();
    (void)Flush();
    lock.lock();
  }
}

}  // namespace kyvo::core::pool
