// The index page chain shared by the time index and the compose chain index: a singly
// linked list of index pages holding fixed-length entries, and the operations both kinds
// build on (walking and loading the chain, making and linking a new page).
//
// Chain page (16384 bytes; header fields little-endian, entry contents are the owning
// kind's business):
//   offset 0   width 1   Type       5 (index page)
//   offset 1   width 3   reserved   0
//   offset 4   width 4   PageID     the page's own id
//   offset 8   width 4   PrePage    0, never set
//   offset 12  width 4   NextPage   next page of the chain, 0 on the last page
//   offset 16  width 4   UseSize    32 + EntryLen * Count
//   offset 20  width 1   IndexType  0
//   offset 21  width 1   reserved   0
//   offset 22  width 2   EntryLen   bytes per entry, the same for every entry of the page
//   offset 24  width 4   Count      number of entries
//   offset 28  width 1   IsLeaf     1
//   offset 29  width 3   reserved   0
//   offset 32  EntryLen * Count     entries, packed with no gaps
// The chain's first page is the index's entry page (0 while the index is empty). A page
// takes another entry while UseSize + EntryLen <= 16384.
//
// Every chain walk remembers the pages it has seen and ends when a page id repeats, so a
// damaged chain that loops back on itself cannot hang a reader. Header counts read from a
// page are clamped to what the page can hold before any entry is touched.
#ifndef KYVO_CORE_INDEX_CHAIN_UTIL_H_
#define KYVO_CORE_INDEX_CHAIN_UTIL_H_

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index {

// Entries start right behind the index page header.
inline constexpr std::size_t kChainEntriesOffset = page::kIndexHeadSize;
// Bytes a chain page has for entries: 16352.
inline constexpr std::size_t kChainEntryRoom = page::kPageSize - kChainEntriesOffset;

// Returned when an entry (or a set of entries) does not fit on one chain page.
inline const Error ErrIndexEntryTooLong =
    Error::Define("kyvo.index.ErrIndexEntryTooLong", "index entry too long for a page");

// A chained index found no data-entry kind registered under its own index type.
inline const Error ErrNoDataEntry =
    Error::Define("kyvo.index.ErrNoDataEntry", "index: no data-entry kind registered");

// One chain page held in memory for a scan. `entries` holds `count` entries of
// `entryLen` bytes, copied from the page.
struct ChainPage {
  PageID id = 0;
  std::uint16_t entryLen = 0;
  std::uint32_t count = 0;
  Bytes entries;

  // Entry `i` of the page.
  // REQUIRES: i < count.
  ByteView Entry(std::uint32_t i) const {
    return ByteView(entries).subspan(std::size_t{i} * entryLen, entryLen);
  }
};

// The number of whole entries described by `head` that lie inside the page: Count, or
// fewer when a damaged header claims more than the page can hold; 0 when EntryLen is 0.
std::uint32_t usableEntryCount(const page::IndexHead& head);

// Whether a page with this header may be written to: EntryLen is not 0 and UseSize is
// exactly 32 + EntryLen * Count within the page. Writers pass over any other page.
bool chainPageConsistent(const page::IndexHead& head);

// Whether the page has room for one more entry (UseSize + EntryLen <= 16384).
bool chainPageHasRoom(const page::IndexHead& head);

// A page on an index chain is not an index page (a damaged link); the chain cannot be
// listed whole.
inline const Error ErrChainDamaged =
    Error::Define("kyvo.index.ErrChainDamaged", "index chain names a page that is not an index page");

// Receives one chain page during a walk: its id, its cached image (read in place) and its
// decoded header. Returns false to end the walk.
using ChainPageFn =
    std::function<bool(PageID id, const page::PageBuf& buf, const page::IndexHead& head)>;

// Calls `fn` with each page of the chain that starts at `first`, in chain order, until
// `fn` returns false, a NextPage of 0 ends the chain, or a page id repeats. Fails with
// the read's error when a page cannot be read (the pages before it have been visited).
// A `first` of 0 visits nothing.
Status walkIndexChain(const HandleDb& h, PageID first, const ChainPageFn& fn);

// The pages of the chain that starts at `first`, in chain order, each once (the walk
// ends where a page id repeats); empty for a `first` of 0. Fails with the read's error
// when a page cannot be read and with ErrChainDamaged when a page is not an index page,
// so a caller freeing the chain never frees only a part of it, nor a foreign page.
Result<std::vector<PageID>> chainPageIDs(const HandleDb& h, PageID first);

// Removes entry `pos` of chain page `id` (later entries move up, the freed bytes are
// zeroed, Count and UseSize follow). A page left without entries leaves the chain, its
// successor linked to `prev` (the page before it, 0 when `id` is the first page, in
// which case `entryPage` receives the successor, 0 once the chain is empty), and goes
// to the free list. Fails with the read's error when a page cannot be opened for change.
// REQUIRES: chainPageConsistent on the page's header; pos < Count; `prev` is the page
// whose NextPage is `id` (0 when `id` == `entryPage`).
Status removeChainEntry(const HandleDb& h, PageID& entryPage, PageID prev, PageID id,
                        std::uint32_t pos);

// Loads every page of the chain for a scan, ending at the first page that repeats; a
// page whose EntryLen is below `minEntryLen` is kept with no entries (its kind cannot
// read such entries) but its successors are still loaded. Fails with the read's error
// when a page cannot be read: a scan never goes on with a part of the chain.
Result<std::vector<ChainPage>> readIndexChain(const HandleDb& h, PageID first,
                                             std::uint16_t minEntryLen);

// Makes a new chain page holding `entries` (a whole number of `entryLen`-byte entries)
// and returns its id. When `after` is not 0 the page is linked right behind `after`,
// taking over its previous NextPage, so no successor is lost. The page `after` is read
// before anything is allocated: when it cannot be read, that error is returned and no
// page is made. Fails with ErrIndexEntryTooLong when the entries do not fit a page.
// REQUIRES: entryLen > 0 and entries.size() is a multiple of entryLen.
Result<PageID> linkNewIndexPage(const HandleDb& h, PageID after, std::uint16_t entryLen,
                                ByteView entries);

// Makes a new chain page holding the single `entry`. For an empty index (`entryPage` 0)
// the page becomes the chain's first page and `entryPage` is set to it; otherwise it is
// linked behind `lastIdxPageID` as linkNewIndexPage does. On error `entryPage` is
// unchanged.
Status writeToNewIndexPage(const HandleDb& h, PageID& entryPage, ByteView entry,
                           PageID lastIdxPageID);

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_CHAIN_UTIL_H_
