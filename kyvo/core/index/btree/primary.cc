#include "kyvo/core/index/btree/primary.h"

#include <unordered_set>

#include "kyvo/core/index/datapage/data_page.h"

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

// Calls fn(leaf) for each leaf from `first` along NextPage (or PrePage when `backward`)
// until fn returns false. Ends at a page that cannot be read, is not a leaf, or was
// already visited (a damaged chain must not loop).
template <typename Fn>
void walkLeaves(const HandleDb& h, std::optional<btNode> leaf, bool backward, Fn&& fn) {
  std::unordered_set<PageID> seen;
  while (leaf && leaf->isLeaf() && seen.insert(leaf->id()).second) {
    if (!fn(*leaf)) return;
    const PageID next = backward ? leaf->info.Hdr.PrePage : leaf->info.Hdr.NextPage;
    leaf = btLoad(h, next);
  }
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

Result<PKInsertResult> BTreePKInsert(PageID root, ByteView key, PageID dataPage,
                                     const HandleDb& h) {
  const btEntry e = btMakeEntry(key, dataPage);
  const ByteView k(e.data(), kKeyLen);  // the key in stored form

  if (root == 0) {
    btNode leaf = btNew(h, true);
    btInsEntry(leaf, 0, e);
    if (auto st = btWrite(h, leaf); !st) return Fail(st.error());
    return PKInsertResult{leaf.id(), 0, false};
  }

  std::vector<btPathEntry> path;
  std::optional<btNode> leaf = descendToLeaf(h, root, Descend::kByKey, k, &path);
  if (!leaf) return Fail(ErrLoadFailed);

  if (auto [pos, found] = btLeafFind(*leaf, k); found) {
    return PKInsertResult{root, leaf->child(pos), true};
  }
  const std::size_t p = btLeafPos(*leaf, k);

  if (leaf->info.Hdr.UseSize + kEntryLen <= page::SplitThreshold()) {
    btInsEntry(*leaf, p, e);
    if (auto st = btWrite(h, *leaf); !st) return Fail(st.error());
    return PKInsertResult{root, 0, false};
  }

  // Split: the old page keeps the first half of the c + 1 entries, a new leaf the rest.
  std::vector<btEntry> all;
  all.reserve(leaf->count() + 1);
  for (std::size_t i = 0; i < leaf->count(); ++i) all.push_back(leaf->entry(i));
  all.insert(all.begin() + static_cast<std::ptrdiff_t>(p), e);
  const std::size_t keep = all.size() / 2;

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
  if (std::optional<btNode> after = btLoad(h, right.info.Hdr.NextPage)) {
    after->info.Hdr.PrePage = right.id();
    if (auto st = btWrite(h, *after); !st) return Fail(st.error());
  }

  const btEntry& first = all[keep];  // btLeftmostKey of the new leaf, without a re-read
  auto newRoot = btPromote(h, root, path, leaf->id(), ByteView(first.data(), kKeyLen), right.id());
  if (!newRoot) return Fail(newRoot.error());
  return PKInsertResult{*newRoot, 0, false};
}

Result<std::optional<PageID>> BTreePKLookup(PageID root, ByteView key, const HandleDb& h) {
  if (root == 0) return std::optional<PageID>();
  const btEntry e = btMakeEntry(key, 0);
  const ByteView k(e.data(), kKeyLen);
  std::optional<btNode> leaf = descendToLeaf(h, root, Descend::kByKey, k, nullptr);
  if (!leaf) return Fail(ErrLoadFailed);
  if (auto [pos, found] = btLeafFind(*leaf, k); found) {
    return std::optional<PageID>(leaf->child(pos));
  }
  return std::optional<PageID>();
}

Status BTreePKRangeScan(PageID root, const HandleDb& h, KeyBound start, bool startInclusive,
                        KeyBound end, bool endInclusive, bool reverse, const Visit& visit) {
  if (root == 0) return {};
  std::optional<btNode> first;
  if (!reverse) {
    first = descendToLeaf(h, root, Descend::kByKey, start.value_or(ByteView{}), nullptr);
  } else if (end) {
    first = descendToLeaf(h, root, Descend::kByKey, *end, nullptr);
  } else {
    first = btLoad(h, BTreeFindRightmostLeaf(root, h));
  }

  // Returns false to stop the scan: past the far bound, or visit asked to stop.
  auto visitEntry = [&](const btNode& leaf, std::size_t i) {
    const ByteView key = leaf.key(i);
    if (!reverse) {
      if (aboveEnd(key, end, endInclusive)) return false;
      if (belowStart(key, start, startInclusive)) return true;
    } else {
      if (belowStart(key, start, startInclusive)) return false;
      if (aboveEnd(key, end, endInclusive)) return true;
    }
    auto dp = datapage::DataPage::Load(h, leaf.child(i));
    if (!dp) return true;
    std::optional<Bytes> row = dp->FindRowByIndexKey(key, kRowKeyOffset);
    if (!row) return true;
    return visit(*row);
  };

  walkLeaves(h, std::move(first), reverse, [&](const btNode& leaf) {
    const std::size_t n = leaf.count();
    for (std::size_t j = 0; j < n; ++j) {
      if (!visitEntry(leaf, reverse ? n - 1 - j : j)) return false;
    }
    return true;
  });
  return {};
}

std::vector<PageID> GetDataPageIDs(const HandleDb& h, PageID root) {
  std::vector<PageID> ids;
  if (root == 0) return ids;
  std::unordered_set<PageID> have;
  walkLeaves(h, descendToLeaf(h, root, Descend::kFirst, {}, nullptr), false,
             [&](const btNode& leaf) {
               for (std::size_t i = 0; i < leaf.count(); ++i) {
                 const PageID dp = leaf.child(i);
                 if (have.insert(dp).second) ids.push_back(dp);
               }
               return true;
             });
  return ids;
}

PageID BTreeFindRightmostLeaf(PageID root, const HandleDb& h) {
  std::optional<btNode> leaf = descendToLeaf(h, root, Descend::kLast, {}, nullptr);
  return leaf ? leaf->id() : 0;
}

}  // namespace kyvo::core::index::btree
