// The access path of a table's primary index: the one interface through which rows are
// stored and found again. A primary index (the primary-key B+tree, type 2, or the time
// index, type 1) stores the rows themselves on data pages; every other index stores keys
// and pks and finds its rows through this path.
//
// The index catalog (kyvo/core/catalog/index_meta_page.h) opens one access path per table from
// the handler of its primary index kind (`IndexHandler::OpenPrimary`) and keeps it for
// the table's lifetime: inserts, lookups by key and by pk, and the key-ordered scans of
// query execution and of index back-fills all go through it. The access path may keep
// per-table state in memory (where the newest data page is, a directory of data pages by
// pk range), built from the pages on first use and kept current by its own inserts.
//
// Rows are handed out as views into cached page images (`RowRef` keeps the image alive):
// a caller copies a row only when it keeps it.
#ifndef KYVO_CORE_INDEX_PRIMARY_ACCESS_H_
#define KYVO_CORE_INDEX_PRIMARY_ACCESS_H_

#include <cstdint>
#include <optional>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index {

// A stored row (8-byte big-endian pk followed by the row image) as a view into the page
// image that holds it; the view is valid as long as `page` is held.
struct RowRef {
  page::PageRef page;
  ByteView stored;
};

// An overwrite whose image differs in length from the stored row's, or holds another key.
inline const Error ErrRowReshaped =
    Error::Define("kyvo.index.ErrRowReshaped", "index: overwrite changes the row's length or key");

class PrimaryAccess {
 public:
  virtual ~PrimaryAccess() = default;

  // Stores the row `image` under `pk` and enters it under `key` (the index key cut from
  // the image). `entryPage` is the index's first page (0 while empty) and receives the
  // new one when it changes. A key the index already holds (for kinds with unique keys)
  // fails with btree::ErrDuplicateKey before anything is stored; a stored row longer
  // than a data page holds fails with datapage::ErrRowTooLarge. On any failure nothing
  // stays behind that the index would name.
  virtual Status Insert(PageID& entryPage, ByteView key, std::uint64_t pk, ByteView image) = 0;

  // Removes the row numbered `pk`, stored under `key`: its slot on the data page is
  // marked deleted and its entry leaves the index. A data page left without live rows
  // leaves the table's data pages and goes to the free list, as do index nodes left
  // empty. `entryPage` receives the index's new first page when it changes (0 once the
  // index holds no rows). Fails with ErrEntryNotFound (handler.h) when the index holds
  // no row numbered `pk` under `key`; nothing is changed then.
  virtual Status Remove(PageID& entryPage, ByteView key, std::uint64_t pk) = 0;

  // Writes `image` over the stored row numbered `pk` (stored under `key`) in place.
  // `image` must be as long as the stored image and hold the same key; otherwise it
  // fails with ErrRowReshaped and nothing changes (the caller removes and inserts
  // instead). Fails with ErrEntryNotFound when there is no such row.
  virtual Status Overwrite(PageID entryPage, ByteView key, std::uint64_t pk, ByteView image) = 0;

  // The row whose key is `key`; nullopt when there is none. Fails when a page on the way
  // cannot be read.
  virtual Result<std::optional<RowRef>> FindByKey(PageID entryPage, ByteView key) = 0;

  // The row numbered `pk`; nullopt when there is none (or its page cannot be read:
  // LastLookupError then says so).
  virtual std::optional<RowRef> FindByPK(PageID entryPage, std::uint64_t pk) = 0;

  // Why the last FindByPK found no row when a page it needed could not be read (that
  // page's read error); success after a FindByPK that found its row or showed there is
  // none. A caller that must not pass over an unreadable row asks here.
  virtual Status LastLookupError() const { return {}; }

  // Visits the stored rows whose keys lie between the bounds in the index's order
  // (ascending keys; descending when `reverse`), handed out in runs, until `visit`
  // returns false. Kinds that cannot narrow by key (the time index) visit every row and
  // leave the test to the caller. Fails with the error of a page that cannot be read,
  // after handing out the rows before it: a scan never returns fewer rows than are
  // stored.
  virtual Status ScanBatches(PageID entryPage, KeyBound start, bool startInclusive, KeyBound end,
                             bool endInclusive, bool reverse, const RowBatchVisit& visit) = 0;

  // As ScanBatches, one row at a time.
  Status Scan(PageID entryPage, KeyBound start, bool startInclusive, KeyBound end,
              bool endInclusive, bool reverse, const Visit& visit) {
    return ScanBatches(entryPage, start, startInclusive, end, endInclusive, reverse,
                       [&visit](std::span<const ByteView> rows) {
                         for (ByteView row : rows) {
                           if (!visit(row)) return false;
                         }
                         return true;
                       });
  }

  // The number of stored rows whose keys lie between the bounds, counted from the
  // index's keys alone without reading the rows, for kinds whose keys name one row each
  // (the primary-key tree); nullopt for the other kinds. In a sound file it is the
  // number of rows Scan visits with the same bounds. nullopt too when a node cannot be
  // read: the caller then counts by Scan, which reports the error.
  virtual std::optional<std::uint64_t> CountKeys(PageID entryPage, KeyBound start,
                                                 bool startInclusive, KeyBound end,
                                                 bool endInclusive) = 0;

  // The greatest key the index holds that is not above `atMost` (compared in the index's
  // order), for kinds ordered by key; nullopt when there is none or the index is not
  // ordered by key.
  virtual std::optional<Bytes> LastKey(PageID entryPage, ByteView atMost) = 0;

  // Forgets what the access path learnt of the pages (after they changed under it, as
  // when a transaction is rolled back); it learns again on next use.
  virtual void Reset() = 0;
};

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_PRIMARY_ACCESS_H_
