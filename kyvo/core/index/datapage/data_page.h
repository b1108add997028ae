// Data pages: the pages that hold stored rows.
//
// A stored row is the row's pk as 8 big-endian bytes followed by its row image. The
// primary-key index puts every row on a data page of its own; the time index fills pages
// with several rows in arrival order. The lookup by pk and full-table scans read rows
// back through this module. Each page records its smallest and largest pk so a list of
// pages can be searched by pk without decoding slots.
//
// Page layout (16384 bytes):
//   offset 0   width 20  PageHdr   type 2 (PageTypeData), PageID = own id, PrePage and
//                                  NextPage 0, UseSize = dataEnd (end of the last slot),
//                                  little-endian
//   offset 20  width 4   count     number of slots, deleted ones included, u32 LE
//   offset 24  width 8   min pk    smallest pk on the page, big-endian (copied from a row)
//   offset 32  width 8   max pk    largest pk on the page, big-endian
//   offset 40  ...       slots     back to back up to dataEnd
//
// Slot layout:
//   offset 0   width 4   length word  u32 LE: bits 0-30 = length L of the stored row,
//                                     bit 31 = deleted
//   offset 4   width L   stored row   8-byte big-endian pk, then the row image
//
// A slot must end within the page, so the longest stored row an empty page takes is
// 16340 bytes. Every byte of a loaded page is untrusted: readers walk at most `count`
// slots, never past `dataEnd` nor past the page, and stop at the first slot that does
// not fit (so a page whose counters disagree yields the rows before that slot).
//
// Decisions of this module:
// - `AppendRow` checks for room and refuses a row that does not fit (`ErrRowTooLarge`
//   when no data page could hold it, `ErrPageFull` when only this page cannot), instead
//   of writing past the page end. It also refuses to append to a page whose used size is
//   outside the slot area (`ErrDataPageCorrupt`), so a damaged header never makes it
//   overwrite the header.
// - Find keys shorter than 8 bytes match nothing.
// - The deleted bit is honoured by every reader, but nothing sets it: the module offers
//   no delete operation.
#ifndef KYVO_CORE_INDEX_DATAPAGE_DATA_PAGE_H_
#define KYVO_CORE_INDEX_DATAPAGE_DATA_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index::datapage {

using page::HandleDb;
using page::PageID;
using ByteView = std::span<const std::uint8_t>;

// Offsets and sizes of the data page format, shared by every reader and writer.
namespace layout {
inline constexpr std::size_t kCountOff = 20;    // u32 LE slot count
inline constexpr std::size_t kMinPKOff = 24;    // u64 BE smallest pk
inline constexpr std::size_t kMaxPKOff = 32;    // u64 BE largest pk
inline constexpr std::size_t kSlotsOff = 40;    // first slot; dataEnd of an empty page
inline constexpr std::size_t kLenWordSize = 4;  // slot length word
inline constexpr std::uint32_t kDeletedBit = 0x80000000u;
inline constexpr std::uint32_t kLengthMask = 0x7FFFFFFFu;
inline constexpr std::size_t kPKSize = 8;  // pk prefix of a stored row
// Longest stored row an empty page can take: 16384 - 40 - 4.
inline constexpr std::size_t kMaxStoredRow = page::kPageSize - kSlotsOff - kLenWordSize;
}  // namespace layout

// A stored row larger than any data page can hold (more than 16340 bytes).
inline const Error ErrRowTooLarge =
    Error::Define("kyvo.datapage.ErrRowTooLarge", "row too large for a data page");
// The row would fit an empty page but not the free room of this one.
inline const Error ErrPageFull = Error::Define("kyvo.datapage.ErrPageFull", "data page full");
// The page's used size lies outside its slot area, so nothing can be appended safely.
inline const Error ErrDataPageCorrupt =
    Error::Define("kyvo.datapage.ErrDataPageCorrupt", "data page corrupt");

// One data page held in memory. The object owns its 16384-byte image; rows handed to
// callers are fresh copies. Changes are made in memory by `AppendRow` and made durable
// by `Save`. Not safe for concurrent use.
class DataPage {
 public:
  // Allocates a page id with `h.NewPage` and returns an empty page (count 0, dataEnd
  // 40). Nothing is written until `Save`.
  static DataPage New(const HandleDb& h);

  // Reads page `id` through `h.ReadPage`, taking count from offset 20 and dataEnd from
  // offset 16 as stored. Fails with the read's error when the page cannot be read.
  static Result<DataPage> Load(const HandleDb& h, page::PageID id);

  // Stores dataEnd at offset 16 and count at offset 20 and writes the page through
  // `SavePage`. Write errors are not reported (the buffer pool never fails a save).
  void Save();

  // Appends `storedRow` (8-byte big-endian pk + row image) as a new slot and widens the
  // page's pk range by the row's pk (rows shorter than 8 bytes leave the range alone).
  // Fails, leaving the page unchanged, with ErrRowTooLarge when the row exceeds 16340
  // bytes, ErrPageFull when the slot would pass the page end, or ErrDataPageCorrupt when
  // the loaded dataEnd is outside 40..16384.
  Status AppendRow(ByteView storedRow);

  // Returns a copy of the live row whose pk equals the first 8 bytes of `key`
  // (big-endian). Stops at the first row with a larger pk, since writers append in
  // ascending pk order. nullopt when not found or `key` is shorter than 8 bytes.
  std::optional<Bytes> FindRowByPK(ByteView key) const;

  // Returns a copy of the first live row whose 8 bytes at [offset, offset + 8) equal the
  // first 8 bytes of `key`; rows too short for that range are skipped. No early stop.
  // The primary index matches at offset 9: the first column behind pk and version byte.
  // nullopt when not found or `key` is shorter than 8 bytes.
  std::optional<Bytes> FindRowByIndexKey(ByteView key, std::size_t offset) const;

  // Copies of every live stored row, in slot order.
  std::vector<Bytes> GetAllRows() const;

  // The smallest and largest pk as recorded at offsets 24 and 32 (big-endian). Only
  // meaningful when Count() > 0.
  std::uint64_t MinPK() const;
  std::uint64_t MaxPK() const;

  // The slot count, deleted slots included, as stored (untrusted on a loaded page).
  std::uint32_t Count() const { return count_; }

  // The page's id.
  page::PageID PageID() const { return pageID_; }

  // True when a slot for a stored row of `n` bytes would reach or pass the page end:
  // dataEnd + 4 + n >= 16384. Note the boundary: a row that would end exactly at the
  // page end counts as not fitting here, although `AppendRow` would accept it.
  bool IsFull(std::size_t n) const;

  // Read-only view of the page image (tests and tools inspect it).
  std::span<const std::uint8_t> Image() const { return *buf_; }

 private:
  DataPage(const HandleDb& h, page::PageID id, std::unique_ptr<page::PageBuf> buf,
           std::uint32_t count, std::uint32_t dataEnd);

  // Calls fn(row, deleted) for each valid slot in order until fn returns false. Walks at
  // most `count_` slots and stops at the first slot that does not end within
  // min(dataEnd_, page size).
  template <typename Fn>
  void walkSlots(Fn&& fn) const;

  HandleDb handle_;
  page::PageID pageID_ = 0;
  std::unique_ptr<page::PageBuf> buf_;
  std::uint32_t count_ = 0;
  std::uint32_t dataEnd_ = 0;
};

}  // namespace kyvo::core::index::datapage

#endif  // KYVO_CORE_INDEX_DATAPAGE_DATA_PAGE_H_
