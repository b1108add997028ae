/*
 * Gives the checker a read-only view of a database file and the state its walks share.
 * PageFile::Open opens the file and takes the shared lock. When a hot journal exists, the header,
 * the size and every journaled page are then served from the journal, and the other pages from the
 * file. Context keeps a reference to a PageFile together with the problem list, the page owners
 * recorded by Claim, and a small read cache behind ReadOnlyHandle, so the PageFile must outlive
 * it.
 */
#include "tools/kyvo/check/context.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>

#include "kyvo/core/file/file.h"
#include "tools/kyvo/output.h"

namespace kyvo::cli::check {

using core::page::kPageSize;

Result<std::unique_ptr<PageFile>> PageFile::Open(core::FileSystem& fs, const std::string& path) {
  std::unique_ptr<PageFile> pf(new PageFile());
  Result<std::unique_ptr<core::FileIO>> file = fs.Open(path, core::OpenMode::kReadOnly);
  if (!file) return Fail(file.error());
  pf->file_ = std::move(*file);
  // The readers' lock: a writer that holds the file may have half of a commit in it.
  if (Status st = pf->file_->Lock(core::LockMode::kShared, std::chrono::milliseconds(0)); !st) {
    // With a zero wait, a writer's lock fails the open at once with that error instead of blocking
    // the checker.
    return Fail(st.error());
  }
  Result<std::uint64_t> size = pf->file_->Size();
  if (!size) return Fail(size.error());
  pf->size_ = *size;

  // A hot journal holds the last commit's header, size and the committed images of the
  // pages the unfinished commit wrote over.
  pf->journalPath_ = core::pool::JournalPath(path);
  // An empty optional means there is no hot journal; only a journal that exists but cannot be read
  // fails Open.
  Result<std::optional<core::pool::HotJournal>> hot =
      core::pool::ReadJournal(fs, pf->journalPath_, core::OpenMode::kReadOnly);
  if (!hot) return Fail(hot.error());
  if (*hot) {
    pf->journal_ = std::move(**hot);
    const core::pool::HotJournal& j = *pf->journal_;
    const std::uint64_t size = j.fileSize;
    // The committed size must be the header plus whole pages: with a 4096-byte header and
    // 16384-byte pages, 36864 passes, while 36865 leaves 1 byte over and is reported.
    if (size < core::kHeaderPageSize || (size - core::kHeaderPageSize) % kPageSize != 0) {
      pf->journalProblems_.push_back("journal: names a committed size of " + std::to_string(size) +
                                     " bytes, not a header followed by whole pages");
    }
    if (core::HeaderPage::Decode(j.header).Magic != core::Magic) {
      pf->journalProblems_.push_back("journal: its committed header is not a kyvo header");
    }
    // The journal's size is used even when it was just reported as wrong, so pages past it read as
    // missing even though the file may be longer.
    pf->size_ = size;
    // try_emplace leaves an id that is already present untouched, so a later record of the same
    // page never replaces the first offset.
    for (const auto& [id, offset] : j.records) pf->journalPages_.try_emplace(id, offset);
  }
  return pf;
}

PageFile::~PageFile() {
  // Read-only files: a close has nothing to lose, and a destructor has no caller to tell.
  if (journal_ && journal_->file) IgnoreError(journal_->file->Close(), "read-only, in a destructor");
  if (file_) IgnoreError(file_->Close(), "read-only, in a destructor");
}

std::uint64_t PageFile::pageSlots() const {
  if (size_ <= core::kHeaderPageSize) return 0;
  // Rounds up: 4096 + 16384 + 100 bytes gives (16484 + 16383) / 16384 = 2 slots, the second of
  // them partial.
  return (size_ - core::kHeaderPageSize + kPageSize - 1) / kPageSize;
}

bool PageFile::ReadHeader(std::vector<std::uint8_t>& buf) const {
  if (journal_) {
    buf.assign(journal_->header.begin(), journal_->header.end());
    return true;
  }
  buf.assign(core::kHeaderPageSize, 0);
  if (size_ < buf.size()) return false;
  return static_cast<bool>(file_->ReadAt(0, buf));
}

bool PageFile::ReadPage(PageID id, PageBuf& buf) const {
  if (id == 0) return false;
  const std::uint64_t offset = core::PageOffset(id);
  // Bounded by the committed size, so under a journal a page that the file still holds past that
  // size is refused.
  if (offset + kPageSize > size_) return false;
  if (auto it = journalPages_.find(id); it != journalPages_.end()) {
    // A journaled page never falls back to the file, whose copy may be half-written. The failure
    // goes into the mutable list, which is how this const method can add to it.
    if (journal_->ReadImage(it->second, buf)) return true;
    journalProblems_.push_back("journal: the committed image of " + PageName(id) +
                               " cannot be read back");
    return false;
  }
  return static_cast<bool>(file_->ReadAt(offset, buf));
}

namespace {
// Lines kept per kind of repeated problem.
constexpr std::size_t kKeptRepeats = 5;
}  // namespace

// Kinds are found by linear search in first-seen order. Every call counts toward problemCount, but
// only the first kKeptRepeats lines of a kind are stored: 8 calls of one kind keep 5 lines, and
// problems() adds a line saying 3 more.
void Context::Repeated(const std::string& kind, std::string line) {
  auto it = std::find_if(repeats_.begin(), repeats_.end(),
                         [&](const auto& r) { return r.first == kind; });
  if (it == repeats_.end()) {
    repeats_.emplace_back(kind, 0);
    it = repeats_.end() - 1;
  }
  ++recorded_;
  if (++it->second <= kKeptRepeats) problems_.push_back(std::move(line));
}

std::vector<std::string> Context::problems() const {
  std::vector<std::string> out = problems_;
  for (const auto& [kind, n] : repeats_) {
    if (n > kKeptRepeats) {
      out.push_back(kind + ": " + std::to_string(n - kKeptRepeats) +
                    " more problems like the above");
    }
  }
  return out;
}

core::page::HandleDb Context::ReadOnlyHandle() const {
  core::page::HandleDb h;
  const auto refuse = [] { return Error("the checker does not change the file"); };
  h.NewPage = [] { return PageID{0}; };
  h.FreePage = [](PageID) {};
  h.SavePage = [refuse](PageID, std::span<const std::uint8_t>) -> Status { return Fail(refuse()); };
  h.Modify = [refuse](PageID, bool) -> Result<PageBuf*> { return Fail(refuse()); };
  // A cache hit does not move its id in readOrder_, so eviction drops the oldest read rather than
  // the least used one: the 257th distinct page read evicts the first. A failed read returns
  // ErrEOF and caches nothing.
  h.Fetch = [this](PageID id) -> Result<core::page::PageRef> {
    if (auto it = readCache_.find(id); it != readCache_.end()) return it->second;
    auto buf = core::page::PageImage::Make(/*zeroed=*/true);
    if (!file_.ReadPage(id, *buf)) return Fail(ErrEOF);
    if (readOrder_.size() >= kReadCache) {
      readCache_.erase(readOrder_.front());
      readOrder_.pop_front();
    }
    readOrder_.push_back(id);
    return readCache_[id] = std::move(buf);
  };
  // Copies at most one page: a shorter span gets the page's prefix, and a longer span keeps its
  // tail unchanged.
  h.ReadPage = [fetch = h.Fetch](PageID id, std::span<std::uint8_t> b) -> Status {
    Result<core::page::PageRef> img = fetch(id);
    if (!img) return Fail(img.error());
    std::copy_n((*img)->begin(), std::min(b.size(), kPageSize), b.begin());
    return {};
  };
  return h;
}

// Range checks come before the ownership check, so an out-of-range id is never entered. A rejected
// claim leaves the first owner and claimOrder_ unchanged, which keeps each id in claimOrder_ once.
bool Context::Claim(PageID id, const std::string& owner, const std::string& where) {
  if (id < core::kFirstAllocatedPage) {
    Problem(where + ": names " + PageName(id) + ", which no structure can use");
    return false;
  }
  if (id >= nextFree_) {
    Problem(where + ": names " + PageName(id) + ", at or past NextFreePage " +
            std::to_string(nextFree_) + " (never allocated)");
    return false;
  }
  auto [it, fresh] = owners_.try_emplace(id, owner);
  if (!fresh) {
    Problem(where + ": " + PageName(id) + " is already used as " + it->second);
    return false;
  }
  claimOrder_.push_back(id);
  return true;
}

bool Context::Load(PageID id, PageBuf& buf, const std::string& where) {
  if (file_.ReadPage(id, buf)) return true;
  Problem(where + ": " + PageName(id) + " lies past the end of the file");
  return false;
}

bool CheckPageHeader(Context& ctx, const PageBuf& buf, PageID id, std::uint8_t type,
                     const std::string& where) {
  const core::page::PageHdr h = core::page::PageHdr::Decode(buf);
  bool ok = true;
  if (h.Type != type) {
    ctx.Problem(where + ": " + PageName(id) + " has page type " + std::to_string(h.Type) +
                ", expected " + std::to_string(type));
    ok = false;
  }
  if (h.PageID != id) {
    ctx.Problem(where + ": " + PageName(id) + " records its id as " + std::to_string(h.PageID));
    ok = false;
  }
  return ok;
}

std::string PageName(PageID id) { return "page " + std::to_string(id); }

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Multi-byte characters of valid UTF-8 stay readable; any other odd byte is escaped.
  const bool utf8 =
      IsValidUtf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  std::string out = "\"";
  // Validity is judged once for the whole string: one invalid sequence makes every byte of 0x80 or
  // above escaped, so a lone 0xE9 prints as \xe9 (high nibble e, low nibble 9), while a double
  // quote prints as \" .
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kyvo::cli::check
