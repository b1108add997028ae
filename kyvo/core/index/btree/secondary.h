// The secondary-key B+tree: maps the bytes of one column to the pks of the rows that hold
// them. Values may repeat, and equal keys keep their insertion order. Its user is
// `BTreeHandler` (index types 3 and 5); the tree stores no rows, so query execution
// resolves the pks a scan yields through the primary index.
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
//   already visited or a page that is not a leaf, so a damaged file cannot hang a call.
// - Entries must be 8 to 2040 bytes long (ErrSBTEntryLength).
// - A failed SavePage is returned to the caller (the buffer pool never fails one).
#ifndef KYVO_CORE_INDEX_BTREE_SECONDARY_H_
#define KYVO_CORE_INDEX_BTREE_SECONDARY_H_

#include <cstdint>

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

// The deepest descent followed before a tree is taken as damaged. Every inner node has
// at least two children, so a tree of 2^32 pages is far shallower.
inline constexpr int kMaxDepth = 40;

// Inserts `entry` (a complete leaf entry: index key, then the pk as 8 big-endian bytes)
// into the tree rooted at `root` (0 = empty) and returns the root afterwards, which
// differs from `root` after the first insert and after a root split. The new entry lands
// after every equal key. Fails with ErrSBTLoadFailed (nothing changed) or
// ErrSBTParentLoadFailed (split halves written).
Result<page::PageID> SBTInsert(page::PageID root, ByteView entry, const page::HandleDb& h);

// Calls `visit` with the 8 pk bytes of every entry whose key lies between the bounds, in
// ascending key order (descending when `reverse`), equal keys in insertion order
// (reversed when `reverse`), until `visit` returns false. An absent bound leaves its side
// open. An unreadable node ends the scan; the result is always success.
Status SBTRangeScan(page::PageID root, const page::HandleDb& h, KeyBound start, bool startInclusive,
                    KeyBound end, bool endInclusive, bool reverse, const Visit& visit);

}  // namespace kyvo::core::index::btree

#endif  // KYVO_CORE_INDEX_BTREE_SECONDARY_H_
