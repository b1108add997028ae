// Options for opening a database, shared by the engine (`core::DB::Open`) and the
// object-mapping layer (`kyvo::Open`).
#ifndef KYVO_COMMON_OPTIONS_H_
#define KYVO_COMMON_OPTIONS_H_

#include <chrono>
#include <cstddef>

namespace kyvo {

namespace core {
class FileSystem;
}  // namespace core

// The page cache size a database gets unless the caller asks for another: 64 MiB, 4096
// pages, which holds about 600,000 rows of a small record with their key tree. Pages
// beyond it are read again from the file (and so from the operating system's file
// cache) when next needed.
inline constexpr std::size_t kDefaultCacheBytes = std::size_t{64} << 20;

struct OpenOptions {
  // The page cache's size in bytes; at least one page is always kept. Dirty pages stay
  // in memory until they are written back, so the cache may briefly exceed this size
  // while a write-back is under way.
  std::size_t cacheBytes = kDefaultCacheBytes;

  // Opens the database for reading only: the file must exist, nothing is ever written,
  // and other read-only opens may share it (but no open for writing). Works on a file
  // without write permission.
  bool readOnly = false;

  // How long to wait for a lock on the file when another open holds one that excludes
  // this one (a writer excludes everybody; readers exclude writers). 0: fail at once
  // with "database is locked".
  std::chrono::milliseconds lockTimeout{0};

  // The files to use; nullptr for the operating system's. Tests pass their own.
  core::FileSystem* fileSystem = nullptr;
};

}  // namespace kyvo

#endif  // KYVO_COMMON_OPTIONS_H_
