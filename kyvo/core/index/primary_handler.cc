#include "kyvo/core/index/primary_handler.h"

#include <algorithm>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/datapage/data_page.h"

namespace kyvo::core::index {

std::vector<PageID> PrimaryHandler::GetDataPageIDs(const HandleDb& h, PageID entryPage) {
  return btree::GetDataPageIDs(h, entryPage);
}

Result<PageID> PrimaryHandler::Insert(const HandleDb& h, PageID& entryPage, ByteView key,
                                      std::uint64_t pk, ByteView row, std::size_t keyLen) {
  Bytes stored(datapage::layout::kPKSize + row.size());
  StoreBE64(stored.data(), pk);
  std::copy(row.begin(), row.end(), stored.begin() + datapage::layout::kPKSize);
  return insertPrebuilt(h, entryPage, key.first(std::min(keyLen, key.size())), stored);
}

Result<PageID> PrimaryHandler::insertPrebuilt(const HandleDb& h, PageID& entryPage, ByteView key,
                                              ByteView storedRow) {
  if (storedRow.size() > datapage::layout::kMaxStoredRow) return Fail(datapage::ErrRowTooLarge);
  datapage::DataPage dp = datapage::DataPage::New(h);
  if (auto st = dp.AppendRow(storedRow); !st) return Fail(st.error());
  dp.Save();

  auto r = btree::BTreePKInsert(entryPage, key, dp.PageID(), h);
  if (!r) {
    // "load failed" leaves the tree untouched, so nothing can name the page.
    if (Is(r.error(), btree::ErrLoadFailed)) h.FreePage(dp.PageID());
    return Fail(r.error());
  }
  if (r->found) {
    h.FreePage(dp.PageID());
    return Fail(btree::ErrDuplicateKey);
  }
  entryPage = r->root;
  return entryPage;
}

Status PrimaryHandler::RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                                 bool startInclusive, bool endInclusive, bool reverse,
                                 const Visit& visit) {
  return btree::BTreePKRangeScan(entryPage, h, start, startInclusive, end, endInclusive, reverse,
                                 visit);
}

std::vector<Bytes> PrimaryHandler::ReadDataPageRows(const HandleDb& h, PageID dataPage) {
  auto dp = datapage::DataPage::Load(h, dataPage);
  if (!dp) return {};
  return dp->GetAllRows();
}

}  // namespace kyvo::core::index
