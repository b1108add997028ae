// The on-disk table record `TableInfo` and the layout of the schema area that follows it
// on a table directory page, shared by the directory (which writes records and reads
// schemas) and the table (which rewrites its record and its schema text).
//
// Directory page (type 1): PageHdr (NextPage = next directory page, PrePage 0, UseSize =
// end of the last schema area), then from byte 20 records back to back, each an 80-byte
// TableInfo followed by its schema area of FieldAllocateSize bytes.
//
// TableInfo (80 bytes, little-endian, reserved bytes zero):
//   offset 0   width 24  Name               table name, zero-padded, no terminator at 24
//   offset 24  width 1   Flag               bit 7: deleted record, skipped by readers
//   offset 25  width 1   FieldCount         entries of the column list, dropped included
//   offset 26  width 1   ActiveFieldCount   columns not dropped
//   offset 27  width 5   DeletedRows        rows deleted, unsigned 40-bit (0 in older files)
//   offset 32  width 8   TotalRows          rows inserted (the next row is numbered one above)
//   offset 40  width 4   FirstHeap          heap page
//   offset 44  width 4   LastHeap
//   offset 48  width 4   FirstData          first data page
//   offset 52  width 4   LastData
//   offset 56  width 2   RowSize            CalcRowSize of the columns at creation
//   offset 58  width 2   FieldAllocateSize  bytes of the schema area after the record
//   offset 60  width 1   IndexCount
//   offset 61  width 3   reserved
//   offset 64  width 4   FirstIndexID       first index catalog page
//   offset 68  width 4   LastIndexID
//   offset 72  width 4   FirstOverflow      first schema overflow page, 0 if none
//   offset 76  width 4   LastOverflow       last schema overflow page, 0 if none
//
// Row counts: TotalRows counts every row ever inserted, and numbers rows (a new row's pk
// is TotalRows + 1), so it never goes down. DeletedRows counts the rows deleted since;
// the table's live rows are TotalRows - DeletedRows. The field sits in bytes that older
// builds wrote as zero and never read, so their files read as "nothing deleted", and a
// reader that knows only TotalRows reads the number of rows inserted.
//
// Schema text (a byte stream):
//   active version (1) | column count N (1) | N x [FieldType (1), name length L (1),
//   L name bytes] | version count V (1) | V x [Version (1), column count K (1), K
//   column positions (1 each)]
//
// The text is stored in chunk slots of FieldAllocateSize bytes. The first slot is the
// schema area; further slots start at byte 20 of schema overflow pages (type 6). A slot
// holds up to FieldAllocateSize - 6 text bytes, zero up to its end, and a 6-byte trailer
// in its last 6 bytes:
//   offset 0   width 4  next page   page holding the next chunk, 0 on the last (LE)
//   offset 4   width 2  next start  byte offset of the next slot in that page (LE)
// Where a slot's text would end past byte 16384, it ends at 16378 so that its trailer
// fills the page's last 6 bytes.
#ifndef KYVO_CORE_CATALOG_TABLE_INFO_H_
#define KYVO_CORE_CATALOG_TABLE_INFO_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kyvo/common/endian.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core {

namespace table_info {
inline constexpr std::size_t kSize = 80;
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kNameLen = 24;
inline constexpr std::size_t kFlag = 24;
inline constexpr std::size_t kFieldCount = 25;
inline constexpr std::size_t kActiveFieldCount = 26;
inline constexpr std::size_t kDeletedRows = 27;
inline constexpr std::size_t kDeletedRowsLen = 5;
// The greatest count the 40-bit DeletedRows field holds.
inline constexpr std::uint64_t kMaxDeletedRows = (std::uint64_t{1} << 40) - 1;
inline constexpr std::size_t kTotalRows = 32;
inline constexpr std::size_t kFirstHeap = 40;
inline constexpr std::size_t kLastHeap = 44;
inline constexpr std::size_t kFirstData = 48;
inline constexpr std::size_t kLastData = 52;
inline constexpr std::size_t kRowSize = 56;
inline constexpr std::size_t kFieldAllocateSize = 58;
inline constexpr std::size_t kIndexCount = 60;
inline constexpr std::size_t kFirstIndexID = 64;
inline constexpr std::size_t kLastIndexID = 68;
inline constexpr std::size_t kFirstOverflow = 72;
inline constexpr std::size_t kLastOverflow = 76;

// Where the first record of a directory page starts.
inline constexpr std::size_t kFirstRecord = page::kPageHdrSize;
// The smallest schema area a table gets.
inline constexpr std::size_t kMinAllocateSize = 256;
// The largest schema area that fits an empty directory page with its header and record.
inline constexpr std::size_t kMaxAllocateSize = page::kPageSize - kFirstRecord - kSize;
}  // namespace table_info

namespace schema_chunk {
inline constexpr std::size_t kTrailerSize = 6;
inline constexpr std::size_t kNextPage = 0;   // offset in the trailer, u32 LE
inline constexpr std::size_t kNextStart = 4;  // offset in the trailer, u16 LE
// Where the slot of a schema overflow page starts.
inline constexpr std::size_t kOverflowStart = page::kPageHdrSize;
// The latest a slot's text may end: its trailer then fills the page's last 6 bytes.
inline constexpr std::size_t kLastTextEnd = page::kPageSize - kTrailerSize;

// The end of the text part of the slot that starts at `start` in a slot size of
// `allocSize` bytes (the trailer starts there). A slot whose text would run past the
// page ends at kLastTextEnd. May be below `start` for damaged sizes; callers check.
inline std::int64_t SlotTextEnd(std::size_t start, std::size_t allocSize) {
  const std::int64_t end = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(allocSize) -
                           static_cast<std::int64_t>(kTrailerSize);
  return end > static_cast<std::int64_t>(page::kPageSize) ? static_cast<std::int64_t>(kLastTextEnd)
                                                          : end;
}

// The most chunks a schema text is read from. The longest text a table can have (255
// columns with 255-byte names and 255 versions of 255 columns) needs fewer than 600
// chunks of the smallest slot; the bound stops a damaged chain from looping.
inline constexpr std::size_t kMaxChunks = 1024;
}  // namespace schema_chunk

// The table record, as held in memory and in the directory page.
struct TableInfo {
  std::array<std::uint8_t, table_info::kNameLen> Name{};
  std::uint8_t Flag = 0;
  std::uint8_t FieldCount = 0;
  std::uint8_t ActiveFieldCount = 0;
  std::uint64_t DeletedRows = 0;
  std::uint64_t TotalRows = 0;
  page::PageID FirstHeap = 0;
  page::PageID LastHeap = 0;
  page::PageID FirstData = 0;
  page::PageID LastData = 0;
  std::uint16_t RowSize = 0;
  std::uint16_t FieldAllocateSize = 0;
  std::uint8_t IndexCount = 0;
  page::PageID FirstIndexID = 0;
  page::PageID LastIndexID = 0;
  page::PageID FirstOverflow = 0;
  page::PageID LastOverflow = 0;

  // Reads a record from the first 80 bytes of `b`. REQUIRES: b.size() >= 80.
  static TableInfo Decode(std::span<const std::uint8_t> b) {
    using namespace table_info;
    TableInfo t;
    std::copy_n(b.begin() + kName, kNameLen, t.Name.begin());
    t.Flag = b[kFlag];
    t.FieldCount = b[kFieldCount];
    t.ActiveFieldCount = b[kActiveFieldCount];
    t.DeletedRows = LoadDeletedRows(&b[kDeletedRows]);
    t.TotalRows = LoadLE64(&b[kTotalRows]);
    t.FirstHeap = LoadLE32(&b[kFirstHeap]);
    t.LastHeap = LoadLE32(&b[kLastHeap]);
    t.FirstData = LoadLE32(&b[kFirstData]);
    t.LastData = LoadLE32(&b[kLastData]);
    t.RowSize = LoadLE16(&b[kRowSize]);
    t.FieldAllocateSize = LoadLE16(&b[kFieldAllocateSize]);
    t.IndexCount = b[kIndexCount];
    t.FirstIndexID = LoadLE32(&b[kFirstIndexID]);
    t.LastIndexID = LoadLE32(&b[kLastIndexID]);
    t.FirstOverflow = LoadLE32(&b[kFirstOverflow]);
    t.LastOverflow = LoadLE32(&b[kLastOverflow]);
    return t;
  }

  // Writes the whole record into the first 80 bytes of `b`, reserved bytes zero.
  // REQUIRES: b.size() >= 80.
  void Encode(std::span<std::uint8_t> b) const {
    using namespace table_info;
    std::fill_n(b.begin(), kSize, std::uint8_t{0});
    std::copy(Name.begin(), Name.end(), b.begin() + kName);
    b[kFlag] = Flag;
    b[kFieldCount] = FieldCount;
    b[kActiveFieldCount] = ActiveFieldCount;
    StoreDeletedRows(&b[kDeletedRows], DeletedRows);
    StoreLE64(&b[kTotalRows], TotalRows);
    StoreLE32(&b[kFirstHeap], FirstHeap);
    StoreLE32(&b[kLastHeap], LastHeap);
    StoreLE32(&b[kFirstData], FirstData);
    StoreLE32(&b[kLastData], LastData);
    StoreLE16(&b[kRowSize], RowSize);
    StoreLE16(&b[kFieldAllocateSize], FieldAllocateSize);
    b[kIndexCount] = IndexCount;
    StoreLE32(&b[kFirstIndexID], FirstIndexID);
    StoreLE32(&b[kLastIndexID], LastIndexID);
    StoreLE32(&b[kFirstOverflow], FirstOverflow);
    StoreLE32(&b[kLastOverflow], LastOverflow);
  }

  // The live rows: inserted minus deleted (0 for a damaged record that says otherwise).
  std::uint64_t LiveRows() const { return DeletedRows <= TotalRows ? TotalRows - DeletedRows : 0; }

  // The 40-bit little-endian DeletedRows field at `p` (5 bytes).
  static std::uint64_t LoadDeletedRows(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = table_info::kDeletedRowsLen; i-- > 0;) v = (v << 8) | p[i];
    return v;
  }
  // Stores `v` (REQUIRES: v <= kMaxDeletedRows) into the 5 bytes at `p`.
  static void StoreDeletedRows(std::uint8_t* p, std::uint64_t v) {
    for (std::size_t i = 0; i < table_info::kDeletedRowsLen; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};

}  // namespace kyvo::core

#endif  // KYVO_CORE_CATALOG_TABLE_INFO_H_
