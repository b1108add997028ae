// Page formats shared by every page kind, and the page handle.
//
// Everything after the 4096-byte file header lives in 16384-byte pages named by 32-bit
// page ids (0 = no page). This module fixes the common page header, the index page
// header, the page-type and index-type codes, the `HandleDb` page handle through which
// higher layers allocate, free, read and change pages, and the B+tree fill-factor setting.
//
// Page images in memory: the page cache holds one image per page. `Fetch` hands out that
// image itself, shared and read-only (`PageRef`); it never changes while a reference is
// held. `Modify` hands out the cache's own buffer for changing in place; when the image
// is shared at that moment (a reader or a write-back still holds it) the cache first
// gives the page a private copy, so readers keep the image they fetched.
//
// PageHdr (20 bytes, little-endian), the first bytes of every page not on the free list:
//   offset 0   width 1  Type      PageType code
//   offset 1   width 3  reserved  zero
//   offset 4   width 4  PageID    the page's own id
//   offset 8   width 4  PrePage   previous page of its chain, 0 if none
//   offset 12  width 4  NextPage  next page of its chain, 0 if none
//   offset 16  width 4  UseSize   bytes in use from the page start, header included
//
// IndexHead (32 bytes, little-endian), the first bytes of an index page (type 5):
//   offset 0   width 20 Hdr       PageHdr
//   offset 20  width 1  IndexType IndexType code (0 on time/compose entry pages)
//   offset 21  width 1  reserved  zero
//   offset 22  width 2  EntryLen  length of one entry
//   offset 24  width 4  Count     number of entries
//   offset 28  width 1  IsLeaf    1 for a leaf or entry page, 0 for an inner node
//   offset 29  width 3  reserved  zero
#ifndef KYVO_CORE_PAGE_PAGE_H_
#define KYVO_CORE_PAGE_PAGE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "kyvo/common/error.h"

namespace kyvo::core::page {

using PageID = std::uint32_t;

inline constexpr std::size_t kPageSize = 16384;
inline constexpr std::size_t kPageHdrSize = 20;
inline constexpr std::size_t kIndexHeadSize = 32;

// A whole page image.
using PageBuf = std::array<std::uint8_t, kPageSize>;

namespace internal {
// A page image and the count of references to it.
struct ImageBlock {
  std::atomic<std::uint32_t> refs{1};
  PageBuf buf;
};
// Makes a block (refs 1, image uninitialised) and gives one back; see image_arena.cc.
ImageBlock* NewImageBlock();
void DeleteImageBlock(ImageBlock* b);
}  // namespace internal

// A heap page image shared by reference count. `SharedImage<PageBuf>` is an owner that
// may change the image (the page cache's own copy); `SharedImage<const PageBuf>` is the
// read-only reference handed out (`PageRef`), made from an owner by copying it.
//
// The count is what lets the cache change an image in place when nobody else holds it,
// so it carries the ordering a shared_ptr's count does not promise: `Exclusive` reads it
// with acquire order and every release of a reference is an acquire-release decrement,
// so whatever a holder read happens before a change made after `Exclusive` saw it gone.
template <class T>
class SharedImage {
  static_assert(std::is_same_v<std::remove_const_t<T>, PageBuf>);

 public:
  SharedImage() = default;
  SharedImage(const SharedImage& other) : b_(other.b_) { retain(); }
  SharedImage(SharedImage&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  // A read-only reference from an owner.
  template <class U>
    requires(std::is_const_v<T> && !std::is_const_v<U>)
  SharedImage(const SharedImage<U>& other) : b_(other.b_) {
    retain();
  }
  SharedImage& operator=(SharedImage other) noexcept {
    std::swap(b_, other.b_);
    return *this;
  }
  ~SharedImage() { release(); }

  // A new image of its own: zero-filled when `zeroed`, else uninitialised (for a caller
  // that fills all of it).
  static SharedImage Make(bool zeroed)
    requires(!std::is_const_v<T>)
  {
    SharedImage out;
    out.b_ = internal::NewImageBlock();
    if (zeroed) out.b_->buf.fill(0);
    return out;
  }

  T* get() const { return b_ != nullptr ? &b_->buf : nullptr; }
  T& operator*() const { return b_->buf; }
  T* operator->() const { return &b_->buf; }
  explicit operator bool() const { return b_ != nullptr; }
  void reset() { SharedImage().swap(*this); }
  void swap(SharedImage& other) noexcept { std::swap(b_, other.b_); }

  // Whether this is the only reference to the image. REQUIRES: *this holds an image.
  bool Exclusive() const { return b_->refs.load(std::memory_order_acquire) == 1; }

 private:
  template <class>
  friend class SharedImage;
  using block = internal::ImageBlock;

  void retain() const {
    if (b_ != nullptr) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (b_ != nullptr && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      internal::DeleteImageBlock(b_);
    }
    b_ = nullptr;
  }

  block* b_ = nullptr;
};

// A shared, read-only page image as the page cache hands it out. The image stays valid
// and unchanged for as long as the reference is held.
using PageRef = SharedImage<const PageBuf>;
// The owner of a page image, which may change it while `Exclusive`.
using PageImage = SharedImage<PageBuf>;

// Allocates a zero-filled page image on the heap (page images are too large to pass
// around on the stack in recursive code).
inline std::unique_ptr<PageBuf> NewPageBuf() { return std::make_unique<PageBuf>(); }

enum PageType : std::uint8_t {
  PageTypeNone = 0,
  PageTypeTable = 1,      // table directory page
  PageTypeData = 2,       // data page: stored rows
  PageTypeHeap = 3,       // heap page
  PageTypeIndexMeta = 4,  // index catalog page
  PageTypeIndex = 5,      // B+tree node or index entry page
  PageTypeOverflow = 6,   // schema overflow page
};

enum IndexType : std::uint8_t {
  IndexTypeTime = 1,       // time index of a time-series table (primary)
  IndexTypePrimary = 2,    // primary-key B+tree
  IndexTypeBTree = 3,      // secondary B+tree
  IndexTypeCompose = 4,    // compose chain index
  IndexTypeSecondary = 5,  // secondary B+tree
};

// Field offsets inside PageHdr and IndexHead.
namespace hdr_off {
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kPageID = 4;
inline constexpr std::size_t kPrePage = 8;
inline constexpr std::size_t kNextPage = 12;
inline constexpr std::size_t kUseSize = 16;
inline constexpr std::size_t kIndexType = 20;
inline constexpr std::size_t kEntryLen = 22;
inline constexpr std::size_t kCount = 24;
inline constexpr std::size_t kIsLeaf = 28;
}  // namespace hdr_off

struct PageHdr {
  std::uint8_t Type = 0;
  page::PageID PageID = 0;
  page::PageID PrePage = 0;
  page::PageID NextPage = 0;
  std::uint32_t UseSize = 0;

  // Reads the header from the first 20 bytes of `b`.
  // REQUIRES: b.size() >= 20.
  static PageHdr Decode(std::span<const std::uint8_t> b);
  // Writes the header into the first 20 bytes of `b`, reserved bytes zero.
  // REQUIRES: b.size() >= 20.
  void Encode(std::span<std::uint8_t> b) const;
};

struct IndexHead {
  PageHdr Hdr;
  std::uint8_t IndexType = 0;
  std::uint16_t EntryLen = 0;
  std::uint32_t Count = 0;
  std::uint8_t IsLeaf = 0;

  // Reads the header from the first 32 bytes of `b`.
  // REQUIRES: b.size() >= 32.
  static IndexHead Decode(std::span<const std::uint8_t> b);
  // Writes the header into the first 32 bytes of `b`, reserved bytes zero.
  // REQUIRES: b.size() >= 32.
  void Encode(std::span<std::uint8_t> b) const;
};

// The page handle: operations bound once when a database is opened (to the allocator,
// the free list and the page cache) and copied by value into every object that owns
// pages. All copies reach the same allocator and cache.
struct HandleDb {
  // Returns a page id no live structure uses. Its content is undefined until the caller
  // writes a full image (`Modify` with `fresh`, or `SavePage`). Cannot fail.
  std::function<PageID()> NewPage;
  // Hands a page back for reuse; its content is overwritten at once.
  std::function<void(PageID)> FreePage;
  // Stores a whole 16384-byte image; the image is copied before the call returns.
  std::function<Status(PageID, std::span<const std::uint8_t>)> SavePage;
  // Fills a 16384-byte buffer with the page's latest image. Fails for a page allocated
  // but never saved, or past the end of the file; callers treat that as an absent page.
  std::function<Status(PageID, std::span<std::uint8_t>)> ReadPage;
  // The page's latest image, shared and read-only, without a copy. Fails as ReadPage.
  std::function<Result<PageRef>(PageID)> Fetch;
  // The page's image for changing in place, marked to be written back. With `fresh` the
  // image starts zero-filled (a page just taken with NewPage); otherwise it holds the
  // page's latest image, and the call fails as ReadPage when there is none. The pointer
  // stays valid until the current engine operation ends; images fetched before are not
  // affected by changes made through it.
  std::function<Result<PageBuf*>(PageID, bool fresh)> Modify;
  // Fills `b` with the first b.size() bytes of the page's latest image: from the cache
  // when the page is there, else straight from the file, without caching the page (for
  // walks that need only page headers). Empty: `ReadHead` falls back to Fetch.
  std::function<Status(PageID, std::span<std::uint8_t>)> PeekHead;
  // Whether engine operations may change the database now; empty means always. The
  // pager refuses changes to a read-only database and after a failed write-back.
  std::function<Status()> Writable;
  // Statements: from BeginStatement on, the image each page has before its first change
  // is kept (as are the allocator and the free list); EndStatement(false) puts every
  // page changed since back as it was, pages first used since are forgotten, and the
  // allocator and free list are as before; EndStatement(true) keeps the changes. Calls
  // nest: only the outermost pair counts. Empty for page stores without statements (the
  // caller then undoes nothing). REQUIRES: the latch is held from Begin to End.
  std::function<void()> BeginStatement;
  std::function<void(bool keep)> EndStatement;
  // The lock that serialises engine operations against each other and against the
  // write-back; nullptr for page stores used by one thread only (tests).
  std::recursive_mutex* Latch = nullptr;

  // Whether engine operations may change the database now (see Writable).
  Status CanWrite() const { return Writable ? Writable() : Status{}; }

  // The first b.size() bytes of page `id` (see PeekHead). Fails as ReadPage.
  // REQUIRES: b.size() <= kPageSize.
  Status ReadHead(PageID id, std::span<std::uint8_t> b) const;

  // Holds the latch (when there is one) for the lifetime of the returned guard.
  std::unique_lock<std::recursive_mutex> Lock() const {
    return Latch ? std::unique_lock(*Latch) : std::unique_lock<std::recursive_mutex>();
  }
};

// Percentage of a page a B+tree node may fill before it splits. The only mutable
// process-wide setting of the engine; set it before opening a database.
inline int BTreeFillFactor = 100;

// `BTreeFillFactor` clamped to 50..100.
int EffectiveFillFactor();

// The byte count a node's UseSize plus an addition may not exceed:
// EffectiveFillFactor() * 16384 / 100, in integers.
std::uint32_t SplitThreshold();

}  // namespace kyvo::core::page

#endif  // KYVO_CORE_PAGE_PAGE_H_
