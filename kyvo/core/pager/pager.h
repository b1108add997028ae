// The pager of an open database: the file and its lock, its header page, the page cache
// in front of the file, the page allocator, and the commits that carry changed pages to
// the file atomically and durably (with the rollback journal of journal.h).
//
// The engine's database handle (kyvo/core/db.h) opens one pager per database and binds
// the page handle (`Handle`) that every page-owning object uses. Pages are changed in the
// cache (pool/buffer_pool.h). Allocating or freeing a page changes only the in-memory header.
//
// Commits. A commit collects the dirty pages and the header (under the engine latch, so
// it never sees a half-made change), copies the committed images of the pages it will
// overwrite into the journal and syncs it, writes the pages and then the header into the
// database file and syncs it, and empties the journal: that is the commit point. Without
// a transaction, a background task commits every 100 ms (sooner when dirty pages fill the
// cache), so each background write is itself a commit point; `Commit` commits at once.
// Inside a transaction (`Begin`) nothing is committed until `Commit`; when the dirty
// pages outgrow the cache, they are written into the database file early (their
// committed images journaled first), and `Rollback` plays the journal back. Opening a
// database rolls back a journal that a crash left behind.
//
// Locking (the whole contract is in kyvo/core/db.h): the engine latch (`latch()`, handed
// out through `HandleDb::Latch`) serialises engine operations. A write-back holds it only
// while it collects the dirty images; it writes them without it, and `Modify` gives a
// page that is being written a private copy first. `flushMu_` serialises write-backs
// (lock order: the latch, then flushMu_), so an older image never lands after a newer
// one. The file itself is locked for the whole session: exclusively for writing, shared
// for reading only (see OpenOptions).
//
// Failures. A failed write or sync during a commit is returned by `Commit` (and by the
// background task to the next engine write, see `WriteCheck`); the database file is put
// back to its last commit from the journal and the changes stay in memory, dirty, so a
// later commit can try again. A transaction that had already written pages early is
// rolled back instead (ErrTransactionRolledBack). When even putting the file back fails,
// the pager is broken: it refuses every further write and leaves the journal in place,
// which brings the file back at the next open.
//
// States. What the pager may do next is one `State`; every change of it goes through
// `moveTo`, which asserts that the change is one of these:
//
//                 Begin                     early write (spill)
//     kIdle ───────────────► kTransaction ───────────────► kTransactionAhead
//       ▲                        │                              │
//       └──── Commit, Rollback ──┴──────── Commit, Rollback ────┘
//                (and a failed commit of an early-written transaction: rolled back)
//
//     kIdle, kTransactionAhead ────── the file cannot be put back ──────► kBroken
//     kTransaction ── ditto ──► kBrokenInTransaction ── Rollback ──► kBroken
//     every state ── Close ──► kClosed
//
//   kIdle              no transaction; the file holds the last commit (a write-back
//                      under way aside); write-backs commit.
//   kTransaction       a transaction is open; the file still holds the last commit.
//   kTransactionAhead  a transaction is open and the file holds pages it wrote early
//                      (their committed images are in the journal): a rollback or a
//                      failed commit must put the file back from the journal.
//   kBroken            a failed commit or rollback could not put the file back: every
//                      write, Begin and Commit fails with the cause, and the journal
//                      is left alone, so the next open rolls the file back. A failed
//                      commit or rollback of an early-written transaction ends it (its
//                      changes in memory are dropped), as does a failed commit outside
//                      one.
//   kBrokenInTransaction  the same, reached by a failed commit of a transaction that had
//                      not written early: the transaction stays open (its changes in
//                      memory, as after any failed commit) until Rollback drops them,
//                      which fails with the cause and leaves the journal alone too.
//   kClosed            Close has run; nothing more is done.
// Any other failed commit leaves the state as it was, and the next commit tries again.
//
// Two flags stay outside the state on purpose: the error of the last background
// write-back (`writeError_`), a result kept for `WriteCheck` that the next
// successful commit clears in kIdle and kTransaction alike and that changes no rule of
// what may follow; and the task's stop and wake-up signals (`stop_`, `wakeUp_`), which are
// messages to the background thread (`stop_` also makes a second `Close` return at once).
// A read-only pager stays in kIdle until it is closed; `readOnly()` is fixed at open.
//
// Which lock each move holds: Begin, Commit and Rollback move under the latch. The early
// write moves kTransaction -> kTransactionAhead holding flushMu_ only (it runs on the
// background thread after letting go of the latch), so Rollback takes flushMu_ before it
// reads or moves the state, and Commit moves only after its own write-back, which waited
// for flushMu_. Moves into the broken states hold flushMu_. `stateMu_` makes each read
// and move of the state itself atomic.
#ifndef KYVO_CORE_PAGER_PAGER_H_
#define KYVO_CORE_PAGER_PAGER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/common/options.h"
#include "kyvo/core/file/file.h"
#include "kyvo/core/file/vfs.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/pager/journal.h"
#include "kyvo/core/pool/buffer_pool.h"

namespace kyvo::core::pool {

// The period of the background write-back.
inline constexpr std::chrono::milliseconds kFlushPeriod{100};

class Pager {
 public:
  // Opens the database file at `path` with the files of `options.fileSystem` (or the
  // operating system's): takes its lock (ErrLocked, after `options.lockTimeout`), rolls
  // back a journal a crash left (for a read-only open, the journal's images are read in
  // place of the pages they stand for, and nothing is written), reads and checks the
  // header (ErrNotDatabase for a file shorter than a header or whose header is not a
  // kyvo header; nothing is written then), or gives an empty file a new header
  // (description `description`) and makes it durable. Starts the background write-back
  // unless read-only.
  static Result<std::unique_ptr<Pager>> Open(const std::string& path, const OpenOptions& options,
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
  bool readOnly() const { return readOnly_; }

  // Whether engine operations may change the database now: ErrReadOnly for a read-only
  // open, ErrWriteBackFailed (wrapping the cause) while the last write-back failed, and
  // the cause itself when the file could not be put back after a failure.
  Status WriteCheck() const;

  // The allocator and the free list, as the page handle binds them: a page taken from
  // the free list (its head read through the cache) or from the end of the file.
  page::PageID NewPage();
  void FreePage(page::PageID id);

  // Sets the function each write-back calls, under the latch, before it collects the
  // dirty pages: the engine writes back what it keeps in memory first (table records).
  // Its error fails the write-back before anything is written. REQUIRES: the function
  // stays callable until the pager is closed.
  void SetBeforeWriteBack(std::function<Status()> fn);

  // Opens a transaction: what is pending is committed first, then nothing is committed
  // until Commit. Fails with ErrTransactionOpen inside one.
  Status Begin();
  // Commits everything changed (inside a transaction or not) and ends the transaction.
  // When it returns success the changes survive a crash or a power cut. On failure the
  // file holds the last commit; see the file comment.
  Status Commit();
  // Drops every change since Begin, in memory and in the file; the cache is emptied and
  // the header is the committed one again. Fails with ErrNoTransaction outside one. The
  // caller brings its own in-memory state back.
  Status Rollback();
  // Whether a transaction is open.
  bool inTransaction() const;

  // The states of the file comment.
  enum class State {
    kIdle,
    kTransaction,
    kTransactionAhead,
    kBroken,
    kBrokenInTransaction,
    kClosed
  };
  State state() const;

  // Statements (one engine operation made all or nothing, inside a transaction or not):
  // from BeginStatement on, the image of each page before its first change through the
  // handle is kept, with the header; EndStatement(false) writes those images back into
  // the cache (a page that had no image is dropped from it) and restores the header, so
  // the pages and the allocator are exactly as at BeginStatement; EndStatement(true)
  // drops the kept images. Pairs nest; the outermost pair counts. No write-back runs
  // inside a statement: it needs the latch, which the statement holds throughout.
  // REQUIRES: the latch is held from BeginStatement to EndStatement.
  void BeginStatement();
  void EndStatement(bool keep);
  // Makes the next commit also cut the file behind the page slots below `nextFree` (a
  // vacuum that rewrote the database compactly). That commit journals the committed
  // images of the slots it cuts as well, and cuts the file after writing and syncing it
  // but before its commit point, so a crash at any point leaves the old file (the
  // journal puts the cut pages back) or the new one; the cache is emptied after it.
  // Nothing is cut when the file does not reach past `nextFree`. A rollback forgets the
  // cut. REQUIRES: the latch is held and the caller commits next.
  void CutAtCommit(page::PageID nextFree);

  // The path of the database file and the file system it is opened on.
  const std::string& path() const { return path_; }
  FileSystem& fileSystem() { return fs_; }

  // Writes back now: a commit outside a transaction, an early write of the dirty pages
  // inside one.
  Status Flush();

  // Stops the background write-back, rolls back an open transaction, commits what is
  // pending, removes the journal and closes the file. Returns the first failure. A
  // second call returns success at once.
  Status Close();

  BufferPool& cache() { return *cache_; }
  File& file() { return *file_; }

 private:
  enum class WriteBack { kCommit, kSpill, kBackground };

  Pager(FileSystem& fs, std::string path, std::unique_ptr<File> file, HeaderPage header,
        std::size_t capacityPages, bool created, bool readOnly, std::uint64_t fileSize);

  // Reads page `id` for the cache: from the database file, or, for a read-only open over
  // a hot journal, the journal's image in place of the page.
  Status readDisk(page::PageID id, std::span<std::uint8_t> buf);

  // Collects the dirty pages and the header and commits or writes them early, as `how`
  // says (kBackground: commit outside a transaction, write early inside one when the
  // cache is full). REQUIRES: the caller does not hold flushMu_.
  Status writeBack(WriteBack how);
  // Journals the committed images of the pages that need it (see the file comment) and
  // syncs the journal. REQUIRES: flushMu_ held.
  Status journalOriginals(std::span<const BufferPool::DirtyPage> pages);
  // Journals the committed images of the slots from `nextFree` on that the file holds
  // and the journal does not yet, and syncs the journal. REQUIRES: flushMu_ held, the
  // journal started.
  Status journalCut(page::PageID nextFree);
  // Writes pages (and the header image when given) into the database file.
  Status writePages(std::span<const BufferPool::DirtyPage> pages,
                    const std::optional<std::array<std::uint8_t, kHeaderPageSize>>& header,
                    std::size_t* written);
  // Puts the database file back to its last commit from the journal. When that fails
  // the pager is broken (writes refused). REQUIRES: flushMu_ held.
  Status restoreFile();
  // Forgets the journal's epoch after a commit or a restore. REQUIRES: flushMu_ held.
  void endEpoch();
  // Whether `s` is kBroken or kBrokenInTransaction.
  static bool IsBroken(State s) { return s == State::kBroken || s == State::kBrokenInTransaction; }
  // Moves to state `to`. REQUIRES: the move is one the file comment draws; see there for
  // the locks each move holds. `cause` is kBroken's error.
  void moveTo(State to, std::optional<Error> cause = std::nullopt);
  // The state and kBroken's cause, read together.
  State state(std::optional<Error>* cause) const;
  // Whether `to` may follow `from`.
  static bool Allowed(State from, State to);
  // Keeps page `id`'s current image for the open statement, once per statement: a
  // reference to the cached image (Modify copies an image someone holds before it
  // changes it), or "none" when the page has no image yet. REQUIRES: the latch is held.
  void keepForStatement(page::PageID id);
  // Records the failure of a background commit for WriteCheck.
  void noteWriteError(const Error& e);

  void run();
  // Wakes the background write-back early (dirty pages fill the cache).
  void wake();

  FileSystem& fs_;
  const std::string path_;
  std::unique_ptr<File> file_;
  std::unique_ptr<BufferPool> cache_;
  const bool created_;
  const bool readOnly_;

  std::recursive_mutex latch_;
  std::function<Status()> beforeWriteBack_;  // guarded by latch_
  HeaderPage header_;                      // guarded by latch_
  std::atomic<bool> headerDirty_{false};   // set under latch_; taken by write-backs
  // The open statement: its nesting depth, the header at its start, and each page's
  // image before its first change in it (none: the page had no image). Guarded by latch_.
  struct statement {
    int depth = 0;
    HeaderPage header;
    bool headerDirty = false;
    std::unordered_map<page::PageID, std::optional<page::PageRef>> before;
  };
  statement stmt_;
  std::optional<page::PageID> cutAt_;      // guarded by latch_; see CutAtCommit

  // Serialises write-backs; held across their disk writes.
  std::mutex flushMu_;
  // The write-back state, guarded by flushMu_: the journal of the current epoch (the
  // changes since the last commit), the pages journaled in it, the file's size and header
  // at the last commit.
  Journal journal_;
  std::unordered_set<page::PageID> journaled_;
  std::uint64_t committedSize_ = 0;
  std::array<std::uint8_t, kHeaderPageSize> committedHeader_{};

  // The state (see the file comment), kBroken's cause, and the last background
  // write-back error. Guarded by stateMu_, which is taken last and held only briefly.
  mutable std::mutex stateMu_;
  State state_ = State::kIdle;
  std::optional<Error> brokenCause_;
  std::optional<Error> writeError_;

  // For a read-only open over a hot journal: the journal, and where each page's image is.
  std::optional<HotJournal> overlay_;
  std::unordered_map<page::PageID, std::uint64_t> overlayPages_;

  std::mutex taskMu_;
  std::condition_variable taskCv_;
  bool stop_ = false;    // guarded by taskMu_; set once, by the first Close
  bool wakeUp_ = false;  // guarded by taskMu_
  std::thread task_;
};

}  // namespace kyvo::core::pool

#endif  // KYVO_CORE_PAGER_PAGER_H_
