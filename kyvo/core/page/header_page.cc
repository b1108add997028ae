/*
 * Converts the database header to and from its little-endian image at fixed offsets, and runs the
 * page allocator it carries. `newPageWithReader` pops the free-list head, whose big-endian link
 * sits at offset 0 of the freed page, or falls back to `newPage`, which bumps `NextFreePage`.
 * `recyclePage` pushes a page by writing a link image to it. `CheckHeader` validates a header read
 * from disk, and `newHeader` builds one for a new file. None of these write the header; the caller
 * persists it after any change.
 */
#include "kyvo/core/page/header_page.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "kyvo/common/endian.h"

namespace kyvo::core {
namespace {

std::int64_t NowNanos() {
  // Nanoseconds since the Unix epoch, taken from the system clock.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Page ids the allocator may hand out: 0 names no page and page 1 is never used.
bool Allocatable(page::PageID id) { return id >= kFirstAllocatedPage; }

}  // namespace

HeaderPage HeaderPage::Decode(std::span<const std::uint8_t> b) {
  namespace o = header_off;
  HeaderPage h;
  h.Magic = LoadLE32(&b[o::kMagic]);
  h.Version = LoadLE32(&b[o::kVersion]);
  h.PageSize = LoadLE32(&b[o::kPageSize]);
  h.NextFreePage = LoadLE32(&b[o::kNextFreePage]);
  h.TablePage = LoadLE32(&b[o::kTablePage]);
  h.TableCount = LoadLE32(&b[o::kTableCount]);
  h.CreateTime = static_cast<std::int64_t>(LoadLE64(&b[o::kCreateTime]));
  h.ModifyTime = static_cast<std::int64_t>(LoadLE64(&b[o::kModifyTime]));
  h.FreePageStart = LoadLE32(&b[o::kFreePageStart]);
  h.FreePageCount = LoadLE32(&b[o::kFreePageCount]);
  h.GlobalFlags = LoadLE64(&b[o::kGlobalFlags]);
  // The opaque areas are copied verbatim so that a later `Encode` reproduces them exactly.
  std::copy_n(&b[o::kExtConfig], kExtConfigSize, h.ExtConfig.begin());
  std::copy_n(&b[o::kComment], kCommentSize, h.Comment.begin());
  std::copy_n(&b[o::kReserved], kHeaderReservedSize, h.Reserved.begin());
  return h;
}

void HeaderPage::Encode(std::span<std::uint8_t> b) const {
  namespace o = header_off;
  StoreLE32(&b[o::kMagic], Magic);
  StoreLE32(&b[o::kVersion], Version);
  StoreLE32(&b[o::kPageSize], PageSize);
  StoreLE32(&b[o::kNextFreePage], NextFreePage);
  StoreLE32(&b[o::kTablePage], TablePage);
  StoreLE32(&b[o::kTableCount], TableCount);
  StoreLE64(&b[o::kCreateTime], static_cast<std::uint64_t>(CreateTime));
  StoreLE64(&b[o::kModifyTime], static_cast<std::uint64_t>(ModifyTime));
  StoreLE32(&b[o::kFreePageStart], FreePageStart);
  StoreLE32(&b[o::kFreePageCount], FreePageCount);
  StoreLE64(&b[o::kGlobalFlags], GlobalFlags);
  std::copy(ExtConfig.begin(), ExtConfig.end(), &b[o::kExtConfig]);
  std::copy(Comment.begin(), Comment.end(), &b[o::kComment]);
  std::copy(Reserved.begin(), Reserved.end(), &b[o::kReserved]);
}

page::PageID HeaderPage::newPageWithReader(const PageReader& read) {
  // A nonzero head of 1 cannot be a freed page, so the whole list is dropped.
  if (FreePageStart != 0 && !Allocatable(FreePageStart)) {
    FreePageStart = 0;  // damaged head: drop the list
    FreePageCount = 0;
  }
  if (FreePageStart == 0) return newPage();

  const page::PageID p = FreePageStart;
  auto buf = page::NewPageBuf();
  // An unreadable head (typically a freed page the pool has not flushed and no longer
  // holds, or a page past the end of the file) leaves the list alone.
  if (!read(p, *buf)) return newPage();

  const page::PageID next = LoadBE32(buf->data() + kFreeLinkOffset);
  // A self-link, or a link to page 1, drops the list, but the popped page is still handed out.
  // Example: head 7 linking to 7 returns 7 and leaves the list empty.
  if (next == p || (next != 0 && !Allocatable(next))) {
    FreePageStart = 0;
    FreePageCount = 0;
  } else {
    FreePageStart = next;
    // The guard keeps a count that is already 0 from wrapping.
    if (FreePageCount > 0) --FreePageCount;
  }
  return p;
}

page::PageID HeaderPage::newPage() {
  // A `NextFreePage` of 0 or 1, as in a zeroed header, restarts allocation at page 2.
  if (!Allocatable(NextFreePage)) NextFreePage = kFirstAllocatedPage;
  return NextFreePage++;
}

Status HeaderPage::recyclePage(page::PageID id, const PageWriter& write) {
  // Freeing the current head again would make it link to itself, which `newPageWithReader` treats
  // as damage.
  if (!Allocatable(id) || id == FreePageStart) return {};
  auto image = page::NewPageBuf();
  // The image is all zeros except the link. The list head and count change before the write,
  // whatever the write's result.
  StoreBE32(image->data() + kFreeLinkOffset, FreePageStart);
  FreePageStart = id;
  ++FreePageCount;
  return write(id, *image);
}

Status CheckHeader(const HeaderPage& h) {
  std::ostringstream msg;
  msg << ErrNotDatabase.message() << ": ";
  if (h.Magic != Magic) {
    std::uint8_t bytes[4];
    StoreLE32(bytes, h.Magic);
    msg << "the file starts with the bytes " << std::hex;
    // Each magic byte is printed in file order as two hex digits; for example, a byte of 5 is
    // printed as "05".
    for (std::uint8_t b : bytes) msg << (b < 0x10 ? "0" : "") << static_cast<int>(b);
    msg << ", not \"KYVO\"";
  } else if (h.Version != kFormatVersion) {
    msg << "format version " << h.Version << ", this build reads version " << kFormatVersion;
  } else if (h.PageSize != page::kPageSize) {
    msg << "page size " << h.PageSize << ", this build uses " << page::kPageSize;
  } else {
    return {};
  }
  // The message is rebuilt with the details, but the `ErrNotDatabase` id is kept.
  return Fail(Error::Define(ErrNotDatabase.id(), msg.str()));
}

Result<HeaderPage> newHeader(std::string_view description) {
  // The limit is on bytes, not characters, so multi-byte UTF-8 text reaches it sooner.
  if (description.size() > kCommentSize) {
    std::ostringstream msg;
    msg << "描述字符串长度 " << description.size() << " 超过最大限制 " << kCommentSize;
    return Fail(Error::Define(ErrDescriptionTooLong.id(), msg.str()));
  }
  HeaderPage h;
  h.Magic = Magic;
  h.Version = kFormatVersion;
  h.PageSize = static_cast<std::uint32_t>(page::kPageSize);
  h.NextFreePage = kFirstAllocatedPage;
  // The two clock reads are separate calls, so the times may differ slightly.
  h.CreateTime = NowNanos();
  h.ModifyTime = NowNanos();
  // `Comment` starts zeroed, so the bytes after the description remain zero padding.
  std::copy(description.begin(), description.end(), h.Comment.begin());
  return h;
}

}  // namespace kyvo::core
