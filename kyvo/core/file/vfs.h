// File access, narrowed to what the engine needs: open, positional read and write, sync,
// truncate, size, lock, remove. Every byte the engine moves to or from a file goes
// through a `FileSystem` and the `FileIO` objects it opens.
//
// The engine uses the real implementation (`DefaultFileSystem`, POSIX calls); tests hand
// their own to `OpenOptions::fileSystem` to fail the n-th write or sync, or to lose what
// was written since the last sync as a power cut would.
//
// Decisions:
// - Reads that cannot fill their buffer fail with ErrEOF; short reads and writes are
//   retried until done; EINTR is retried.
// - Locks are advisory whole-file locks (flock): shared for read-only opens, exclusive
//   for writers; they belong to the open file and go away with it (also when the process
//   dies). A lock that cannot be had within the wait fails with ErrLocked ("database is
//   locked").
// - `Sync` is fdatasync: the data and what is needed to read it back (the file size)
//   reach stable storage. Making a new file's directory entry durable is `SyncDir`.
#ifndef KYVO_CORE_FILE_VFS_H_
#define KYVO_CORE_FILE_VFS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"

namespace kyvo::core {

// How a file is opened.
enum class OpenMode {
  kReadOnly,         // the file must exist; no write is allowed
  kReadWrite,        // the file must exist
  kReadWriteCreate,  // the file is made (mode 0644, less the umask) when missing
};

enum class LockMode { kShared, kExclusive };

// One open file. Operations may run on several threads at once: I/O is positional.
class FileIO {
 public:
  virtual ~FileIO() = default;

  // Reads all of `buf` at `offset`; ErrEOF when the file ends first.
  virtual Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  // Writes all of `buf` at `offset`, growing the file when needed.
  virtual Status WriteAt(std::uint64_t offset, std::span<const std::uint8_t> buf) = 0;
  // Writes the buffers one after another from `offset`, as one write where the system
  // allows. The default writes them one by one.
  virtual Status WriteGatherAt(std::uint64_t offset,
                               std::span<const std::span<const std::uint8_t>> bufs);
  // Makes everything written so far durable.
  virtual Status Sync() = 0;
  // Cuts or extends the file to `size` bytes.
  virtual Status Truncate(std::uint64_t size) = 0;
  // The file's current size.
  virtual Result<std::uint64_t> Size() = 0;
  // Takes a lock on the whole file, waiting up to `wait` for it. Fails with ErrLocked.
  virtual Status Lock(LockMode mode, std::chrono::milliseconds wait) = 0;
  // Closes the file (dropping its lock). A second call returns success.
  virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` as `mode` says. A missing file fails (but for kReadWriteCreate) with the
  // system's "no such file" error.
  virtual Result<std::unique_ptr<FileIO>> Open(const std::string& path, OpenMode mode) = 0;
  // Whether `path` exists.
  virtual bool Exists(const std::string& path) = 0;
  // Removes `path`; a missing file is not an error.
  virtual Status Remove(const std::string& path) = 0;
  // Makes the directory entries of the directory holding `path` durable (a file made or
  // removed there survives a power cut).
  virtual Status SyncDir(const std::string& path) = 0;
};

// The operating system's files.
FileSystem& DefaultFileSystem();

}  // namespace kyvo::core

#endif  // KYVO_CORE_FILE_VFS_H_
