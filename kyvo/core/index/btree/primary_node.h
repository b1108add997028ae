// Node pages of the primary-key B+tree, and the `bt` helpers that read and change them.
//
// The tree operations in primary.h are built from these helpers; tests use them to check
// routing directly. Every node is an index page (IndexHead, little-endian) followed by
// fixed 12-byte entries:
//
//   offset 0   width 1   Hdr.Type      5 (PageTypeIndex)
//   offset 4   width 4   Hdr.PageID    own page id
//   offset 8   width 4   Hdr.PrePage   leaves: previous leaf in key order (0 first);
//                                      internal nodes: 0
//   offset 12  width 4   Hdr.NextPage  leaves: next leaf in key order (0 last);
//                                      internal nodes: 0
//   offset 16  width 4   Hdr.UseSize   32 + 12 * Count
//   offset 20  width 1   IndexType     2 (IndexTypePrimary)
//   offset 22  width 2   EntryLen      12
//   offset 24  width 4   Count         number of entries
//   offset 28  width 1   IsLeaf        1 leaf, 0 internal node
//   offset 32  12*Count  entries       see below; bytes past the last entry unspecified
//
// Entry (12 bytes, the same in leaves and internal nodes):
//   offset 0   width 8   key           index key bytes, a shorter key zero-padded
//   offset 8   width 4   page id, BE   leaf: data page of the row; internal: child node
//
// Routing: in an internal node the key of entry i is an exclusive upper bound for the
// keys under child i; a search key goes to the first entry whose key is greater, or to
// the last entry when none is. The last entry's key plays no part in routing.
#ifndef KYVO_CORE_INDEX_BTREE_PRIMARY_NODE_H_
#define KYVO_CORE_INDEX_BTREE_PRIMARY_NODE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/common/error.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index::btree {

using page::HandleDb;
using page::PageID;
using ByteView = std::span<const std::uint8_t>;

namespace pklayout {
// The IndexType byte of every node's header.
inline constexpr std::uint8_t kNodeIndexType = page::IndexTypePrimary;
inline constexpr std::size_t kEntryLen = 12;
inline constexpr std::size_t kKeyLen = 8;
inline constexpr std::size_t kChildOff = 8;  // page id inside an entry
inline constexpr std::size_t kEntriesOff = page::kIndexHeadSize;
// Entries that fit the 16352 bytes after the header.
inline constexpr std::size_t kMaxEntries = (page::kPageSize - kEntriesOff) / kEntryLen;
// Where a range scan finds a leaf key inside a stored row: behind the 8-byte pk and the
// 1-byte schema version, the first column of the row image.
inline constexpr std::size_t kRowKeyOffset = 9;
// Bound on the levels a descent passes. Even at fill factor 50 a node holds about 340
// entries after a split, so a real tree of 2^32 pages stays far below it; a deeper
// descent means a damaged file (for example a child link pointing back up).
inline constexpr std::size_t kMaxTreeHeight = 32;
}  // namespace pklayout

// The errors of the tree, with the messages callers rely on.
inline const Error ErrLoadFailed = Error::Define("kyvo.btree.ErrLoadFailed", "load failed");
inline const Error ErrParentLoadFailed =
    Error::Define("kyvo.btree.ErrParentLoadFailed", "parent load failed");

// One 12-byte entry as stored.
using btEntry = std::array<std::uint8_t, pklayout::kEntryLen>;

// Builds an entry from the key's first 8 bytes (zero-padded) and `pid` big-endian.
btEntry btMakeEntry(ByteView key, PageID pid);

// Orders two keys as byte strings: bytewise unsigned, and a proper prefix first.
// Returns <0, 0 or >0.
int btCompareKeys(ByteView a, ByteView b);

// A node as the engine works with it: the cached page image and its decoded header. A
// node loaded for reading (`btLoad`) shares the cached image, read-only; a node opened
// for change (`btEdit`, `btNew`) points at the cache's own buffer, and changes to it are
// changes to the page. `info.Hdr.UseSize` is kept equal to 32 + 12 * Count; `btWrite`
// stores the header into the image.
struct btNode {
  page::PageRef ref;                   // keeps a read-only image alive
  page::PageBuf* mut = nullptr;        // the image of a node opened for change
  std::unique_ptr<page::PageBuf> own;  // a new node's image when the cache refused one
  const page::PageBuf* img = nullptr;  // the image either way
  page::IndexHead info;

  PageID id() const { return info.Hdr.PageID; }
  bool isLeaf() const { return info.IsLeaf != 0; }
  std::uint32_t count() const { return info.Count; }
  // REQUIRES: i < count().
  ByteView key(std::size_t i) const {
    return {img->data() + pklayout::kEntriesOff + i * pklayout::kEntryLen, pklayout::kKeyLen};
  }
  // REQUIRES: i < count().
  PageID child(std::size_t i) const {
    return LoadBE32(img->data() + pklayout::kEntriesOff + i * pklayout::kEntryLen +
                    pklayout::kChildOff);
  }
  // REQUIRES: i < count().
  btEntry entry(std::size_t i) const;
  // Overwrites entry i. REQUIRES: the node is open for change and i < kMaxEntries.
  void setEntry(std::size_t i, const btEntry& e);
};

// An internal node passed on the way down, and the entry followed in it.
struct btPathEntry {
  PageID nodePID = 0;
  std::size_t childIdx = 0;
};

// Reads node `pid`, sharing the cached image. nullopt for page 0, a failed read, or a
// node that cannot be valid: more entries than a page holds, or an internal node without
// entries.
std::optional<btNode> btLoad(const HandleDb& h, PageID pid);

// Opens node `pid` for change in place; nullopt as for btLoad. The caller must hold no
// read-only reference to the page (the page would otherwise be copied first).
std::optional<btNode> btEdit(const HandleDb& h, PageID pid);

// Allocates a page and initialises an empty leaf or internal node on it, open for change;
// its header reaches the image with btWrite.
btNode btNew(const HandleDb& h, bool leaf);

// Stores the node's header into its image. REQUIRES: the node is open for change.
Status btWrite(const HandleDb& h, btNode& n);

// The position of the child entry that routes `key` in internal node `n`: the first
// entry whose key is greater, else the last. REQUIRES: n.count() > 0.
std::size_t btChildIdx(const btNode& n, ByteView key);

// The child page that routes `key` in internal node `n`. REQUIRES: n.count() > 0.
PageID btRoute(const btNode& n, ByteView key);

// The first position in leaf `n` whose key equals `key`, and whether there is one.
std::pair<std::size_t, bool> btLeafFind(const btNode& n, ByteView key);

// The first position in leaf `n` whose key is not below `key`, or Count.
std::size_t btLeafPos(const btNode& n, ByteView key);

// Inserts `e` at `pos`, shifting later entries, and grows Count and UseSize.
// REQUIRES: pos <= n.count() < kMaxEntries.
void btInsEntry(btNode& n, std::size_t pos, const btEntry& e);

// Removes entry `pos`, shifting later entries down, and shrinks Count and UseSize.
// REQUIRES: the node is open for change and pos < n.count().
void btDelEntry(btNode& n, std::size_t pos);

// The first key stored under `n`: its first entry's key for a leaf; for an internal node
// the first key of its leftmost leaf, reached through first entries (nullopt when a node
// on the way cannot be read or the descent is too deep).
std::optional<std::array<std::uint8_t, pklayout::kKeyLen>> btLeftmostKey(const HandleDb& h,
                                                                         const btNode& n);

// Enters the split of node `left` into its parent: `right` is the new right half and
// `promoted` the key separating them. `path` is the descent path down to the parent of
// `left`; an empty path means `left` was the root, and a new root is made. Splits the
// parent in turn when it overflows. Returns the tree's root afterwards (`root` unless a
// new root was made). Fails with ErrParentLoadFailed when a parent cannot be read.
Result<PageID> btPromote(const HandleDb& h, PageID root, std::span<const btPathEntry> path,
                         PageID left, ByteView promoted, PageID right);

}  // namespace kyvo::core::index::btree

#endif  // KYVO_CORE_INDEX_BTREE_PRIMARY_NODE_H_
