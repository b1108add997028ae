/*
 * Implements the compose index's entry kind. compareComposeKey orders fixed-width key parts, and
 * Insert uses it to binary-search the sorted entry area, then shifts later entries up one slot to
 * open a gap. CreateDataPage only fails, and DataEntry hands out one shared page object.
 */
#include "kyvo/core/index/composepage/compose_entry_page.h"

#include <algorithm>
#include <cstring>

#include "kyvo/common/endian.h"

namespace kyvo::core::index::composepage {

int compareComposeKey(ByteView entryKey, ByteView key) {
  const std::size_t n = entryKey.size();
  // Copying `key` into an entry-width buffer truncates a longer key and zero-pads a shorter one,
  // so both sides are exactly n bytes; e.g. entryKey {0,0,1} against key {0,0} is compared with
  // {0,0,0} and returns 1.
  Bytes padded(n, 0);
  std::copy_n(key.begin(), std::min(key.size(), n), padded.begin());

  std::size_t off = 0;
  // Big-endian word loads make an unsigned word comparison agree with bytewise order; the loop
  // stops at the last whole word, leaving n % 8 bytes for the byte loop.
  for (; off + 8 <= n; off += 8) {
    const std::uint64_t a = LoadBE64(entryKey.data() + off);
    const std::uint64_t b = LoadBE64(padded.data() + off);
    if (a != b) return a < b ? -1 : 1;
  }
  for (; off < n; ++off) {
    if (entryKey[off] != padded[off]) return entryKey[off] < padded[off] ? -1 : 1;
  }
  return 0;
}

Result<PageID> ComposeEntryPage::CreateDataPage(const HandleDb&, ByteView, std::uint64_t,
                                                ByteView) {
  return Fail(ErrNoDataPages);
}

Status ComposeEntryPage::Insert(const HandleDb&, std::span<std::uint8_t> entries,
                                std::uint16_t entryLen, std::uint32_t count, ByteView key,
                                std::uint64_t pk, ByteView) {
  const std::size_t el = entryLen;
  // The area must hold the count existing entries plus the new one; e.g. entryLen 16 and count 3
  // need at least 64 bytes.
  if (el < kComposePKSize || entries.size() / el < std::size_t{count} + 1) {
    return Fail(ErrEntryArea);
  }
  const std::size_t keyLen = el - kComposePKSize;
  std::uint8_t* base = entries.data();

  // Binary search for the first entry whose key is not below `key`.
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compareComposeKey(ByteView(base + mid * el, keyLen), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Shifts entries lo..count-1 up one slot; memmove because source and destination overlap. With
  // lo == count nothing moves and the entry is appended.
  std::memmove(base + (lo + 1) * el, base + lo * el, (count - lo) * el);
  std::uint8_t* slot = base + lo * el;
  // Zeroing first gives a short key the same zero padding that compareComposeKey assumes when
  // comparing.
  std::fill_n(slot, keyLen, std::uint8_t{0});
  std::copy_n(key.begin(), std::min(key.size(), keyLen), slot);
  StoreBE64(slot + keyLen, pk);
  return {};
}

std::shared_ptr<IDateEntry> ComposeEntry::DataEntry() {
  // Stateless, so one immutable instance can serve every index.
  static const std::shared_ptr<IDateEntry> page = std::make_shared<ComposeEntryPage>();
  return page;
}

}  // namespace kyvo::core::index::composepage
