#include "kyvo/core/index/timeindex/time_data_page.h"

#include <algorithm>

#include "kyvo/common/endian.h"
#include "kyvo/core/rows/data_page.h"

namespace kyvo::core::index::timeindex {
namespace {

using datapage::DataPage;

// pk as 8 big-endian bytes, then the row image.
Bytes storedRow(std::uint64_t pk, ByteView row) {
  Bytes s(datapage::layout::kPKSize + row.size());
  StoreBE64(s.data(), pk);
  std::copy(row.begin(), row.end(), s.begin() + datapage::layout::kPKSize);
  return s;
}

}  // namespace

std::int64_t keyTime(ByteView key) {
  std::uint8_t b[kTimeSize] = {};
  std::copy_n(key.begin(), std::min(key.size(), kTimeSize), b);
  return static_cast<std::int64_t>(LoadBE64(b));
}

PageID findDataPageByTime(ByteView entries, std::uint16_t entryLen, std::uint32_t n, ByteView key) {
  if (entryLen < kTimePageIDSize) return 0;
  n = static_cast<std::uint32_t>(std::min<std::size_t>(n, entries.size() / entryLen));
  if (n == 0) return 0;
  const std::size_t keyLen = entryLen - kTimePageIDSize;
  auto entryTime = [&](std::size_t i) { return keyTime(entries.subspan(i * entryLen, keyLen)); };

  const std::int64_t t = keyTime(key);
  // Find the first entry whose time is above t; the one before it is the answer.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (entryTime(mid) <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return LoadBE32(entries.data() + keyLen);
  // Entries of equal time stand newest first: take the first of the run, the page that
  // is still being filled, not the oldest (and full) one.
  const std::int64_t found = entryTime(lo - 1);
  std::size_t runLo = 0, runHi = lo - 1;
  while (runLo < runHi) {
    const std::size_t mid = runLo + (runHi - runLo) / 2;
    if (entryTime(mid) < found) {
      runLo = mid + 1;
    } else {
      runHi = mid;
    }
  }
  // Times read as signed numbers need not ascend along bytewise-ordered entries; keep
  // the plain answer unless the run search landed on an entry of the same time.
  const std::size_t pick = entryTime(runLo) == found ? runLo : lo - 1;
  return LoadBE32(entries.data() + pick * entryLen + keyLen);
}

Result<PageID> TimeDataPage::CreateDataPage(const HandleDb& h, ByteView, std::uint64_t pk,
                                            ByteView row) {
  const Bytes stored = storedRow(pk, row);
  if (stored.size() > datapage::layout::kMaxStoredRow) return Fail(datapage::ErrRowTooLarge);
  DataPage dp = DataPage::New(h);
  if (auto st = dp.AppendRow(stored); !st) return Fail(st.error());
  if (auto st = dp.Save(); !st) return Fail(st.error());
  return dp.PageID();
}

Status TimeDataPage::Insert(const HandleDb& h, std::span<std::uint8_t> entries,
                            std::uint16_t entryLen, std::uint32_t count, ByteView key,
                            std::uint64_t pk, ByteView row) {
  const Bytes stored = storedRow(pk, row);
  if (stored.size() > datapage::layout::kMaxStoredRow) return Fail(datapage::ErrRowTooLarge);

  const PageID found = findDataPageByTime(entries, entryLen, count, key);
  if (found != 0) {
    bool fits;
    {
      auto loaded = DataPage::Load(h, found);
      if (!loaded) return Fail(loaded.error());
      fits = !loaded->IsFull(stored.size());
    }  // the shared image is released before the page is changed in place
    if (fits) {
      auto dp = DataPage::Edit(h, found);
      if (!dp) return Fail(dp.error());
      return dp->AppendRow(stored);
    }
  }
  DataPage dp = DataPage::New(h);
  if (auto st = dp.AppendRow(stored); !st) return Fail(st.error());
  if (auto st = dp.Save(); !st) return Fail(st.error());

  const std::size_t behind = std::size_t{entryLen} * count;
  if (entries.size() >= behind + kTimePageIDSize) StoreBE32(entries.data() + behind, dp.PageID());
  return Fail(errNeedNewEntry);
}

std::shared_ptr<IDateEntry> IndexTimeEntry::DataEntry() { return std::make_shared<TimeDataPage>(); }

}  // namespace kyvo::core::index::timeindex
