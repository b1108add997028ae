// An in-memory file system for tests of what the engine leaves behind when writes fail
// or the machine stops: it can fail the n-th write, sync or truncate (and then every
// later operation, as a process that died would), refuse to grow files past a size (a
// full disk), fail every read of a byte range of a file (a bad sector), and tell what a
// process crash or a power cut would leave of its files.
//
// Each file keeps its current contents and its durable contents (as of its last Sync),
// plus the writes since; a directory entry becomes durable with SyncDir. A power cut
// keeps only what is durable; a torn power cut also keeps the unsynced writes of each
// file but the last, and half of the last one.
#ifndef KYVO_TESTING_FAULT_FS_H_
#define KYVO_TESTING_FAULT_FS_H_

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kyvo/common/value.h"
#include "kyvo/core/file/vfs.h"

namespace kyvo::testing {

class FaultFileSystem final : public core::FileSystem {
 public:
  // What a crash leaves of the files: kProcess keeps every completed write (the
  // operating system still holds them), kPowerCut only what was synced, kTornPowerCut
  // what was synced plus each file's later writes, the last of them half done.
  enum class Crash { kProcess, kPowerCut, kTornPowerCut };

  // Fails operation number `op` (writes, syncs and truncates are counted from 1) with
  // `errnum`; with `dies`, every operation after it fails too.
  void FailAt(int op, int errnum = EIO, bool dies = true) { FailAt(std::set<int>{op}, errnum, dies); }
  // Fails each of the operations `ops` the same way (with `dies`, the first of them ends
  // the process).
  void FailAt(std::set<int> ops, int errnum = EIO, bool dies = true) {
    std::lock_guard lock(mu_);
    failAt_ = std::move(ops);
    failErrno_ = errnum;
    dies_ = dies;
  }
  // Refuses (with EFBIG) any write that would make a file longer than `bytes`.
  void LimitFileSize(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    limit_ = bytes;
  }
  // Fails (with EIO) every later read of `path` that touches a byte of
  // [offset, offset + length); writes there still succeed.
  void FailReads(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard lock(mu_);
    unreadable_[path].push_back({offset, offset + length});
  }
  // The number of writes, syncs and truncates so far.
  int Ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  // Whether the n-th operation has failed (the process is "dead" when FailAt said so).
  bool Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

  // The files a crash of kind `kind` leaves: path -> contents.
  std::map<std::string, Bytes> Image(Crash kind) const {
    std::lock_guard lock(mu_);
    std::map<std::string, Bytes> out;
    for (const auto& [path, f] : files_) {
      if (kind == Crash::kProcess) {
        if (f->exists) out[path] = f->current;
        continue;
      }
      if (!f->durableExists) continue;
      Bytes b = f->durable;
      if (kind == Crash::kTornPowerCut) {
        for (std::size_t i = 0; i < f->unsynced.size(); ++i) {
          const Op& op = f->unsynced[i];
          const bool last = i + 1 == f->unsynced.size();
          if (const auto* w = std::get_if<Write>(&op)) {
            const std::size_t n = last ? w->bytes.size() / 2 : w->bytes.size();
            if (b.size() < w->offset + n) b.resize(w->offset + n);
            std::copy_n(w->bytes.begin(), n, b.begin() + static_cast<std::ptrdiff_t>(w->offset));
          } else if (!last) {
            b.resize(std::get<Truncate>(op).size);
          }
        }
      }
      out[path] = std::move(b);
    }
    return out;
  }

  // Makes `files` (path -> contents, as Image returns them) the file system's files,
  // all of them durable.
  void Load(const std::map<std::string, Bytes>& files) {
    std::lock_guard lock(mu_);
    files_.clear();
    for (const auto& [path, bytes] : files) {
      auto f = std::make_shared<FileData>();
      f->current = f->durable = bytes;
      f->exists = f->durableExists = true;
      files_[path] = f;
    }
  }

  // --- FileSystem ----------------------------------------------------------------

  Result<std::unique_ptr<core::FileIO>> Open(const std::string& path,
                                             core::OpenMode mode) override {
    std::lock_guard lock(mu_);
    if (dead()) return Fail(Error::FromErrno(EIO));
    auto it = files_.find(path);
    if (it == files_.end() || !it->second->exists) {
      if (mode != core::OpenMode::kReadWriteCreate) return Fail(Error::FromErrno(ENOENT));
      auto f = std::make_shared<FileData>();
      f->exists = true;
      files_[path] = f;
      return std::unique_ptr<core::FileIO>(std::make_unique<Handle>(this, f, path));
    }
    return std::unique_ptr<core::FileIO>(std::make_unique<Handle>(this, it->second, path));
  }

  bool Exists(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    return it != files_.end() && it->second->exists;
  }

  Status Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (dead()) return Fail(Error::FromErrno(EIO));
    auto it = files_.find(path);
    if (it != files_.end()) it->second->exists = false;
    return {};
  }

  Status SyncDir(const std::string&) override {
    std::lock_guard lock(mu_);
    if (Status st = count(); !st) return st;
    for (auto& [path, f] : files_) f->durableExists = f->exists;
    return {};
  }

 private:
  struct Write {
    std::uint64_t offset;
    Bytes bytes;
  };
  struct Truncate {
    std::uint64_t size;
  };
  using Op = std::variant<Write, Truncate>;

  struct FileData {
    Bytes current;
    Bytes durable;
    std::vector<Op> unsynced;
    bool exists = false;
    bool durableExists = false;
    int shared = 0;
    bool exclusive = false;
  };

  class Handle final : public core::FileIO {
   public:
    Handle(FaultFileSystem* fs, std::shared_ptr<FileData> f, std::string path)
        : fs_(fs), f_(std::move(f)), path_(std::move(path)) {}
    ~Handle() override { IgnoreError(Close(), "a destructor has no caller; Close reports to its own"); }

    Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> buf) override {
      std::lock_guard lock(fs_->mu_);
      if (fs_->dead()) return Fail(Error::FromErrno(EIO));
      if (offset + buf.size() > f_->current.size()) return Fail(ErrEOF);
      if (auto it = fs_->unreadable_.find(path_); it != fs_->unreadable_.end()) {
        for (const auto& [from, to] : it->second) {
          if (offset < to && from < offset + buf.size()) return Fail(Error::FromErrno(EIO));
        }
      }
      std::copy_n(f_->current.begin() + static_cast<std::ptrdiff_t>(offset), buf.size(),
                  buf.begin());
      return {};
    }
    Status WriteAt(std::uint64_t offset, std::span<const std::uint8_t> buf) override {
      std::lock_guard lock(fs_->mu_);
      if (Status st = fs_->count(); !st) return st;
      if (fs_->limit_ && offset + buf.size() > *fs_->limit_ &&
          offset + buf.size() > f_->current.size()) {
        return Fail(Error::FromErrno(EFBIG));
      }
      if (f_->current.size() < offset + buf.size()) f_->current.resize(offset + buf.size());
      std::copy(buf.begin(), buf.end(), f_->current.begin() + static_cast<std::ptrdiff_t>(offset));
      f_->unsynced.push_back(Write{offset, Bytes(buf.begin(), buf.end())});
      return {};
    }
    Status WriteGatherAt(std::uint64_t offset,
                         std::span<const std::span<const std::uint8_t>> bufs) override {
      Bytes all;
      for (auto b : bufs) all.insert(all.end(), b.begin(), b.end());
      return WriteAt(offset, all);
    }
    Status Sync() override {
      std::lock_guard lock(fs_->mu_);
      if (Status st = fs_->count(); !st) return st;
      f_->durable = f_->current;
      f_->unsynced.clear();
      return {};
    }
    Status Truncate(std::uint64_t size) override {
      std::lock_guard lock(fs_->mu_);
      if (Status st = fs_->count(); !st) return st;
      f_->current.resize(size);
      f_->unsynced.push_back(FaultFileSystem::Truncate{size});
      return {};
    }
    Result<std::uint64_t> Size() override {
      std::lock_guard lock(fs_->mu_);
      if (fs_->dead()) return Fail(Error::FromErrno(EIO));
      return static_cast<std::uint64_t>(f_->current.size());
    }
    Status Lock(core::LockMode mode, std::chrono::milliseconds) override {
      std::lock_guard lock(fs_->mu_);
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
      if (held_) {
        if (*held_ == core::LockMode::kExclusive) {
          f_->exclusive = false;
        } else {
          --f_->shared;
        }
        held_.reset();
      }
      return {};
    }

   private:
    FaultFileSystem* fs_;
    std::shared_ptr<FileData> f_;
    std::string path_;
    std::optional<core::LockMode> held_;
  };

  // Counts one write, sync or truncate and fails it when it is the chosen one (or the
  // process died before). REQUIRES: mu_ held.
  Status count() {
    if (dead()) return Fail(Error::FromErrno(EIO));
    ++ops_;
    if (failAt_.contains(ops_)) {
      failed_ = true;
      return Fail(Error::FromErrno(failErrno_));
    }
    return {};
  }
  bool dead() const { return failed_ && dies_; }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FileData>> files_;
  // Per path, the byte ranges [from, to) whose reads fail.
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> unreadable_;
  int ops_ = 0;
  std::set<int> failAt_;
  int failErrno_ = EIO;
  bool dies_ = true;
  bool failed_ = false;
  std::optional<std::uint64_t> limit_;
};

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_FAULT_FS_H_
