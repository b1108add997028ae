// The secondary-key B+tree: maps the bytes of one column to the pks of the rows that hold
// them. Values may repeat; entries stand in (key, pk) order, so equal keys stand by pk.
// Its user is `BTreeHandler` (index types 3 and 5); the tree stores no rows, so query
// execution resolves the pks a scan yields through the primary index, and a row's entry
// leaves through `SBTRemove` when the row is deleted or its key changes.
//
// The node format is in secondary_layout.h. Keys compare by common prefix, bytewise and
// unsigned, with no length tie-break, so signed numbers order by their two's-complement
// bytes (-1 after 2147483647) and a short scan bound matches every key it begins.
//
// Routing in an inner node takes the last entry whose separator is at or below the key,
// or the first entry when none is. Separators ascend; every separator but the first is
// at or below every key under its child, and keys below the first separator also belong
// to the first child.
//
// Decisions this module makes:
// - A forward scan with an inclusive start bound descends by the last separator strictly
//   below the bound (an exclusive bound: at or below). A run of equal keys can span
//   several leaves whose separators all equal the key; this reaches the first of them.
// - When a split of an inner node's first child promotes a separator below that first
//   entry's separator (descending keys do this, since keys below every separator go to
//   the first child), the first separator is first lowered to the first key under the
//   left half. Separators then stay ascending and routing stays correct.
// - Separators compare over their key bytes only, never the zero field after them, so a
//   scan bound longer than the key routes exactly as it compares with leaf keys.
// - A node is treated as unreadable when its entry length differs from the tree's (the
//   root's, or the inserted entry's), its entries run past the page, or it is an inner
//   node without entries. Descents stop after kMaxDepth levels and leaf walks at a page
//   already visited, so a damaged file cannot hang a call; a scan whose descent or leaf
//   walk meets an unreadable node or a page that is not a leaf fails.
// - Ties: an insert places its entry after every equal key with a lower pk, and a
//   removal descends by (key, pk). Separators carry no pk, so where several children
//   of an inner node have a separator equal to the key, the descent compares the entry
//   with the first leaf entry under them (the last such child first, then a binary
//   search), a few page reads per level instead of a walk of the run. Files written by
//   earlier builds may hold runs of equal keys in another order (those builds appended
//   equal keys in arrival order, and an index filled when it is created receives the
//   rows in the primary key's order, not by pk). A removal that does not find its entry
//   where the descent leads therefore searches the other children that may hold the key
//   and walks the key's run within a leaf, so it still finds the entry. Inserts into
//   such a run land within it, keeping keys in order; scans return each entry once
//   either way.
// - Removal never merges or rebalances nodes: a node leaves the tree only when it has
//   no entries left (leaf chain relinked, parent entry removed, upward while parents
//   empty), and a root left with one child hands the root to it. An inner node below
//   the root may so keep a single child. Removing an entry never changes a separator:
//   a separator stays a lower bound of the keys under its child once keys leave it.
// - Entries must be 8 to 2040 bytes long (ErrSBTEntryLength).
// - A failed SavePage is returned to the caller (the buffer pool never fails one).
#ifndef KYVO_CORE_INDEX_BTREE_SECONDARY_H_
#define KYVO_CORE_INDEX_BTREE_SECONDARY_H_

#include <cstdint>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index::btree {

// A node on the way down an insert could not be read; the tree is unchanged.
inline const Error ErrSBTLoadFailed =
    Error::Define("kyvo.btree.ErrSBTLoadFailed", "sbt load failed");
// The parent of a split node could not be read; the split halves are written, the parent
// is not.
inline const Error ErrSBTParentLoadFailed =
    Error::Define("kyvo.btree.ErrSBTParentLoadFailed", "sbt parent load failed");
// The entry handed to SBTInsert is shorter than 8 or longer than 2040 bytes.
inline const Error ErrSBTEntryLength =
    Error::Define("kyvo.btree.ErrSBTEntryLength", "sbt entry length out of range");

// The deepest descent followed before a tree is taken as damaged. A tree grows a level
// only when a full root splits, so a tree of 2^32 pages is far shallower.
inline constexpr int kMaxDepth = 40;

// Inserts `entry` (a complete leaf entry: index key, then the pk as 8 big-endian bytes)
// into the tree rooted at `root` (0 = empty) and returns the root afterwards, which
// differs from `root` after the first insert and after a root split. The new entry lands
// in (key, pk) order. Fails with ErrSBTLoadFailed (nothing changed) or
// ErrSBTParentLoadFailed (split halves written).
Result<page::PageID> SBTInsert(page::PageID root, ByteView entry, const page::HandleDb& h);

// Calls `visit` with the 8 pk bytes of every entry whose key lies between the bounds, in
// ascending key order (descending when `reverse`), equal keys in the order they stand
// (by pk; reversed when `reverse`), until `visit` returns false. An absent bound leaves its side
// open. Fails with ErrSBTLoadFailed when a node on the way cannot be read (or a leaf link
// leads to a page that is not a leaf): a scan never returns fewer entries than are stored.
Status SBTRangeScan(page::PageID root, const page::HandleDb& h, KeyBound start, bool startInclusive,
                    KeyBound end, bool endInclusive, bool reverse, const Visit& visit);

// Removes the entry of `key` (cut or zero-padded to the tree's key length, as the
// handler cut it on insert) and `pk` from the tree rooted at `root`, and returns the
// root afterwards. A leaf left empty leaves the leaf chain and its parent and goes to
// the free list, as does every inner node left without entries; a root left with one
// child hands the root to it; 0 once the tree is empty. Fails with ErrEntryNotFound
// (handler.h) when the tree holds no such entry and with ErrSBTLoadFailed when a node on
// the way cannot be read; nothing is changed then. ErrSBTParentLoadFailed (a parent
// could not be changed after the leaf was) leaves the tree for the caller's undo.
Result<page::PageID> SBTRemove(page::PageID root, ByteView key, std::uint64_t pk,
                               const page::HandleDb& h);

// Every node of the tree rooted at `root` (0 = empty: none), found by descent from the
// root, each once, parents before their children. Fails with ErrSBTLoadFailed when a
// node cannot be read or cannot belong to the tree, or the tree is deeper than
// kMaxDepth, so a caller freeing the pages never frees only a part.
Result<std::vector<page::PageID>> SBTPages(page::PageID root, const page::HandleDb& h);

}  // namespace kyvo::core::index::btree

#endif  // KYVO_CORE_INDEX_BTREE_SECONDARY_H_
