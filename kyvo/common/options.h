// Options for opening a database, shared by the engine (`core::DB::Open`) and the
// object-mapping layer (`kyvo::Open`).
#ifndef KYVO_COMMON_OPTIONS_H_
#define KYVO_COMMON_OPTIONS_H_

#include <cstddef>

namespace kyvo {

// The page cache size a database gets unless the caller asks for another: 32 MiB, 2048
// pages. Pages beyond it are read again from the file (and so from the operating
// system's file cache) when next needed.
inline constexpr std::size_t kDefaultCacheBytes = std::size_t{32} << 20;

struct OpenOptions {
  // The page cache's size in bytes; at least one page is always kept. Dirty pages stay
  // in memory until they are written back, so the cache may briefly exceed this size
  // while a write-back is under way.
  std::size_t cacheBytes = kDefaultCacheBytes;
};

}  // namespace kyvo

#endif  // KYVO_COMMON_OPTIONS_H_
