// The 4096-byte header page at the start of a database file, and the page allocator
// and free list it carries.
//
// The database handle keeps one `HeaderPage` per open file as the authoritative copy:
// every change is made in memory and then the whole image is written to offset 0
// (`File::WriteHeader`). The free list is threaded through the freed pages themselves.
//
// Header page (4096 bytes, little-endian):
//   offset 0    width 4    Magic          the bytes "KYVO" (u32 0x4F56594B)
//   offset 4    width 4    Version        format version, 1
//   offset 8    width 4    PageSize       16384
//   offset 12   width 4    NextFreePage   lowest page id never handed out (2 when new)
//   offset 16   width 4    TablePage      first table directory page, 0 while none
//   offset 20   width 4    TableCount     number of tables created
//   offset 24   width 8    CreateTime     signed, ns since 1970-01-01 UTC
//   offset 32   width 8    ModifyTime     signed, ns since 1970-01-01 UTC
//   offset 40   width 4    FreePageStart  head of the free list, 0 when empty
//   offset 44   width 4    FreePageCount  pages on the free list
//   offset 48   width 8    GlobalFlags    no flags defined, 0
//   offset 56   width 256  ExtConfig      reserved, zero
//   offset 312  width 512  Comment        description text, zero-padded
//   offset 824  width 3272 reserved       zero
//
// Page on the free list (16384 bytes):
//   offset 0    width 4    next free page id, BIG-endian, 0 at the end of the list
//   offset 4    width 16380 zero
//
// A header read back from a file is checked (`CheckHeader`: magic, format version and
// page size) before the database uses the file or writes anything to it. Bytes the
// engine does not interpret (ExtConfig, the reserved tail) are kept as read, so a
// decode/encode round trip reproduces the image exactly.
//
// Damaged free lists: the allocator never hands out page 0 or 1. A list head of 1, or a
// freed page whose link names itself or page 1, is taken as damage: the list is dropped
// (its pages leak, which is harmless) rather than handing one page to two owners.
// `FreePageCount` never wraps below 0. Longer cycles in the list are not detected; they
// cannot hang anything because each allocation follows one link only.
#ifndef KYVO_CORE_PAGE_HEADER_PAGE_H_
#define KYVO_CORE_PAGE_HEADER_PAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core {

// The file magic: the bytes "KYVO" in file order, read as a little-endian u32.
inline constexpr std::uint32_t Magic = 0x4F56594B;

inline constexpr std::size_t kHeaderPageSize = 4096;
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kExtConfigSize = 256;
inline constexpr std::size_t kCommentSize = 512;
inline constexpr std::size_t kHeaderReservedSize = 3272;
// The first page id the allocator hands out; page 1's slot is never used.
inline constexpr page::PageID kFirstAllocatedPage = 2;

// Field offsets inside the header page.
namespace header_off {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kPageSize = 8;
inline constexpr std::size_t kNextFreePage = 12;
inline constexpr std::size_t kTablePage = 16;
inline constexpr std::size_t kTableCount = 20;
inline constexpr std::size_t kCreateTime = 24;
inline constexpr std::size_t kModifyTime = 32;
inline constexpr std::size_t kFreePageStart = 40;
inline constexpr std::size_t kFreePageCount = 44;
inline constexpr std::size_t kGlobalFlags = 48;
inline constexpr std::size_t kExtConfig = 56;
inline constexpr std::size_t kComment = 312;
inline constexpr std::size_t kReserved = 824;
static_assert(kReserved + kHeaderReservedSize == kHeaderPageSize);
}  // namespace header_off

// Offset of the big-endian next-page link inside a page on the free list.
inline constexpr std::size_t kFreeLinkOffset = 0;

// Reported by `newHeader` for a description longer than 512 bytes. The error returned
// carries this identity with the message formatted with the actual and maximum length.
inline const Error ErrDescriptionTooLong =
    Error::Define("kyvo.core.ErrDescriptionTooLong", "描述字符串长度 %d 超过最大限制 %d");

// Reads page `id` into a 16384-byte buffer (the file's `ReadPage`).
using PageReader = std::function<Status(page::PageID, std::span<std::uint8_t>)>;
// Writes a 16384-byte image as page `id` (the file's `WritePage`).
using PageWriter = std::function<Status(page::PageID, std::span<const std::uint8_t>)>;

// The in-memory header of an open database. Not thread-safe: only the application
// thread allocates and frees pages.
struct HeaderPage {
  std::uint32_t Magic = 0;
  std::uint32_t Version = 0;
  std::uint32_t PageSize = 0;
  page::PageID NextFreePage = 0;
  page::PageID TablePage = 0;
  std::uint32_t TableCount = 0;
  std::int64_t CreateTime = 0;
  std::int64_t ModifyTime = 0;
  page::PageID FreePageStart = 0;
  std::uint32_t FreePageCount = 0;
  std::uint64_t GlobalFlags = 0;
  std::array<std::uint8_t, kExtConfigSize> ExtConfig{};
  std::array<std::uint8_t, kCommentSize> Comment{};
  std::array<std::uint8_t, kHeaderReservedSize> Reserved{};

  // Reads a header from the first 4096 bytes of `b`.
  // REQUIRES: b.size() >= 4096.
  static HeaderPage Decode(std::span<const std::uint8_t> b);
  // Writes the header's 4096-byte image into the first 4096 bytes of `b`.
  // REQUIRES: b.size() >= 4096.
  void Encode(std::span<std::uint8_t> b) const;

  // The allocator: pops the head of the free list, read with `read`, or takes
  // `NextFreePage` when the list is empty or its head cannot be read (the list is then
  // left as it was). Never fails and never returns 0 or 1. Does not write the header.
  page::PageID newPageWithReader(const PageReader& read);

  // Returns `NextFreePage` and advances it, ignoring the free list. Used once, for the
  // first table directory page of a new file. Does not write the header.
  page::PageID newPage();

  // Pushes page `id` onto the free list and writes its free-list image (the previous
  // head big-endian in bytes 0..3, zeros elsewhere) with `write`. The list is updated
  // even when the write fails; the write's result is returned. Ids 0 and 1, and the
  // page already at the head, are ignored (freeing them would corrupt the list).
  Status recyclePage(page::PageID id, const PageWriter& write);
};

// Checks a header read from a file: the magic "KYVO", format version 1 and page size
// 16384. Fails with ErrNotDatabase naming the first field that differs and its value.
Status CheckHeader(const HeaderPage& h);

// The header of a new file: magic, version 1, page size 16384, NextFreePage 2, both
// times from the clock, and `description` zero-padded into Comment. Fails with
// ErrDescriptionTooLong ("描述字符串长度 513 超过最大限制 512") past 512 bytes.
Result<HeaderPage> newHeader(std::string_view description);

}  // namespace kyvo::core

#endif  // KYVO_CORE_PAGE_HEADER_PAGE_H_
