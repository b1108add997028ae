// The handler of the time index (index type 1), the primary index of time-series
// tables. Rows live in data pages in arrival order; a chain of index pages (layout in
// chain_util.h) holds one entry per data page with the time of the row that opened it
// (entry layout and the data page search in timeindex/time_data_page.h).
//
// The index catalog calls `Insert` for every new row; full-table scans list the data
// pages with `GetDataPageIDs` and read them with `ReadDataPageRows`; query execution
// calls `RangeScan`, which hands out stored rows (8-byte big-endian pk + row image); the
// lookup by pk walks the chain's entries itself. Rows leave and are rewritten in place
// through the access path of `OpenPrimary` (Remove, Overwrite); drop and vacuum list the
// chain and data pages with `Pages`.
//
// Decisions of this module:
// - The chain is kept in key order as a whole, not only within each page. A new entry
//   goes to the first chain page whose last key is not below it (the last page when
//   there is none), in key order and before equal keys. When that page is full and the
//   entry belongs behind all of its entries, a new page holding the entry is linked right
//   behind it; otherwise the page is split: its entries from the new entry's place on
//   move to a new page linked right behind it, and the entry takes that place. A new
//   page always takes over its predecessor's NextPage, so no successor is lost.
// - The data page search considers every chain page: the data-entry kind is handed the
//   entries of the whole chain, in chain order (which is key order), so a row goes to
//   the page of the last entry of the whole chain not above its time.
// - A chain page whose header is inconsistent or whose entries are not this key's width
//   is passed over by `Insert` (scans still read it). When no chain page has entries to
//   search, the row gets a new data page and an entry on a new page linked behind the
//   chain's last page.
// - Any failure of the data-entry insert other than "need new index entry" (a data page
//   that cannot be loaded or cannot take the row) is returned as the insert's error;
//   nothing else is created.
// - Removal (`PrimaryAccess::Remove` of `OpenPrimary`) sets the deleted bit of the row's
//   slot. When it was the page's last live row, the page leaves instead: its entry
//   leaves the chain (a chain page left empty leaves the chain too) and the data page
//   goes to the free list, without the bit set. The entry's time bounds no row, so
//   rows that would have gone to that page go to the entry before it. A row is found
//   by its pk through the directory of pk ranges and must hold the key it is removed
//   under (its first 8 bytes, the time); the directory drops a freed page at once and
//   otherwise stays valid (a page's recorded pk range still bounds its live rows).
// - `Overwrite` writes a row image of the stored length over the row in place.
// - `RangeScan` only chooses data pages, and it prunes none by entry times: a data page
//   keeps receiving rows of any later time until an entry with a later time exists, and
//   rows older than every entry go to the first entry's page, which entries of still
//   older rows later push further along the chain, so an entry's time bounds its page's rows
//   neither from above nor from below. Only an empty range (start above end, or equal with an
//   exclusive side) reads nothing. The query engine tests every row it is handed.
#ifndef KYVO_CORE_INDEX_TIME_HANDLER_H_
#define KYVO_CORE_INDEX_TIME_HANDLER_H_

#include <memory>
#include <span>
#include <vector>

#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index {

// An entry of the time index names a page that is not a data page.
inline const Error ErrTimeDataPageDamaged = Error::Define(
    "kyvo.index.ErrTimeDataPageDamaged", "time index names a page that is not a data page");

// An in-place overwrite was handed an image whose length differs from the stored row's.
inline const Error ErrOverwriteLength = Error::Define(
    "kyvo.index.ErrOverwriteLength", "overwrite: image length differs from the stored row");

// The stateless handler of the time index; one shared instance is registered under
// index type 1.
class TimeIndexHandler final : public IndexHandler {
 public:
  // "time": stores rows, times may repeat, a chain whose scans are not confined to the
  // bounds.
  const IndexKind& Kind() const override;

  // Removes the row numbered `pk` stored under the time `key`; see the access path's
  // `Remove` (OpenPrimary).
  Status Remove(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk) override;

  // The data page ids named by the chain's entries, in chain order, each once, leaving
  // out 0. Fails with the read error of a chain page.
  Result<std::vector<PageID>> GetDataPageIDs(const HandleDb& h, PageID entryPage) override;

  // Stores the row (`pk` big-endian, then `row`) on the data page its time belongs to,
  // opening a new data page with an entry of `key` when that page is full. The first
  // insert makes the first data page and chain page and sets `entryPage`. Fails with the
  // read's error when a chain page or the chosen data page cannot be read; `entryPage`
  // is unchanged on error.
  Result<PageID> Insert(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk,
                        ByteView row, std::size_t keyLen) override;

  // Calls `visit` with every stored row of every data page the chain names, pages in
  // entry order and rows in page order, or both backwards when `reverse`, until `visit`
  // returns false. The bounds only rule out an empty range; the caller tests each row's
  // time. Fails with the read error of a chain page or a data page: a scan never
  // returns fewer rows than are stored.
  Status RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                   bool startInclusive, bool endInclusive, bool reverse,
                   const Visit& visit) override;

  // The chain's pages in chain order, then the data pages its entries name, in entry
  // order, each once. Fails with the read's error when a chain page or a data page
  // cannot be read, with ErrChainDamaged (chain_util.h) when a chain page is not an index
  // page and with ErrTimeDataPageDamaged when a named page is not a data page.
  Result<std::vector<PageID>> Pages(const HandleDb& h, PageID entryPage) override;

  // Every live stored row of data page `dataPage`, in page order; empty when it cannot be
  // read.
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, PageID dataPage) override;

  // The data-entry kind of the codec registered under index type 1 (a new
  // TimeDataPage), or nullptr when no codec is registered there.
  std::shared_ptr<IDateEntry> getDataEntry() const;

  // The access path of a time-series table: inserts through `Insert`, scans every data
  // page in chain order, and finds rows by pk through a directory of the data pages by
  // pk range, rebuilt after inserts when a lookup needs it (rows of older times go to
  // older pages, so the ranges may overlap).
  std::unique_ptr<PrimaryAccess> OpenPrimary(const HandleDb& h) override;
};

// Compares the key parts (the first `keyLen` bytes) of two time index entries as
// unsigned bytes; negative, zero or positive.
// REQUIRES: a.size() >= keyLen and b.size() >= keyLen.
int compareEntryKeys(ByteView a, ByteView b, std::size_t keyLen);

// Inserts `entry` into the sorted entries of the chain page image `buf` in place: before
// the first entry whose key part (the first EntryLen - 4 bytes) is not below the entry's,
// so an entry equal to existing ones goes before them. `entry` is cut or zero-padded to
// EntryLen bytes. Adds 1 to Count and EntryLen to UseSize in `hdr` and writes `hdr` into
// `buf`; the caller saves the page.
// REQUIRES: chainPageConsistent(hdr), chainPageHasRoom(hdr) and hdr.EntryLen >= 4.
void insertEntrySorted(std::span<std::uint8_t> buf, page::IndexHead& hdr, ByteView entry);

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_TIME_HANDLER_H_
