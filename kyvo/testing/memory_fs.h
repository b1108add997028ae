// An in-memory file system: files are byte vectors in a map, syncs do nothing, and locks
// follow the advisory whole-file rules of the real one (shared for readers, exclusive for
// a writer, refused at once with ErrLocked). The fuzz targets and the operations test
// open their databases on it so that an execution costs no disk write and no sync; the
// tool and the checker take it too (tools/kyvo/database.h, tools/kyvo/check/checker.h).
//
// Decisions:
// - Nothing is lost: a file holds every completed write (there is no crash image; use
//   fault_fs.h for that). `Image`/`Load` copy files out and in.
// - A removed file's open handles keep its bytes (as an unlinked file would); a new file
//   of that name starts empty.
// - A file never grows past kMaxFileBytes: a write or truncate beyond fails with EFBIG
//   (as a file size limit would), so that a damaged header naming a page far out makes
//   an error rather than an allocation of terabytes.
// - One mutex guards every file: the engine's write-back and the tests may use handles
//   from several threads.
#ifndef KYVO_TESTING_MEMORY_FS_H_
#define KYVO_TESTING_MEMORY_FS_H_

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "kyvo/common/value.h"
#include "kyvo/core/file/vfs.h"

namespace kyvo::testing {

class MemoryFileSystem final : public core::FileSystem {
 public:
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;

  // The files: path -> contents.
  std::map<std::string, Bytes> Image() const {
    std::lock_guard lock(mu_);
    std::map<std::string, Bytes> out;
    for (const auto& [path, f] : files_) out[path] = f->bytes;
    return out;
  }
  // Makes `files` (path -> contents) the file system's files.
  void Load(const std::map<std::string, Bytes>& files) {
    std::lock_guard lock(mu_);
    files_.clear();
    for (const auto& [path, bytes] : files) {
      auto f = std::make_shared<FileData>();
      f->bytes = bytes;
      files_[path] = std::move(f);
    }
  }
  // Writes `bytes` as the whole file at `path`.
  void Put(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    auto f = std::make_shared<FileData>();
    f->bytes.assign(bytes.begin(), bytes.end());
    files_[path] = std::move(f);
  }

  // --- FileSystem ----------------------------------------------------------------

  Result<std::unique_ptr<core::FileIO>> Open(const std::string& path,
                                             core::OpenMode mode) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) {
      if (mode != core::OpenMode::kReadWriteCreate) return Fail(Error::FromErrno(ENOENT));
      it = files_.emplace(path, std::make_shared<FileData>()).first;
    }
    return std::unique_ptr<core::FileIO>(
        std::make_unique<Handle>(this, it->second, mode == core::OpenMode::kReadOnly));
  }

  bool Exists(const std::string& path) override {
    std::lock_guard lock(mu_);
    return files_.contains(path);
  }

  Status Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    files_.erase(path);
    return {};
  }

  Status SyncDir(const std::string&) override { return {}; }

 private:
  struct FileData {
    Bytes bytes;
    int shared = 0;
    bool exclusive = false;
  };

  class Handle final : public core::FileIO {
   public:
    Handle(MemoryFileSystem* fs, std::shared_ptr<FileData> f, bool readOnly)
        : fs_(fs), f_(std::move(f)), readOnly_(readOnly) {}
    ~Handle() override { IgnoreError(Close(), "a destructor has no caller; Close reports to its own"); }

    Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> buf) override {
      std::lock_guard lock(fs_->mu_);
      if (offset > f_->bytes.size() || buf.size() > f_->bytes.size() - offset) {
        return Fail(ErrEOF);
      }
      std::copy_n(f_->bytes.begin() + static_cast<std::ptrdiff_t>(offset), buf.size(),
                  buf.begin());
      return {};
    }
    Status WriteAt(std::uint64_t offset, std::span<const std::uint8_t> buf) override {
      std::lock_guard lock(fs_->mu_);
      if (readOnly_) return Fail(Error::FromErrno(EBADF));
      if (offset > kMaxFileBytes || buf.size() > kMaxFileBytes - offset) {
        return Fail(Error::FromErrno(EFBIG));
      }
      if (f_->bytes.size() < offset + buf.size()) f_->bytes.resize(offset + buf.size());
      std::copy(buf.begin(), buf.end(), f_->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      return {};
    }
    Status Sync() override { return {}; }
    Status Truncate(std::uint64_t size) override {
      std::lock_guard lock(fs_->mu_);
      if (readOnly_) return Fail(Error::FromErrno(EBADF));
      if (size > kMaxFileBytes) return Fail(Error::FromErrno(EFBIG));
      f_->bytes.resize(size);
      return {};
    }
    Result<std::uint64_t> Size() override {
      std::lock_guard lock(fs_->mu_);
      return static_cast<std::uint64_t>(f_->bytes.size());
    }
    Status Lock(core::LockMode mode, std::chrono::milliseconds) override {
      std::lock_guard lock(fs_->mu_);
      if (held_ == mode) return {};
      release();
      if (f_->exclusive || (mode == core::LockMode::kExclusive && f_->shared > 0)) {
        return Fail(core::ErrLocked);
      }
      if (mode == core::LockMode::kExclusive) {
        f_->exclusive = true;
      } else {
        ++f_->shared;
      }
      held_ = mode;
      return {};
    }
    Status Close() override {
      std::lock_guard lock(fs_->mu_);
      release();
      return {};
    }

   private:
    // Drops the lock this handle holds. REQUIRES: fs_->mu_ held.
    void release() {
      if (!held_) return;
      if (*held_ == core::LockMode::kExclusive) {
        f_->exclusive = false;
      } else {
        --f_->shared;
      }
      held_.reset();
    }

    MemoryFileSystem* fs_;
    std::shared_ptr<FileData> f_;
    bool readOnly_;
    std::optional<core::LockMode> held_;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FileData>> files_;
};

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_MEMORY_FS_H_
