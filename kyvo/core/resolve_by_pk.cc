// The lookup of a stored row by its pk through the table's primary index
// (`IndexMetaPage::ResolveByPK`). Secondary and compose index scans yield pks; query
// execution turns each back into the stored row here.
//
// The first live catalog record of type 2 (primary-key tree) or 1 (time index) decides:
// - Type 2: the tree's data page list in leaf order is cached in `primaryDPs` (cleared by
//   every InsertRow). A binary search finds the first page whose largest pk is at or
//   above the pk, and that page is searched when its pk range holds the pk. Keys supplied
//   out of pk order (an explicit key 42 followed by automatic keys) make the pages' pk
//   ranges non-monotonic along the list; when the binary search misses, a walk over the
//   list searches every page whose [min, max] pk range holds the pk, so every stored row
//   is found.
// - Type 1: the time index's entry pages are walked from the first, each entry's data
//   page (the entry's last 4 bytes, big-endian; 0 = none) searched in entry order.
//
// Every read is untrusted: pages that cannot be read are skipped or end the walk, entry
// counts are limited to what fits a page, and the chain walk stops at a page seen twice.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/datapage/data_page.h"
#include "kyvo/core/index_meta_page.h"

namespace kyvo::core {
namespace {

using index::datapage::DataPage;
using page::PageID;

// The row numbered by `key` on data page `id` when the page's pk range holds `pk`.
std::optional<Bytes> searchPage(const page::HandleDb& h, PageID id, std::uint64_t pk,
                                std::span<const std::uint8_t> key) {
  Result<DataPage> dp = DataPage::Load(h, id);
  if (!dp || dp->Count() == 0 || dp->MinPK() > pk || dp->MaxPK() < pk) return std::nullopt;
  return dp->FindRowByPK(key);
}

std::optional<Bytes> resolvePrimary(const page::HandleDb& h, const std::vector<PageID>& dps,
                                    std::uint64_t pk, std::span<const std::uint8_t> key) {
  // First page whose largest pk is at or above pk.
  std::size_t lo = 0;
  std::size_t hi = dps.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    Result<DataPage> dp = DataPage::Load(h, dps[mid]);
    if (dp && dp->Count() > 0 && dp->MaxPK() >= pk) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo < dps.size()) {
    if (auto row = searchPage(h, dps[lo], pk, key)) return row;
  }
  for (std::size_t i = 0; i < dps.size(); ++i) {
    if (i == lo) continue;
    if (auto row = searchPage(h, dps[i], pk, key)) return row;
  }
  return std::nullopt;
}

std::optional<Bytes> resolveTime(const page::HandleDb& h, PageID first,
                                 std::span<const std::uint8_t> key) {
  constexpr std::size_t kEntryArea = page::kPageSize - page::kIndexHeadSize;
  constexpr std::size_t kPageIDSize = 4;
  auto buf = page::NewPageBuf();
  std::unordered_set<PageID> seen;
  for (PageID id = first; id != 0 && seen.insert(id).second;) {
    if (!h.ReadPage(id, *buf)) return std::nullopt;
    const page::IndexHead hd = page::IndexHead::Decode(*buf);
    // An entry too short to hold a page id names no data page.
    if (hd.EntryLen >= kPageIDSize) {
      const std::size_t n = std::min<std::size_t>(hd.Count, kEntryArea / hd.EntryLen);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* entry = buf->data() + page::kIndexHeadSize + i * hd.EntryLen;
        const PageID dpID = LoadBE32(entry + hd.EntryLen - kPageIDSize);
        if (dpID == 0) continue;
        Result<DataPage> dp = DataPage::Load(h, dpID);
        if (!dp) continue;
        if (auto row = dp->FindRowByPK(key)) return row;
      }
    }
    id = hd.Hdr.NextPage;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> IndexMetaPage::ResolveByPK(std::uint64_t pk,
                                                const std::vector<types::FieldInfo>& /*fields*/) {
  std::array<std::uint8_t, 8> key;
  StoreBE64(key.data(), pk);
  const IndexMeta* primary = primaryIndex();
  if (primary == nullptr) return std::nullopt;
  if (primary->IndexType == page::IndexTypePrimary) {
    if (!primaryDPs) primaryDPs = index::btree::GetDataPageIDs(handle_, primary->EntryPage);
    return resolvePrimary(handle_, *primaryDPs, pk, key);
  }
  return resolveTime(handle_, primary->EntryPage, key);
}

}  // namespace kyvo::core
