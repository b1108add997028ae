// Data pages: the pages that hold stored rows.
//
// A stored row is the row's pk as 8 big-endian bytes followed by its row image. The
// primary-key index appends each new row to the table's newest data page while it has
// room (files written by earlier builds hold one row per page; both read the same); the
// time index fills pages with several rows in arrival order. The lookup by pk and
// full-table scans read rows back through this module. Each page records its smallest
// and largest pk so a list of pages can be searched by pk without decoding slots.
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
// Readers work on the page image in place (`DataPageView` over a cached image) and hand
// out views of the stored rows; a caller copies a row only when it keeps it.
//
// Decisions of this module:
// - A lookup by pk first tries the slot where the pk would stand if every slot had the
//   length of the first and the pks were consecutive (true of every page the primary
//   index fills with rows of one schema version); it checks the pk found there and falls
//   back to the slot walk, so any page is read correctly.
// - `AppendRow` checks for room and refuses a row that does not fit (`ErrRowTooLarge`
//   when no data page could hold it, `ErrPageFull` when only this page cannot), instead
//   of writing past the page end. It also refuses to append to a page whose used size is
//   outside the slot area (`ErrDataPageCorrupt`), so a damaged header never makes it
//   overwrite the header.
// - Find keys shorter than 8 bytes match nothing.
// - A row is deleted by setting the deleted bit of its slot (`MarkSlotDeleted`); the
//   slot keeps its bytes and its place, so the count, dataEnd and the pk range stay as
//   they were (the range may then name pks of deleted rows: it bounds the pks, it does
//   not promise them). The page is never compacted: the primary index frees a page once
//   its last live row is deleted (`LiveCount` tells when), and new rows go to the
//   newest page only, so the room of deleted slots is not taken back in place.
#ifndef KYVO_CORE_ROWS_DATA_PAGE_H_
#define KYVO_CORE_ROWS_DATA_PAGE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kyvo/common/endian.h"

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

// Read-only access to a data page image held elsewhere (a cached image, usually). Every
// field is untrusted; the view never reads outside the image. Rows it hands out are
// views into the image, valid as long as the image is.
class DataPageView {
 public:
  explicit DataPageView(std::span<const std::uint8_t, page::kPageSize> image)
      : p_(image.data()) {}

  // The slot count as stored, deleted slots included.
  std::uint32_t Count() const { return LoadLE32(p_ + layout::kCountOff); }
  // The end of the used area as stored (UseSize).
  std::uint32_t DataEnd() const { return LoadLE32(p_ + page::hdr_off::kUseSize); }
  // The recorded smallest and largest pk (big-endian at offsets 24 and 32).
  std::uint64_t MinPK() const { return LoadBE64(p_ + layout::kMinPKOff); }
  std::uint64_t MaxPK() const { return LoadBE64(p_ + layout::kMaxPKOff); }

  // Calls fn(storedRow, deleted) for each valid slot in order until fn returns false.
  // Walks at most Count() slots and stops at the first slot that does not end within
  // min(DataEnd(), page size).
  template <typename Fn>
  void Walk(Fn&& fn) const;

  // The live row whose pk is `pk`; stops at the first larger pk (pks ascend along a
  // page). nullopt when there is none.
  std::optional<ByteView> FindByPK(std::uint64_t pk) const;

  // The first live row whose 8 bytes at [offset, offset + 8) equal the first 8 bytes of
  // `key`; rows too short for that range are skipped. nullopt when there is none or `key`
  // is shorter than 8 bytes.
  std::optional<ByteView> FindByKey(ByteView key, std::size_t offset) const;

  // The number of live (not deleted) slots Walk reaches, counting no further than
  // `atMost` (the walk stops there).
  std::uint32_t LiveCount(std::uint32_t atMost = UINT32_MAX) const;

  // Whether a stored row of `n` bytes can be appended: the page's used size is sound and
  // the slot would end within the page.
  bool HasRoom(std::size_t n) const;

 private:
  const std::uint8_t* p_;
};

// Writes an empty data page for page `id` into `image`: type 2, its id, UseSize 40,
// count 0, every other byte zero.
void InitDataPage(std::span<std::uint8_t, page::kPageSize> image, PageID id);

// Sets the deleted bit of the slot whose length word starts at `slotOffset` in `image`.
// REQUIRES: `slotOffset` is the offset of a slot Walk reaches (for a row view from a
// DataPageView over `image`: row.data() - image.data() - 4).
void MarkSlotDeleted(std::span<std::uint8_t, page::kPageSize> image, std::size_t slotOffset);

// Appends `storedRow` to the data page in `image` as a new slot, updating UseSize, the
// count and the pk range (rows shorter than 8 bytes leave the range alone). Fails,
// leaving the image unchanged, with ErrRowTooLarge (over 16340 bytes), ErrPageFull (the
// slot would pass the page end) or ErrDataPageCorrupt (UseSize outside 40..16384).
Status AppendSlot(std::span<std::uint8_t, page::kPageSize> image, ByteView storedRow);

// One data page held as an object: a new page built in a buffer of its own until `Save`,
// a page loaded for reading (sharing the cached image), or a page opened for changing in
// place (`Edit`). Not safe for concurrent use.
class DataPage {
 public:
  // Allocates a page id with `h.NewPage` and returns an empty page (count 0, dataEnd
  // 40). Nothing is written until `Save`.
  static DataPage New(const HandleDb& h);

  // Reads page `id` through `h.Fetch`, sharing the cached image. Fails with the read's
  // error when the page cannot be read.
  static Result<DataPage> Load(const HandleDb& h, page::PageID id);

  // Opens page `id` for changing in place through `h.Modify`: appends go straight into
  // the cached image, and `Save` has nothing left to do. Fails as Load.
  static Result<DataPage> Edit(const HandleDb& h, page::PageID id);

  // Makes the page's changes durable through the page handle: a new page is written
  // with `SavePage`; a loaded page that was changed is written likewise; a page opened
  // with `Edit` is already in the cache. Write errors are returned.
  Status Save();

  // Appends `storedRow` (8-byte big-endian pk + row image) as a new slot; see
  // `AppendSlot`. A loaded page first takes a private copy of its image.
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
  std::uint64_t MinPK() const { return View().MinPK(); }
  std::uint64_t MaxPK() const { return View().MaxPK(); }

  // The slot count, deleted slots included, as stored (untrusted on a loaded page).
  std::uint32_t Count() const { return View().Count(); }

  // The page's id.
  page::PageID PageID() const { return pageID_; }

  // True when a slot for a stored row of `n` bytes would reach or pass the page end:
  // dataEnd + 4 + n >= 16384. Note the boundary: a row that would end exactly at the
  // page end counts as not fitting here, although `AppendRow` would accept it.
  bool IsFull(std::size_t n) const;

  // Read-only view of the page image.
  std::span<const std::uint8_t, page::kPageSize> Image() const { return *image_; }
  DataPageView View() const { return DataPageView(Image()); }

 private:
  DataPage(const HandleDb& h, page::PageID id) : handle_(h), pageID_(id) {}

  HandleDb handle_;
  page::PageID pageID_ = 0;
  const page::PageBuf* image_ = nullptr;  // the image read and changed
  page::PageRef shared_;                  // keeps a loaded image alive
  std::unique_ptr<page::PageBuf> own_;    // a new or copied image, written by Save
  page::PageBuf* inPlace_ = nullptr;      // the cached image, when opened with Edit
};

template <typename Fn>
void DataPageView::Walk(Fn&& fn) const {
  // Both counters come from disk: bound the walk by the page as well as by dataEnd.
  const std::size_t end = std::min<std::size_t>(DataEnd(), page::kPageSize);
  const std::uint32_t count = Count();
  std::size_t off = layout::kSlotsOff;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (off + layout::kLenWordSize > end) return;
    const std::uint32_t word = LoadLE32(p_ + off);
    const std::size_t len = word & layout::kLengthMask;
    if (off + layout::kLenWordSize + len > end) return;
    ByteView row(p_ + off + layout::kLenWordSize, len);
    if (!fn(row, (word & layout::kDeletedBit) != 0)) return;
    off += layout::kLenWordSize + len;
  }
}

}  // namespace kyvo::core::index::datapage

#endif  // KYVO_CORE_ROWS_DATA_PAGE_H_
