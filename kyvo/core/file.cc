/*
 * Provides page-addressed reads and writes over one POSIX file descriptor, plus a header image
 * kept at offset 0. The two helpers retry EINTR and short transfers until the whole buffer is
 * moved, and the page methods build on them after rejecting page ID 0. The batch writer groups
 * pages with consecutive IDs into single vectored writes. Close marks the descriptor as -1 before
 * closing it, so later calls, including the one from the destructor, do nothing.
 */
#include "kyvo/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

namespace kyvo::core {
namespace {

// Reads all of `buf` at `offset`, retrying short reads; ErrEOF when the file ends first.
Status PreadFull(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) return Fail(ErrEOF);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes all of `buf` at `offset`, retrying short writes.
Status PwriteFull(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    // pwrite returns 0 only for an empty request; guard against looping forever anyway.
    if (n == 0) return Fail(Error::FromErrno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  int fd;
  do {
    // The file is created with mode 0644 if it does not exist, and O_CLOEXEC keeps the descriptor
    // from leaking into exec'd children.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  return std::unique_ptr<File>(new File(fd));
}

File::~File() { (void)Close(); }

Status File::readPageDisk(page::PageID id, std::span<std::uint8_t> buf) {
  if (id == 0) return Fail(ErrPageZero);
  return PreadFull(fd_, buf, PageOffset(id));
}

Status File::writePageDisk(page::PageID id, std::span<const std::uint8_t> buf) {
  if (id == 0) return Fail(ErrPageZero);
  return PwriteFull(fd_, buf, PageOffset(id));
}

Status File::writePagesDisk(std::span<const std::pair<page::PageID, const std::uint8_t*>> pages,
                            std::size_t* written) {
  // Enough iovecs for long runs, few enough to stay well inside IOV_MAX.
  constexpr std::size_t kMaxRun = 64;
  std::size_t done = 0;
  if (written != nullptr) *written = 0;
  std::vector<iovec> iov;
  iov.reserve(kMaxRun);
  while (done < pages.size()) {
    // Only the first page of each run is checked, because later pages in the run have ID first+run
    // and so cannot be 0.
    if (pages[done].first == 0) return Fail(ErrPageZero);
    std::size_t run = 1;
    // Extends the run while IDs go up by one. For example, IDs 5, 6, 7, 9 give a run of 3 written
    // at PageOffset(5), then a run of 1 for page 9.
    while (done + run < pages.size() && run < kMaxRun &&
           pages[done + run].first == pages[done].first + run) {
      ++run;
    }
    iov.clear();
    for (std::size_t i = 0; i < run; ++i) {
      iov.push_back({const_cast<std::uint8_t*>(pages[done + i].second), page::kPageSize});
    }
    std::uint64_t offset = PageOffset(pages[done].first);
    std::size_t left = run * page::kPageSize;
    std::size_t first = 0;  // the first iovec not yet fully written
    while (left > 0) {
      // Each page is assumed to be exactly kPageSize bytes, so a run covers run*kPageSize
      // contiguous bytes starting at the first page's offset.
      ssize_t n = ::pwritev(fd_, iov.data() + first, static_cast<int>(iov.size() - first),
                            static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno));
      }
      if (n == 0) return Fail(Error::FromErrno(EIO));
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::size_t>(n);
      // Skip what was written: whole iovecs, then part of the next one.
      auto rest = static_cast<std::size_t>(n);
      // If a short write of 1.5 pages happens, the first iovec is skipped whole and the second is
      // trimmed by half a page, so the retry resumes mid-page at the advanced offset.
      while (rest > 0 && rest >= iov[first].iov_len) {
        rest -= iov[first].iov_len;
        ++first;
      }
      if (rest > 0) {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + rest;
        iov[first].iov_len -= rest;
      }
    }
    done += run;
    // Counts only runs that were fully written. After a failure, *written still reports the pages
    // from the earlier runs that completed.
    if (written != nullptr) *written = done;
  }
  return {};
}

Result<HeaderPage> File::ReadHeader() {
  std::array<std::uint8_t, kHeaderPageSize> image;
  // A file shorter than kHeaderPageSize makes this fail with ErrEOF before any decoding happens.
  if (Status st = PreadFull(fd_, image, 0); !st) return Fail(st.error());
  return HeaderPage::Decode(image);
}

Status File::WriteHeader(const HeaderPage& h) {
  std::array<std::uint8_t, kHeaderPageSize> image;
  h.Encode(image);
  return writeHeaderImage(image);
}

Status File::writeHeaderImage(std::span<const std::uint8_t, kHeaderPageSize> image) {
  return PwriteFull(fd_, image, 0);
}

Result<std::uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(Error::FromErrno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::Close() {
  // A second Close, or the destructor after an explicit Close, returns success without touching
  // any descriptor.
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error, so never retry it.
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

}  // namespace kyvo::core
