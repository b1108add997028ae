// The primary-key index kind (index type 2, `IndexTypePrimary`): its stateless handler,
// and its access path (`OpenPrimary`), which stores rows on data pages and enters each
// row's key -> data page into the primary-key B+tree (btree/primary.h).
//
// Storage layout: rows are packed. A new row is appended to the table's newest data page
// (the page holding the highest pk) while its slot fits there; otherwise it starts a new
// data page. pks are given in insertion order, so pks ascend along every page whatever
// order the keys come in, and several leaf entries name the same page. Files written
// before rows were packed hold one row per page; they read the same way, and new rows go
// to the page of the newest row while it has room.
//
// Decisions of this kind:
// - The key is looked up once, by one descent, before anything is stored: a key the tree
//   already holds is refused with btree::ErrDuplicateKey ("duplicate key") and nothing
//   changes. A failure after the row was appended takes the row off its page again (or
//   hands a new page back), so no page keeps a row that no entry names.
// - The newest data page is found on first use: the page named by the greatest key's
//   entry when it holds the table's latest pk (always so while keys rise with pks),
//   else the page with the greatest pk among all data pages.
// - The lookup by pk keeps an in-memory directory of the data pages by pk range, built on
//   its first use (one read of each data page's header fields) and kept current by the
//   inserts of this access path; a lookup then costs a binary search and one page.
// - Removal finds the row by one descent (the entry names its data page) and checks it
//   there by pk and key before anything changes; then the entry leaves the tree and the
//   slot's deleted bit is set. A data page whose last live row goes is not marked: it is
//   handed to the free list and leaves the pk directory (and, when it was the newest
//   page, new rows start a page again), so no entry, directory range or newest-page
//   choice ever names a freed page. The remembered rightmost leaf is forgotten on every
//   removal (its page may have been freed and reused) and the remembered greatest key
//   when it was the one removed.
// - Deleted slots are not reused: rows are only appended to the newest page, keeping pks
//   ascending along every page. A page's space comes back when its last row goes.
// - Overwrite writes the new image over the stored one after the same check by pk and
//   key; an image of another length or key is refused (index::ErrRowReshaped), since it
//   would break the slot chain or leave the entry naming a row under another key.
// - A stored row longer than a data page holds (16340 bytes: pk plus row image) is
//   refused with datapage::ErrRowTooLarge before any page is allocated.
#ifndef KYVO_CORE_INDEX_PRIMARY_HANDLER_H_
#define KYVO_CORE_INDEX_PRIMARY_HANDLER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kyvo/core/index/handler.h"
#include "kyvo/core/index/primary_access.h"

namespace kyvo::core::index {

// Stateless; one shared instance serves every primary-key index. Its row operations work
// through a fresh access path per call; the index catalog keeps one per table instead.
class PrimaryHandler : public IndexHandler {
 public:
  // "primary key": stores rows, unique keys on an 8-byte column that stands first, a tree.
  const IndexKind& Kind() const override;

  // The data pages named along the leaf chain, in key order, each once.
  Result<std::vector<PageID>> GetDataPageIDs(const HandleDb& h, PageID entryPage) override;

  // Stores the row under `pk`, keyed by the first `keyLen` bytes of `key`; see
  // `PrimaryAccess::Insert`. On success stores the tree's root into `entryPage` and
  // returns it; on error leaves `entryPage` unchanged.
  Result<PageID> Insert(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk,
                        ByteView row, std::size_t keyLen) override;

  // Removes the row numbered `pk` stored under the key `key`; see `PrimaryAccess::Remove`.
  Status Remove(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk) override;

  // Every node of the tree, then every data page its leaves name, each once. Fails with
  // btree::ErrLoadFailed when a node cannot be read, with the read's error when a data
  // page cannot be read, and with datapage::ErrDataPageCorrupt when a page a leaf names
  // is not a data page.
  Result<std::vector<PageID>> Pages(const HandleDb& h, PageID entryPage) override;

  // Visits the stored rows whose keys lie between the bounds, in key order (descending
  // when `reverse`). Always succeeds.
  Status RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                   bool startInclusive, bool endInclusive, bool reverse,
                   const Visit& visit) override;

  // Every live stored row of `dataPage`, or an empty list when it cannot be loaded.
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, PageID dataPage) override;

  std::unique_ptr<PrimaryAccess> OpenPrimary(const HandleDb& h) override;
  bool KeepsKeyOrder() const override { return true; }
};

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_PRIMARY_HANDLER_H_
