/*
 * Implements DataPage over one in-memory page buffer. New and Load build the object with the slot
 * count and dataEnd as its working state, AppendRow writes slots and updates the pk range in the
 * buffer, and Save copies the two counters back into the buffer before writing it. Every reader
 * goes through walkSlots, which bounds the walk by count, dataEnd and the page size, so lookups
 * and scans treat damaged pages alike. The min and max pk live only in the buffer and are read
 * straight from it.
 */
#include "kyvo/core/index/datapage/data_page.h"

#include <algorithm>
#include <utility>

#include "kyvo/common/endian.h"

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

DataPage::DataPage(const HandleDb& h, page::PageID id, std::unique_ptr<page::PageBuf> buf,
                   std::uint32_t count, std::uint32_t dataEnd)
    : handle_(h), pageID_(id), buf_(std::move(buf)), count_(count), dataEnd_(dataEnd) {}

DataPage DataPage::New(const HandleDb& h) {
  const page::PageID id = h.NewPage();
  auto buf = page::NewPageBuf();
  page::PageHdr hdr;
  hdr.Type = page::PageTypeData;
  hdr.PageID = id;
  // UseSize starts at the slot area offset, matching dataEnd_ of 40 for an empty page.
  hdr.UseSize = kSlotsOff;
  hdr.Encode(*buf);
  return DataPage(h, id, std::move(buf), 0, kSlotsOff);
}

Result<DataPage> DataPage::Load(const HandleDb& h, page::PageID id) {
  auto buf = page::NewPageBuf();
  if (auto st = h.ReadPage(id, *buf); !st) return Fail(st.error());
  // The counters are taken as stored, without checks; AppendRow and walkSlots validate them where
  // they are used.
  const std::uint32_t count = LoadLE32(&(*buf)[kCountOff]);
  const std::uint32_t dataEnd = LoadLE32(&(*buf)[page::hdr_off::kUseSize]);
  return DataPage(h, id, std::move(buf), count, dataEnd);
}

void DataPage::Save() {
  // count_ and dataEnd_ are kept outside the buffer while appending, so they must be written back
  // here before the save, or the saved image would carry the old counters.
  StoreLE32(&(*buf_)[page::hdr_off::kUseSize], dataEnd_);
  StoreLE32(&(*buf_)[kCountOff], count_);
  (void)handle_.SavePage(pageID_, *buf_);
}

Status DataPage::AppendRow(ByteView storedRow) {
  const std::size_t len = storedRow.size();
  if (len > kMaxStoredRow) return Fail(ErrRowTooLarge);
  // This is checked before the room test: a dataEnd below 40 would place the new slot over the
  // header.
  if (dataEnd_ < kSlotsOff || dataEnd_ > page::kPageSize) return Fail(ErrDataPageCorrupt);
  // Example: an empty page has dataEnd 40, so the largest row of 16340 bytes ends exactly at 16384
  // and is accepted.
  if (dataEnd_ + kLenWordSize + len > page::kPageSize) return Fail(ErrPageFull);

  std::uint8_t* slot = buf_->data() + dataEnd_;
  StoreLE32(slot, static_cast<std::uint32_t>(len));
  std::copy(storedRow.begin(), storedRow.end(), slot + kLenWordSize);
  dataEnd_ += static_cast<std::uint32_t>(kLenWordSize + len);
  ++count_;

  // A row without a full pk still counts as a slot but cannot take part in the pk range.
  if (len < kPKSize) return {};
  std::uint8_t* minPK = buf_->data() + kMinPKOff;
  std::uint8_t* maxPK = buf_->data() + kMaxPKOff;
  // When this is the page's first slot, both bounds are set from it instead of being compared with
  // the bytes already at offsets 24 and 32.
  if (count_ == 1) {
    std::copy_n(storedRow.begin(), kPKSize, minPK);
    std::copy_n(storedRow.begin(), kPKSize, maxPK);
    return {};
  }
  const std::uint64_t pk = LoadBE64(storedRow.data());
  // Comparing as big-endian u64 matches the byte order in which the bounds are stored, so MinPK
  // and MaxPK read them back unchanged.
  if (pk < LoadBE64(minPK)) std::copy_n(storedRow.begin(), kPKSize, minPK);
  if (pk > LoadBE64(maxPK)) std::copy_n(storedRow.begin(), kPKSize, maxPK);
  return {};
}

template <typename Fn>
void DataPage::walkSlots(Fn&& fn) const {
  // Both counters come from disk: bound the walk by the page as well as by dataEnd.
  const std::size_t end = std::min<std::size_t>(dataEnd_, page::kPageSize);
  std::size_t off = kSlotsOff;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (off + kLenWordSize > end) return;
    const std::uint32_t word = LoadLE32(buf_->data() + off);
    // Masking off bit 31 keeps a deleted slot's length usable, so the walk can step past it.
    const std::size_t len = word & kLengthMask;
    // Both checks stop the walk before a view is built that would reach past min(dataEnd, page
    // size).
    if (off + kLenWordSize + len > end) return;
    ByteView row(buf_->data() + off + kLenWordSize, len);
    if (!fn(row, (word & kDeletedBit) != 0)) return;
    off += kLenWordSize + len;
  }
}

std::optional<Bytes> DataPage::FindRowByPK(ByteView key) const {
  if (key.size() < kPKSize) return std::nullopt;
  const std::uint64_t want = LoadBE64(key.data());
  std::optional<Bytes> found;
  walkSlots([&](ByteView row, bool deleted) {
    if (deleted || row.size() < kPKSize) return true;
    const std::uint64_t pk = LoadBE64(row.data());
    if (pk == want) {
      found.emplace(row.begin(), row.end());
      return false;
    }
    // Example: searching for pk 25 on rows 10, 20, 30 skips 10 and 20, stops at 30 and returns
    // nullopt.
    return pk < want;  // pks ascend along the page: a larger one ends the search
  });
  return found;
}

std::optional<Bytes> DataPage::FindRowByIndexKey(ByteView key, std::size_t offset) const {
  if (key.size() < kPKSize) return std::nullopt;
  std::optional<Bytes> found;
  walkSlots([&](ByteView row, bool deleted) {
    // The last test ensures offset + 8 <= row size; it is written as a subtraction after the size
    // check, so it cannot overflow. For example, a 16-byte row accepts offsets 0 through 8.
    if (deleted || row.size() < kPKSize || row.size() - kPKSize < offset) return true;
    if (!std::equal(key.begin(), key.begin() + kPKSize, row.begin() + offset)) return true;
    found.emplace(row.begin(), row.end());
    return false;
  });
  return found;
}

std::vector<Bytes> DataPage::GetAllRows() const {
  std::vector<Bytes> rows;
  walkSlots([&](ByteView row, bool deleted) {
    if (!deleted) rows.emplace_back(row.begin(), row.end());
    return true;
  });
  return rows;
}

std::uint64_t DataPage::MinPK() const { return LoadBE64(buf_->data() + kMinPKOff); }

std::uint64_t DataPage::MaxPK() const { return LoadBE64(buf_->data() + kMaxPKOff); }

bool DataPage::IsFull(std::size_t n) const {
  // 64-bit sum: a damaged dataEnd near 2^32 must not wrap into "room left".
  return std::uint64_t{dataEnd_} + kLenWordSize + n >= page::kPageSize;
}

}  // namespace kyvo::core::index::datapage
