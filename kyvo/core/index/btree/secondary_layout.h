// On-disk layout of the secondary-key B+tree's node pages, shared by the code that writes
// nodes (insert, splits) and the code that reads them (descents, scans, tests).
//
// A node is an index page (page.h): IndexHead, then `Count` entries of `EntryLen` = L
// bytes each from offset 32. L is the index key length plus 8 and is the same in every
// node of one tree.
//
// IndexHead values in a node (little-endian, see page.h):
//   Hdr.Type      5 (PageTypeIndex)
//   Hdr.PageID    the node's own page id
//   Hdr.PrePage   leaves: previous leaf in key order (0 for the first); inner nodes: 0
//   Hdr.NextPage  leaves: next leaf in key order (0 for the last); inner nodes: 0
//   Hdr.UseSize   32 + L * Count
//   IndexType     5 (IndexTypeSecondary), whether the catalog says 3 or 5
//   EntryLen      L
//   IsLeaf        1 for a leaf, 0 for an inner node
// Bytes past the last entry are written as zero.
//
// Leaf entry (L bytes):
//   offset 0      width L-8  index key: the column's bytes as the row image holds them
//   offset L-8    width 8    pk of the row, big-endian
//
// Inner entry (L bytes):
//   offset 0      width L-8  separator: the index key of the first leaf entry under the
//                            child when the entry was made (a lower bound of its keys)
//   offset L-8    width 4    zero
//   offset L-4    width 4    child page id, big-endian
#ifndef KYVO_CORE_INDEX_BTREE_SECONDARY_LAYOUT_H_
#define KYVO_CORE_INDEX_BTREE_SECONDARY_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "kyvo/common/endian.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index::btree::sbt_layout {

// The IndexType byte of every node's header, whether the catalog says 3 or 5.
inline constexpr std::uint8_t kNodeIndexType = page::IndexTypeSecondary;

// Bytes after the key in every entry: the pk in a leaf, zero + child id in an inner node.
inline constexpr std::size_t kSuffixSize = 8;
// Offset of the child id from the end of an inner entry.
inline constexpr std::size_t kChildFromEnd = 4;
// Width of a separator as promoted into a parent: the key plus the four zero bytes.
inline constexpr std::size_t kSeparatorExtra = 4;

// Entry lengths a tree accepts. The upper bound keeps at least four entries in a node at
// the lowest fill factor ((8192 - 32) / 4), so both halves of every split keep entries;
// the widest column (256 bytes) gives 264.
inline constexpr std::size_t kMinEntryLen = kSuffixSize;
inline constexpr std::size_t kMaxEntryLen = (page::kPageSize / 2 - page::kIndexHeadSize) / 4;

inline constexpr bool ValidEntryLen(std::size_t len) {
  return len >= kMinEntryLen && len <= kMaxEntryLen;
}

// The key length of a tree whose entries are `len` bytes long.
inline constexpr std::size_t KeyLen(std::size_t len) { return len - kSuffixSize; }

// UseSize of a node holding `count` entries of `len` bytes.
inline constexpr std::size_t UseSizeFor(std::size_t count, std::size_t len) {
  return page::kIndexHeadSize + count * len;
}

// The index key (leaf) or separator key (inner) of an entry.
inline std::span<const std::uint8_t> EntryKey(std::span<const std::uint8_t> e) {
  return e.first(KeyLen(e.size()));
}

// The pk bytes of a leaf entry: what a scan hands to its visitor.
inline std::span<const std::uint8_t> EntryPK(std::span<const std::uint8_t> e) {
  return e.last(kSuffixSize);
}

// The child page of an inner entry.
inline page::PageID EntryChild(std::span<const std::uint8_t> e) {
  return LoadBE32(e.data() + e.size() - kChildFromEnd);
}

// Writes an inner entry into `e` (its full length): the first KeyLen bytes of `sep`
// (zero-padded when shorter), four zero bytes, then `child`.
inline void StoreInnerEntry(std::span<std::uint8_t> e, std::span<const std::uint8_t> sep,
                            page::PageID child) {
  const std::size_t keyLen = KeyLen(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = i < keyLen && i < sep.size() ? sep[i] : 0;
  StoreBE32(e.data() + e.size() - kChildFromEnd, child);
}

}  // namespace kyvo::core::index::btree::sbt_layout

#endif  // KYVO_CORE_INDEX_BTREE_SECONDARY_LAYOUT_H_
