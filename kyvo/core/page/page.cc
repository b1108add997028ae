/*
 * Reads and writes the common page header and the index page header at fixed little-endian
 * offsets. Also reads the head of a page through the HandleDb hooks and turns the fill-factor
 * setting into a split size.
 */
#include "kyvo/core/page/page.h"

#include <algorithm>

#include "kyvo/common/endian.h"

namespace kyvo::core::page {

PageHdr PageHdr::Decode(std::span<const std::uint8_t> b) {
  PageHdr h;
  h.Type = b[hdr_off::kType];
  h.PageID = LoadLE32(&b[hdr_off::kPageID]);
  h.PrePage = LoadLE32(&b[hdr_off::kPrePage]);
  h.NextPage = LoadLE32(&b[hdr_off::kNextPage]);
  h.UseSize = LoadLE32(&b[hdr_off::kUseSize]);
  return h;
}

void PageHdr::Encode(std::span<std::uint8_t> b) const {
  // Zeroing all 20 bytes first writes the reserved bytes 1..3 as zero instead of leaving old bytes
  // in place.
  std::fill_n(b.begin(), kPageHdrSize, std::uint8_t{0});
  b[hdr_off::kType] = Type;
  StoreLE32(&b[hdr_off::kPageID], PageID);
  StoreLE32(&b[hdr_off::kPrePage], PrePage);
  StoreLE32(&b[hdr_off::kNextPage], NextPage);
  StoreLE32(&b[hdr_off::kUseSize], UseSize);
}

IndexHead IndexHead::Decode(std::span<const std::uint8_t> b) {
  IndexHead h;
  h.Hdr = PageHdr::Decode(b);
  h.IndexType = b[hdr_off::kIndexType];
  h.EntryLen = LoadLE16(&b[hdr_off::kEntryLen]);
  h.Count = LoadLE32(&b[hdr_off::kCount]);
  h.IsLeaf = b[hdr_off::kIsLeaf];
  return h;
}

void IndexHead::Encode(std::span<std::uint8_t> b) const {
  Hdr.Encode(b);
  // Hdr.Encode clears only bytes 0..19, so this zeroes 20..31, including the reserved bytes 21 and
  // 29..31.
  std::fill_n(b.begin() + kPageHdrSize, kIndexHeadSize - kPageHdrSize, std::uint8_t{0});
  b[hdr_off::kIndexType] = IndexType;
  StoreLE16(&b[hdr_off::kEntryLen], EntryLen);
  StoreLE32(&b[hdr_off::kCount], Count);
  b[hdr_off::kIsLeaf] = IsLeaf;
}

Status HandleDb::ReadHead(PageID id, std::span<std::uint8_t> b) const {
  // PeekHead can read without caching the page. Without it, the whole cached image is fetched and
  // its prefix is copied.
  if (PeekHead) return PeekHead(id, b);
  Result<PageRef> image = Fetch(id);
  if (!image) return Fail(image.error());
  std::copy_n((*image)->begin(), std::min(b.size(), kPageSize), b.begin());
  return {};
}

// For example, 30 becomes 50 and 120 becomes 100.
int EffectiveFillFactor() { return std::clamp(BTreeFillFactor, 50, 100); }

std::uint32_t SplitThreshold() {
  // The multiplication comes before the division, so no precision is lost. For example, 75 gives
  // 75*16384/100 = 12288, and 100 gives 16384.
  return static_cast<std::uint32_t>(EffectiveFillFactor()) * kPageSize / 100;
}

}  // namespace kyvo::core::page
