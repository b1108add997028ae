// The handler of primary-key indexes (index type 2, `IndexTypePrimary`).
//
// The index catalog calls it for every row inserted into an ordinary table: it stores
// the row on a data page of its own and enters the row's key -> that page into the
// primary-key B+tree. Query execution scans it by key range (rows come back as stored)
// and reads whole tables through its data page list.
//
// Decisions of this handler:
// - A key that the tree already holds is refused with btree::ErrDuplicateKey ("duplicate
//   key"); the tree is unchanged and the entry page stays as it was. (The index catalog
//   checks for the key before handing the row to any index, so this is the last line of
//   defence.)
// - When the tree refuses the row without changing (duplicate key, or "load failed" on
//   the way down), the data page written for it is handed back with `FreePage`, since
//   nothing refers to it. After "parent load failed" it is kept: the split halves are
//   written and the new leaf may name it.
// - A stored row longer than a data page holds (16340 bytes: pk plus row image) is
//   refused with datapage::ErrRowTooLarge before any page is allocated.
#ifndef KYVO_CORE_INDEX_PRIMARY_HANDLER_H_
#define KYVO_CORE_INDEX_PRIMARY_HANDLER_H_

#include <cstdint>
#include <vector>

#include "kyvo/core/index/handler.h"

namespace kyvo::core::index {

// Stateless; one shared instance serves every primary-key index.
class PrimaryHandler : public IndexHandler {
 public:
  // The data pages named along the leaf chain, in key order, each once.
  std::vector<PageID> GetDataPageIDs(const HandleDb& h, PageID entryPage) override;

  // Builds the stored row (pk as 8 big-endian bytes + `row`) and stores it with
  // `insertPrebuilt`, keyed by the first `keyLen` bytes of `key`.
  Result<PageID> Insert(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk,
                        ByteView row, std::size_t keyLen) override;

  // Writes `storedRow` to a new data page and enters key -> page into the tree rooted at
  // `entryPage`. On success stores the tree's root into `entryPage` and returns it; on
  // error leaves `entryPage` unchanged and returns the tree's error unchanged (or
  // ErrDuplicateKey, or datapage::ErrRowTooLarge).
  Result<PageID> insertPrebuilt(const HandleDb& h, PageID& entryPage, ByteView key,
                                ByteView storedRow);

  // Visits the stored rows whose keys lie between the bounds, in key order (descending
  // when `reverse`). Always succeeds.
  Status RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                   bool startInclusive, bool endInclusive, bool reverse,
                   const Visit& visit) override;

  // Every live stored row of `dataPage`, or an empty list when it cannot be loaded.
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, PageID dataPage) override;
};

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_PRIMARY_HANDLER_H_
