/*
 * Adapts the secondary-key B+tree in btree/secondary.h to the index-handler interface. Insert
 * builds each fixed-length entry from a column key and a pk and hands it to the tree. Insert and
 * Remove write the tree's returned root back into the caller's entry page only on success, while
 * RangeScan and Pages pass straight through. The data-page methods return nothing because the tree
 * holds no rows.
 */
#include "kyvo/core/index/btree_handler.h"

#include <algorithm>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/secondary.h"
#include "kyvo/core/index/btree/secondary_layout.h"

namespace kyvo::core::index {

const IndexKind& BTreeHandler::Kind() const {
  static constexpr IndexKind kKind{.name = "secondary B+tree",
                                   .storesRows = false,
                                   .uniqueKeys = false,
                                   .keyStandsFirst = false,
                                   .scanWithinBounds = true,
                                   .shape = IndexShape::kTree};
  return kKind;
}

Result<std::vector<PageID>> BTreeHandler::GetDataPageIDs(const HandleDb&, PageID) {
  return std::vector<PageID>();
}

Result<PageID> BTreeHandler::Insert(const HandleDb& h, PageID& entryPage, ByteView key,
                                    std::uint64_t pk, ByteView, std::size_t keyLen) {
  // This check runs before any page is touched, so an oversized key length fails without changing
  // the entry page.
  if (keyLen > btree::sbt_layout::KeyLen(btree::sbt_layout::kMaxEntryLen)) {
    return Fail(btree::ErrSBTEntryLength);
  }
  // The buffer starts zero-filled, so a key shorter than keyLen is padded: key {9} with keyLen 3
  // becomes 9, 0, 0, followed by the pk bytes.
  Bytes entry(keyLen + btree::sbt_layout::kSuffixSize, 0);
  // At most keyLen bytes are copied, so a longer key is cut; {9, 8, 7, 6, 5} with keyLen 3 keeps
  // 9, 8, 7.
  std::copy_n(key.begin(), std::min(key.size(), keyLen), entry.begin());
  StoreBE64(entry.data() + keyLen, pk);
  Result<PageID> root = btree::SBTInsert(entryPage, entry, h);
  // Returning before the assignment keeps the caller's entry page as it was.
  if (!root) return root;
  entryPage = *root;
  return root;
}

Status BTreeHandler::RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                               bool startInclusive, bool endInclusive, bool reverse,
                               const Visit& visit) {
  return btree::SBTRangeScan(entryPage, h, start, startInclusive, end, endInclusive, reverse,
                             visit);
}

Status BTreeHandler::Remove(const HandleDb& h, PageID& entryPage, ByteView key,
                            std::uint64_t pk) {
  // The key is passed on unaltered, and the tree supplies the new root, which may be 0.
  Result<PageID> root = btree::SBTRemove(entryPage, key, pk, h);
  // The error is rewrapped as a Status, and the entry page is left alone.
  if (!root) return Fail(root.error());
  entryPage = *root;
  return {};
}

Result<std::vector<PageID>> BTreeHandler::Pages(const HandleDb& h, PageID entryPage) {
  return btree::SBTPages(entryPage, h);
}

std::vector<Bytes> BTreeHandler::ReadDataPageRows(const HandleDb&, PageID) { return {}; }

}  // namespace kyvo::core::index
