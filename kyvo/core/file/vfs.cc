/*
 * Backs `FileIO` and `FileSystem` with POSIX calls. `PosixFile` owns one descriptor and does
 * positional reads and writes, looping until the whole buffer is moved. It retries EINTR
 * throughout and turns any other errno into an `Error::FromErrno` status. `PosixFileSystem` opens
 * files into `PosixFile` objects and handles existence checks, removal and directory sync.
 * `DefaultFileSystem` hands out one shared instance of it.
 */
#include "kyvo/core/file/vfs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

namespace kyvo::core {

// The base version writes the buffers one by one, each at the end of the previous one. On the
// first failure it stops, and the buffers before it stay written.
Status FileIO::WriteGatherAt(std::uint64_t offset,
                             std::span<const std::span<const std::uint8_t>> bufs) {
  for (std::span<const std::uint8_t> b : bufs) {
    if (Status st = WriteAt(offset, b); !st) return st;
    offset += b.size();
  }
  return {};
}

namespace {

// Wraps an errno value in a failed status.
Status ErrnoStatus(int e) { return Fail(Error::FromErrno(e)); }

class PosixFile final : public FileIO {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    IgnoreError(Close(), "a destructor has no caller; Close reports to its own");
  }

  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      // Passing offset + done makes each retry continue where the previous short read stopped.
      const ssize_t n =
          ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno);
      }
      // pread returning 0 means the file ended before the buffer filled. For example, a page with
      // 100 bytes left yields 100, then 0, so the read fails with ErrEOF.
      if (n == 0) return Fail(ErrEOF);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Status WriteAt(std::uint64_t offset, std::span<const std::uint8_t> buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n =
          ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno);
      }
      // pwrite returns 0 only for an empty request; guard against looping forever anyway.
      if (n == 0) return ErrnoStatus(EIO);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Status WriteGatherAt(std::uint64_t offset,
                       std::span<const std::span<const std::uint8_t>> bufs) override {
    // Few enough buffers per call to stay well inside IOV_MAX.
    constexpr std::size_t kMaxIov = 64;
    std::vector<iovec> iov;
    std::size_t next = 0;
    while (next < bufs.size()) {
      iov.clear();
      std::size_t left = 0;
      // Each batch takes up to 64 buffers, and `left` sums their bytes so the inner loop knows
      // when the batch is done.
      for (std::size_t i = next; i < bufs.size() && iov.size() < kMaxIov; ++i) {
        iov.push_back({const_cast<std::uint8_t*>(bufs[i].data()), bufs[i].size()});
        left += bufs[i].size();
      }
      // `next` moves past this batch before writing, so the outer loop picks up the following
      // buffers.
      next += iov.size();
      std::size_t first = 0;  // the first iovec not yet fully written
      while (left > 0) {
        // The offset has already been advanced by every byte written so far, so a short pwritev
        // resumes at the right place.
        const ssize_t n = ::pwritev(fd_, iov.data() + first, static_cast<int>(iov.size() - first),
                                    static_cast<off_t>(offset));
        if (n < 0) {
          if (errno == EINTR) continue;
          return ErrnoStatus(errno);
        }
        if (n == 0) return ErrnoStatus(EIO);
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::size_t>(n);
        // Skip what was written: whole iovecs, then part of the next one.
        auto rest = static_cast<std::size_t>(n);
        // Example: with two 16384-byte iovecs and n = 20000, the first iovec is skipped (rest
        // becomes 3616) and the second is trimmed to start 3616 bytes in, 12768 long. Testing rest
        // > 0 first keeps `iov[first]` from being read once everything is written.
        while (rest > 0 && rest >= iov[first].iov_len) {
          rest -= iov[first].iov_len;
          ++first;
        }
        if (rest > 0) {
          iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + rest;
          iov[first].iov_len -= rest;
        }
      }
    }
    return {};
  }

  Status Sync() override {
    // fdatasync flushes the data and the size needed to read it back, not every metadata change.
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return ErrnoStatus(errno);
    }
    return {};
  }

  Status Truncate(std::uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return ErrnoStatus(errno);
    }
    return {};
  }

  Result<std::uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(Error::FromErrno(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status Lock(LockMode mode, std::chrono::milliseconds wait) override {
    // LOCK_NB keeps flock from blocking, so the wait is done here by polling.
    const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    // A steady clock keeps wall-clock changes from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(fd_, op) == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return ErrnoStatus(errno);
      // The deadline is checked only after a failed attempt, so a zero wait still tries once.
      if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrLocked);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Status Close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // `fd_` is cleared before closing, so a second `Close` and the destructor return at once.
    fd_ = -1;
    // The descriptor is released even when close reports an error, so never retry it.
    if (::close(fd) != 0) return ErrnoStatus(errno);
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<FileIO>> Open(const std::string& path, OpenMode mode) override {
    // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kReadOnly:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kReadWriteCreate:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    int fd;
    do {
      // The mode argument matters only with O_CREAT, and the umask is applied to it.
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(Error::FromErrno(errno));
    return std::unique_ptr<FileIO>(std::make_unique<PosixFile>(fd));
  }

  // Returns false on any stat failure, not only when the path is missing.
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status Remove(const std::string& path) override {
    // A file already gone (ENOENT) counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoStatus(errno);
    return {};
  }

  Status SyncDir(const std::string& path) override {
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, so the current directory is synced instead.
    if (dir.empty()) dir = ".";
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoStatus(errno);
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // errno is saved before `close`, which may overwrite it.
    const int e = errno;
    ::close(fd);
    if (rc != 0) return ErrnoStatus(e);
    return {};
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  // A function-local static, built on first call; every caller shares it.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace kyvo::core
