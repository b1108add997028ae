#include "tools/kyvo/check/btree.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <set>
#include <span>
#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary_node.h"
#include "kyvo/core/index/primary_handler.h"
#include "kyvo/core/index/btree/secondary.h"
#include "kyvo/core/index/btree/secondary_layout.h"

namespace kyvo::cli::check {

namespace {

using core::page::IndexHead;
using core::page::kIndexHeadSize;
using core::page::kPageSize;
using ByteView = std::span<const std::uint8_t>;
namespace pk = core::index::btree::pklayout;
namespace sbt = core::index::btree::sbt_layout;

// Bytewise order, a shorter sequence before a longer one it begins.
int Compare(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct LeafLink {
  PageID id = 0;
  PageID pre = 0;
  PageID next = 0;
};

// Checks that the leaves, found left to right by the descent, are chained in that order
// through PrePage and NextPage.
void CheckLeafChain(Context& ctx, const std::string& where, const std::vector<LeafLink>& leaves) {
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const PageID pre = i == 0 ? 0 : leaves[i - 1].id;
    const PageID next = i + 1 == leaves.size() ? 0 : leaves[i + 1].id;
    if (leaves[i].pre != pre || leaves[i].next != next) {
      ctx.Problem(where + ": leaf " + PageName(leaves[i].id) + " links to " +
                  std::to_string(leaves[i].pre) + "/" + std::to_string(leaves[i].next) +
                  " (PrePage/NextPage), its neighbours in key order are " + std::to_string(pre) +
                  "/" + std::to_string(next));
    }
  }
}

// Loads and checks the header of one node. Returns the header when the entries can be
// read: the entry length is `entryLen` and Count entries fit the page.
std::optional<IndexHead> LoadNode(Context& ctx, const std::string& where, const std::string& owner,
                                  PageID id, PageBuf& buf, std::uint8_t indexType,
                                  std::size_t entryLen) {
  if (!ctx.Claim(id, owner, where) || !ctx.Load(id, buf, where)) return std::nullopt;
  if (!CheckPageHeader(ctx, buf, id, core::page::PageTypeIndex, where)) return std::nullopt;
  const IndexHead h = IndexHead::Decode(buf);
  const std::string at = where + ", node " + PageName(id);
  if (h.IndexType != indexType) {
    ctx.Problem(at + ": index type byte is " + std::to_string(h.IndexType) + ", expected " +
                std::to_string(indexType));
  }
  if (h.EntryLen != entryLen) {
    ctx.Problem(at + ": entry length " + std::to_string(h.EntryLen) + ", expected " +
                std::to_string(entryLen));
    return std::nullopt;
  }
  if (h.IsLeaf > 1) {
    ctx.Problem(at + ": IsLeaf is " + std::to_string(h.IsLeaf));
    return std::nullopt;
  }
  if (h.Count == 0 || h.Count > (kPageSize - kIndexHeadSize) / entryLen) {
    ctx.Problem(at + ": entry count " + std::to_string(h.Count) + " does not fit a node");
    return std::nullopt;
  }
  if (h.Hdr.UseSize != kIndexHeadSize + entryLen * h.Count) {
    ctx.Problem(at + ": UseSize " + std::to_string(h.Hdr.UseSize) + " does not match " +
                std::to_string(h.Count) + " entries");
  }
  if (h.IsLeaf == 0 && (h.Hdr.PrePage != 0 || h.Hdr.NextPage != 0)) {
    ctx.Problem(at + ": inner node has PrePage/NextPage " + std::to_string(h.Hdr.PrePage) + "/" +
                std::to_string(h.Hdr.NextPage));
  }
  return h;
}

// The walk of a primary-key tree. Keys are 8 bytes; the key of inner entry i is an
// exclusive upper bound of the keys under child i and the lower bound of child i + 1.
class PrimaryWalk {
 public:
  PrimaryWalk(Context& ctx, const TableModel& t, const core::IndexMeta& meta, RowMap& rows)
      : ctx_(ctx), t_(t), where_(IndexLabel(t, meta)), rows_(rows) {}

  void Run(PageID root) {
    Node(root, 0, std::nullopt, std::nullopt);
    CheckLeafChain(ctx_, where_, leaves_);
    CheckNamedRows();
  }

 private:
  using Key = ByteView;

  void Node(PageID id, std::size_t depth, std::optional<Bytes> lo, std::optional<Bytes> hi) {
    if (depth >= pk::kMaxTreeHeight) {
      ctx_.Problem(where_ + ": tree is deeper than " + std::to_string(pk::kMaxTreeHeight) +
                   " levels at " + PageName(id));
      return;
    }
    auto buf = core::page::NewPageBuf();
    std::optional<IndexHead> h = LoadNode(ctx_, where_, where_ + " node", id, *buf,
                                          pk::kNodeIndexType, pk::kEntryLen);
    if (!h) return;
    const std::string at = where_ + ", node " + PageName(id);
    auto entry = [&](std::uint32_t i) {
      return ByteView(*buf).subspan(pk::kEntriesOff + std::size_t{i} * pk::kEntryLen,
                                    pk::kEntryLen);
    };
    auto inRange = [&](Key k) {
      return (!lo || Compare(k, *lo) >= 0) && (!hi || Compare(k, *hi) < 0);
    };

    if (h->IsLeaf == 1) {
      if (!leafDepth_) leafDepth_ = depth;
      if (*leafDepth_ != depth) {
        ctx_.Problem(at + ": leaf at depth " + std::to_string(depth) + ", other leaves at " +
                     std::to_string(*leafDepth_));
      }
      leaves_.push_back({id, h->Hdr.PrePage, h->Hdr.NextPage});
      bool orderReported = false;
      bool rangeReported = false;
      for (std::uint32_t i = 0; i < h->Count; ++i) {
        const Key key = entry(i).first(pk::kKeyLen);
        if (lastLeafKey_ && Compare(key, *lastLeafKey_) <= 0 && !orderReported) {
          ctx_.Problem(at + ": key " + KeyText(key) + " does not ascend past " +
                       KeyText(*lastLeafKey_));
          orderReported = true;
        }
        if (!inRange(key) && !rangeReported) {
          ctx_.Problem(at + ": key " + KeyText(key) +
                       " lies outside the range its parent routes here");
          rangeReported = true;
        }
        lastLeafKey_ = Bytes(key.begin(), key.end());
        DataPage(LoadBE32(entry(i).data() + pk::kChildOff), key);
      }
      return;
    }

    // The last entry's key plays no part in routing, so only the others must ascend.
    for (std::uint32_t i = 1; i + 1 < h->Count; ++i) {
      if (Compare(entry(i).first(pk::kKeyLen), entry(i - 1).first(pk::kKeyLen)) <= 0) {
        ctx_.Problem(at + ": inner keys do not ascend at entry " + std::to_string(i));
        break;
      }
    }
    for (std::uint32_t i = 0; i < h->Count; ++i) {
      std::optional<Bytes> clo = lo;
      std::optional<Bytes> chi = hi;
      if (i > 0) {
        const Key k = entry(i - 1).first(pk::kKeyLen);
        clo = Bytes(k.begin(), k.end());
      }
      if (i + 1 < h->Count) {
        const Key k = entry(i).first(pk::kKeyLen);
        chi = Bytes(k.begin(), k.end());
      }
      Node(LoadBE32(entry(i).data() + pk::kChildOff), depth + 1, clo, chi);
    }
  }

  // The rows of one data page the leaves name, and how many leaf entries name each.
  struct PageRows {
    std::vector<StoredRow> rows;
    std::vector<std::uint32_t> named;  // per row
  };

  // Checks that the data page of a leaf entry holds the entry's row: the live row whose
  // first column, right behind the version byte, is the key. A page is read and checked
  // once, however many entries name it.
  void DataPage(PageID dp, Key key) {
    const std::string where = where_ + ", key " + KeyText(key);
    auto it = pages_.find(dp);
    if (it == pages_.end()) {
      if (!ctx_.Claim(dp, where_ + " data page", where)) return;
      PageRows page;
      page.rows = CheckDataPage(ctx_, t_, dp, where);
      page.named.assign(page.rows.size(), 0);
      it = pages_.emplace(dp, std::move(page)).first;
      order_.push_back(dp);
    }
    PageRows& page = it->second;
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
      const Bytes& image = page.rows[i].image;
      if (image.size() >= 1 + pk::kKeyLen && std::equal(key.begin(), key.end(), image.begin() + 1)) {
        ++page.named[i];
        return;
      }
    }
    ctx_.Repeated(where_ + " keys", where + ": data " + PageName(dp) + " holds no row with that key");
  }

  // Every live row of a data page is named by exactly one leaf entry; the rows go into
  // the table's row map.
  void CheckNamedRows() {
    for (PageID dp : order_) {
      PageRows& page = pages_.at(dp);
      for (std::size_t i = 0; i < page.rows.size(); ++i) {
        if (page.named[i] != 1) {
          ctx_.Repeated(where_ + " rows", where_ + ", data " + PageName(dp) + ": row with pk " +
                                              std::to_string(page.rows[i].pk) + " is named by " +
                                              std::to_string(page.named[i]) + " leaf entries");
        }
      }
      for (const StoredRow& r : page.rows) named_.push_back(r.pk);
      AddRows(ctx_, std::move(page.rows), rows_, where_);
    }
  }

 public:
  // The pks of the rows on the data pages the leaves name.
  const std::vector<std::uint64_t>& namedPKs() const { return named_; }

 private:
  Context& ctx_;
  const TableModel& t_;
  std::string where_;
  RowMap& rows_;
  std::vector<LeafLink> leaves_;
  std::optional<std::size_t> leafDepth_;
  std::optional<Bytes> lastLeafKey_;
  std::unordered_map<PageID, PageRows> pages_;
  std::vector<PageID> order_;
  std::vector<std::uint64_t> named_;
};

// The walk of a secondary tree. Keys may repeat; the separator of inner entry i is a
// lower bound of the keys under child i (but the first) and an upper bound, inclusive,
// of the keys under child i - 1.
class SecondaryWalk {
 public:
  SecondaryWalk(Context& ctx, const TableModel& t, const core::IndexMeta& meta, const RowMap* rows)
      : ctx_(ctx), t_(t), meta_(meta), where_(IndexLabel(t, meta)), rows_(rows) {}

  void Run(PageID root) {
    // The entry length comes from the root; the key column's width should give the same.
    auto buf = core::page::NewPageBuf();
    if (!ctx_.file().ReadPage(root, *buf)) {
      // Let the claim and the load report what is wrong with the root's id.
      if (ctx_.Claim(root, where_ + " node", where_)) ctx_.Load(root, *buf, where_);
      return;
    }
    entryLen_ = IndexHead::Decode(*buf).EntryLen;
    const std::size_t width = ColumnWidth(t_, meta_.FieldIDs[0]);
    if (width != 0 && entryLen_ != width + sbt::kSuffixSize) {
      ctx_.Problem(where_ + ": entries are " + std::to_string(entryLen_) +
                   " bytes, the key column's width gives " + std::to_string(width + 8));
    }
    if (!sbt::ValidEntryLen(entryLen_)) {
      ctx_.Problem(where_ + ": root " + PageName(root) + " has entry length " +
                   std::to_string(entryLen_));
      return;
    }
    Node(root, 0, std::nullopt, std::nullopt);
    CheckLeafChain(ctx_, where_, leaves_);
  }

 private:
  void Node(PageID id, std::size_t depth, std::optional<Bytes> lo, std::optional<Bytes> hi) {
    if (depth >= static_cast<std::size_t>(core::index::btree::kMaxDepth)) {
      ctx_.Problem(where_ + ": tree is deeper than " +
                   std::to_string(core::index::btree::kMaxDepth) + " levels at " + PageName(id));
      return;
    }
    auto buf = core::page::NewPageBuf();
    std::optional<IndexHead> h = LoadNode(ctx_, where_, where_ + " node", id, *buf,
                                          sbt::kNodeIndexType, entryLen_);
    if (!h) return;
    const std::string at = where_ + ", node " + PageName(id);
    auto entry = [&](std::uint32_t i) {
      return ByteView(*buf).subspan(kIndexHeadSize + std::size_t{i} * entryLen_, entryLen_);
    };
    auto inRange = [&](ByteView k) {
      return (!lo || Compare(k, *lo) >= 0) && (!hi || Compare(k, *hi) <= 0);
    };

    if (h->IsLeaf == 1) {
      if (!leafDepth_) leafDepth_ = depth;
      if (*leafDepth_ != depth) {
        ctx_.Problem(at + ": leaf at depth " + std::to_string(depth) + ", other leaves at " +
                     std::to_string(*leafDepth_));
      }
      leaves_.push_back({id, h->Hdr.PrePage, h->Hdr.NextPage});
      bool orderReported = false;
      bool rangeReported = false;
      for (std::uint32_t i = 0; i < h->Count; ++i) {
        const ByteView key = sbt::EntryKey(entry(i));
        if (lastLeafKey_ && Compare(key, *lastLeafKey_) < 0 && !orderReported) {
          ctx_.Problem(at + ": key " + KeyText(key) + " sorts below the key before it " +
                       KeyText(*lastLeafKey_));
          orderReported = true;
        }
        if (!inRange(key) && !rangeReported) {
          ctx_.Problem(at + ": key " + KeyText(key) +
                       " lies outside the range its parent routes here");
          rangeReported = true;
        }
        lastLeafKey_ = Bytes(key.begin(), key.end());
        CheckIndexEntry(ctx_, at, t_, meta_, rows_, key, LoadBE64(sbt::EntryPK(entry(i)).data()),
                        seen_);
      }
      return;
    }

    for (std::uint32_t i = 0; i < h->Count; ++i) {
      const ByteView e = entry(i);
      const ByteView zero =
          e.subspan(sbt::KeyLen(entryLen_), sbt::kSuffixSize - sbt::kChildFromEnd);
      if (std::any_of(zero.begin(), zero.end(), [](std::uint8_t b) { return b != 0; })) {
        ctx_.Problem(at + ": inner entry " + std::to_string(i) + " has non-zero padding");
      }
      if (i > 0 && Compare(sbt::EntryKey(e), sbt::EntryKey(entry(i - 1))) < 0) {
        ctx_.Problem(at + ": separators do not ascend at entry " + std::to_string(i));
      }
    }
    for (std::uint32_t i = 0; i < h->Count; ++i) {
      std::optional<Bytes> clo = lo;
      std::optional<Bytes> chi = hi;
      if (i > 0) {
        const ByteView k = sbt::EntryKey(entry(i));
        clo = Bytes(k.begin(), k.end());
      }
      if (i + 1 < h->Count) {
        const ByteView k = sbt::EntryKey(entry(i + 1));
        chi = Bytes(k.begin(), k.end());
      }
      Node(sbt::EntryChild(entry(i)), depth + 1, clo, chi);
    }
  }

  Context& ctx_;
  const TableModel& t_;
  const core::IndexMeta& meta_;
  std::string where_;
  const RowMap* rows_;
  std::size_t entryLen_ = 0;
  std::vector<LeafLink> leaves_;
  std::optional<std::size_t> leafDepth_;
  std::optional<Bytes> lastLeafKey_;
  std::set<std::uint64_t> seen_;
};

// Runs the engine's access path of a primary-key index over the file (read-only) and
// compares what it finds with `named`, the rows the leaf entries name.
void CheckAccessPath(Context& ctx, const std::string& where, const core::IndexMeta& meta,
                     const std::vector<std::uint64_t>& named) {
  core::index::PrimaryHandler kind;
  std::unique_ptr<core::index::PrimaryAccess> access = kind.OpenPrimary(ctx.ReadOnlyHandle());
  std::vector<std::uint64_t> scanned;
  Status st = access->Scan(meta.EntryPage, std::nullopt, true, std::nullopt, true, false,
                           [&](ByteView stored) {
                             if (stored.size() >= 8) scanned.push_back(LoadBE64(stored.data()));
                             return scanned.size() <= named.size();
                           });
  if (!st) {
    ctx.Problem(where + ": a scan in key order fails: " + st.error().message());
    return;
  }
  std::vector<std::uint64_t> sortedScan = scanned;
  std::sort(sortedScan.begin(), sortedScan.end());
  std::vector<std::uint64_t> want = named;
  std::sort(want.begin(), want.end());
  if (sortedScan != want) {
    ctx.Problem(where + ": a scan in key order finds " + std::to_string(scanned.size()) +
                " rows, the leaf entries name " + std::to_string(named.size()));
    return;
  }
  for (std::uint64_t pk : want) {
    if (!access->FindByPK(meta.EntryPage, pk)) {
      ctx.Repeated(where + " pks",
                   where + ": the row with pk " + std::to_string(pk) + " is not found by its pk");
    }
  }
}

}  // namespace

void CheckPrimaryTree(Context& ctx, const TableModel& t, const core::IndexMeta& meta,
                      RowMap& rows) {
  if (meta.EntryPage == 0) return;
  const std::size_t before = ctx.problemCount();
  PrimaryWalk walk(ctx, t, meta, rows);
  walk.Run(meta.EntryPage);
  // On a sound tree, the engine's own access path must find the same rows: its scan in
  // key order, and its lookup of every row by pk.
  if (ctx.problemCount() == before) {
    CheckAccessPath(ctx, IndexLabel(t, meta), meta, walk.namedPKs());
  }
}

void CheckSecondaryTree(Context& ctx, const TableModel& t, const core::IndexMeta& meta,
                        const RowMap* rows) {
  if (meta.EntryPage == 0) return;
  SecondaryWalk(ctx, t, meta, rows).Run(meta.EntryPage);
}

}  // namespace kyvo::cli::check
