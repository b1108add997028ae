#include "kyvo/core/pager/pager.h"

#include <algorithm>
#include <cassert>
#include <sstream>
#include <utility>
#include <vector>

namespace kyvo::core::pool {

namespace {

// The number of whole or partial page slots a database file of `size` bytes holds.
std::uint64_t PageSlots(std::uint64_t size) {
  if (size <= kHeaderPageSize) return 0;
  return (size - kHeaderPageSize + page::kPageSize - 1) / page::kPageSize;
}

// The header of an existing file, checked before anything is written to it, so that a
// file that is not a kyvo database is left as it was.
Result<HeaderPage> ReadExistingHeader(File& file, std::uint64_t size) {
  if (size < kHeaderPageSize) {
    std::ostringstream msg;
    msg << ErrNotDatabase.message() << ": the file is " << size << " bytes, shorter than its "
        << kHeaderPageSize << "-byte header";
    return Fail(Error::Define(ErrNotDatabase.id(), msg.str()));
  }
  Result<HeaderPage> h = file.ReadHeader();
  if (!h) return h;
  if (Status st = CheckHeader(*h); !st) return Fail(st.error());
  return h;
}

}  // namespace

Result<std::unique_ptr<Pager>> Pager::Open(const std::string& path, const OpenOptions& options,
                                           std::string_view description) {
  FileSystem& fs = options.fileSystem != nullptr ? *options.fileSystem : DefaultFileSystem();
  const bool readOnly = options.readOnly;
  Result<std::unique_ptr<File>> opened =
      OpenFile(fs, path, readOnly ? OpenMode::kReadOnly : OpenMode::kReadWriteCreate);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<File> file = std::move(*opened);
  auto fail = [&file](const Error& err) {
    IgnoreError(file->Close(), "the error that stops the open is the one returned");
    return Fail(err);
  };
  if (Status st = file->Lock(readOnly ? LockMode::kShared : LockMode::kExclusive,
                             options.lockTimeout);
      !st) {
    return fail(st.error());
  }

  // A journal left by a crash holds the last commit's images of the pages the crashed
  // commit had begun to overwrite.
  const std::string journalPath = JournalPath(path);
  Result<std::optional<HotJournal>> hot =
      ReadJournal(fs, journalPath, readOnly ? OpenMode::kReadOnly : OpenMode::kReadWrite);
  if (!hot) return fail(hot.error());
  if (!readOnly) {
    if (*hot) {
      if (Status st = PlayBack(**hot, file->io()); !st) return fail(st.error());
      // Emptied and synced before it goes: should the removal not survive a power cut,
      // an empty journal is no hot journal, and it cannot be played over later commits.
      if (Status st = (*hot)->file->Truncate(0); !st) return fail(st.error());
      if (Status st = (*hot)->file->Sync(); !st) return fail(st.error());
      if (Status st = (*hot)->file->Close(); !st) return fail(st.error());
      hot->reset();
    }
    // An empty journal, or one that was never synced whole (the file was not touched
    // then), has nothing to give.
    if (fs.Exists(journalPath)) {
      if (Status st = fs.Remove(journalPath); !st) return fail(st.error());
    }
  }

  Result<std::uint64_t> size = file->Size();
  if (!size) return fail(size.error());
  const bool overJournal = readOnly && hot->has_value();
  std::uint64_t fileSize = overJournal ? (*hot)->fileSize : *size;
  const bool created = fileSize == 0;
  Result<HeaderPage> header = [&]() -> Result<HeaderPage> {
    if (overJournal) {
      HeaderPage h = HeaderPage::Decode((*hot)->header);
      if (Status st = CheckHeader(h); !st) return Fail(st.error());
      return h;
    }
    if (!created) return ReadExistingHeader(*file, fileSize);
    if (readOnly) return ReadExistingHeader(*file, fileSize);  // an empty file: not a database
    Result<HeaderPage> fresh = newHeader(description);
    if (!fresh) return fresh;
    // A new database is durable before anything refers to it.
    if (Status st = file->WriteHeader(*fresh); !st) return Fail(st.error());
    if (Status st = file->Sync(); !st) return Fail(st.error());
    if (Status st = fs.SyncDir(path); !st) return Fail(st.error());
    return fresh;
  }();
  if (!header) return fail(header.error());
  if (created) fileSize = kHeaderPageSize;

  const std::size_t capacity = options.cacheBytes / page::kPageSize;
  std::unique_ptr<Pager> pager(new Pager(fs, path, std::move(file), *header, capacity, created,
                                         readOnly, fileSize));
  if (overJournal) {
    for (const auto& [id, offset] : (*hot)->records) pager->overlayPages_.try_emplace(id, offset);
    pager->overlay_ = std::move(**hot);
  }
  if (!readOnly) pager->task_ = std::thread(&Pager::run, pager.get());
  return pager;
}

Pager::Pager(FileSystem& fs, std::string path, std::unique_ptr<File> file, HeaderPage header,
             std::size_t capacityPages, bool created, bool readOnly, std::uint64_t fileSize)
    : fs_(fs),
      path_(std::move(path)),
      file_(std::move(file)),
      created_(created),
      readOnly_(readOnly),
      header_(header),
      journal_(fs, JournalPath(path_)),
      committedSize_(fileSize) {
  header_.Encode(committedHeader_);
  cache_ = std::make_unique<BufferPool>(
      capacityPages,
      [this](page::PageID id, std::span<std::uint8_t> b) { return readDisk(id, b); },
      [this] { wake(); });
}

Pager::~Pager() { IgnoreError(Close(), "a destructor has no caller; Close reports to its own"); }

Status Pager::readDisk(page::PageID id, std::span<std::uint8_t> buf) {
  if (overlay_) {
    if (auto it = overlayPages_.find(id); it != overlayPages_.end()) {
      return overlay_->ReadImage(it->second, buf);
    }
    // Pages past the committed size belong to the crashed commit.
    if (id == 0 || id > PageSlots(overlay_->fileSize)) return Fail(ErrEOF);
  }
  return file_->readPageDisk(id, buf);
}

page::HandleDb Pager::Handle() {
  page::HandleDb h;
  h.NewPage = [this] { return NewPage(); };
  h.FreePage = [this](page::PageID id) { FreePage(id); };
  h.SavePage = [this](page::PageID id, std::span<const std::uint8_t> b) {
    if (id == 0) return Status(Fail(ErrPageZero));
    if (readOnly_) return Status(Fail(ErrReadOnly));
    keepForStatement(id);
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
    if (readOnly_) return Fail(ErrReadOnly);
    keepForStatement(id);
    return cache_->Modify(id, fresh);
  };
  h.PeekHead = [this](page::PageID id, std::span<std::uint8_t> b) {
    if (id == 0) return Status(Fail(ErrPageZero));
    return cache_->PeekPage(id, b);
  };
  h.BeginStatement = [this] { BeginStatement(); };
  h.EndStatement = [this](bool keep) { EndStatement(keep); };
  h.Writable = [this] { return WriteCheck(); };
  h.Latch = &latch_;
  return h;
}

Status Pager::WriteCheck() const {
  if (readOnly_) return Fail(ErrReadOnly);
  std::lock_guard lock(stateMu_);
  if (IsBroken(state_)) return Fail(*brokenCause_);
  if (writeError_) return Fail(Error::Wrap(ErrWriteBackFailed, *writeError_));
  return {};
}

void Pager::noteWriteError(const Error& e) {
  std::lock_guard lock(stateMu_);
  writeError_ = e;
}

bool Pager::Allowed(State from, State to) {
  switch (to) {
    case State::kIdle:
      return from == State::kTransaction || from == State::kTransactionAhead;
    case State::kTransaction:
      return from == State::kIdle;
    case State::kTransactionAhead:
      return from == State::kTransaction;
    case State::kBroken:
      return from == State::kIdle || from == State::kTransactionAhead ||
             from == State::kBrokenInTransaction;
    case State::kBrokenInTransaction:
      return from == State::kTransaction;
    case State::kClosed:
      return from != State::kClosed;
  }
  return false;
}

void Pager::moveTo(State to, std::optional<Error> cause) {
  std::lock_guard lock(stateMu_);
  assert(Allowed(state_, to));
  // A cause comes with the move into a broken state, and only with it.
  assert(cause.has_value() == (IsBroken(to) && !IsBroken(state_)));
  state_ = to;
  if (cause) brokenCause_ = std::move(cause);
}

Pager::State Pager::state(std::optional<Error>* cause) const {
  std::lock_guard lock(stateMu_);
  if (cause != nullptr) *cause = brokenCause_;
  return state_;
}

Pager::State Pager::state() const { return state(nullptr); }

page::PageID Pager::NewPage() {
  std::lock_guard latch(latch_);
  const page::PageID id = header_.newPageWithReader(
      [this](page::PageID p, std::span<std::uint8_t> b) { return cache_->ReadPage(p, b); });
  headerDirty_ = true;
  return id;
}

void Pager::FreePage(page::PageID id) {
  std::lock_guard latch(latch_);
  if (readOnly_) return;
  Status st = header_.recyclePage(id, [this](page::PageID p, std::span<const std::uint8_t> b) {
    keepForStatement(p);
    return cache_->WritePage(p, b);
  });
  headerDirty_ = true;
  // The free list now names the page; without its link written it must not be committed.
  if (!st) noteWriteError(st.error());
}

void Pager::BeginStatement() {
  std::lock_guard latch(latch_);
  if (stmt_.depth++ > 0) return;
  stmt_.header = header_;
  stmt_.headerDirty = headerDirty_;
  stmt_.before.clear();
}

void Pager::EndStatement(bool keep) {
  std::lock_guard latch(latch_);
  if (stmt_.depth == 0 || --stmt_.depth > 0) return;
  std::unordered_map<page::PageID, std::optional<page::PageRef>> before;
  before.swap(stmt_.before);
  if (keep) return;
  for (auto& [id, image] : before) {
    if (image) {
      // A page that cannot be put back must not be committed as it is now.
      if (Status st = cache_->WritePage(id, **image); !st) noteWriteError(st.error());
    } else {
      cache_->Discard(id);
    }
  }
  header_ = stmt_.header;
  headerDirty_ = stmt_.headerDirty;
}

void Pager::keepForStatement(page::PageID id) {
  if (stmt_.depth == 0 || stmt_.before.contains(id)) return;
  Result<page::PageRef> image = cache_->Fetch(id);
  if (image) {
    stmt_.before.emplace(id, std::move(*image));
  } else {
    stmt_.before.emplace(id, std::nullopt);
  }
}

void Pager::SetBeforeWriteBack(std::function<Status()> fn) {
  std::lock_guard latch(latch_);
  beforeWriteBack_ = std::move(fn);
}

bool Pager::inTransaction() const {
  std::lock_guard latch(const_cast<std::recursive_mutex&>(latch_));
  const State s = state();
  return s == State::kTransaction || s == State::kTransactionAhead ||
         s == State::kBrokenInTransaction;
}

Status Pager::Flush() { return writeBack(WriteBack::kBackground); }

Status Pager::Begin() {
  std::lock_guard latch(latch_);
  if (Status st = WriteCheck(); !st) return st;
  if (inTransaction()) return Fail(ErrTransactionOpen);
  // What is pending belongs to no transaction: it is committed first, so that a rollback
  // goes back to exactly the state at Begin.
  if (Status st = writeBack(WriteBack::kCommit); !st) return st;
  moveTo(State::kTransaction);
  return {};
}

Status Pager::Commit() {
  std::lock_guard latch(latch_);
  if (readOnly_) return {};
  std::optional<Error> cause;
  if (IsBroken(state(&cause))) return Fail(*cause);
  Status st = writeBack(WriteBack::kCommit);
  // A commit that failed and put the file back could not roll an early-written
  // transaction forward: it was rolled back, and ends as a commit does. (When the file
  // could not be put back, the write-back has moved to a broken state.)
  const State s = state();
  if ((st || Is(st.error(), ErrTransactionRolledBack)) &&
      (s == State::kTransaction || s == State::kTransactionAhead)) {
    moveTo(State::kIdle);
  }
  return st;
}

Status Pager::Rollback() {
  std::lock_guard latch(latch_);
  // Taken before the state is read: an early write under way may still move it to
  // kTransactionAhead.
  std::lock_guard serial(flushMu_);
  std::optional<Error> cause;
  const State s = state(&cause);
  if (s != State::kTransaction && s != State::kTransactionAhead &&
      s != State::kBrokenInTransaction) {
    return Fail(ErrNoTransaction);
  }
  cutAt_.reset();
  Status st;
  if (s == State::kBrokenInTransaction) {
    // The file is ahead of its last commit and only the journal can put it back, at the
    // next open: it stays. The changes in memory go.
    st = Fail(*cause);
    moveTo(State::kBroken);
  } else if (s == State::kTransactionAhead) {
    st = restoreFile();
    if (st) moveTo(State::kIdle);
  } else {
    if (journal_.started()) st = journal_.Clear();
    endEpoch();
    moveTo(State::kIdle);
  }
  cache_->Clear();
  header_ = HeaderPage::Decode(committedHeader_);
  headerDirty_ = false;
  return st;
}

Status Pager::writeBack(WriteBack how) {
  if (readOnly_) return {};
  std::unique_lock latch(latch_);
  std::optional<Error> cause;
  const State s = state(&cause);
  if (IsBroken(s)) return Fail(*cause);
  if (s == State::kClosed) return {};
  if (how == WriteBack::kBackground) {
    if (s == State::kIdle) {
      how = WriteBack::kCommit;
    } else if (cache_->OverCapacity()) {
      how = WriteBack::kSpill;
    } else {
      return {};
    }
  }
  const bool commit = how == WriteBack::kCommit;
  std::unique_lock serial(flushMu_);
  if (beforeWriteBack_) {
    if (Status st = beforeWriteBack_(); !st) return st;
  }
  std::vector<BufferPool::DirtyPage> pages = cache_->DirtyPages();
  std::optional<std::array<std::uint8_t, kHeaderPageSize>> header;
  if (commit && headerDirty_.exchange(false)) {
    header.emplace();
    header_.Encode(*header);
  }
  std::optional<page::PageID> cut;
  if (commit) cut = std::exchange(cutAt_, std::nullopt);
  if (cut && PageOffset(*cut) >= committedSize_) cut.reset();
  // Read again under flushMu_: an early write that held it may have moved the state.
  const bool wasAhead = state() == State::kTransactionAhead;
  // The collected images cannot change now (writers copy a page held here); the writes
  // run without the latch.
  latch.unlock();
  if (pages.empty() && !header && !(commit && wasAhead) && !cut) return {};

  auto failed = [&](const Error& err) -> Status {
    if (header) headerDirty_ = true;
    return Fail(err);
  };
  if (Status st = journalOriginals(pages); !st) return failed(st.error());
  if (cut) {
    if (Status st = journalCut(*cut); !st) return failed(st.error());
  }

  std::size_t written = 0;
  Status st = writePages(pages, header, &written);
  if (!commit) {
    // An early write: the pages are the transaction's, journaled; the file is now ahead
    // of its last commit until the transaction commits or rolls back.
    if (written > 0 && !wasAhead) moveTo(State::kTransactionAhead);
    cache_->MarkWritten(std::span(pages).first(written));
    return st;
  }
  if (st) st = file_->Sync();
  // A vacuum's cut goes before the commit point: the journal holds the cut pages.
  if (st && cut) st = file_->io().Truncate(PageOffset(*cut));
  if (st && cut) st = file_->Sync();
  // Emptying the journal is the commit point.
  if (st && journal_.started()) st = journal_.Clear();
  if (!st) {
    const Error err = st.error();
    Status restored = restoreFile();
    if (wasAhead) {
      // The transaction's early writes are gone from the file with the rest: it is rolled
      // back as a whole. (Only an explicit Commit, which holds the latch, gets here: the
      // file is ahead only inside a transaction; relocking is recursive.)
      latch.lock();
      cache_->Clear();
      header_ = HeaderPage::Decode(committedHeader_);
      headerDirty_ = false;
      return Fail(Error::Wrap(ErrTransactionRolledBack, err));
    }
    if (!restored) return failed(restored.error());
    return failed(err);
  }
  // The file's size now includes pages a transaction wrote early.
  if (Result<std::uint64_t> size = file_->Size()) committedSize_ = *size;
  if (header) committedHeader_ = *header;
  endEpoch();
  cache_->MarkWritten(pages);
  // Pages past the cut are gone from the file; none may be served from the cache.
  if (cut) cache_->Clear();
  std::lock_guard lock(stateMu_);
  writeError_.reset();
  return {};
}

void Pager::CutAtCommit(page::PageID nextFree) {
  std::lock_guard latch(latch_);
  cutAt_ = nextFree;
}

Status Pager::journalCut(page::PageID nextFree) {
  const std::uint64_t slots = PageSlots(committedSize_);
  auto image = page::NewPageBuf();
  for (std::uint64_t id = nextFree; id <= slots; ++id) {
    const auto pid = static_cast<page::PageID>(id);
    if (journaled_.contains(pid)) continue;
    Status st = file_->readPageDisk(pid, *image);
    // A partial last page cannot be read whole; cutting the file back restores it.
    if (!st && Is(st.error(), ErrEOF)) continue;
    if (st) st = journal_.Append(pid, *image);
    if (!st) {
      journal_.ForgetUnsynced();
      return st;
    }
    journaled_.insert(pid);
  }
  return journal_.Sync();
}

Status Pager::journalOriginals(std::span<const BufferPool::DirtyPage> pages) {
  // Every commit journals at least the header; pages past the committed size need no
  // copy (cutting the file back removes them), nor do pages journaled earlier in this
  // epoch (the journal holds their committed image already).
  std::vector<page::PageID> added;
  auto undo = [&](const Error& err) -> Status {
    journal_.ForgetUnsynced();
    if (!journal_.started()) {
      journaled_.clear();
    } else {
      for (page::PageID id : added) journaled_.erase(id);
    }
    return Fail(err);
  };
  if (!journal_.started()) {
    journaled_.clear();
    if (Status st = journal_.Start(committedSize_, committedHeader_); !st) return undo(st.error());
  }
  const std::uint64_t slots = PageSlots(committedSize_);
  auto image = page::NewPageBuf();
  for (const BufferPool::DirtyPage& p : pages) {
    if (p.id > slots || journaled_.contains(p.id)) continue;
    Status st = file_->readPageDisk(p.id, *image);
    // A partial last page cannot be read whole; cutting the file back restores it.
    if (!st && Is(st.error(), ErrEOF)) continue;
    if (!st) return undo(st.error());
    if (st = journal_.Append(p.id, *image); !st) return undo(st.error());
    journaled_.insert(p.id);
    added.push_back(p.id);
  }
  if (Status st = journal_.Sync(); !st) return undo(st.error());
  return {};
}

Status Pager::writePages(std::span<const BufferPool::DirtyPage> pages,
                         const std::optional<std::array<std::uint8_t, kHeaderPageSize>>& header,
                         std::size_t* written) {
  std::vector<std::pair<page::PageID, const std::uint8_t*>> runs;
  runs.reserve(pages.size());
  for (const BufferPool::DirtyPage& p : pages) runs.emplace_back(p.id, p.image->data());
  if (Status st = file_->writePagesDisk(runs, written); !st) return st;
  // The header describes the pages; it goes only after all of them are in the file.
  if (header) return file_->writeHeaderImage(*header);
  return {};
}

Status Pager::restoreFile() {
  Status st;
  if (!journal_.started()) {
    st = Fail(Error("the database file was written without a journal"));
  } else {
    Result<std::optional<HotJournal>> hot = ReadJournal(fs_, JournalPath(path_), OpenMode::kReadWrite);
    if (!hot) {
      st = Fail(hot.error());
    } else if (!*hot) {
      st = Fail(Error("the journal cannot be read back"));
    } else {
      st = PlayBack(**hot, file_->io());
      if (st) st = journal_.Clear();
    }
  }
  if (!st) {
    // The file is ahead of its last commit and cannot be put back now; the journal will
    // put it back when the database is opened again.
    moveTo(state() == State::kTransaction ? State::kBrokenInTransaction : State::kBroken,
           Error::Wrap("the database file could not be put back to its last commit: ", st.error()));
    return st;
  }
  endEpoch();
  return {};
}

void Pager::endEpoch() { journaled_.clear(); }

Status Pager::Close() {
  {
    std::lock_guard lock(taskMu_);
    if (stop_) return {};
    stop_ = true;
  }
  taskCv_.notify_all();
  if (task_.joinable()) task_.join();
  Status st;
  if (!readOnly_) {
    // A transaction not committed by now is not committed.
    if (inTransaction()) st = Rollback();
    if (st) st = writeBack(WriteBack::kCommit);
    std::optional<Error> cause;
    const bool broken = IsBroken(state(&cause));
    if (st && broken) st = Fail(*cause);
    // A clean close leaves no journal behind; a broken one leaves it for the next open.
    if (!broken) {
      std::lock_guard serial(flushMu_);
      if (Status removed = journal_.Remove(); st && !removed) st = removed;
    }
  }
  Status overlayClosed;
  if (overlay_) overlayClosed = overlay_->file->Close();
  Status closed = file_->Close();
  moveTo(State::kClosed);
  if (!st) return st;
  if (!closed) return closed;
  return overlayClosed;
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
    taskCv_.wait_for(lock, kFlushPeriod, [this] { return stop_ || wakeUp_; });
    if (stop_) break;
    wakeUp_ = false;
    lock.unlock();
    if (Status st = writeBack(WriteBack::kBackground); !st) noteWriteError(st.error());
    lock.lock();
  }
}

}  // namespace kyvo::core::pool
