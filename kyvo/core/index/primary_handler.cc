#include "kyvo/core/index/primary_handler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/rows/data_page.h"

namespace kyvo::core::index {
namespace {

using datapage::DataPageView;
namespace dl = datapage::layout;

// The access path of one table's primary-key index; see the header for its decisions.
class TreePrimary final : public PrimaryAccess {
 public:
  explicit TreePrimary(const HandleDb& h) : h_(h) {}

  Status Remove(PageID& entryPage, ByteView key, std::uint64_t pk) override;
  Status Overwrite(PageID entryPage, ByteView key, std::uint64_t pk, ByteView image) override;
  Status Insert(PageID& entryPage, ByteView key, std::uint64_t pk, ByteView image) override;
  Result<std::optional<RowRef>> FindByKey(PageID entryPage, ByteView key) override;
  std::optional<RowRef> FindByPK(PageID entryPage, std::uint64_t pk) override;
  Status LastLookupError() const override { return lookupError_; }
  Status ScanBatches(PageID entryPage, KeyBound start, bool startInclusive, KeyBound end,
                     bool endInclusive, bool reverse, const RowBatchVisit& visit) override;
  std::optional<Bytes> LastKey(PageID entryPage, ByteView atMost) override;
  std::optional<std::uint64_t> CountKeys(PageID entryPage, KeyBound start, bool startInclusive,
                                         KeyBound end, bool endInclusive) override;
  void Reset() override { *this = TreePrimary(h_); }

 private:
  // One data page of the directory and the pks it holds.
  struct DirEntry {
    std::uint64_t minPK = 0;
    std::uint64_t maxPK = 0;
    PageID page = 0;
  };

  // The page a row numbered `pk` is appended to, or 0 when a new page must start.
  PageID newestPage(PageID entryPage, std::uint64_t pk);
  // Builds the directory from the data pages the tree names, unless it exists. Fails
  // with the read error of a tree node (the directory is left unbuilt then, and the next
  // call tries again); a data page whose header cannot be read stays out of it, its
  // error kept in dirError_.
  Status ensureDirectory(PageID entryPage);
  // Records that row `pk` went to page `id`.
  void noteRow(PageID id, std::uint64_t pk);
  // Forgets data page `id`, which left the table.
  void forgetPage(PageID id);

  // Where the live row numbered `pk` under `key` stands: the tree's place of the key
  // and the offset of the row's slot on the data page the entry names; whether it is
  // the page's only live row; and the stored row's length. Fails with ErrEntryNotFound
  // when there is no such row.
  struct RowPlace {
    btree::PKPlace place;
    std::size_t slot = 0;
    bool onlyLive = false;
    std::size_t storedLen = 0;
  };
  Result<RowPlace> locateRow(PageID entryPage, ByteView key, std::uint64_t pk);

  // The greatest key, learnt on first use.
  const std::optional<btree::btEntry>& lastEntry(PageID entryPage);

  HandleDb h_;
  bool newestKnown_ = false;
  PageID newest_ = 0;
  // The greatest key (in stored form, with a zero page) once known; the rightmost leaf
  // once an insert went into it without a split. Rising keys then go straight to that
  // leaf, without a descent, while BTreePKPlaceBehindLast finds it still last and with room.
  bool lastKnown_ = false;
  std::optional<btree::btEntry> last_;
  PageID rightLeaf_ = 0;
  bool dirBuilt_ = false;
  bool disjoint_ = true;       // the pages' pk ranges do not overlap
  std::vector<DirEntry> dir_;  // by ascending minPK
  Status dirError_;            // the first header read that failed while building dir_
  Status lookupError_;         // see LastLookupError
};

// Writes one slot (pk big-endian, then the row image) behind the last one of a data page
// image that has room for it (REQUIRES: DataPageView::HasRoom of 8 + image.size()).
void appendRow(page::PageBuf& img, std::uint64_t pk, ByteView image) {
  std::uint8_t* p = img.data();
  const std::uint32_t end = LoadLE32(p + page::hdr_off::kUseSize);
  const auto len = static_cast<std::uint32_t>(dl::kPKSize + image.size());
  StoreLE32(p + end, len);
  StoreBE64(p + end + dl::kLenWordSize, pk);
  if (!image.empty()) std::memcpy(p + end + dl::kLenWordSize + dl::kPKSize, image.data(), image.size());
  StoreLE32(p + page::hdr_off::kUseSize, end + dl::kLenWordSize + len);
  const std::uint32_t count = LoadLE32(p + dl::kCountOff) + 1;
  StoreLE32(p + dl::kCountOff, count);
  if (count == 1 || pk < LoadBE64(p + dl::kMinPKOff)) StoreBE64(p + dl::kMinPKOff, pk);
  if (count == 1 || pk > LoadBE64(p + dl::kMaxPKOff)) StoreBE64(p + dl::kMaxPKOff, pk);
}

Status TreePrimary::Insert(PageID& entryPage, ByteView key, std::uint64_t pk, ByteView image) {
  const std::size_t storedLen = dl::kPKSize + image.size();
  if (storedLen > dl::kMaxStoredRow) return Fail(datapage::ErrRowTooLarge);

  // A key above the greatest goes to the end of the rightmost leaf: when the leaf last
  // written there is still the tree's last leaf and has room, no descent is needed (the
  // leaf itself is asked, so nothing remembered between inserts can place a key wrongly).
  // Otherwise one descent finds both whether the key is new and where its entry goes.
  const btree::btEntry stored = btree::btMakeEntry(key, 0);
  const ByteView k(stored.data(), btree::pklayout::kKeyLen);
  std::optional<btree::PKPlace> place;
  if (entryPage != 0) {
    const std::optional<btree::btEntry>& last = lastEntry(entryPage);
    const bool rising = last && btree::btCompareKeys(k, ByteView(last->data(), btree::pklayout::kKeyLen)) > 0;
    if (rising && rightLeaf_ != 0) {
      place = btree::BTreePKPlaceBehindLast(entryPage, rightLeaf_, key, h_);
    }
    if (!place) {
      Result<btree::PKPlace> located = btree::BTreePKLocate(entryPage, key, h_);
      if (!located) return Fail(located.error());
      if (located->found) return Fail(btree::ErrDuplicateKey);
      place = std::move(*located);
    }
  }

  // The row goes behind the newest row while it fits there and keeps pks ascending.
  PageID dp = newestPage(entryPage, pk);
  page::PageBuf* img = nullptr;
  std::array<std::uint8_t, dl::kSlotsOff> undo{};
  if (dp != 0) {
    Result<page::PageBuf*> m = h_.Modify(dp, /*fresh=*/false);
    if (m) {
      const DataPageView v(**m);
      if (v.HasRoom(storedLen) && (v.Count() == 0 || v.MaxPK() < pk)) {
        img = *m;
        std::memcpy(undo.data(), img->data(), undo.size());
      }
    }
  }
  const bool fresh = img == nullptr;
  if (fresh) {
    dp = h_.NewPage();
    Result<page::PageBuf*> m = h_.Modify(dp, /*fresh=*/true);
    if (!m) return Fail(m.error());
    img = *m;
    datapage::InitDataPage(*img, dp);
  }
  const std::uint32_t oldEnd = LoadLE32(img->data() + page::hdr_off::kUseSize);
  appendRow(*img, pk, image);

  Result<PageID> root = [&]() -> Result<PageID> {
    if (place) return btree::BTreePKInsertAt(*place, key, dp, h_);
    Result<btree::PKInsertResult> r = btree::BTreePKInsert(0, key, dp, h_);
    if (!r) return Fail(r.error());
    return r->root;
  }();
  if (!root) {
    // Nothing may keep a row that no entry names.
    if (fresh) {
      h_.FreePage(dp);
    } else {
      std::memset(img->data() + oldEnd, 0, dl::kLenWordSize + storedLen);
      std::memcpy(img->data(), undo.data(), undo.size());
    }
    return Fail(root.error());
  }
  entryPage = *root;
  noteRow(dp, pk);
  // Keep the greatest key and the rightmost leaf current.
  if (lastKnown_ && (!last_ || btree::btCompareKeys(k, ByteView(last_->data(), btree::pklayout::kKeyLen)) > 0)) {
    last_ = stored;
  }
  if (place && place->lastLeaf && place->leafHasRoom) {
    rightLeaf_ = place->leaf;
  } else {
    rightLeaf_ = 0;  // a split may have made a new rightmost leaf
  }
  return {};
}

Result<TreePrimary::RowPlace> TreePrimary::locateRow(PageID entryPage, ByteView key,
                                                     std::uint64_t pk) {
  if (entryPage == 0) return Fail(ErrEntryNotFound);
  Result<btree::PKPlace> place = btree::BTreePKLocate(entryPage, key, h_);
  if (!place) return Fail(place.error());
  if (!place->found) return Fail(ErrEntryNotFound);
  Result<page::PageRef> image = h_.Fetch(place->existing);
  if (!image) return Fail(image.error());
  const DataPageView v(**image);
  // The entry names the page; the row must be there under both its pk and its key.
  std::optional<ByteView> row = v.FindByPK(pk);
  const btree::btEntry stored = btree::btMakeEntry(key, 0);
  if (!row || row->size() < btree::pklayout::kRowKeyOffset + btree::pklayout::kKeyLen ||
      std::memcmp(row->data() + btree::pklayout::kRowKeyOffset, stored.data(),
                  btree::pklayout::kKeyLen) != 0) {
    return Fail(ErrEntryNotFound);
  }
  RowPlace at;
  at.slot = static_cast<std::size_t>(row->data() - (*image)->data()) - dl::kLenWordSize;
  at.onlyLive = v.LiveCount(/*atMost=*/2) == 1;  // a second live row ends the walk
  at.storedLen = row->size();
  at.place = std::move(*place);
  return at;
}

Status TreePrimary::Remove(PageID& entryPage, ByteView key, std::uint64_t pk) {
  Result<RowPlace> at = locateRow(entryPage, key, pk);
  if (!at) return Fail(at.error());
  const PageID dp = at->place.existing;
  // The data page is opened before the tree changes, so that a page that cannot be
  // changed leaves everything as it was.
  page::PageBuf* img = nullptr;
  if (!at->onlyLive) {
    Result<page::PageBuf*> m = h_.Modify(dp, /*fresh=*/false);
    if (!m) return Fail(m.error());
    img = *m;
  }
  Result<PageID> root = btree::BTreePKRemoveAt(at->place, h_);
  if (!root) return Fail(root.error());
  if (img != nullptr) {
    datapage::MarkSlotDeleted(*img, at->slot);
  } else {
    h_.FreePage(dp);  // its last live row is gone: the page leaves the table
    forgetPage(dp);
  }
  entryPage = *root;

  // The rightmost leaf may have been freed (and its page handed to another structure):
  // the next rising key descends once and learns it again. The greatest key is learnt
  // again when it was the one removed.
  rightLeaf_ = 0;
  const btree::btEntry stored = btree::btMakeEntry(key, 0);
  if (!last_ || std::memcmp(last_->data(), stored.data(), btree::pklayout::kKeyLen) == 0) {
    lastKnown_ = false;
  }
  return {};
}

Status TreePrimary::Overwrite(PageID entryPage, ByteView key, std::uint64_t pk, ByteView image) {
  Result<RowPlace> at = locateRow(entryPage, key, pk);
  if (!at) return Fail(at.error());
  // The caller's promise is checked, since a broken one would leave the entry naming a
  // row under another key or cut the slot chain: same length, and the key in the image
  // (behind the version byte) as stored.
  const btree::btEntry stored = btree::btMakeEntry(key, 0);
  if (dl::kPKSize + image.size() != at->storedLen ||
      std::memcmp(image.data() + btree::pklayout::kRowKeyOffset - dl::kPKSize, stored.data(),
                  btree::pklayout::kKeyLen) != 0) {
    return Fail(ErrRowReshaped);
  }
  Result<page::PageBuf*> m = h_.Modify(at->place.existing, /*fresh=*/false);
  if (!m) return Fail(m.error());
  std::memcpy((*m)->data() + at->slot + dl::kLenWordSize + dl::kPKSize, image.data(), image.size());
  return {};
}

void TreePrimary::forgetPage(PageID id) {
  if (newest_ == id) newestKnown_ = false;
  auto it = std::find_if(dir_.begin(), dir_.end(), [id](const DirEntry& e) { return e.page == id; });
  if (it != dir_.end()) dir_.erase(it);
}

const std::optional<btree::btEntry>& TreePrimary::lastEntry(PageID entryPage) {
  if (!lastKnown_) {
    lastKnown_ = true;
    last_.reset();
    if (auto last = btree::BTreePKLastEntry(entryPage, h_)) {
      last_ = btree::btMakeEntry(ByteView(last->first), 0);
    }
  }
  return last_;
}

PageID TreePrimary::newestPage(PageID entryPage, std::uint64_t pk) {
  if (newestKnown_) return newest_;
  newestKnown_ = true;
  newest_ = 0;
  if (entryPage == 0) return 0;
  // While keys rise with pks, the greatest key's row is the newest.
  if (auto last = btree::BTreePKLastEntry(entryPage, h_)) {
    if (Result<page::PageRef> image = h_.Fetch(last->second)) {
      const DataPageView v(**image);
      if (v.Count() > 0 && v.MaxPK() == pk - 1) return newest_ = last->second;
    }
  }
  // Without a directory no page is known to be the newest: a new one starts.
  if (Status st = ensureDirectory(entryPage); !st) return newest_;
  std::uint64_t best = 0;
  for (const DirEntry& e : dir_) {
    if (newest_ == 0 || e.maxPK >= best) {
      best = e.maxPK;
      newest_ = e.page;
    }
  }
  return newest_;
}

Status TreePrimary::ensureDirectory(PageID entryPage) {
  if (dirBuilt_) return {};
  dir_.clear();
  dirError_ = {};
  // Only the page headers are read: a page that is not cached is not brought in, so a
  // first lookup by pk on a large table neither reads every row nor empties the cache.
  std::array<std::uint8_t, dl::kSlotsOff> head;
  Result<std::vector<PageID>> ids = btree::GetDataPageIDs(h_, entryPage);
  if (!ids) return Fail(ids.error());
  for (PageID id : *ids) {
    if (Status st = h_.ReadHead(id, head); !st) {
      // The page stays out of the directory; a lookup that misses reports why.
      if (dirError_) dirError_ = st;
      continue;
    }
    const std::uint64_t minPK = LoadBE64(head.data() + dl::kMinPKOff);
    const std::uint64_t maxPK = LoadBE64(head.data() + dl::kMaxPKOff);
    if (LoadLE32(head.data() + dl::kCountOff) == 0 || minPK > maxPK) continue;
    dir_.push_back({minPK, maxPK, id});
  }
  std::sort(dir_.begin(), dir_.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.minPK < b.minPK; });
  disjoint_ = true;
  for (std::size_t i = 1; i < dir_.size(); ++i) {
    if (dir_[i].minPK <= dir_[i - 1].maxPK) disjoint_ = false;
  }
  dirBuilt_ = true;
  return {};
}

void TreePrimary::noteRow(PageID id, std::uint64_t pk) {
  newest_ = id;
  newestKnown_ = true;
  if (!dirBuilt_) return;
  if (!dir_.empty() && dir_.back().page == id) {
    dir_.back().maxPK = std::max(dir_.back().maxPK, pk);
    dir_.back().minPK = std::min(dir_.back().minPK, pk);
    return;
  }
  if (!dir_.empty() && pk <= dir_.back().maxPK) disjoint_ = false;
  auto at = std::upper_bound(dir_.begin(), dir_.end(), pk,
                             [](std::uint64_t v, const DirEntry& e) { return v < e.minPK; });
  dir_.insert(at, {pk, pk, id});
}

Result<std::optional<RowRef>> TreePrimary::FindByKey(PageID entryPage, ByteView key) {
  if (entryPage == 0) return std::optional<RowRef>();
  Result<btree::PKPlace> place = btree::BTreePKLocate(entryPage, key, h_);
  if (!place) return Fail(place.error());
  if (!place->found) return std::optional<RowRef>();
  btree::RowFinder finder(h_);
  const btree::btEntry stored = btree::btMakeEntry(key, 0);
  std::optional<ByteView> row =
      finder.Find(place->existing, ByteView(stored.data(), btree::pklayout::kKeyLen));
  if (!row) return std::optional<RowRef>();
  return std::optional<RowRef>(RowRef{finder.image(), *row});
}

std::optional<RowRef> TreePrimary::FindByPK(PageID entryPage, std::uint64_t pk) {
  lookupError_ = {};
  if (entryPage == 0) return std::nullopt;
  if (Status st = ensureDirectory(entryPage); !st) {
    lookupError_ = st;
    return std::nullopt;
  }
  auto search = [&](const DirEntry& e) -> std::optional<RowRef> {
    if (pk < e.minPK || pk > e.maxPK) return std::nullopt;
    Result<page::PageRef> image = h_.Fetch(e.page);
    if (!image) {
      lookupError_ = Fail(image.error());
      return std::nullopt;
    }
    std::optional<ByteView> row = DataPageView(**image).FindByPK(pk);
    if (!row) return std::nullopt;
    return RowRef{std::move(*image), *row};
  };
  // A miss after a page could not be read may be that page's row.
  auto missed = [&]() -> std::optional<RowRef> {
    if (lookupError_ && !dirError_) lookupError_ = dirError_;
    return std::nullopt;
  };
  auto after = std::upper_bound(dir_.begin(), dir_.end(), pk,
                                [](std::uint64_t v, const DirEntry& e) { return v < e.minPK; });
  if (after != dir_.begin()) {
    if (auto row = search(*(after - 1))) return row;
  }
  if (disjoint_) return missed();
  // Overlapping ranges (pages of a damaged or unusual file): try every page that may
  // hold the pk.
  for (auto it = dir_.begin(); it != after; ++it) {
    if (auto row = search(*it)) {
      lookupError_ = {};
      return row;
    }
  }
  return missed();
}

Status TreePrimary::ScanBatches(PageID entryPage, KeyBound start, bool startInclusive, KeyBound end,
                                bool endInclusive, bool reverse, const RowBatchVisit& visit) {
  return btree::BTreePKRangeScan(entryPage, h_, start, startInclusive, end, endInclusive, reverse,
                                 visit);
}

std::optional<std::uint64_t> TreePrimary::CountKeys(PageID entryPage, KeyBound start,
                                                    bool startInclusive, KeyBound end,
                                                    bool endInclusive) {
  std::uint64_t n = 0;
  if (entryPage == 0) return n;
  Status walked = btree::BTreePKWalk(entryPage, h_, start, startInclusive, end, endInclusive,
                                     false, [&n](ByteView, PageID) {
                                       ++n;
                                       return true;
                                     });
  // A tree that cannot be walked is not counted from its keys; the caller counts by a
  // scan, which reports the error.
  if (!walked) return std::nullopt;
  return n;
}

std::optional<Bytes> TreePrimary::LastKey(PageID entryPage, ByteView atMost) {
  if (entryPage == 0) return std::nullopt;
  const std::optional<btree::btEntry>& last = lastEntry(entryPage);
  if (!last) return std::nullopt;
  const btree::btEntry limit = btree::btMakeEntry(atMost, 0);
  const ByteView limitKey(limit.data(), btree::pklayout::kKeyLen);
  // The greatest key is remembered; one above the limit takes one walk down from it.
  if (btree::btCompareKeys(ByteView(last->data(), btree::pklayout::kKeyLen), limitKey) <= 0) {
    return Bytes(last->begin(), last->begin() + btree::pklayout::kKeyLen);
  }
  std::optional<Bytes> found;
  Status walked = btree::BTreePKWalk(entryPage, h_, std::nullopt, true, limitKey, true,
                                     /*reverse=*/true, [&](ByteView key, PageID) {
                                       found = Bytes(key.begin(), key.end());
                                       return false;
                                     });
  if (!walked) return std::nullopt;
  return found;
}

}  // namespace

Result<std::vector<PageID>> PrimaryHandler::GetDataPageIDs(const HandleDb& h, PageID entryPage) {
  return btree::GetDataPageIDs(h, entryPage);
}

Result<std::vector<PageID>> PrimaryHandler::Pages(const HandleDb& h, PageID entryPage) {
  Result<std::vector<PageID>> nodes = btree::BTreePKNodes(h, entryPage);
  if (!nodes) return Fail(nodes.error());
  std::vector<PageID> pages = *nodes;
  const std::unordered_set<PageID> isNode(pages.begin(), pages.end());
  std::unordered_set<PageID> have;
  std::array<std::uint8_t, page::kPageHdrSize> head;
  for (PageID id : *nodes) {
    std::optional<btree::btNode> n = btree::btLoad(h, id);
    if (!n) return Fail(btree::ErrLoadFailed);
    if (!n->isLeaf()) continue;
    for (std::size_t i = 0; i < n->count(); ++i) {
      const PageID dp = n->child(i);
      if (have.contains(dp)) continue;
      // A page that cannot be read or is no data page is not freed as one of this
      // table's: the caller learns of the damage instead.
      if (isNode.contains(dp)) return Fail(datapage::ErrDataPageCorrupt);
      if (Status st = h.ReadHead(dp, head); !st) return Fail(st.error());
      if (page::PageHdr::Decode(head).Type != page::PageTypeData) {
        return Fail(datapage::ErrDataPageCorrupt);
      }
      have.insert(dp);
      pages.push_back(dp);
    }
  }
  return pages;
}

Result<PageID> PrimaryHandler::Insert(const HandleDb& h, PageID& entryPage, ByteView key,
                                      std::uint64_t pk, ByteView row, std::size_t keyLen) {
  TreePrimary access(h);
  PageID entry = entryPage;
  if (Status st = access.Insert(entry, key.first(std::min(keyLen, key.size())), pk, row); !st) {
    return Fail(st.error());
  }
  entryPage = entry;
  return entryPage;
}

const IndexKind& PrimaryHandler::Kind() const {
  static constexpr IndexKind kKind{.name = "primary key",
                                   .storesRows = true,
                                   .uniqueKeys = true,
                                   .keyStandsFirst = true,
                                   .scanWithinBounds = true,
                                   .shape = IndexShape::kTree};
  return kKind;
}

Status PrimaryHandler::Remove(const HandleDb& h, PageID& entryPage, ByteView key,
                              std::uint64_t pk) {
  TreePrimary access(h);
  return access.Remove(entryPage, key, pk);
}

Status PrimaryHandler::RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                                 bool startInclusive, bool endInclusive, bool reverse,
                                 const Visit& visit) {
  return TreePrimary(h).Scan(entryPage, start, startInclusive, end, endInclusive, reverse, visit);
}

std::vector<Bytes> PrimaryHandler::ReadDataPageRows(const HandleDb& h, PageID dataPage) {
  auto dp = datapage::DataPage::Load(h, dataPage);
  if (!dp) return {};
  return dp->GetAllRows();
}

std::unique_ptr<PrimaryAccess> PrimaryHandler::OpenPrimary(const HandleDb& h) {
  return std::make_unique<TreePrimary>(h);
}

}  // namespace kyvo::core::index
