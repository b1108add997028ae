#include "kyvo/core/index/btree/primary_node.h"

#include <algorithm>
#include <cstring>

#include "kyvo/common/endian.h"

namespace kyvo::core::index::btree {

using pklayout::kChildOff;
using pklayout::kEntriesOff;
using pklayout::kEntryLen;
using pklayout::kKeyLen;
using pklayout::kMaxEntries;
using pklayout::kMaxTreeHeight;

namespace {

std::uint32_t useSizeFor(std::size_t count) {
  return static_cast<std::uint32_t>(kEntriesOff + count * kEntryLen);
}

// Writes `entries` into `n` from position 0 and sets Count and UseSize to match.
void fillNode(btNode& n, std::span<const btEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) n.setEntry(i, entries[i]);
  n.info.Count = static_cast<std::uint32_t>(entries.size());
  n.info.Hdr.UseSize = useSizeFor(entries.size());
}

// The entries of `n` with `e` inserted at `pos`.
std::vector<btEntry> entriesWith(const btNode& n, std::size_t pos, const btEntry& e) {
  std::vector<btEntry> all;
  all.reserve(n.count() + 1);
  for (std::size_t i = 0; i < n.count(); ++i) {
    if (i == pos) all.push_back(e);
    all.push_back(n.entry(i));
  }
  if (pos >= n.count()) all.push_back(e);
  return all;
}

}  // namespace

btEntry btMakeEntry(ByteView key, PageID pid) {
  btEntry e{};
  std::copy_n(key.begin(), std::min(key.size(), kKeyLen), e.begin());
  StoreBE32(e.data() + kChildOff, pid);
  return e;
}

int btCompareKeys(ByteView a, ByteView b) {
  if (a.size() == kKeyLen && b.size() == kKeyLen) {
    // Stored keys: bytewise order is the order of the big-endian numbers.
    const std::uint64_t x = LoadBE64(a.data());
    const std::uint64_t y = LoadBE64(b.data());
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

btEntry btNode::entry(std::size_t i) const {
  btEntry e;
  std::copy_n(img->data() + kEntriesOff + i * kEntryLen, kEntryLen, e.begin());
  return e;
}

void btNode::setEntry(std::size_t i, const btEntry& e) {
  std::copy(e.begin(), e.end(), mut->data() + kEntriesOff + i * kEntryLen);
}

namespace {

// Decodes and checks the header of node `pid` held in `n.img`. The header is untrusted:
// a count the page cannot hold would send entry accesses past the image, and an internal
// node without entries cannot route.
bool decodeNode(btNode& n, PageID pid) {
  n.info = page::IndexHead::Decode(*n.img);
  if (n.info.Count > kMaxEntries) return false;
  if (!n.isLeaf() && n.info.Count == 0) return false;
  n.info.Hdr.PageID = pid;
  n.info.Hdr.UseSize = useSizeFor(n.info.Count);
  return true;
}

}  // namespace

std::optional<btNode> btLoad(const HandleDb& h, PageID pid) {
  if (pid == 0) return std::nullopt;
  Result<page::PageRef> image = h.Fetch(pid);
  if (!image) return std::nullopt;
  btNode n;
  n.ref = std::move(*image);
  n.img = n.ref.get();
  if (!decodeNode(n, pid)) return std::nullopt;
  return n;
}

std::optional<btNode> btEdit(const HandleDb& h, PageID pid) {
  if (pid == 0) return std::nullopt;
  Result<page::PageBuf*> image = h.Modify(pid, /*fresh=*/false);
  if (!image) return std::nullopt;
  btNode n;
  n.mut = *image;
  n.img = n.mut;
  if (!decodeNode(n, pid)) return std::nullopt;
  return n;
}

btNode btNew(const HandleDb& h, bool leaf) {
  btNode n;
  n.info.Hdr.Type = page::PageTypeIndex;
  n.info.Hdr.PageID = h.NewPage();
  n.info.Hdr.UseSize = useSizeFor(0);
  n.info.IndexType = pklayout::kNodeIndexType;
  n.info.EntryLen = kEntryLen;
  n.info.Count = 0;
  n.info.IsLeaf = leaf ? 1 : 0;
  Result<page::PageBuf*> image = h.Modify(n.id(), /*fresh=*/true);
  // A fresh image comes from memory; only a page id of 0 (a broken allocator) fails.
  if (image) {
    n.mut = *image;
  } else {
    n.own = page::NewPageBuf();
    n.mut = n.own.get();
  }
  n.img = n.mut;
  return n;
}

Status btWrite(const HandleDb& h, btNode& n) {
  n.info.Encode(*n.mut);
  if (n.own) return h.SavePage(n.id(), *n.own);
  return {};
}

std::size_t btChildIdx(const btNode& n, ByteView key) {
  // Smallest i with key(i) > search key, else the last entry. The last entry's key is
  // not ordered with the others (it keeps whatever key it was created with), so the
  // search must never decide by it: it runs over the first n - 1 entries only.
  std::size_t result = n.count() - 1;
  std::size_t lo = 0;
  std::size_t hi = n.count() - 1;  // half-open [lo, hi)
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (btCompareKeys(n.key(mid), key) > 0) {
      result = mid;
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return result;
}

PageID btRoute(const btNode& n, ByteView key) { return n.child(btChildIdx(n, key)); }

std::pair<std::size_t, bool> btLeafFind(const btNode& n, ByteView key) {
  // Leaf keys ascend and are unique, so the first equal key is where a binary search for
  // the first key not below `key` lands.
  const std::size_t pos = btLeafPos(n, key);
  if (pos < n.count() && btCompareKeys(n.key(pos), key) == 0) return {pos, true};
  return {n.count(), false};
}

std::size_t btLeafPos(const btNode& n, ByteView key) {
  std::size_t lo = 0;
  std::size_t hi = n.count();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (btCompareKeys(n.key(mid), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void btInsEntry(btNode& n, std::size_t pos, const btEntry& e) {
  std::uint8_t* base = n.mut->data() + kEntriesOff;
  std::memmove(base + (pos + 1) * kEntryLen, base + pos * kEntryLen, (n.count() - pos) * kEntryLen);
  n.setEntry(pos, e);
  ++n.info.Count;
  n.info.Hdr.UseSize = useSizeFor(n.info.Count);
}

void btDelEntry(btNode& n, std::size_t pos) {
  std::uint8_t* base = n.mut->data() + kEntriesOff;
  std::memmove(base + pos * kEntryLen, base + (pos + 1) * kEntryLen,
               (n.count() - pos - 1) * kEntryLen);
  --n.info.Count;
  n.info.Hdr.UseSize = useSizeFor(n.info.Count);
}

std::optional<std::array<std::uint8_t, kKeyLen>> btLeftmostKey(const HandleDb& h, const btNode& n) {
  std::optional<btNode> owned;
  const btNode* cur = &n;
  for (std::size_t depth = 0; !cur->isLeaf(); ++depth) {
    if (depth >= kMaxTreeHeight) return std::nullopt;
    owned = btLoad(h, cur->child(0));
    if (!owned) return std::nullopt;
    cur = &*owned;
  }
  if (cur->count() == 0) return std::nullopt;
  std::array<std::uint8_t, kKeyLen> k;
  std::copy_n(cur->key(0).begin(), kKeyLen, k.begin());
  return k;
}

Result<PageID> btPromote(const HandleDb& h, PageID root, std::span<const btPathEntry> path,
                         PageID left, ByteView promoted, PageID right) {
  if (path.empty()) {
    // The split node was the root: the tree grows by one level.
    btNode nr = btNew(h, false);
    const btEntry both[] = {btMakeEntry(promoted, left), btMakeEntry(promoted, right)};
    fillNode(nr, both);
    if (auto st = btWrite(h, nr); !st) return Fail(st.error());
    return nr.id();
  }

  std::optional<btNode> parent = btEdit(h, path.back().nodePID);
  const std::size_t ci = path.back().childIdx;
  if (!parent || parent->isLeaf() || ci >= parent->count()) return Fail(ErrParentLoadFailed);

  // Entry ci now bounds the left half by the promoted key; the right half inherits the
  // old bound K of entry ci, right behind it.
  const btEntry old = parent->entry(ci);
  parent->setEntry(ci, btMakeEntry(promoted, left));
  const btEntry rightEntry = btMakeEntry(ByteView(old.data(), kKeyLen), right);

  if (useSizeFor(parent->count() + 1) + kEntryLen <= page::SplitThreshold()) {
    btInsEntry(*parent, ci + 1, rightEntry);
    if (auto st = btWrite(h, *parent); !st) return Fail(st.error());
    return root;
  }

  // Split the parent: the first n/2 entries stay, a new internal node takes the rest. An
  // entry added at the very end (rising keys) leaves every old entry where it is and
  // starts the new node with the added entry alone, so nodes filled by rising keys stay
  // full instead of half empty.
  const std::vector<btEntry> all = entriesWith(*parent, ci + 1, rightEntry);
  const std::size_t keep = ci + 2 == all.size() ? all.size() - 1 : all.size() / 2;
  btNode sibling = btNew(h, false);
  fillNode(*parent, std::span(all).first(keep));
  fillNode(sibling, std::span(all).subspan(keep));
  if (auto st = btWrite(h, *parent); !st) return Fail(st.error());
  if (auto st = btWrite(h, sibling); !st) return Fail(st.error());

  // The left half's last key bounds everything under it and nothing under the right half.
  const btEntry& q = all[keep - 1];
  return btPromote(h, root, path.first(path.size() - 1), parent->id(), ByteView(q.data(), kKeyLen),
                   sibling.id());
}

}  // namespace kyvo::core::index::btree
