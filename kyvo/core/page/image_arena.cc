// Memory for page images (page.h, internal::NewImageBlock / DeleteImageBlock): every
// page the cache holds, every copy it makes and every image the checker reads lives in a
// block of about 16 KiB.
//
// Blocks are carved from 2 MiB chunks aligned to 2 MiB, and the kernel is asked to back
// each chunk with one huge page. A growing cache (a bulk insert, a first full read)
// would otherwise touch a fresh 4 KiB page of memory four times per image, and those
// page faults cost more than the rest of storing a row; a chunk costs at most one.
//
// Chunk layout:
//   offset 0      64 bytes           chunkHead: free list, live count, partial-list links
//   offset 64     kBlocks x kStride  the blocks
// A block's chunk is found by rounding its address down to the chunk size.
//
// Freed blocks go back on their chunk's free list; chunks with free blocks are kept on a
// list that allocation takes from first. A chunk whose blocks are all free is given back
// to the system, except one kept for the next allocation, so a closed database leaves at
// most one chunk behind. One mutex guards all of it: images are made when pages are read
// or first changed, not per row.
//
// Under AddressSanitizer blocks come from plain new/delete, so that it sees every block.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "kyvo/core/page/page.h"

namespace kyvo::core::page::internal {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocation = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainAllocation = true;
#else
constexpr bool kPlainAllocation = false;
#endif
#else
constexpr bool kPlainAllocation = false;
#endif

constexpr std::size_t kChunkSize = std::size_t{2} << 20;
constexpr std::size_t kHeadSize = 64;
constexpr std::size_t kStride = (sizeof(ImageBlock) + 63) / 64 * 64;
constexpr std::size_t kBlocks = (kChunkSize - kHeadSize) / kStride;
static_assert(kBlocks > 0 && alignof(ImageBlock) <= 64);

struct freeBlock {
  freeBlock* next;
};

struct chunkHead {
  freeBlock* free = nullptr;  // blocks given back
  std::size_t carved = 0;     // blocks handed out at least once (the rest is untouched)
  std::size_t live = 0;       // blocks in use
  chunkHead* prev = nullptr;  // links of the list of chunks with a block to give
  chunkHead* next = nullptr;
  bool listed = false;
};
static_assert(sizeof(chunkHead) <= kHeadSize);

class arena {
 public:
  void* allocate() {
    std::lock_guard lock(mu_);
    chunkHead* c = partial_;
    if (c == nullptr) {
      c = newChunk();
      if (c == nullptr) throw std::bad_alloc();
      link(c);
    }
    void* out;
    if (c->free != nullptr) {
      out = c->free;
      c->free = c->free->next;
    } else {
      out = reinterpret_cast<std::uint8_t*>(c) + kHeadSize + c->carved * kStride;
      ++c->carved;
    }
    ++c->live;
    if (c->free == nullptr && c->carved == kBlocks) unlink(c);
    if (c == spare_) spare_ = nullptr;
    return out;
  }

  void release(void* block) {
    std::lock_guard lock(mu_);
    auto* c = reinterpret_cast<chunkHead*>(reinterpret_cast<std::uintptr_t>(block) &
                                           ~(kChunkSize - 1));
    auto* f = static_cast<freeBlock*>(block);
    f->next = c->free;
    c->free = f;
    --c->live;
    if (!c->listed) link(c);
    if (c->live == 0) {
      if (spare_ == nullptr) {
        spare_ = c;
      } else {
        unlink(c);
        std::free(c);
      }
    }
  }

 private:
  static chunkHead* newChunk() {
    void* mem = std::aligned_alloc(kChunkSize, kChunkSize);
    if (mem == nullptr) return nullptr;
    // Advice only: without huge pages the chunk works the same, page by page.
    (void)madvise(mem, kChunkSize, MADV_HUGEPAGE);
    return new (mem) chunkHead();
  }

  // REQUIRES: mu_ held.
  void link(chunkHead* c) {
    c->prev = nullptr;
    c->next = partial_;
    if (partial_ != nullptr) partial_->prev = c;
    partial_ = c;
    c->listed = true;
  }
  // REQUIRES: mu_ held.
  void unlink(chunkHead* c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (partial_ == c) partial_ = c->next;
    c->prev = c->next = nullptr;
    c->listed = false;
  }

  std::mutex mu_;
  chunkHead* partial_ = nullptr;  // guarded by mu_: chunks with a block to give
  chunkHead* spare_ = nullptr;    // guarded by mu_: the one empty chunk kept
};

// Never destroyed: images may be released during the destruction of other statics.
arena& theArena() {
  static arena* a = new arena();
  return *a;
}

}  // namespace

ImageBlock* NewImageBlock() {
  if constexpr (kPlainAllocation) return new ImageBlock;
  return new (theArena().allocate()) ImageBlock;
}

void DeleteImageBlock(ImageBlock* b) {
  if constexpr (kPlainAllocation) {
    delete b;
    return;
  }
  b->~ImageBlock();
  theArena().release(b);
}

}  // namespace kyvo::core::page::internal
