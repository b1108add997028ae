#include "kyvo/core/index/btree/primary.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "kyvo/common/endian.h"
#include "kyvo/core/rows/data_page.h"

namespace kyvo::core::index::btree {

using pklayout::kEntryLen;
using pklayout::kKeyLen;
using pklayout::kMaxTreeHeight;
using pklayout::kRowKeyOffset;

namespace {

// How a descent picks the child of an internal node.
enum class Descend { kByKey, kFirst, kLast };

// Walks from `root` to a leaf, choosing children as `how` says (by `key` for kByKey).
// Records the internal nodes passed in `path` when given. nullopt when a node cannot be
// read or the descent passes more levels than a valid tree has.
std::optional<btNode> descendToLeaf(const HandleDb& h, PageID root, Descend how, ByteView key,
                                    std::vector<btPathEntry>* path) {
  std::optional<btNode> node = btLoad(h, root);
  for (std::size_t depth = 0; node && !node->isLeaf(); ++depth) {
    if (depth >= kMaxTreeHeight) return std::nullopt;
    std::size_t ci = 0;
    switch (how) {
      case Descend::kByKey:
        ci = btChildIdx(*node, key);
        break;
      case Descend::kFirst:
        ci = 0;
        break;
      case Descend::kLast:
        ci = node->count() - 1;
        break;
    }
    if (path != nullptr) path->push_back({node->id(), ci});
    node = btLoad(h, node->child(ci));
  }
  return node;
}

// Calls fn(leaf) for each leaf from `leaf` along NextPage (or PrePage when `backward`)
// until fn returns false or a link is 0. Fails with ErrLoadFailed when `leaf` is absent
// (the descent to it failed) or a linked page cannot be read or is not a leaf: the walk
// would otherwise end short of entries it should visit. Ends quietly at a leaf already
// visited (a damaged chain must not loop).
template <typename Fn>
Status walkLeaves(const HandleDb& h, std::optional<btNode> leaf, bool backward, Fn&& fn) {
  if (!leaf || !leaf->isLeaf()) return Fail(ErrLoadFailed);
  std::unordered_set<PageID> seen;
  while (seen.insert(leaf->id()).second) {
    if (!fn(*leaf)) return {};
    const PageID next = backward ? leaf->info.Hdr.PrePage : leaf->info.Hdr.NextPage;
    if (next == 0) return {};
    leaf = btLoad(h, next);
    if (!leaf || !leaf->isLeaf()) return Fail(ErrLoadFailed);
  }
  return {};
}

// Whether `key` lies beyond bound `b` on the high side (above it, or equal when the
// bound is exclusive), or below it on the low side.
bool aboveEnd(ByteView key, KeyBound b, bool inclusive) {
  if (!b) return false;
  const int c = btCompareKeys(key, *b);
  return c > 0 || (c == 0 && !inclusive);
}
bool belowStart(ByteView key, KeyBound b, bool inclusive) {
  if (!b) return false;
  const int c = btCompareKeys(key, *b);
  return c < 0 || (c == 0 && !inclusive);
}

}  // namespace

Result<PKPlace> BTreePKLocate(PageID root, ByteView key, const HandleDb& h) {
  const btEntry e = btMakeEntry(key, 0);
  const ByteView k(e.data(), kKeyLen);  // the key in stored form
  PKPlace place;
  place.root = root;
  std::optional<btNode> leaf = descendToLeaf(h, root, Descend::kByKey, k, &place.path);
  if (!leaf) return Fail(ErrLoadFailed);
  place.leaf = leaf->id();
  place.leafCount = leaf->count();
  place.leafHasRoom = leaf->info.Hdr.UseSize + kEntryLen <= page::SplitThreshold();
  place.lastLeaf = leaf->info.Hdr.NextPage == 0;
  const std::size_t pos = btLeafPos(*leaf, k);
  place.pos = pos;
  if (pos < leaf->count() && btCompareKeys(leaf->key(pos), k) == 0) {
    place.found = true;
    place.existing = leaf->child(pos);
  }
  return place;
}

std::optional<PKPlace> BTreePKPlaceBehindLast(PageID root, PageID leaf, ByteView key,
                                              const HandleDb& h) {
  std::optional<btNode> n = btLoad(h, leaf);
  if (!n || !n->isLeaf() || n->info.IndexType != pklayout::kNodeIndexType ||
      n->info.Hdr.NextPage != 0 || n->count() == 0 ||
      n->info.Hdr.UseSize + kEntryLen > page::SplitThreshold()) {
    return std::nullopt;
  }
  const btEntry e = btMakeEntry(key, 0);
  if (btCompareKeys(n->key(n->count() - 1), ByteView(e.data(), kKeyLen)) >= 0) return std::nullopt;
  PKPlace place;
  place.root = root;
  place.leaf = leaf;
  place.pos = n->count();
  place.leafCount = n->count();
  place.leafHasRoom = true;
  place.lastLeaf = true;
  return place;
}

Result<PageID> BTreePKInsertAt(const PKPlace& place, ByteView key, PageID dataPage,
                               const HandleDb& h) {
  const btEntry e = btMakeEntry(key, dataPage);
  std::optional<btNode> leaf = btEdit(h, place.leaf);
  if (!leaf || !leaf->isLeaf() || place.pos > leaf->count()) return Fail(ErrLoadFailed);
  const std::size_t p = place.pos;

  if (leaf->info.Hdr.UseSize + kEntryLen <= page::SplitThreshold()) {
    btInsEntry(*leaf, p, e);
    if (auto st = btWrite(h, *leaf); !st) return Fail(st.error());
    return place.root;
  }

  // Split: the old page keeps the first half of the c + 1 entries, a new leaf the rest;
  // an entry behind every old one starts the new leaf alone (see the file comment).
  std::vector<btEntry> all;
  all.reserve(leaf->count() + 1);
  for (std::size_t i = 0; i < leaf->count(); ++i) all.push_back(leaf->entry(i));
  all.insert(all.begin() + static_cast<std::ptrdiff_t>(p), e);
  const std::size_t keep = p + 1 == all.size() ? p : all.size() / 2;

  btNode right = btNew(h, true);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i < keep) {
      leaf->setEntry(i, all[i]);
    } else {
      right.setEntry(i - keep, all[i]);
    }
  }
  leaf->info.Count = static_cast<std::uint32_t>(keep);
  leaf->info.Hdr.UseSize = static_cast<std::uint32_t>(pklayout::kEntriesOff + keep * kEntryLen);
  right.info.Count = static_cast<std::uint32_t>(all.size() - keep);
  right.info.Hdr.UseSize =
      static_cast<std::uint32_t>(pklayout::kEntriesOff + right.info.Count * kEntryLen);

  right.info.Hdr.NextPage = leaf->info.Hdr.NextPage;
  right.info.Hdr.PrePage = leaf->id();
  leaf->info.Hdr.NextPage = right.id();
  if (auto st = btWrite(h, *leaf); !st) return Fail(st.error());
  if (auto st = btWrite(h, right); !st) return Fail(st.error());
  if (std::optional<btNode> after = btEdit(h, right.info.Hdr.NextPage)) {
    after->info.Hdr.PrePage = right.id();
    if (auto st = btWrite(h, *after); !st) return Fail(st.error());
  }

  const btEntry& first = all[keep];  // btLeftmostKey of the new leaf, without a re-read
  return btPromote(h, place.root, place.path, leaf->id(), ByteView(first.data(), kKeyLen),
                   right.id());
}

Result<PKInsertResult> BTreePKInsert(PageID root, ByteView key, PageID dataPage,
                                     const HandleDb& h) {
  if (root == 0) {
    btNode leaf = btNew(h, true);
    btInsEntry(leaf, 0, btMakeEntry(key, dataPage));
    if (auto st = btWrite(h, leaf); !st) return Fail(st.error());
    return PKInsertResult{leaf.id(), 0, false};
  }
  Result<PKPlace> place = BTreePKLocate(root, key, h);
  if (!place) return Fail(place.error());
  if (place->found) return PKInsertResult{root, place->existing, true};
  Result<PageID> newRoot = BTreePKInsertAt(*place, key, dataPage, h);
  if (!newRoot) return Fail(newRoot.error());
  return PKInsertResult{*newRoot, 0, false};
}

Result<std::optional<PageID>> BTreePKLookup(PageID root, ByteView key, const HandleDb& h) {
  if (root == 0) return std::optional<PageID>();
  Result<PKPlace> place = BTreePKLocate(root, key, h);
  if (!place) return Fail(place.error());
  if (!place->found) return std::optional<PageID>();
  return std::optional<PageID>(place->existing);
}

namespace {

// Calls fn(key, dataPage) for the leaf entries whose keys lie between the bounds, as
// BTreePKWalk describes, until fn returns false. A template, so that the scans of rows
// pay no call through a function object per entry.
template <typename Fn>
Status walkEntries(PageID root, const HandleDb& h, KeyBound start, bool startInclusive,
                   KeyBound end, bool endInclusive, bool reverse, Fn&& fn) {
  if (root == 0) return {};
  std::optional<btNode> first;
  if (!reverse) {
    first = descendToLeaf(h, root, Descend::kByKey, start.value_or(ByteView{}), nullptr);
  } else if (end) {
    first = descendToLeaf(h, root, Descend::kByKey, *end, nullptr);
  } else {
    first = descendToLeaf(h, root, Descend::kLast, {}, nullptr);
  }

  // In the first leaf the walk starts at the bound, found by binary search (keys ascend
  // along a leaf); the bound checks below stay, so a damaged leaf is still walked safely.
  bool firstLeaf = true;
  return walkLeaves(h, std::move(first), reverse, [&](const btNode& leaf) {
    const std::size_t n = leaf.count();
    std::size_t skip = 0;
    if (firstLeaf) {
      firstLeaf = false;
      if (!reverse && start) {
        skip = btLeafPos(leaf, *start);
      } else if (reverse && end) {
        const std::size_t pos = btLeafPos(leaf, *end);  // first key not below the end
        skip = pos < n ? n - 1 - pos : 0;
      }
    }
    if (!start && !end) {  // an unbounded walk compares no keys
      for (std::size_t j = skip; j < n; ++j) {
        const std::size_t i = reverse ? n - 1 - j : j;
        if (!fn(leaf.key(i), leaf.child(i))) return false;
      }
      return true;
    }
    for (std::size_t j = skip; j < n; ++j) {
      const std::size_t i = reverse ? n - 1 - j : j;
      const ByteView key = leaf.key(i);
      if (!reverse) {
        if (aboveEnd(key, end, endInclusive)) return false;
        if (belowStart(key, start, startInclusive)) continue;
      } else {
        if (belowStart(key, start, startInclusive)) return false;
        if (aboveEnd(key, end, endInclusive)) continue;
      }
      if (!fn(key, leaf.child(i))) return false;
    }
    return true;
  });
}

}  // namespace

Status BTreePKWalk(PageID root, const HandleDb& h, KeyBound start, bool startInclusive,
                   KeyBound end, bool endInclusive, bool reverse, const EntryVisit& visit) {
  return walkEntries(root, h, start, startInclusive, end, endInclusive, reverse, visit);
}

std::optional<ByteView> RowFinder::findElsewhere(PageID dataPage, ByteView key) {
  if (key.size() < kKeyLen) return std::nullopt;
  if (dataPage != page_ || !image_) {
    page_ = 0;
    next_ = 0;
    Result<page::PageRef> image = h_.Fetch(dataPage);
    if (!image) {
      image_.reset();
      return std::nullopt;
    }
    image_ = std::move(*image);
    page_ = dataPage;
  }
  const datapage::DataPageView view(*image_);
  const std::uint8_t* base = image_->data();
  auto found = [&](ByteView row) {
    next_ = static_cast<std::size_t>(row.data() - base) + row.size();
    return row;
  };
  auto keyMatches = [&](ByteView row) {
    return row.size() >= kRowKeyOffset + kKeyLen &&
           std::memcmp(row.data() + kRowKeyOffset, key.data(), kKeyLen) == 0;
  };
  // Keys that equal their pks (automatic keys) are found by the pk lookup's direct guess.
  if (std::optional<ByteView> row = view.FindByPK(LoadBE64(key.data())); row && keyMatches(*row)) {
    return found(*row);
  }
  if (std::optional<ByteView> row = view.FindByKey(key, kRowKeyOffset)) return found(*row);
  return std::nullopt;
}

namespace {
// The most rows one hand-out of BTreePKRangeScan carries.
constexpr std::size_t kMaxBatchRows = 256;
}  // namespace

Status BTreePKRangeScan(PageID root, const HandleDb& h, KeyBound start, bool startInclusive,
                        KeyBound end, bool endInclusive, bool reverse, const RowBatchVisit& visit) {
  RowFinder finder(h);
  // The rows found since the last hand-out: views into the finder's current page image,
  // handed out before the finder moves to another page (which releases that image).
  std::array<ByteView, kMaxBatchRows> batch;
  std::size_t held = 0;
  PageID batchPage = 0;
  bool stopped = false;
  auto handOut = [&] {
    if (held > 0 && !visit(std::span<const ByteView>(batch.data(), held))) stopped = true;
    held = 0;
    return !stopped;
  };
  Status missing;
  Status walked = walkEntries(root, h, start, startInclusive, end, endInclusive, reverse,
                              [&](ByteView key, PageID dp) {
                                if ((dp != batchPage || held == kMaxBatchRows) && !handOut()) {
                                  return false;
                                }
                                batchPage = dp;
                                if (std::optional<ByteView> row = finder.Find(dp, key)) {
                                  batch[held++] = *row;
                                  return true;
                                }
                                // The page's own read error, or a page that lacks the row.
                                Result<page::PageRef> image = h.Fetch(dp);
                                missing = image ? Fail(datapage::ErrDataPageCorrupt)
                                                : Fail(image.error());
                                return false;
                              });
  if (!walked) return walked;
  // The rows before a missing one are handed out first, as a walk row by row would.
  if (!stopped) handOut();
  return missing;
}

Result<std::vector<PageID>> GetDataPageIDs(const HandleDb& h, PageID root) {
  std::vector<PageID> ids;
  if (root == 0) return ids;
  std::unordered_set<PageID> have;
  Status walked = walkLeaves(h, descendToLeaf(h, root, Descend::kFirst, {}, nullptr), false,
                             [&](const btNode& leaf) {
                               for (std::size_t i = 0; i < leaf.count(); ++i) {
                                 const PageID dp = leaf.child(i);
                                 if (have.insert(dp).second) ids.push_back(dp);
                               }
                               return true;
                             });
  if (!walked) return Fail(walked.error());
  return ids;
}

Result<std::vector<PageID>> BTreePKNodes(const HandleDb& h, PageID root) {
  std::vector<PageID> ids;
  if (root == 0) return ids;
  // Depth first, each node once: a damaged file whose links meet or loop must neither
  // list a page twice nor walk without end.
  std::unordered_set<PageID> seen;
  std::vector<std::pair<PageID, std::size_t>> todo{{root, 0}};
  while (!todo.empty()) {
    const auto [id, depth] = todo.back();
    todo.pop_back();
    if (depth >= kMaxTreeHeight) return Fail(ErrLoadFailed);
    if (!seen.insert(id).second) continue;
    std::optional<btNode> n = btLoad(h, id);
    if (!n) return Fail(ErrLoadFailed);
    ids.push_back(id);
    if (n->isLeaf()) continue;
    for (std::size_t i = n->count(); i-- > 0;) todo.push_back({n->child(i), depth + 1});
  }
  return ids;
}

Result<PageID> BTreePKRemoveAt(const PKPlace& place, const HandleDb& h) {
  std::optional<btNode> leaf = btEdit(h, place.leaf);
  if (!leaf || !leaf->isLeaf() || place.pos >= leaf->count()) return Fail(ErrLoadFailed);
  if (leaf->count() > 1) {
    btDelEntry(*leaf, place.pos);
    if (auto st = btWrite(h, *leaf); !st) return Fail(st.error());
    return place.root;
  }
  if (place.path.empty()) {  // the root leaf loses its last entry: the tree is empty
    h.FreePage(leaf->id());
    return PageID{0};
  }

  // The leaf empties. Everything that changes is opened before anything is changed: the
  // neighbour leaves, and the parents up to the first one that keeps an entry.
  const PageID prevID = leaf->info.Hdr.PrePage;
  const PageID nextID = leaf->info.Hdr.NextPage;
  std::optional<btNode> prev;
  std::optional<btNode> next;
  if (prevID != 0 && !(prev = btEdit(h, prevID))) return Fail(ErrLoadFailed);
  if (nextID != 0 && !(next = btEdit(h, nextID))) return Fail(ErrLoadFailed);
  std::vector<PageID> emptied{leaf->id()};
  std::optional<btNode> keeper;  // the lowest parent left with entries
  std::size_t keeperLevel = 0;
  for (std::size_t level = place.path.size(); level-- > 0;) {
    const btPathEntry& step = place.path[level];
    std::optional<btNode> parent = btEdit(h, step.nodePID);
    if (!parent || parent->isLeaf() || step.childIdx >= parent->count() ||
        parent->child(step.childIdx) != emptied.back()) {
      return Fail(ErrParentLoadFailed);
    }
    if (parent->count() > 1) {
      keeper = std::move(parent);
      keeperLevel = level;
      break;
    }
    emptied.push_back(parent->id());
  }

  if (prev) {
    prev->info.Hdr.NextPage = nextID;
    if (auto st = btWrite(h, *prev); !st) return Fail(st.error());
  }
  if (next) {
    next->info.Hdr.PrePage = prevID;
    if (auto st = btWrite(h, *next); !st) return Fail(st.error());
  }
  for (PageID id : emptied) h.FreePage(id);
  if (!keeper) return PageID{0};  // every node up to the root emptied

  // Dropping entry i keeps routing valid: the keys child i routed are gone, so its range
  // joins the next child's (or, for the last entry, the previous child's).
  btDelEntry(*keeper, place.path[keeperLevel].childIdx);
  if (auto st = btWrite(h, *keeper); !st) return Fail(st.error());
  if (keeperLevel != 0 || keeper->count() != 1) return place.root;

  // A root left with one child gives way to it, level by level.
  PageID root = keeper->id();
  PageID child = keeper->child(0);
  keeper.reset();
  for (std::size_t depth = 0; depth < kMaxTreeHeight; ++depth) {
    h.FreePage(root);
    root = child;
    std::optional<btNode> n = btLoad(h, root);
    if (!n || n->isLeaf() || n->count() != 1) break;
    child = n->child(0);
  }
  return root;
}

PageID BTreeFindRightmostLeaf(PageID root, const HandleDb& h) {
  std::optional<btNode> leaf = descendToLeaf(h, root, Descend::kLast, {}, nullptr);
  return leaf ? leaf->id() : 0;
}

std::optional<std::pair<std::array<std::uint8_t, kKeyLen>, PageID>> BTreePKLastEntry(
    PageID root, const HandleDb& h) {
  if (root == 0) return std::nullopt;
  std::optional<btNode> leaf = descendToLeaf(h, root, Descend::kLast, {}, nullptr);
  // Only a damaged tree has an empty leaf: removal frees a leaf that loses its last entry.
  if (!leaf || leaf->count() == 0) return std::nullopt;
  std::array<std::uint8_t, kKeyLen> key;
  const ByteView last = leaf->key(leaf->count() - 1);
  std::copy(last.begin(), last.end(), key.begin());
  return std::make_pair(key, leaf->child(leaf->count() - 1));
}

}  // namespace kyvo::core::index::btree
