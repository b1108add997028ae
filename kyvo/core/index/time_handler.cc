#include "kyvo/core/index/time_handler.h"

#include <algorithm>
#include <compare>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/chain_util.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/index/timeindex/time_data_page.h"
#include "kyvo/core/rows/data_page.h"

namespace kyvo::core::index {
namespace {

using page::IndexHead;
using page::PageBuf;
using timeindex::kTimePageIDSize;

// One chain page held in memory during a range scan.
using pageInfo = ChainPage;

// The data-entry kind reports a new data page by this text, whatever its identity.
constexpr std::string_view kNeedNewEntryText = "need new index entry";

// Orders keys bytewise as unsigned bytes over the shorter length, then the shorter
// sequence first.
int tiCmp(ByteView a, ByteView b) {
  const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Position of the first of the `count` entries at `entries` whose key part is not below
// the key part of `entry`.
std::size_t entryLowerBound(const std::uint8_t* entries, std::uint32_t count, std::size_t el,
                            ByteView entry) {
  const std::size_t keyLen = el - kTimePageIDSize;
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compareEntryKeys(ByteView(entries + mid * el, el), entry, keyLen) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A chain page that Insert may search and write: its id and the key part of its last
// entry.
struct ChainSummary {
  PageID id = 0;
  Bytes last;
};

// Puts `entry` on chain page `id` in key order, splitting the page when it is full (see
// the header for the rule), so the chain stays in order.
Status placeEntry(const HandleDb& h, PageID id, ByteView entry) {
  auto buf = page::NewPageBuf();
  if (auto st = h.ReadPage(id, *buf); !st) return st;
  IndexHead head = IndexHead::Decode(*buf);
  if (chainPageHasRoom(head)) {
    insertEntrySorted(*buf, head, entry);
    return h.SavePage(id, *buf);
  }

  const std::size_t el = head.EntryLen;
  std::uint8_t* entries = buf->data() + kChainEntriesOffset;
  const std::size_t pos = entryLowerBound(entries, head.Count, el, entry);
  if (pos == head.Count) {
    auto added = linkNewIndexPage(h, id, head.EntryLen, entry);
    return added ? Status{} : Fail(added.error());
  }
  const ByteView tail(entries + pos * el, (head.Count - pos) * el);
  auto added = linkNewIndexPage(h, id, head.EntryLen, tail);
  if (!added) return Fail(added.error());
  std::fill(entries + pos * el, entries + std::size_t{head.Count} * el, std::uint8_t{0});
  head.Hdr.NextPage = *added;
  head.Count = static_cast<std::uint32_t>(pos);
  head.Hdr.UseSize = static_cast<std::uint32_t>(kChainEntriesOffset + pos * el);
  insertEntrySorted(*buf, head, entry);
  return h.SavePage(id, *buf);
}

// The access path of one time-series table; see TimeIndexHandler::OpenPrimary.
class TimePrimary final : public PrimaryAccess {
 public:
  explicit TimePrimary(const HandleDb& h) : h_(h) {}

  Status Remove(PageID& entryPage, ByteView key, std::uint64_t pk) override {
    Result<SlotAt> at = findSlot(entryPage, key, pk);
    if (!at) return Fail(at.error());
    if (at->othersLive) return markDeleted(*at);

    // The row is its page's last live one: the page leaves the table. Its entry is
    // found first, so that a chain that cannot be read changes nothing.
    PageID prev = 0, chainPage = 0, chainPrev = 0;
    std::uint32_t pos = 0;
    auto walked = walkIndexChain(h_, entryPage, [&](PageID id, const PageBuf& buf, const IndexHead& hd) {
      if (chainPageConsistent(hd) && hd.EntryLen >= kTimePageIDSize) {
        for (std::uint32_t i = 0; i < hd.Count; ++i) {
          const std::uint8_t* e = buf.data() + kChainEntriesOffset + std::size_t{i} * hd.EntryLen;
          if (LoadBE32(e + hd.EntryLen - kTimePageIDSize) == at->page) {
            chainPage = id;
            chainPrev = prev;
            pos = i;
            return false;
          }
        }
      }
      prev = id;
      return true;
    });
    if (!walked) return Fail(walked.error());
    // A page no consistent entry names (a damaged chain) keeps the row, marked deleted.
    if (chainPage == 0) return markDeleted(*at);
    PageID entry = entryPage;
    if (auto st = removeChainEntry(h_, entry, chainPrev, chainPage, pos); !st) return st;
    h_.FreePage(at->page);
    entryPage = entry;
    std::erase_if(dir_, [&](const DirEntry& d) { return d.page == at->page; });
    return {};
  }

  Status Overwrite(PageID entryPage, ByteView key, std::uint64_t pk, ByteView image) override {
    Result<SlotAt> at = findSlot(entryPage, key, pk);
    if (!at) return Fail(at.error());
    if (at->len != datapage::layout::kPKSize + image.size()) return Fail(ErrOverwriteLength);
    Result<PageBuf*> buf = h_.Modify(at->page, /*fresh=*/false);
    if (!buf) return Fail(buf.error());
    std::copy(image.begin(), image.end(),
              (*buf)->begin() + static_cast<std::ptrdiff_t>(at->offset + datapage::layout::kLenWordSize +
                                                            datapage::layout::kPKSize));
    return {};
  }
  Status Insert(PageID& entryPage, ByteView key, std::uint64_t pk, ByteView image) override {
    TimeIndexHandler handler;
    PageID entry = entryPage;
    Result<PageID> r = handler.Insert(h_, entry, key, pk, image, key.size());
    if (!r) return Fail(r.error());
    entryPage = entry;
    dirBuilt_ = false;
    return {};
  }

  Result<std::optional<RowRef>> FindByKey(PageID entryPage, ByteView key) override {
    std::optional<RowRef> found;
    Status walked = forEachPage(entryPage, false, [&](const page::PageRef& image) {
      const std::optional<ByteView> row =
          datapage::DataPageView(*image).FindByKey(key, kRowKeyOffset);
      if (row) found = RowRef{image, *row};
      return !found;
    });
    if (!walked) return Fail(walked.error());
    return found;
  }

  std::optional<RowRef> FindByPK(PageID entryPage, std::uint64_t pk) override {
    lookupError_ = {};
    if (!dirBuilt_) {
      if (Status st = buildDirectory(entryPage); !st) {
        lookupError_ = st;
        return std::nullopt;
      }
    }
    for (const DirEntry& e : dir_) {
      if (pk < e.minPK || pk > e.maxPK) continue;
      Result<page::PageRef> image = h_.Fetch(e.page);
      if (!image) {
        if (lookupError_) lookupError_ = Fail(image.error());
        continue;
      }
      if (std::optional<ByteView> row = datapage::DataPageView(**image).FindByPK(pk)) {
        lookupError_ = {};
        return RowRef{std::move(*image), *row};
      }
    }
    return std::nullopt;
  }
  Status LastLookupError() const override { return lookupError_; }

  Status ScanBatches(PageID entryPage, KeyBound start, bool startInclusive, KeyBound end,
                     bool endInclusive, bool reverse, const RowBatchVisit& visit) override {
    if (start && end) {
      const int c = tiCmp(*start, *end);
      if (c > 0 || (c == 0 && !(startInclusive && endInclusive))) return {};
    }
    std::vector<ByteView> rows;
    return forEachPage(entryPage, reverse, [&](const page::PageRef& image) {
      rows.clear();
      datapage::DataPageView(*image).Walk([&](ByteView row, bool deleted) {
        if (!deleted) rows.push_back(row);
        return true;
      });
      if (reverse) std::reverse(rows.begin(), rows.end());
      return rows.empty() || visit(std::span<const ByteView>(rows));
    });
  }

  std::optional<Bytes> LastKey(PageID, ByteView) override { return std::nullopt; }
  // A time index names data pages, not rows: its rows are counted by reading them.
  std::optional<std::uint64_t> CountKeys(PageID, KeyBound, bool, KeyBound, bool) override {
    return std::nullopt;
  }
  void Reset() override { dirBuilt_ = false; }

 private:
  // Where the time index finds a row's key: behind its pk and version byte.
  static constexpr std::size_t kRowKeyOffset = 9;
  // The bytes of a key a removal compares with the row: the time.
  static constexpr std::size_t kTimeKeySize = timeindex::kTimeSize;

  struct DirEntry {
    std::uint64_t minPK = 0;
    std::uint64_t maxPK = 0;
    PageID page = 0;
  };

  // Where a live stored row stands: its data page, the offset of its slot's length word,
  // the stored row's length, and whether the page holds other live rows.
  struct SlotAt {
    PageID page = 0;
    std::size_t offset = 0;
    std::size_t len = 0;
    bool othersLive = false;
  };

  // The slot of the live row numbered `pk`, found through the directory, whose key (the
  // bytes behind pk and version byte) begins with `key`. Fails with ErrEntryNotFound
  // when there is none, and with the read error of a chain or data page.
  Result<SlotAt> findSlot(PageID entryPage, ByteView key, std::uint64_t pk) {
    if (!dirBuilt_) {
      if (Status st = buildDirectory(entryPage); !st) return Fail(st.error());
    }
    for (const DirEntry& e : dir_) {
      if (pk < e.minPK || pk > e.maxPK) continue;
      Result<page::PageRef> image = h_.Fetch(e.page);
      if (!image) return Fail(image.error());
      std::optional<SlotAt> found;
      bool others = false;
      const std::uint8_t* base = (*image)->data();
      datapage::DataPageView(**image).Walk([&](ByteView row, bool deleted) {
        if (deleted) return true;
        const bool match = row.size() >= datapage::layout::kPKSize && LoadBE64(row.data()) == pk &&
                           !found;
        if (!match) {
          others = true;
        } else {
          found = SlotAt{e.page,
                         static_cast<std::size_t>(row.data() - base) - datapage::layout::kLenWordSize,
                         row.size(), false};
        }
        return true;
      });
      if (!found) continue;
      const std::size_t n = std::min(key.size(), kTimeKeySize);
      const std::size_t rowKey = found->offset + datapage::layout::kLenWordSize + kRowKeyOffset;
      if (found->len < kRowKeyOffset + n ||
          !std::equal(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n), base + rowKey)) {
        return Fail(ErrEntryNotFound);
      }
      found->othersLive = others;
      return *found;
    }
    return Fail(ErrEntryNotFound);
  }

  // Sets the deleted bit of the slot.
  Status markDeleted(const SlotAt& at) {
    Result<PageBuf*> buf = h_.Modify(at.page, /*fresh=*/false);
    if (!buf) return Fail(buf.error());
    std::uint8_t* word = (*buf)->data() + at.offset;
    StoreLE32(word, LoadLE32(word) | datapage::layout::kDeletedBit);
    return {};
  }

  // Calls fn(image) for every data page in chain order (reversed when `reverse`) until
  // fn returns false. Fails with the read error of a chain page or a data page: a scan
  // never passes over rows it cannot read.
  template <typename Fn>
  Status forEachPage(PageID entryPage, bool reverse, Fn&& fn) {
    TimeIndexHandler handler;
    Result<std::vector<PageID>> ids = handler.GetDataPageIDs(h_, entryPage);
    if (!ids) return Fail(ids.error());
    if (reverse) std::reverse(ids->begin(), ids->end());
    for (PageID id : *ids) {
      Result<page::PageRef> image = h_.Fetch(id);
      if (!image) return Fail(image.error());
      if (!fn(*image)) return {};
    }
    return {};
  }

  // Builds the pk directory of the data pages. Fails with the read error of a chain page
  // or a data page; the directory is left unbuilt then.
  Status buildDirectory(PageID entryPage) {
    dir_.clear();
    TimeIndexHandler handler;
    Result<std::vector<PageID>> ids = handler.GetDataPageIDs(h_, entryPage);
    if (!ids) return Fail(ids.error());
    std::vector<DirEntry> dir;
    for (PageID id : *ids) {
      Result<page::PageRef> image = h_.Fetch(id);
      if (!image) return Fail(image.error());
      const datapage::DataPageView v(**image);
      if (v.Count() > 0) dir.push_back({v.MinPK(), v.MaxPK(), id});
    }
    dir_ = std::move(dir);
    dirBuilt_ = true;
    return {};
  }

  HandleDb h_;
  bool dirBuilt_ = false;
  Status lookupError_;  // see LastLookupError
  std::vector<DirEntry> dir_;
};

}  // namespace

std::unique_ptr<PrimaryAccess> TimeIndexHandler::OpenPrimary(const HandleDb& h) {
  return std::make_unique<TimePrimary>(h);
}

int compareEntryKeys(ByteView a, ByteView b, std::size_t keyLen) {
  const int c = std::memcmp(a.data(), b.data(), keyLen);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void insertEntrySorted(std::span<std::uint8_t> buf, IndexHead& hdr, ByteView entry) {
  const std::size_t el = hdr.EntryLen;
  Bytes padded(el, 0);
  std::copy_n(entry.begin(), std::min(entry.size(), el), padded.begin());

  std::uint8_t* entries = buf.data() + kChainEntriesOffset;
  const std::size_t at = entryLowerBound(entries, hdr.Count, el, padded);
  std::memmove(entries + (at + 1) * el, entries + at * el, (hdr.Count - at) * el);
  std::copy(padded.begin(), padded.end(), entries + at * el);
  hdr.Count += 1;
  hdr.Hdr.UseSize += hdr.EntryLen;
  hdr.Encode(buf);
}

const IndexKind& TimeIndexHandler::Kind() const {
  static constexpr IndexKind kKind{.name = "time",
                                   .storesRows = true,
                                   .uniqueKeys = false,
                                   .keyStandsFirst = false,
                                   .scanWithinBounds = false,
                                   .shape = IndexShape::kChain};
  return kKind;
}

Status TimeIndexHandler::Remove(const HandleDb& h, PageID& entryPage, ByteView key,
                                std::uint64_t pk) {
  return OpenPrimary(h)->Remove(entryPage, key, pk);
}

std::shared_ptr<IDateEntry> TimeIndexHandler::getDataEntry() const {
  IEntry* codec = Compose().GetEntryHandler(page::IndexTypeTime);
  return codec == nullptr ? nullptr : codec->DataEntry();
}

Result<PageID> TimeIndexHandler::Insert(const HandleDb& h, PageID& entryPage, ByteView key,
                                        std::uint64_t pk, ByteView row, std::size_t keyLen) {
  const std::shared_ptr<IDateEntry> de = getDataEntry();
  if (de == nullptr) return Fail(ErrNoDataEntry);
  if (keyLen + kTimePageIDSize > kChainEntryRoom) return Fail(ErrIndexEntryTooLong);
  const auto el = static_cast<std::uint16_t>(keyLen + kTimePageIDSize);
  Bytes entryKey(keyLen, 0);
  std::copy_n(key.begin(), std::min(key.size(), keyLen), entryKey.begin());

  // Gather the entries of every chain page this insert may use, in chain order, so the
  // data page search sees the whole chain.
  std::vector<ChainSummary> usable;
  Bytes all;
  PageID lastPage = 0;
  auto walked = walkIndexChain(h, entryPage, [&](PageID id, const PageBuf& buf, const IndexHead& hd) {
    lastPage = id;
    if (chainPageConsistent(hd) && hd.EntryLen == el && hd.Count > 0) {
      const auto* first = buf.data() + kChainEntriesOffset;
      const auto* last = first + std::size_t{hd.Count - 1} * el;
      usable.push_back({id, Bytes(last, last + keyLen)});
      all.insert(all.end(), first, first + std::size_t{hd.Count} * el);
    }
    return true;
  });
  if (!walked) return Fail(walked.error());

  Bytes entry = entryKey;
  entry.resize(el);
  if (usable.empty()) {
    auto dp = de->CreateDataPage(h, key, pk, row);
    if (!dp) return Fail(dp.error());
    StoreBE32(entry.data() + keyLen, *dp);
    PageID first = entryPage;
    if (auto st = writeToNewIndexPage(h, first, entry, lastPage); !st) return Fail(st.error());
    entryPage = first;
    return entryPage;
  }

  // Room for one more entry behind the last receives the id of a new data page.
  const std::size_t total = all.size() / el;
  all.resize(all.size() + el);
  auto st = de->Insert(h, all, el, static_cast<std::uint32_t>(total), key, pk, row);
  if (st) return entryPage;
  if (st.error().message().find(kNeedNewEntryText) == std::string::npos) {
    return Fail(st.error());
  }
  std::copy_n(all.begin() + total * el, kTimePageIDSize, entry.begin() + keyLen);

  // The first page whose last key is not below the new one keeps the chain in order.
  std::size_t place = usable.size() - 1;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (compareEntryKeys(usable[i].last, entry, keyLen) >= 0) {
      place = i;
      break;
    }
  }
  if (auto placed = placeEntry(h, usable[place].id, entry); !placed) {
    return Fail(placed.error());
  }
  return entryPage;
}

Result<std::vector<PageID>> TimeIndexHandler::GetDataPageIDs(const HandleDb& h,
                                                             PageID entryPage) {
  std::vector<PageID> ids;
  std::unordered_set<PageID> seen;
  Result<std::vector<pageInfo>> chain = readIndexChain(h, entryPage, kTimePageIDSize);
  if (!chain) return Fail(chain.error());
  for (const pageInfo& p : *chain) {
    for (std::uint32_t i = 0; i < p.count; ++i) {
      const PageID id = LoadBE32(p.Entry(i).last(kTimePageIDSize).data());
      if (id != 0 && seen.insert(id).second) ids.push_back(id);
    }
  }
  return ids;
}

Result<std::vector<PageID>> TimeIndexHandler::Pages(const HandleDb& h, PageID entryPage) {
  Result<std::vector<PageID>> chain = chainPageIDs(h, entryPage);
  if (!chain) return chain;
  std::vector<PageID> out = *chain;
  std::unordered_set<PageID> seen(out.begin(), out.end());
  for (PageID chainPage : *chain) {
    Result<page::PageRef> buf = h.Fetch(chainPage);
    if (!buf) return Fail(buf.error());
    const IndexHead head = IndexHead::Decode(**buf);
    if (head.EntryLen < kTimePageIDSize) continue;  // names no data page a reader follows
    const std::uint32_t n = usableEntryCount(head);
    std::vector<PageID> named;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* e = (*buf)->data() + kChainEntriesOffset + std::size_t{i} * head.EntryLen;
      named.push_back(LoadBE32(e + head.EntryLen - kTimePageIDSize));
    }
    buf.value().reset();
    for (PageID id : named) {
      if (id == 0 || !seen.insert(id).second) continue;
      Result<page::PageRef> data = h.Fetch(id);
      if (!data) return Fail(data.error());
      if (page::PageHdr::Decode(**data).Type != page::PageTypeData) {
        return Fail(ErrTimeDataPageDamaged);
      }
      out.push_back(id);
    }
  }
  return out;
}

std::vector<Bytes> TimeIndexHandler::ReadDataPageRows(const HandleDb& h, PageID dataPage) {
  auto dp = datapage::DataPage::Load(h, dataPage);
  if (!dp) return {};
  return dp->GetAllRows();
}

Status TimeIndexHandler::RangeScan(const HandleDb& h, PageID entryPage, KeyBound start,
                                   KeyBound end, bool startInclusive, bool endInclusive,
                                   bool reverse, const Visit& visit) {
  if (entryPage == 0) return {};
  return TimePrimary(h).Scan(entryPage, start, startInclusive, end, endInclusive, reverse, visit);
}

}  // namespace kyvo::core::index
