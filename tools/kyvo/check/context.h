// Shared state of `kyvo check`: read-only page access to the file, the list of problems
// found, and the record of which structure uses which page.
//
// The checker reads the file directly (no buffer pool, no engine objects), so that a
// damaged file cannot make it write anything and every byte it looks at passes through
// its own bounds checks. Each page is claimed by the first structure that reaches it; a
// second claim is reported as a shared page and is not followed again. Since every walk
// claims the pages it follows, a damaged link that leads back into a structure (a cycle
// in a chain, a child pointing up the tree) ends the walk instead of hanging it.
#ifndef KYVO_TOOLS_KYVO_CHECK_CONTEXT_H_
#define KYVO_TOOLS_KYVO_CHECK_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/file/vfs.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/pager/journal.h"

namespace kyvo::cli::check {

using core::page::PageBuf;
using core::page::PageID;

// A database file opened read-only under the shared lock (as the engine's readers take
// it), with whole-page reads at the engine's offsets. When a crash left a hot journal
// beside the file, the file is read as it was at its last commit: the header, the size
// and every page the journal holds come from the journal, the other pages from the file.
class PageFile {
 public:
  // Opens `path` on `fs` read-only and takes the shared lock without waiting. Fails with
  // the system's error (a missing file included), with core::ErrLocked while a writer
  // holds the file, and with the error of reading a journal that exists but cannot be
  // read.
  static Result<std::unique_ptr<PageFile>> Open(core::FileSystem& fs, const std::string& path);

  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  ~PageFile();

  // The file's size in bytes as of its last commit.
  std::uint64_t size() const { return size_; }
  // The number of page slots after the header that the file holds, a partial last page
  // included.
  std::uint64_t pageSlots() const;
  // Reads the 4096-byte header into `buf`; false when the file is shorter.
  bool ReadHeader(std::vector<std::uint8_t>& buf) const;
  // Reads page `id` into `buf`; false for page 0 and for a page the file does not hold
  // whole.
  bool ReadPage(PageID id, PageBuf& buf) const;

  // Whether a hot journal is read through, and its path.
  bool journaled() const { return journal_.has_value(); }
  const std::string& journalPath() const { return journalPath_; }
  // What is wrong with the hot journal itself (a committed size or header that no
  // commit can have left, a page image it cannot give back); empty when sound or none.
  const std::vector<std::string>& journalProblems() const { return journalProblems_; }

 private:
  PageFile() = default;

  std::unique_ptr<core::FileIO> file_;
  std::uint64_t size_ = 0;
  std::string journalPath_;
  std::optional<core::pool::HotJournal> journal_;
  // Page id -> offset of its committed image in the journal (the first record of a page
  // wins, as in the engine's read-only opens over a hot journal).
  std::unordered_map<PageID, std::uint64_t> journalPages_;
  mutable std::vector<std::string> journalProblems_;
};

// Problems found so far and the owners of pages.
class Context {
 public:
  // `nextFreePage` is the header's NextFreePage: pages from there on were never handed
  // out, so no structure may use them.
  Context(const PageFile& file, PageID nextFreePage) : file_(file), nextFree_(nextFreePage) {}

  // Records one problem line.
  void Problem(std::string line) {
    ++recorded_;
    problems_.push_back(std::move(line));
  }

  // How many problems were recorded so far, repeated ones included.
  std::size_t problemCount() const { return recorded_; }

  // A page handle that reads pages from the file (through a small cache of its own) and
  // refuses every change, for running the engine's read paths over the file.
  // REQUIRES: the context outlives the handle's copies.
  core::page::HandleDb ReadOnlyHandle() const;

  // Records a problem that may repeat for many rows or entries: the first few lines of
  // each `kind` are kept, the rest only counted, so that one damaged page does not bury
  // the report.
  void Repeated(const std::string& kind, std::string line);

  // The problems, with a closing line per kind of repeated problem that had more lines
  // than were kept.
  std::vector<std::string> problems() const;

  // Claims page `id` for `owner` (a description such as "table \"t\" data page"),
  // reporting under `where` and returning false when the id cannot name a page of a live
  // structure (0, 1, at or past NextFreePage) or another owner has claimed it.
  bool Claim(PageID id, const std::string& owner, const std::string& where);

  // Reads page `id` into `buf`, reporting under `where` when the file does not hold it.
  bool Load(PageID id, PageBuf& buf, const std::string& where);

  // A mark of the claims made so far, for ClaimedSince.
  std::size_t ClaimMark() const { return claimOrder_.size(); }

  // The pages claimed since `mark` (a ClaimMark result), in the order claimed.
  std::vector<PageID> ClaimedSince(std::size_t mark) const {
    return std::vector<PageID>(claimOrder_.begin() + static_cast<std::ptrdiff_t>(mark),
                               claimOrder_.end());
  }

  // Every claimed page id, in no particular order.
  std::vector<PageID> ClaimedPages() const {
    std::vector<PageID> ids;
    ids.reserve(owners_.size());
    for (const auto& entry : owners_) ids.push_back(entry.first);
    return ids;
  }

  const PageFile& file() const { return file_; }
  PageID nextFreePage() const { return nextFree_; }

 private:
  const PageFile& file_;
  PageID nextFree_;
  std::vector<std::string> problems_;
  std::size_t recorded_ = 0;
  std::unordered_map<PageID, std::string> owners_;
  std::vector<PageID> claimOrder_;  // the keys of owners_ in the order claimed
  // Pages read for ReadOnlyHandle, at most kReadCache of them, oldest dropped first.
  static constexpr std::size_t kReadCache = 256;
  mutable std::unordered_map<PageID, core::page::PageRef> readCache_;
  mutable std::deque<PageID> readOrder_;
  // Kinds of repeated problems in the order first seen, with how many occurred.
  std::vector<std::pair<std::string, std::size_t>> repeats_;
};

// Checks the common page header of a page reached as `type`: the type byte and the
// page's own id. Reports under `where`; returns false when either is wrong.
bool CheckPageHeader(Context& ctx, const PageBuf& buf, PageID id, std::uint8_t type,
                     const std::string& where);

// "page N" for messages.
std::string PageName(PageID id);

// `s` in double quotes, with bytes that are not printable ASCII shown as \xNN, so that a
// damaged name never garbles a report line.
std::string Quote(std::string_view s);

}  // namespace kyvo::cli::check

#endif  // KYVO_TOOLS_KYVO_CHECK_CONTEXT_H_
