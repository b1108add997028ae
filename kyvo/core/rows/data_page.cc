/*
 * Implements the reads and appends on data page images. DataPageView walks the slots of an image
 * in place, and each read is bounded by the stored count, dataEnd and the page size. DataPage
 * wraps an image in one of three forms: a new page in its own buffer, a loaded page sharing the
 * cached image, or a page edited in place. Its lookups all go through View(). Writers append
 * through AppendSlot, either directly or by way of AppendRow, which keeps UseSize, the count and
 * the pk range in step. Deleting a row only sets the high bit of its length word, so walks still
 * step over deleted slots by their length.
 */
#include "kyvo/core/rows/data_page.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kyvo::core::index::datapage {

using layout::kCountOff;
using layout::kDeletedBit;
using layout::kLengthMask;
using layout::kLenWordSize;
using layout::kMaxPKOff;
using layout::kMaxStoredRow;
using layout::kMinPKOff;
using layout::kPKSize;
using layout::kSlotsOff;

std::optional<ByteView> DataPageView::FindByPK(std::uint64_t pk) const {
  const std::uint32_t count = Count();
  const std::size_t end = std::min<std::size_t>(DataEnd(), page::kPageSize);
  if (count == 0 || end < kSlotsOff + kLenWordSize) return std::nullopt;
  // The guess: equal slots and consecutive pks put pk at slot pk - MinPK.
  const std::uint64_t minPK = MinPK();
  const std::size_t stride = kLenWordSize + (LoadLE32(p_ + kSlotsOff) & kLengthMask);
  // The stride must cover the length word plus the 8 pk bytes, so the pk read at the guessed slot
  // stays inside that slot.
  if (pk >= minPK && pk - minPK < count && stride > kLenWordSize + kPKSize - 1) {
    // Example: minPK 100, pk 103 and a first slot length of 56 give stride 60, so the guess is at
    // 40 + 3 * 60 = 220; the check below keeps the guessed slot within dataEnd.
    const std::uint64_t at = kSlotsOff + (pk - minPK) * stride;
    if (at + stride <= end) {
      const std::uint32_t word = LoadLE32(p_ + at);
      const std::uint8_t* row = p_ + at + kLenWordSize;
      // The word must equal the first slot's length exactly, and a set deleted bit makes the word
      // too large to match. A wrong length or pk falls through to the walk.
      if (word + kLenWordSize == stride && LoadBE64(row) == pk) {
        return ByteView(row, stride - kLenWordSize);  // a live slot (deleted bit clear)
      }
    }
  }
  std::optional<ByteView> found;
  // The walk is the fallback for any page the guess misses, such as a page holding rows of
  // differing lengths.
  Walk([&](ByteView row, bool deleted) {
    if (deleted || row.size() < kPKSize) return true;
    const std::uint64_t have = LoadBE64(row.data());
    if (have == pk) {
      found = row;
      return false;
    }
    return have < pk;  // pks ascend along the page: a larger one ends the search
  });
  return found;
}

std::optional<ByteView> DataPageView::FindByKey(ByteView key, std::size_t offset) const {
  if (key.size() < kPKSize) return std::nullopt;
  std::optional<ByteView> found;
  // The key column is not ordered along the page, so every slot is tested with no early stop.
  Walk([&](ByteView row, bool deleted) {
    // A row needs offset + 8 bytes for the compared range; the subtraction comes after the size
    // check, so it cannot wrap.
    if (deleted || row.size() < kPKSize || row.size() - kPKSize < offset) return true;
    if (std::memcmp(key.data(), row.data() + offset, kPKSize) != 0) return true;
    found = row;
    return false;
  });
  return found;
}

std::uint32_t DataPageView::LiveCount(std::uint32_t atMost) const {
  std::uint32_t live = 0;
  Walk([&](ByteView, bool deleted) {
    if (!deleted) ++live;
    // Returning false once atMost is reached stops the walk. For example, LiveCount(1) tells
    // whether any live row remains, reading only as far as the first live slot.
    return live < atMost;
  });
  return live;
}

void MarkSlotDeleted(std::span<std::uint8_t, page::kPageSize> image, std::size_t slotOffset) {
  std::uint8_t* word = image.data() + slotOffset;
  StoreLE32(word, LoadLE32(word) | kDeletedBit);
}

bool DataPageView::HasRoom(std::size_t n) const {
  const std::uint32_t dataEnd = DataEnd();
  if (dataEnd < kSlotsOff || dataEnd > page::kPageSize) return false;
  return n <= kMaxStoredRow && std::uint64_t{dataEnd} + kLenWordSize + n <= page::kPageSize;
}

void InitDataPage(std::span<std::uint8_t, page::kPageSize> image, PageID id) {
  std::fill(image.begin(), image.end(), std::uint8_t{0});
  page::PageHdr hdr;
  hdr.Type = page::PageTypeData;
  hdr.PageID = id;
  hdr.UseSize = kSlotsOff;
  hdr.Encode(image);
}

Status AppendSlot(std::span<std::uint8_t, page::kPageSize> image, ByteView storedRow) {
  const std::size_t len = storedRow.size();
  if (len > kMaxStoredRow) return Fail(ErrRowTooLarge);
  std::uint8_t* p = image.data();
  const std::uint32_t dataEnd = LoadLE32(p + page::hdr_off::kUseSize);
  if (dataEnd < kSlotsOff || dataEnd > page::kPageSize) return Fail(ErrDataPageCorrupt);
  // dataEnd is at most 16384 here, so the sum cannot wrap. A slot that ends exactly at the page
  // end is accepted.
  if (dataEnd + kLenWordSize + len > page::kPageSize) return Fail(ErrPageFull);

  std::uint8_t* slot = p + dataEnd;
  StoreLE32(slot, static_cast<std::uint32_t>(len));
  if (len > 0) std::memcpy(slot + kLenWordSize, storedRow.data(), len);
  StoreLE32(p + page::hdr_off::kUseSize, static_cast<std::uint32_t>(dataEnd + kLenWordSize + len));
  const std::uint32_t count = LoadLE32(p + kCountOff) + 1;
  StoreLE32(p + kCountOff, count);

  if (len < kPKSize) return {};
  std::uint8_t* minPK = p + kMinPKOff;
  std::uint8_t* maxPK = p + kMaxPKOff;
  // A count of 1 means this is the page's first slot, so its pk sets both bounds rather than being
  // compared with the zeroed fields.
  if (count == 1) {
    std::memcpy(minPK, storedRow.data(), kPKSize);
    std::memcpy(maxPK, storedRow.data(), kPKSize);
    return {};
  }
  const std::uint64_t pk = LoadBE64(storedRow.data());
  if (pk < LoadBE64(minPK)) std::memcpy(minPK, storedRow.data(), kPKSize);
  if (pk > LoadBE64(maxPK)) std::memcpy(maxPK, storedRow.data(), kPKSize);
  return {};
}

DataPage DataPage::New(const HandleDb& h) {
  DataPage dp(h, h.NewPage());
  dp.own_ = std::make_unique<page::PageBuf>();
  InitDataPage(*dp.own_, dp.pageID_);
  dp.image_ = dp.own_.get();
  return dp;
}

Result<DataPage> DataPage::Load(const HandleDb& h, page::PageID id) {
  Result<page::PageRef> image = h.Fetch(id);
  if (!image) return Fail(image.error());
  DataPage dp(h, id);
  dp.shared_ = std::move(*image);
  dp.image_ = dp.shared_.get();
  return dp;
}

Result<DataPage> DataPage::Edit(const HandleDb& h, page::PageID id) {
  Result<page::PageBuf*> image = h.Modify(id, /*fresh=*/false);
  if (!image) return Fail(image.error());
  DataPage dp(h, id);
  dp.inPlace_ = *image;
  dp.image_ = dp.inPlace_;
  return dp;
}

Status DataPage::Save() {
  // Only an image held in own_ is written. A page opened with Edit already changed the cache, and
  // a loaded page that was never appended to has nothing to write.
  if (!own_) return {};
  return handle_.SavePage(pageID_, *own_);
}

Status DataPage::AppendRow(ByteView storedRow) {
  if (inPlace_ != nullptr) return AppendSlot(*inPlace_, storedRow);
  // The copy leaves the shared image untouched; Save later writes own_.
  if (!own_) {
    // A loaded page shares the cached image, which must not change under other readers.
    own_ = std::make_unique<page::PageBuf>(*image_);
    image_ = own_.get();
    shared_.reset();
  }
  return AppendSlot(*own_, storedRow);
}

std::optional<Bytes> DataPage::FindRowByPK(ByteView key) const {
  if (key.size() < kPKSize) return std::nullopt;
  std::optional<ByteView> row = View().FindByPK(LoadBE64(key.data()));
  if (!row) return std::nullopt;
  return Bytes(row->begin(), row->end());
}

std::optional<Bytes> DataPage::FindRowByIndexKey(ByteView key, std::size_t offset) const {
  std::optional<ByteView> row = View().FindByKey(key, offset);
  if (!row) return std::nullopt;
  return Bytes(row->begin(), row->end());
}

std::vector<Bytes> DataPage::GetAllRows() const {
  std::vector<Bytes> rows;
  View().Walk([&](ByteView row, bool deleted) {
    if (!deleted) rows.emplace_back(row.begin(), row.end());
    return true;
  });
  return rows;
}

bool DataPage::IsFull(std::size_t n) const {
  // 64-bit sum: a damaged dataEnd near 2^32 must not wrap into "room left".
  return std::uint64_t{View().DataEnd()} + kLenWordSize + n >= page::kPageSize;
}

}  // namespace kyvo::core::index::datapage
