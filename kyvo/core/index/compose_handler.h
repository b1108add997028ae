// The handler of the compose chain index (index type 4): a secondary index kept as a
// chain of index pages whose entries pair a key with a row's pk (entry layout and key
// order in composepage/compose_entry_page.h, page layout in chain_util.h).
//
// The index catalog calls `Insert` for every new row and `Remove` when a row leaves or
// its key changes; drop and vacuum list the chain with `Pages`; query execution calls
// `RangeScan`, which hands out 8-byte big-endian pks for the caller to resolve through
// the table's primary index. The index holds no rows, so it never serves a full-table scan.
//
// Decisions of this module:
// - Each new entry goes, in key order, into the first chain page with room; only when
//   every page is full does a new page join the chain, behind its last page. So entries
//   are ordered within a page but not along the chain. `RangeScan` therefore does not
//   stop at the first entry beyond a bound: it takes the in-range run of every page
//   (each page is sorted, so the run is found by binary search) and merges the runs, so
//   it hands out every entry in range, in key order. Equal keys come in chain order, page
//   position second; a reverse scan gives exactly the reverse sequence.
// - A chain page whose header is inconsistent, or whose entry length does not match
//   this key's width, is passed over by `Insert` as if it were full, and by `Remove`.
// - `Remove` takes the entry out of its page and leaves the other pages alone; a page
//   left empty leaves the chain. Later inserts fill the room it left (first page with
//   room), so the chain does not grow while rows are replaced.
#ifndef KYVO_CORE_INDEX_COMPOSE_HANDLER_H_
#define KYVO_CORE_INDEX_COMPOSE_HANDLER_H_

#include <memory>
#include <vector>

#include "kyvo/core/index/handler.h"

namespace kyvo::core::index {

// The stateless handler of the compose chain index; one shared instance is registered
// under index type 4.
class ComposeChainHandler final : public IndexHandler {
 public:
  // "compose chain": holds no rows, keys may repeat, a chain.
  const IndexKind& Kind() const override;

  // Always empty: the index has no data pages.
  Result<std::vector<PageID>> GetDataPageIDs(const HandleDb& h, PageID entryPage) override;

  // Enters (key, pk) into the first chain page with room, or into a new page linked
  // behind the chain's last page (the chain's first page when `entryPage` is 0). Fails
  // with the read's error when a chain page cannot be read, with `entryPage` unchanged.
  Result<PageID> Insert(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk,
                        ByteView row, std::size_t keyLen) override;

  // Calls `visit` with the 8-byte big-endian pk of every entry whose key lies between
  // the bounds (compared bytewise, a shorter key ordering first), in ascending key order
  // or descending when `reverse`, until `visit` returns false. Fails with the read error
  // of a chain page before anything is visited.
  Status RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                   bool startInclusive, bool endInclusive, bool reverse,
                   const Visit& visit) override;

  // Removes the entry of `key` (cut to the chain's key width, as Insert did) and `pk`:
  // each consistent chain page is searched by binary search for the key's run, which is
  // walked for the pk. A page left empty leaves the chain and goes to the free list
  // (removeChainEntry in chain_util.h). Fails with ErrEntryNotFound when no page holds
  // the entry, with the read's error when a chain page cannot be read; nothing is
  // changed then.
  Status Remove(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk) override;

  // The chain's pages in chain order (chainPageIDs in chain_util.h, whose errors are
  // returned as they are).
  Result<std::vector<PageID>> Pages(const HandleDb& h, PageID entryPage) override;

  // Always empty: the index has no data pages.
  std::vector<Bytes> ReadDataPageRows(const HandleDb& h, PageID dataPage) override;

  // The data-entry kind of the codec registered under index type 4 (a
  // ComposeEntryPage), or nullptr when no codec is registered there.
  std::shared_ptr<IDateEntry> getDataEntry() const;
};

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_COMPOSE_HANDLER_H_
