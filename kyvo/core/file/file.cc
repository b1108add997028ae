/*
 * Implements `File` as a thin layer over one owned `FileIO`: each transfer first checks the
 * `closed_` flag, then turns a page id into a byte offset with `PageOffset` and hands the buffer
 * to `io_`. The single-page transfers also reject page id 0, and they do so before the closed
 * check. `writePagesDisk` splits a sorted batch into runs of consecutive ids and sends each run as
 * one gathered write. `Close` flips `closed_` once, so every later call fails with EBADF instead
 * of reaching the closed `FileIO`.
 */
#include "kyvo/core/file/file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace kyvo::core {

Result<std::unique_ptr<File>> OpenFile(FileSystem& fs, const std::string& path, OpenMode mode) {
  Result<std::unique_ptr<FileIO>> io = fs.Open(path, mode);
  if (!io) return Fail(io.error());
  // The opened `FileIO` is moved into the `File`, which owns it from here on.
  return std::make_unique<File>(std::move(*io));
}

Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  return OpenFile(DefaultFileSystem(), path, OpenMode::kReadWriteCreate);
}

// `Close` returns at once when it has already run, so destroying a `File` after an explicit
// `Close` does nothing more.
File::~File() { IgnoreError(Close(), "a destructor has no caller; Close reports to its own"); }

Status File::readPageDisk(page::PageID id, std::span<std::uint8_t> buf) {
  // The id check comes first, so page 0 yields ErrPageZero even on a closed file.
  if (id == 0) return Fail(ErrPageZero);
  if (closed_) return Fail(Error::FromErrno(EBADF));
  return io_->ReadAt(PageOffset(id), buf);
}

Status File::writePageDisk(page::PageID id, std::span<const std::uint8_t> buf) {
  if (id == 0) return Fail(ErrPageZero);
  if (closed_) return Fail(Error::FromErrno(EBADF));
  return io_->WriteAt(PageOffset(id), buf);
}

Status File::writePagesDisk(std::span<const std::pair<page::PageID, const std::uint8_t*>> pages,
                            std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (closed_) return Fail(Error::FromErrno(EBADF));
  // Runs of consecutive pages go out as one gathered write each.
  constexpr std::size_t kMaxRun = 64;
  std::vector<std::span<const std::uint8_t>> run;
  run.reserve(kMaxRun);
  std::size_t done = 0;
  while (done < pages.size()) {
    // Only a run's first id is checked for 0. A later id joins the run only when it equals first +
    // n: ids 2,3,4,6,7 give the runs (2,3,4) at PageOffset(2) and (6,7) at PageOffset(6).
    if (pages[done].first == 0) return Fail(ErrPageZero);
    std::size_t n = 1;
    while (done + n < pages.size() && n < kMaxRun &&
           pages[done + n].first == pages[done].first + n) {
      ++n;
    }
    run.clear();
    // Each image pointer is taken as exactly kPageSize bytes.
    for (std::size_t i = 0; i < n; ++i) run.emplace_back(pages[done + i].second, page::kPageSize);
    if (Status st = io_->WriteGatherAt(PageOffset(pages[done].first), run); !st) return st;
    done += n;
    // `*written` advances only after a whole run succeeds, so on failure it counts the pages of
    // the completed runs.
    if (written != nullptr) *written = done;
  }
  return {};
}

Result<HeaderPage> File::ReadHeader() {
  if (closed_) return Fail(Error::FromErrno(EBADF));
  std::array<std::uint8_t, kHeaderPageSize> image;
  // A file shorter than the header surfaces here as ErrEOF from `ReadAt`; `Decode` only sees a
  // full image.
  if (Status st = io_->ReadAt(0, image); !st) return Fail(st.error());
  return HeaderPage::Decode(image);
}

Status File::WriteHeader(const HeaderPage& h) {
  std::array<std::uint8_t, kHeaderPageSize> image;
  h.Encode(image);
  return writeHeaderImage(image);
}

Status File::writeHeaderImage(std::span<const std::uint8_t, kHeaderPageSize> image) {
  if (closed_) return Fail(Error::FromErrno(EBADF));
  return io_->WriteAt(0, image);
}

Result<std::uint64_t> File::Size() const {
  if (closed_) return Fail(Error::FromErrno(EBADF));
  return io_->Size();
}

Status File::Close() {
  if (closed_) return {};
  // The flag is set before the close, so even when the close fails, a second `Close` reports
  // success and transfers report EBADF.
  closed_ = true;
  return io_->Close();
}

}  // namespace kyvo::core
