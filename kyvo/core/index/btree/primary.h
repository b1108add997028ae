// The primary-key B+tree: maps a table's key column to the data page holding the row.
//
// Used by the primary index handler (which stores each row on a data page of its own and
// enters key -> data page here), by the index catalog's duplicate check, and by the lookup
// by pk (which searches the data page list in leaf order). The node format and the `bt`
// helpers are in primary_node.h.
//
// Invariants: leaf entries ascend by key, each key once; every leaf key is below the
// first key of the next leaf; leaves are doubly linked in key order; in an internal node
// the key of entry i bounds child i from above (exclusive) and child i+1 from below
// (inclusive); all leaves sit at the same depth; the root is a leaf until the first split.
//
// Keys compare as byte strings (bytewise unsigned, a proper prefix first). A key is
// stored as its first 8 bytes, zero-padded; inserts and lookups use that stored form.
// The primary index's key column is the table's 8-byte integer key, big-endian, so key
// order is numeric order.
//
// A node splits when its UseSize plus the 12 bytes about to be added would exceed
// page::SplitThreshold(). A split leaf keeps the first (c+1)/2 of its c+1 entries; the
// promoted key is the first key of the new right leaf. A split internal node of n entries
// keeps the first n/2.
//
// Decisions of this module:
// - The key under which the right half of a split internal node is entered into its
//   parent is the key of the left half's last entry. Every key under the left half is
//   below it and every key under the right half at or above it, so routing stays valid,
//   and choosing it needs no extra page read.
// - Every descent is bounded by pklayout::kMaxTreeHeight levels and every leaf-chain walk
//   stops at a page it has already visited, so a damaged file cannot hang an operation.
//   An insert whose descent exceeds the bound fails with "load failed"; scans and page
//   lists end quietly. A leaf link that leads to an internal node ends a walk.
#ifndef KYVO_CORE_INDEX_BTREE_PRIMARY_H_
#define KYVO_CORE_INDEX_BTREE_PRIMARY_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/index/btree/primary_node.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index::btree {

// A key that the primary index already holds. The tree reports it as `found`; the
// handler and the index catalog turn it into this error.
inline const Error ErrDuplicateKey = Error::Define("kyvo.btree.ErrDuplicateKey", "duplicate key");

// The outcome of `BTreePKInsert`.
struct PKInsertResult {
  PageID root = 0;      // the tree's root afterwards
  PageID existing = 0;  // when found: the data page of the entry already holding the key
  bool found = false;   // the key was present; the tree is unchanged
};

// Enters (key -> dataPage) into the tree rooted at `root` (0 = empty tree) and returns
// the new root. When the key is already present nothing changes and `found` reports the
// existing entry's data page. Fails with ErrLoadFailed when a node on the way down cannot
// be read (nothing changed), or ErrParentLoadFailed when a parent cannot be read while a
// split is entered (the split halves are written; a new right leaf stays reachable
// through the leaf chain).
Result<PKInsertResult> BTreePKInsert(PageID root, ByteView key, PageID dataPage, const HandleDb& h);

// The data page of the entry holding `key` (compared in stored form), or nullopt when
// the tree has no such key. Fails with ErrLoadFailed when a node on the way cannot be read.
Result<std::optional<PageID>> BTreePKLookup(PageID root, ByteView key, const HandleDb& h);

// Visits the stored rows (8-byte big-endian pk + row image) whose keys lie between the
// bounds, ascending, or descending when `reverse`. An absent bound does not limit. Each
// row is found on its entry's data page by the 8 key bytes at offset 9 of the stored row;
// a data page that cannot be loaded or a row not found there is skipped. Stops when
// `visit` returns false. A node that cannot be read ends the scan. Always succeeds.
Status BTreePKRangeScan(PageID root, const HandleDb& h, KeyBound start, bool startInclusive,
                        KeyBound end, bool endInclusive, bool reverse, const Visit& visit);

// The data pages named by the leaf entries, in key order, each once (at its first
// occurrence). Empty for root 0; a node that cannot be read ends the list.
std::vector<PageID> GetDataPageIDs(const HandleDb& h, PageID root);

// The page id of the last leaf, reached through the last entry of every internal node;
// 0 when a node cannot be read (or the descent is too deep).
PageID BTreeFindRightmostLeaf(PageID root, const HandleDb& h);

}  // namespace kyvo::core::index::btree

#endif  // KYVO_CORE_INDEX_BTREE_PRIMARY_H_
