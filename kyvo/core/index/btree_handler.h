// The handler of secondary indexes (index types 3 and 5, registered under both): keeps
// one column's key followed by the row's pk in a secondary-key B+tree
// (btree/secondary.h). The index catalog calls `Insert` on every row insert and `Remove`
// when a row leaves or its key changes; drop and vacuum list the tree's nodes with
// `Pages`; query execution calls `RangeScan` and resolves each pk it receives through
// the primary index.
// The tree holds no rows, so it can never serve a full-table scan.
#ifndef KYVO_CORE_INDEX_BTREE_HANDLER_H_
#define KYVO_CORE_INDEX_BTREE_HANDLER_H_

#include <cstdint>
#include <vector>

#include "kyvo/core/index/handler.h"

namespace kyvo::core::index {

// Stateless; one shared instance serves both codes.
class BTreeHandler final : public IndexHandler {
 public:
  // "secondary B+tree": holds no rows, keys may repeat, a tree.
  const IndexKind& Kind() const override;

  // Always empty: a secondary index stores no rows.
  Result<std::vector<PageID>> GetDataPageIDs(const HandleDb& h, PageID entryPage) override;

  // Enters the first `keyLen` bytes of `key` (zero-padded when `key` is shorter) followed
  // by `pk` as 8 big-endian bytes. Stores the tree's root into `entryPage` and returns it;
  // on error `entryPage` is unchanged and the tree's error is returned as is.
  Result<PageID> Insert(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk,
                        ByteView row, std::size_t keyLen) override;

  // Visits the 8-byte big-endian pk of every entry between the bounds, in key order
  // (descending when `reverse`). Always succeeds.
  Status RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                   bool startInclusive, bool endInclusive, bool reverse,
                   const Visit& visit) override;

  // Always empty: a secondary index has no data pages.
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, PageID dataPage) override;

  // Removes the entry of `key` (cut or zero-padded to the tree's key length, as Insert
  // did) and `pk` (btree::SBTRemove); `entryPage` receives the root afterwards, 0 once
  // the tree is empty, and is unchanged on error. Fails with ErrEntryNotFound when there
  // is no such entry, with the tree's own errors otherwise.
  Status Remove(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk) override;

  // Every node of the tree (btree::SBTPages); its errors are returned as they are.
  Result<std::vector<PageID>> Pages(const HandleDb& h, PageID entryPage) override;

  bool KeepsKeyOrder() const override { return true; }
};

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_BTREE_HANDLER_H_
