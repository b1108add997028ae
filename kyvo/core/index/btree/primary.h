// The primary-key B+tree: maps a table's key column to the data page holding the row.
//
// Used by the primary access path of type-2 indexes (index/primary_access.h), which stores
// rows on data pages and enters key -> data page here, by the index handler, and by
// `kyvo check`. The node format and the `bt` helpers are in primary_node.h.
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
// keeps the first n/2. Where the new entry lands behind every old entry of the node
// (rising keys), the node keeps all its old entries and the new one starts the new node:
// leaves and inner nodes filled by rising keys stay full, where an even split would leave
// every node behind the insertion point half empty. Readers do not depend on where a
// node splits.
//
// Decisions of this module:
// - The key under which the right half of a split internal node is entered into its
//   parent is the key of the left half's last entry. Every key under the left half is
//   below it and every key under the right half at or above it, so routing stays valid,
//   and choosing it needs no extra page read.
// - Removal takes the entry out of its leaf and does nothing more while the leaf keeps
//   an entry. A leaf left empty leaves the leaf chain and its entry leaves the parent;
//   a parent left empty goes the same way up; every emptied node goes to the free list;
//   a root left with one child gives way to it (repeatedly), and a tree whose last key
//   goes is empty (root 0). Dropping entry i of an internal node keeps routing valid
//   without touching any key: no key is left in the range child i routed, so it joins
//   the next child's range (or, for the last entry, the previous child's). Underfull
//   nodes are neither merged nor refilled from a neighbour: readers and checks rely on
//   none being full, a merge would read and write two more pages on many removals, and
//   a pattern that thins a tree without emptying nodes leaves at worst one node per
//   remaining key range, which a compacting rewrite of the file reclaims. Every page a
//   removal changes is opened before the first change, so an unreadable neighbour or
//   parent fails it with the tree as it was.
// - Every descent is bounded by pklayout::kMaxTreeHeight levels and every leaf-chain walk
//   stops at a page it has already visited, so a damaged file cannot hang an operation.
//   An insert whose descent exceeds the bound fails with "load failed", and so do scans
//   and page lists, as they do at a node that cannot be read or a leaf link that leads
//   to an internal node: a walk never ends short of entries the tree holds. A leaf-chain
//   loop ends a walk at the page seen before.
#ifndef KYVO_CORE_INDEX_BTREE_PRIMARY_H_
#define KYVO_CORE_INDEX_BTREE_PRIMARY_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/core/index/btree/primary_node.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/rows/data_page.h"

namespace kyvo::core::index::btree {

// The outcome of `BTreePKInsert`.
struct PKInsertResult {
  PageID root = 0;      // the tree's root afterwards
  PageID existing = 0;  // when found: the data page of the entry already holding the key
  bool found = false;   // the key was present; the tree is unchanged
};

// Where a key stands in a non-empty tree: the descent path, the leaf and the position in
// it, and whether the key is there.
struct PKPlace {
  PageID root = 0;
  std::vector<btPathEntry> path;  // the internal nodes passed, root first
  PageID leaf = 0;
  std::size_t pos = 0;  // the key's position, or where it would be inserted
  bool found = false;
  PageID existing = 0;  // when found: the data page the entry names
  // The leaf as the descent found it: its entry count, whether one more entry fits
  // without a split, and whether it is the last leaf.
  std::uint32_t leafCount = 0;
  bool leafHasRoom = false;
  bool lastLeaf = false;
};

// Finds where `key` (compared in stored form) stands in the tree rooted at `root`
// (REQUIRES: root != 0), reading nodes only. Fails with ErrLoadFailed when a node on
// the way down cannot be read.
Result<PKPlace> BTreePKLocate(PageID root, ByteView key, const HandleDb& h);

// The place behind the last entry of `leaf` for `key`, without a descent, when `leaf` is
// still a leaf of this kind with no next leaf (the last leaf of a sound tree), holds at
// least one entry, all below `key` (compared in stored form), and takes one more entry
// without a split; nullopt otherwise, and the caller descends with BTreePKLocate. The
// returned place has no path, which is only right because no split follows. A caller that
// remembers the last leaf between inserts asks here instead of trusting what it
// remembered: a leaf count kept beside the tree goes stale whenever a key lands before the
// last entry.
std::optional<PKPlace> BTreePKPlaceBehindLast(PageID root, PageID leaf, ByteView key,
                                              const HandleDb& h);

// Enters (key -> dataPage) at `place`, which BTreePKLocate found for `key` with nothing
// changed in the tree since (REQUIRES: !place.found), and returns the tree's root
// afterwards. Fails with ErrLoadFailed when the leaf can no longer be read, or
// ErrParentLoadFailed when a parent cannot be read while a split is entered (the split
// halves are written; a new right leaf stays reachable through the leaf chain).
Result<PageID> BTreePKInsertAt(const PKPlace& place, ByteView key, PageID dataPage,
                               const HandleDb& h);

// Enters (key -> dataPage) into the tree rooted at `root` (0 = empty tree) and returns
// the new root: BTreePKLocate, then BTreePKInsertAt when the key is new. When the key is
// already present nothing changes and `found` reports the existing entry's data page.
Result<PKInsertResult> BTreePKInsert(PageID root, ByteView key, PageID dataPage, const HandleDb& h);

// The data page of the entry holding `key` (compared in stored form), or nullopt when
// the tree has no such key. Fails with ErrLoadFailed when a node on the way cannot be read.
Result<std::optional<PageID>> BTreePKLookup(PageID root, ByteView key, const HandleDb& h);

// Receives one leaf entry of a walk: its key (8 bytes) and the data page it names;
// returns false to stop.
using EntryVisit = std::function<bool(ByteView key, PageID dataPage)>;

// Visits the leaf entries whose keys lie between the bounds, ascending, or descending when
// `reverse`. An absent bound does not limit. Fails with ErrLoadFailed when a node on the
// way cannot be read (or a leaf link leads to a page that is not a leaf).
Status BTreePKWalk(PageID root, const HandleDb& h, KeyBound start, bool startInclusive,
                   KeyBound end, bool endInclusive, bool reverse, const EntryVisit& visit);

// Finds the stored rows that leaf entries name, page by page: it keeps the data page of
// the last row found and where that row ended, so a walk over entries whose rows stand
// one after another on their pages (every table whose keys rose with its pks) finds each
// row with one look at one slot. Rows are views into the cached images; a view stays
// valid until the next call.
class RowFinder {
 public:
  explicit RowFinder(const HandleDb& h) : h_(h) {}

  // The live stored row on data page `dataPage` whose key (the 8 bytes at offset 9: the
  // first column, behind the pk and the version byte) equals `key`; nullopt when the page
  // cannot be read or holds no such row.
  std::optional<ByteView> Find(PageID dataPage, ByteView key) {
    namespace dl = datapage::layout;
    // The slot right after the last row found, checked here so that a scan's common case
    // costs no call: rows of rising keys stand in key order.
    if (dataPage == page_ && image_ && next_ >= dl::kSlotsOff && key.size() >= pklayout::kKeyLen) {
      const std::uint8_t* base = image_->data();
      const std::size_t end =
          std::min<std::size_t>(LoadLE32(base + page::hdr_off::kUseSize), page::kPageSize);
      if (next_ + dl::kLenWordSize <= end) {
        const std::uint32_t word = LoadLE32(base + next_);
        const std::size_t len = word & dl::kLengthMask;
        const std::uint8_t* row = base + next_ + dl::kLenWordSize;
        if ((word & dl::kDeletedBit) == 0 && len >= pklayout::kRowKeyOffset + pklayout::kKeyLen &&
            next_ + dl::kLenWordSize + len <= end &&
            std::memcmp(row + pklayout::kRowKeyOffset, key.data(), pklayout::kKeyLen) == 0) {
          next_ += dl::kLenWordSize + len;
          return ByteView(row, len);
        }
      }
    }
    return findElsewhere(dataPage, key);
  }

  // The image of the page the last row was found on.
  const page::PageRef& image() const { return image_; }

 private:
  // Find when the row is not in the slot after the last one found: loads the page when
  // it is another, then looks the row up by pk and by key.
  std::optional<ByteView> findElsewhere(PageID dataPage, ByteView key);

  const HandleDb& h_;
  PageID page_ = 0;
  page::PageRef image_;
  std::size_t next_ = 0;  // offset of the slot after the last row found, 0 if none
};

// Visits the stored rows (8-byte big-endian pk + row image) whose keys lie between the
// bounds, ascending, or descending when `reverse`, handed out in runs of rows that stand
// on one data page, at most 256 rows each (one call per run, not per row). An absent
// bound does not limit. Each row is found on its entry's data page by the 8 key bytes at
// offset 9 of the stored row. Stops when `visit` returns false. Fails as BTreePKWalk,
// with the read error of a data page that cannot be loaded, and with
// datapage::ErrDataPageCorrupt when the page an entry names does not hold its row (the
// rows before it are handed out first): a scan never returns fewer rows than are stored.
Status BTreePKRangeScan(PageID root, const HandleDb& h, KeyBound start, bool startInclusive,
                        KeyBound end, bool endInclusive, bool reverse, const RowBatchVisit& visit);

// The data pages named by the leaf entries, in key order, each once (at its first
// occurrence). Empty for root 0. Fails with ErrLoadFailed when a node cannot be read.
Result<std::vector<PageID>> GetDataPageIDs(const HandleDb& h, PageID root);

// Every node of the tree rooted at `root` (0 = empty tree: none), each once: the nodes
// reached from the root through child links, then any leaf reached only along the leaf
// chain (the right half of a split whose parent could not be updated). Fails with
// ErrLoadFailed when a node cannot be read or the tree is deeper than a valid tree,
// so a caller freeing the pages never frees only a part.
Result<std::vector<PageID>> BTreePKNodes(const HandleDb& h, PageID root);

// Removes the entry at `place`, which BTreePKLocate found for a key with nothing changed
// in the tree since (REQUIRES: place.found), and returns the tree's root afterwards (0
// once the tree is empty). A leaf left empty leaves the leaf chain, the entry naming it
// leaves its parent, and so on up: every node left without entries goes to the free list
// (`h.FreePage`), and a root left with a single child gives way to that child. Every
// page to change is read before the first one is changed: a leaf, neighbour leaf or
// parent that cannot be read fails with ErrLoadFailed or ErrParentLoadFailed and the
// tree is unchanged.
Result<PageID> BTreePKRemoveAt(const PKPlace& place, const HandleDb& h);

// The page id of the last leaf, reached through the last entry of every internal node;
// 0 when a node cannot be read (or the descent is too deep).
PageID BTreeFindRightmostLeaf(PageID root, const HandleDb& h);

// The greatest key of the tree and the data page its entry names; nullopt for an empty
// tree or when a node on the way cannot be read.
std::optional<std::pair<std::array<std::uint8_t, pklayout::kKeyLen>, PageID>> BTreePKLastEntry(
    PageID root, const HandleDb& h);

}  // namespace kyvo::core::index::btree

#endif  // KYVO_CORE_INDEX_BTREE_PRIMARY_H_
