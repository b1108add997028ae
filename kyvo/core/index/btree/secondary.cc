#include "kyvo/core/index/btree/secondary.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kyvo/core/index/btree/secondary_layout.h"

namespace kyvo::core::index::btree {
namespace {

using page::HandleDb;
using page::IndexHead;
using page::PageID;
namespace lay = sbt_layout;

// A node as the engine works with it: the cached page image and a decoded view of its
// header. A node loaded for reading shares the cached image, read-only; a node opened
// for change points at the cache's own buffer, and changes to it are changes to the page.
struct sbtNode {
  PageID id = 0;
  page::PageRef ref;                   // keeps a read-only image alive
  page::PageBuf* mut = nullptr;        // the image of a node opened for change
  const page::PageBuf* img = nullptr;  // the image either way
  IndexHead info;

  std::size_t len() const { return info.EntryLen; }
  std::uint32_t count() const { return info.Count; }
  bool leaf() const { return info.IsLeaf == 1; }
  // The entry area: from offset 32 to the end of the page. REQUIRES: open for change.
  std::span<std::uint8_t> entries() { return std::span(*mut).subspan(page::kIndexHeadSize); }
  // Entry i, for changing. REQUIRES: open for change.
  std::span<std::uint8_t> writableEntry(std::uint32_t i) {
    return entries().subspan(std::size_t{i} * len(), len());
  }
  ByteView entry(std::uint32_t i) const {
    return ByteView(*img).subspan(page::kIndexHeadSize + std::size_t{i} * len(), len());
  }
  ByteView key(std::uint32_t i) const { return lay::EntryKey(entry(i)); }
  PageID child(std::uint32_t i) const { return lay::EntryChild(entry(i)); }
};

// One inner node passed on the way down an insert, and the entry followed in it.
struct sbtPathEntry {
  PageID nodePID = 0;
  std::uint32_t childIdx = 0;
};

// Prefix comparison: bytewise and unsigned over the shorter length, equal when that
// common prefix is equal.
int sbtCompare(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  const int c = std::memcmp(a.data(), b.data(), n);
  return (c > 0) - (c < 0);
}

// Checks the header of node `id` held in `n.img` against a tree with entry length `len`
// (0: take the node's own length if it is a valid one).
bool sbtDecode(sbtNode& n, PageID id, std::size_t len) {
  n.id = id;
  n.info = IndexHead::Decode(*n.img);
  const std::size_t l = n.info.EntryLen;
  if (len != 0 ? l != len : !lay::ValidEntryLen(l)) return false;
  if (n.info.IsLeaf > 1) return false;
  if (lay::UseSizeFor(n.info.Count, l) > page::kPageSize) return false;
  if (!n.leaf() && n.info.Count == 0) return false;
  return true;
}

// Reads node `id` of a tree with entry length `len` (0: take the node's own length if it
// is a valid one), sharing the cached image. Returns none for page 0, a failed read, or a
// node that cannot belong to the tree.
std::optional<sbtNode> sbtLoad(const HandleDb& h, PageID id, std::size_t len) {
  if (id == 0) return std::nullopt;
  Result<page::PageRef> image = h.Fetch(id);
  if (!image) return std::nullopt;
  sbtNode n;
  n.ref = std::move(*image);
  n.img = n.ref.get();
  if (!sbtDecode(n, id, len)) return std::nullopt;
  return n;
}

// Opens node `id` for change in place; none as for sbtLoad. The caller must hold no
// read-only reference to the page (it would otherwise be copied first).
std::optional<sbtNode> sbtEdit(const HandleDb& h, PageID id, std::size_t len) {
  if (id == 0) return std::nullopt;
  Result<page::PageBuf*> image = h.Modify(id, /*fresh=*/false);
  if (!image) return std::nullopt;
  sbtNode n;
  n.mut = *image;
  n.img = n.mut;
  if (!sbtDecode(n, id, len)) return std::nullopt;
  return n;
}

// Allocates a page for a new empty node, open for change; its header reaches the image
// with sbtSave.
Result<sbtNode> sbtNew(const HandleDb& h, bool leaf, std::size_t len) {
  sbtNode n;
  n.id = h.NewPage();
  Result<page::PageBuf*> image = h.Modify(n.id, /*fresh=*/true);
  if (!image) return Fail(image.error());
  n.mut = *image;
  n.img = n.mut;
  n.info.Hdr.Type = page::PageTypeIndex;
  n.info.Hdr.PageID = n.id;
  n.info.IndexType = sbt_layout::kNodeIndexType;
  n.info.EntryLen = static_cast<std::uint16_t>(len);
  n.info.IsLeaf = leaf ? 1 : 0;
  return n;
}

// Stores the node's header, brought up to date, into its image. REQUIRES: open for
// change.
Status sbtSave(const HandleDb&, sbtNode& n) {
  n.info.Hdr.PageID = n.id;
  n.info.Hdr.UseSize = static_cast<std::uint32_t>(lay::UseSizeFor(n.count(), n.len()));
  n.info.Encode(*n.mut);
  return {};
}

// Last position whose separator is at or below `key` (strictly below when `below`), or 0.
std::uint32_t routeIdx(const sbtNode& n, ByteView key, bool below) {
  std::int64_t low = 0;
  std::int64_t high = static_cast<std::int64_t>(n.count()) - 1;
  std::int64_t result = 0;
  while (low <= high) {
    const std::int64_t mid = (low + high) / 2;
    const int c = sbtCompare(n.key(static_cast<std::uint32_t>(mid)), key);
    if (below ? c < 0 : c <= 0) {
      result = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return static_cast<std::uint32_t>(result);
}

// The child a scan bounded by `key` descends to.
PageID sbtRoute(const sbtNode& n, ByteView key) { return n.child(routeIdx(n, key, false)); }

// The child an inclusive forward scan from `key` descends to: left of every separator
// equal to the key, since equal keys may also sit in the leaves before such a separator.
PageID sbtRouteBelow(const sbtNode& n, ByteView key) { return n.child(routeIdx(n, key, true)); }

// Binary search of a leaf: (position of some entry equal to `key`, true), or (the
// insertion position, false).
std::pair<std::uint32_t, bool> sbtLeafFind(const sbtNode& n, ByteView key) {
  std::int64_t low = 0;
  std::int64_t high = static_cast<std::int64_t>(n.count()) - 1;
  while (low <= high) {
    const std::int64_t mid = (low + high) / 2;
    const int c = sbtCompare(n.key(static_cast<std::uint32_t>(mid)), key);
    if (c == 0) return {static_cast<std::uint32_t>(mid), true};
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return {static_cast<std::uint32_t>(low), false};
}

// Inserts `e` at `pos`, shifting later entries right.
// REQUIRES: the page has room for one more entry; pos <= count.
void sbtInsEntry(sbtNode& n, std::uint32_t pos, ByteView e) {
  auto area = n.entries();
  const std::size_t len = n.len();
  const std::size_t at = std::size_t{pos} * len;
  const std::size_t used = std::size_t{n.count()} * len;
  std::memmove(area.data() + at + len, area.data() + at, used - at);
  std::copy(e.begin(), e.end(), area.begin() + static_cast<std::ptrdiff_t>(at));
  ++n.info.Count;
}

// The node's entries with `e` inserted at `pos`, as one byte run; splits work on it
// because a full page has no room for the extra entry.
Bytes withInserted(const sbtNode& n, std::uint32_t pos, ByteView e) {
  const std::size_t len = n.len();
  ByteView old = ByteView(*n.img).subspan(page::kIndexHeadSize, std::size_t{n.count()} * len);
  Bytes out;
  out.reserve(old.size() + len);
  out.insert(out.end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(pos * len));
  out.insert(out.end(), e.begin(), e.end());
  out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(pos * len), old.end());
  return out;
}

// Replaces the node's entries by `run` and zeroes the rest of the page.
void setEntries(sbtNode& n, ByteView run) {
  auto area = n.entries();
  std::copy(run.begin(), run.end(), area.begin());
  std::fill(area.begin() + static_cast<std::ptrdiff_t>(run.size()), area.end(), std::uint8_t{0});
  n.info.Count = static_cast<std::uint32_t>(run.size() / n.len());
}

// The first leaf key under node `id` followed by four zero bytes (len - 4 bytes), or
// none when a node on the way cannot be read or the leaf is empty.
std::optional<Bytes> sbtLeftmostKey(const HandleDb& h, PageID id, std::size_t len) {
  std::optional<sbtNode> n = sbtLoad(h, id, len);
  for (int depth = 0; n && !n->leaf(); ++depth) {
    if (depth >= kMaxDepth) return std::nullopt;
    n = sbtLoad(h, n->child(0), len);
  }
  if (!n || n->count() == 0) return std::nullopt;
  Bytes sep(len - lay::kSeparatorExtra, 0);
  ByteView k = n->key(0);
  std::copy(k.begin(), k.end(), sep.begin());
  return sep;
}

// Orders leaf entries by key, then by pk (the 8 pk bytes, big-endian, compared
// bytewise).
int sbtEntryCompare(ByteView a, ByteView b) {
  if (const int c = sbtCompare(lay::EntryKey(a), lay::EntryKey(b)); c != 0) return c;
  const int d = std::memcmp(lay::EntryPK(a).data(), lay::EntryPK(b).data(), lay::kSuffixSize);
  return (d > 0) - (d < 0);
}

// A copy of the first leaf entry under node `id`, or none when a node on the way cannot
// be read or the leaf is empty.
std::optional<Bytes> sbtLeftmostEntry(const HandleDb& h, PageID id, std::size_t len) {
  std::optional<sbtNode> n = sbtLoad(h, id, len);
  for (int depth = 0; n && !n->leaf(); ++depth) {
    if (depth >= kMaxDepth) return std::nullopt;
    n = sbtLoad(h, n->child(0), len);
  }
  if (!n || n->count() == 0) return std::nullopt;
  ByteView e = n->entry(0);
  return Bytes(e.begin(), e.end());
}

// The children of inner node `n` whose keys may equal the key of `entry`: from the last
// separator strictly below the key (or the first entry) to the last separator at or
// below it. Every child after the first of them has a separator equal to the key.
std::pair<std::uint32_t, std::uint32_t> sbtCandidates(const sbtNode& n, ByteView entry) {
  const ByteView key = lay::EntryKey(entry);
  return {routeIdx(n, key, true), routeIdx(n, key, false)};
}

// The child of inner node `n` that holds, or would hold, `entry` in (key, pk) order: the
// last candidate whose first leaf entry is at or below `entry`, or the first candidate.
// Only candidates past the first are probed (their separators equal the key, so the
// separators alone cannot choose), the last one first since new rows mostly carry the
// highest pk. Fails when a probed child cannot be read.
Result<std::uint32_t> sbtChildFor(const HandleDb& h, const sbtNode& n, ByteView entry) {
  const auto [lo, hi] = sbtCandidates(n, entry);
  if (lo == hi) return lo;
  auto atOrBelow = [&](std::uint32_t i) -> Result<bool> {
    std::optional<Bytes> first = sbtLeftmostEntry(h, n.child(i), n.len());
    if (!first) return Fail(ErrSBTLoadFailed);
    return sbtEntryCompare(*first, entry) <= 0;
  };
  Result<bool> last = atOrBelow(hi);
  if (!last) return Fail(last.error());
  if (*last) return hi;
  // Last i in (lo, hi) whose first entry is at or below `entry`; lo when none is.
  std::uint32_t a = lo + 1, b = hi;
  while (a < b) {
    const std::uint32_t mid = a + (b - a) / 2;
    Result<bool> below = atOrBelow(mid);
    if (!below) return Fail(below.error());
    if (*below) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a - 1;
}

// Position in a leaf of the first entry above `entry` in (key, pk) order: where a new
// entry goes. On a run of equal keys whose pks are not in order (older files) the
// result still lies within or at an end of the run, so keys stay in order.
std::uint32_t sbtLeafUpper(const sbtNode& n, ByteView entry) {
  std::uint32_t lo = 0, hi = n.count();
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (sbtEntryCompare(n.entry(mid), entry) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Position of `entry` (key and pk) in a leaf, or none. Tries the binary search by (key,
// pk) first and then walks the leaf's run of the key, for runs written in another order.
std::optional<std::uint32_t> sbtLeafExact(const sbtNode& n, ByteView entry) {
  const std::uint32_t up = sbtLeafUpper(n, entry);
  if (up > 0 && sbtEntryCompare(n.entry(up - 1), entry) == 0) return up - 1;
  const ByteView key = lay::EntryKey(entry);
  std::uint32_t i = sbtLeafFind(n, key).first;
  while (i > 0 && sbtCompare(n.key(i - 1), key) == 0) --i;
  for (; i < n.count() && sbtCompare(n.key(i), key) == 0; ++i) {
    if (sbtEntryCompare(n.entry(i), entry) == 0) return i;
  }
  return std::nullopt;
}

// Where a removal found its entry: the inner nodes passed and the leaf position.
struct sbtFound {
  std::vector<sbtPathEntry> path;
  PageID leaf = 0;
  std::uint32_t pos = 0;
};

// Searches the subtree of node `id` for `entry`, trying the child sbtChildFor picks
// first and the other candidates after it, so a run of equal keys whose pks are out of
// order is still searched whole. Returns whether it was found (filling `out`); fails
// when a node on the way cannot be read. `seen` keeps a damaged tree that names a node
// twice from being searched twice.
Result<bool> sbtSearch(const HandleDb& h, PageID id, std::size_t len, ByteView entry, int depth,
                       std::unordered_set<PageID>& seen, sbtFound& out) {
  if (depth >= kMaxDepth || !seen.insert(id).second) return Fail(ErrSBTLoadFailed);
  std::optional<sbtNode> n = sbtLoad(h, id, len);
  if (!n) return Fail(ErrSBTLoadFailed);
  if (n->leaf()) {
    std::optional<std::uint32_t> pos = sbtLeafExact(*n, entry);
    if (!pos) return false;
    out.leaf = id;
    out.pos = *pos;
    return true;
  }
  Result<std::uint32_t> guess = sbtChildFor(h, *n, entry);
  if (!guess) return Fail(guess.error());
  const auto [lo, hi] = sbtCandidates(*n, entry);
  std::vector<std::uint32_t> order{*guess};
  for (std::uint32_t i = lo; i <= hi; ++i) {
    if (i != *guess) order.push_back(i);
  }
  for (std::uint32_t i : order) {
    out.path.push_back({id, i});
    Result<bool> found = sbtSearch(h, n->child(i), len, entry, depth + 1, seen, out);
    if (!found) return found;
    if (*found) return true;
    out.path.pop_back();
  }
  return false;
}

// Removes entry `pos` of the node, shifting later entries left and zeroing the freed
// bytes. REQUIRES: open for change; pos < count.
void sbtDelEntry(sbtNode& n, std::uint32_t pos) {
  auto area = n.entries();
  const std::size_t len = n.len();
  const std::size_t at = std::size_t{pos} * len;
  const std::size_t used = std::size_t{n.count()} * len;
  std::memmove(area.data() + at, area.data() + at + len, used - at - len);
  std::fill(area.begin() + static_cast<std::ptrdiff_t>(used - len),
            area.begin() + static_cast<std::ptrdiff_t>(used), std::uint8_t{0});
  --n.info.Count;
}

// An inner entry of `len` bytes for separator `sep` and child `child`.
Bytes innerEntry(ByteView sep, PageID child, std::size_t len) {
  Bytes e(len);
  lay::StoreInnerEntry(e, sep, child);
  return e;
}

// Enters the split of `left` into (`left`, `right`) with separator `sep` (len - 4 bytes)
// into the parent at the end of `path`, splitting parents upward as they fill. Returns
// the tree's root afterwards (`root`, or a new root when the old one split).
Result<PageID> sbtPromote(const HandleDb& h, std::vector<sbtPathEntry> path, PageID root,
                          PageID left, Bytes sep, PageID right, std::size_t len) {
  const std::size_t threshold = page::SplitThreshold();
  while (true) {
    if (path.empty()) {
      std::optional<Bytes> first = sbtLeftmostKey(h, left, len);
      if (!first) return Fail(ErrSBTLoadFailed);
      Result<sbtNode> r = sbtNew(h, false, len);
      if (!r) return Fail(r.error());
      sbtInsEntry(*r, 0, innerEntry(*first, left, len));
      sbtInsEntry(*r, 1, innerEntry(sep, right, len));
      if (Status s = sbtSave(h, *r); !s) return Fail(s.error());
      return r->id;
    }
    const sbtPathEntry at = path.back();
    path.pop_back();
    std::optional<sbtNode> parent = sbtEdit(h, at.nodePID, len);
    if (!parent || parent->leaf()) return Fail(ErrSBTParentLoadFailed);
    const std::uint32_t n = parent->count();
    const std::uint32_t ci = std::min(at.childIdx, n - 1);
    const ByteView sepKey = ByteView(sep).first(lay::KeyLen(len));

    if (ci == 0 && sbtCompare(sepKey, parent->key(0)) < 0) {
      // Keys below every separator were routed to the first child, so its separator can
      // lie above the right half's first key. Lower it to the left half's first key, or
      // the new entry would land out of order.
      std::optional<Bytes> first = sbtLeftmostKey(h, left, len);
      if (!first) return Fail(ErrSBTLoadFailed);
      lay::StoreInnerEntry(parent->writableEntry(0), *first, parent->child(0));
    }
    // Directly after the split child in a well-formed node; the walk keeps the
    // separators ascending should a damaged node say otherwise.
    std::uint32_t pos = ci + 1;
    while (pos < n && sbtCompare(parent->key(pos), sepKey) < 0) ++pos;
    const Bytes e = innerEntry(sep, right, len);
    if (lay::UseSizeFor(std::size_t{n} + 1, len) + len <= threshold) {
      sbtInsEntry(*parent, pos, e);
      if (Status s = sbtSave(h, *parent); !s) return Fail(s.error());
      return root;
    }

    const Bytes run = withInserted(*parent, pos, e);
    const std::size_t total = std::size_t{n} + 1;
    const std::size_t g = total / 2;
    Result<sbtNode> fresh = sbtNew(h, false, len);
    if (!fresh) return Fail(fresh.error());
    setEntries(*parent, ByteView(run).first(g * len));
    setEntries(*fresh, ByteView(run).subspan(g * len));
    if (Status s = sbtSave(h, *parent); !s) return Fail(s.error());
    if (Status s = sbtSave(h, *fresh); !s) return Fail(s.error());
    sep.assign(run.begin() + static_cast<std::ptrdiff_t>(g * len),
               run.begin() + static_cast<std::ptrdiff_t>(g * len + lay::KeyLen(len)));
    sep.resize(len - lay::kSeparatorExtra, 0);
    left = parent->id;
    right = fresh->id;
  }
}

// Splits the full leaf `leaf` while inserting `e` at `pos`: the left half keeps the
// first (c + 1) / 2 entries, a new leaf after it in the chain takes the rest.
Result<PageID> splitLeaf(const HandleDb& h, std::vector<sbtPathEntry> path, PageID root,
                         sbtNode& leaf, std::uint32_t pos, ByteView e) {
  const std::size_t len = leaf.len();
  const Bytes run = withInserted(leaf, pos, e);
  const std::size_t leftCount = (std::size_t{leaf.count()} + 1) / 2;
  Result<sbtNode> made = sbtNew(h, true, len);
  if (!made) return Fail(made.error());
  sbtNode& right = *made;
  setEntries(leaf, ByteView(run).first(leftCount * len));
  setEntries(right, ByteView(run).subspan(leftCount * len));

  const PageID oldNext = leaf.info.Hdr.NextPage;
  right.info.Hdr.NextPage = oldNext;
  right.info.Hdr.PrePage = leaf.id;
  leaf.info.Hdr.NextPage = right.id;
  if (Status s = sbtSave(h, leaf); !s) return Fail(s.error());
  if (Status s = sbtSave(h, right); !s) return Fail(s.error());
  if (oldNext != 0) {
    // A following leaf that cannot be read keeps its old back link; forward walks and
    // descents do not use it.
    if (std::optional<sbtNode> next = sbtEdit(h, oldNext, len); next && next->leaf()) {
      next->info.Hdr.PrePage = right.id;
      if (Status s = sbtSave(h, *next); !s) return Fail(s.error());
    }
  }

  Bytes sep(len - lay::kSeparatorExtra, 0);
  ByteView k = right.key(0);
  std::copy(k.begin(), k.end(), sep.begin());
  return sbtPromote(h, std::move(path), root, leaf.id, std::move(sep), right.id, len);
}

}  // namespace

Result<PageID> SBTInsert(PageID root, ByteView entry, const HandleDb& h) {
  const std::size_t len = entry.size();
  if (!lay::ValidEntryLen(len)) return Fail(ErrSBTEntryLength);

  if (root == 0) {
    Result<sbtNode> leaf = sbtNew(h, true, len);
    if (!leaf) return Fail(leaf.error());
    sbtInsEntry(*leaf, 0, entry);
    if (Status s = sbtSave(h, *leaf); !s) return Fail(s.error());
    return leaf->id;
  }

  std::vector<sbtPathEntry> path;
  PageID leafID = 0;
  std::uint32_t pos = 0;
  {
    // Down to the leaf, reading only; the leaf is opened for change afterwards.
    std::optional<sbtNode> node = sbtLoad(h, root, len);
    if (!node) return Fail(ErrSBTLoadFailed);
    while (!node->leaf()) {
      if (path.size() >= static_cast<std::size_t>(kMaxDepth)) return Fail(ErrSBTLoadFailed);
    Result<std::uint32_t> ci = sbtChildFor(h, *node, entry);
      if (!ci) return Fail(ci.error());
      path.push_back({node->id, *ci});
      node = sbtLoad(h, node->child(*ci), len);
      if (!node) return Fail(ErrSBTLoadFailed);
    }
    // In (key, pk) order: after every equal key with a lower pk.
    pos = sbtLeafUpper(*node, entry);
    leafID = node->id;
  }
  std::optional<sbtNode> node = sbtEdit(h, leafID, len);
  if (!node || !node->leaf() || pos > node->count()) return Fail(ErrSBTLoadFailed);

  if (lay::UseSizeFor(std::size_t{node->count()} + 1, len) <= page::SplitThreshold()) {
    sbtInsEntry(*node, pos, entry);
    if (Status s = sbtSave(h, *node); !s) return Fail(s.error());
    return root;
  }
  return splitLeaf(h, std::move(path), root, *node, pos, entry);
}

Status SBTRangeScan(PageID root, const HandleDb& h, KeyBound start, bool startInclusive,
                    KeyBound end, bool endInclusive, bool reverse, const Visit& visit) {
  if (root == 0) return {};
  std::optional<sbtNode> node = sbtLoad(h, root, 0);
  if (!node) return Fail(ErrSBTLoadFailed);
  const std::size_t len = node->len();

  for (int depth = 0; !node->leaf(); ++depth) {
    if (depth >= kMaxDepth) return Fail(ErrSBTLoadFailed);
    PageID child;
    if (!reverse) {
      child = !start           ? node->child(0)
              : startInclusive ? sbtRouteBelow(*node, *start)
                               : sbtRoute(*node, *start);
    } else {
      child = end ? sbtRoute(*node, *end) : node->child(node->count() - 1);
    }
    node = sbtLoad(h, child, len);
    if (!node) return Fail(ErrSBTLoadFailed);
  }

  auto belowStart = [&](ByteView k) {
    if (!start) return false;
    const int c = sbtCompare(k, *start);
    return c < 0 || (c == 0 && !startInclusive);
  };
  auto aboveEnd = [&](ByteView k) {
    if (!end) return false;
    const int c = sbtCompare(k, *end);
    return c > 0 || (c == 0 && !endInclusive);
  };

  // In the first leaf the walk starts at the bound, found by binary search (the bound
  // predicates hold for a prefix or a suffix of a leaf's ascending keys); the checks
  // below stay, so a damaged leaf is still walked safely.
  auto firstNotBelow = [&](const sbtNode& leaf) {
    std::uint32_t lo = 0, hi = leaf.count();
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (belowStart(leaf.key(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  auto firstAbove = [&](const sbtNode& leaf) {
    std::uint32_t lo = 0, hi = leaf.count();
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (!aboveEnd(leaf.key(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };

  std::unordered_set<PageID> seen;
  bool firstLeaf = true;
  while (node && node->leaf() && seen.insert(node->id).second) {
    const std::uint32_t n = node->count();
    std::uint32_t skip = 0;
    if (firstLeaf) {
      firstLeaf = false;
      skip = reverse ? n - firstAbove(*node) : firstNotBelow(*node);
    }
    for (std::uint32_t j = skip; j < n; ++j) {
      const std::uint32_t i = reverse ? n - 1 - j : j;
      ByteView k = node->key(i);
      if (reverse ? belowStart(k) : aboveEnd(k)) return {};
      if (reverse ? aboveEnd(k) : belowStart(k)) continue;
      if (!visit(lay::EntryPK(node->entry(i)))) return {};
    }
    const PageID next = reverse ? node->info.Hdr.PrePage : node->info.Hdr.NextPage;
    if (next == 0) return {};
    node = sbtLoad(h, next, len);
    // A leaf link to a page that cannot be read, or that is no leaf, would end the scan
    // short of rows it should return.
    if (!node || !node->leaf()) return Fail(ErrSBTLoadFailed);
  }
  return {};
}

Result<std::vector<PageID>> SBTPages(PageID root, const HandleDb& h) {
  std::vector<PageID> out;
  if (root == 0) return out;
  std::optional<sbtNode> r = sbtLoad(h, root, 0);
  if (!r) return Fail(ErrSBTLoadFailed);
  const std::size_t len = r->len();
  r.reset();
  // Level by level from the root; a node named twice (a damaged file) is listed once.
  std::unordered_set<PageID> seen{root};
  std::vector<PageID> level{root};
  for (int depth = 0; !level.empty(); ++depth) {
    if (depth >= kMaxDepth) return Fail(ErrSBTLoadFailed);
    std::vector<PageID> next;
    for (PageID id : level) {
      std::optional<sbtNode> n = sbtLoad(h, id, len);
      if (!n) return Fail(ErrSBTLoadFailed);
      out.push_back(id);
      if (n->leaf()) continue;
      for (std::uint32_t i = 0; i < n->count(); ++i) {
        const PageID c = n->child(i);
        if (seen.insert(c).second) next.push_back(c);
      }
    }
    level = std::move(next);
  }
  return out;
}

Result<PageID> SBTRemove(PageID root, ByteView key, std::uint64_t pk, const HandleDb& h) {
  if (root == 0) return Fail(ErrEntryNotFound);
  std::size_t len = 0;
  {
    std::optional<sbtNode> r = sbtLoad(h, root, 0);
    if (!r) return Fail(ErrSBTLoadFailed);
    len = r->len();
  }
  // The entry as Insert made it: the key cut or zero-padded to the tree's key length.
  Bytes entry(len, 0);
  std::copy_n(key.begin(), std::min(key.size(), lay::KeyLen(len)), entry.begin());
  StoreBE64(entry.data() + lay::KeyLen(len), pk);

  sbtFound at;
  {
    std::unordered_set<PageID> seen;
    Result<bool> found = sbtSearch(h, root, len, entry, 0, seen, at);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(ErrEntryNotFound);
  }

  PageID pre = 0, next = 0;
  {
    std::optional<sbtNode> leaf = sbtEdit(h, at.leaf, len);
    if (!leaf || !leaf->leaf() || at.pos >= leaf->count()) return Fail(ErrSBTLoadFailed);
    sbtDelEntry(*leaf, at.pos);
    if (Status s = sbtSave(h, *leaf); !s) return Fail(s.error());
    if (leaf->count() > 0) return root;
    pre = leaf->info.Hdr.PrePage;
    next = leaf->info.Hdr.NextPage;
  }

  // The empty leaf leaves the chain, then its parent's entries, and the tree.
  if (pre != 0) {
    std::optional<sbtNode> p = sbtEdit(h, pre, len);
    if (!p || !p->leaf()) return Fail(ErrSBTLoadFailed);
    p->info.Hdr.NextPage = next;
    if (Status s = sbtSave(h, *p); !s) return Fail(s.error());
  }
  if (next != 0) {
    std::optional<sbtNode> n = sbtEdit(h, next, len);
    if (!n || !n->leaf()) return Fail(ErrSBTLoadFailed);
    n->info.Hdr.PrePage = pre;
    if (Status s = sbtSave(h, *n); !s) return Fail(s.error());
  }
  h.FreePage(at.leaf);
  while (true) {
    if (at.path.empty()) return PageID{0};  // the emptied node was the root
    const sbtPathEntry up = at.path.back();
    at.path.pop_back();
    std::optional<sbtNode> parent = sbtEdit(h, up.nodePID, len);
    if (!parent || parent->leaf() || up.childIdx >= parent->count()) {
      return Fail(ErrSBTParentLoadFailed);
    }
    sbtDelEntry(*parent, up.childIdx);
    if (Status s = sbtSave(h, *parent); !s) return Fail(s.error());
    if (parent->count() > 0) break;
    h.FreePage(up.nodePID);
  }

  // A root left with one child hands the root over to it.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    std::optional<sbtNode> r = sbtLoad(h, root, len);
    if (!r) return Fail(ErrSBTLoadFailed);
    if (r->leaf() || r->count() != 1) break;
    const PageID child = r->child(0);
    r.reset();
    h.FreePage(root);
    root = child;
  }
  return root;
}

}  // namespace kyvo::core::index::btree
