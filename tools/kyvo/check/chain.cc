/*
 * Walks the flat index kinds that keep a single chain of leaf-only pages instead of a tree.
 * WalkChain follows NextPage from the entry page, claims and checks each page header, and passes
 * each entry to a callback. CheckTimeChain reads a data page id from the end of each entry, then
 * checks that page and adds its rows to the table's row map. CheckComposeChain reads a pk from the
 * end of each entry and checks it against the known rows with CheckIndexEntry. One set of pks
 * already seen is shared by the whole chain.
 */
#include "tools/kyvo/check/chain.h"

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/chain_util.h"
#include "kyvo/core/index/composepage/compose_entry_page.h"
#include "kyvo/core/index/timeindex/time_data_page.h"

namespace kyvo::cli::check {

namespace {

using core::page::IndexHead;
using core::page::kIndexHeadSize;
using core::page::kPageSize;
using ByteView = std::span<const std::uint8_t>;

// Bytes are compared one by one, and when one key is a prefix of the other the shorter sorts
// first: {1,2} against {1,2,0} gives -1.
int Compare(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Receives one entry of a chain page: the page's id, the entry's position and bytes.
using EntryFn = std::function<void(PageID page, std::uint32_t index, ByteView entry)>;

// Walks the chain from the index's entry page, checking each page's header, and hands
// every entry of every readable page to `fn`. `suffix` is the width behind the key
// (the data page id or the pk), so entries are the key column's width plus `suffix`.
void WalkChain(Context& ctx, const TableModel& t, const core::IndexMeta& meta, std::size_t suffix,
               const EntryFn& fn) {
  const std::string where = IndexLabel(t, meta);
  // A width of 0 means the column width is not known, and the entry-length comparison below is
  // then skipped.
  const std::size_t width = ColumnWidth(t, meta.FieldIDs[0]);
  auto buf = core::page::NewPageBuf();
  for (PageID id = meta.EntryPage; id != 0;) {
    if (!ctx.Claim(id, where + " chain page", where) || !ctx.Load(id, *buf, where)) return;
    // A page with a bad header ends the whole walk, since its NextPage cannot be trusted.
    if (!CheckPageHeader(ctx, *buf, id, core::page::PageTypeIndex, where)) return;
    const IndexHead h = IndexHead::Decode(*buf);
    const std::string at = where + ", chain " + PageName(id);
    // The next id is taken before the checks, so the continue below still moves on to the next
    // page.
    id = h.Hdr.NextPage;
    if (h.Hdr.PrePage != 0 || h.IndexType != 0 || h.IsLeaf != 1) {
      ctx.Problem(at + ": PrePage " + std::to_string(h.Hdr.PrePage) + ", index type byte " +
                  std::to_string(h.IndexType) + ", IsLeaf " + std::to_string(h.IsLeaf) +
                  " (expected 0, 0, 1)");
    }
    if (width != 0 && h.EntryLen != width + suffix) {
      ctx.Problem(at + ": entries are " + std::to_string(h.EntryLen) +
                  " bytes, the key column's width gives " + std::to_string(width + suffix));
    }
    // With no key bytes, splitting an entry into key and suffix makes no sense, so none of the
    // page's entries are handed on.
    if (h.EntryLen <= suffix) {
      ctx.Problem(at + ": entry length " + std::to_string(h.EntryLen) + " leaves no key");
      continue;
    }
    if (h.Count == 0 || !core::index::chainPageConsistent(h)) {
      ctx.Problem(at + ": UseSize " + std::to_string(h.Hdr.UseSize) + " and " +
                  std::to_string(h.Count) + " entries of " + std::to_string(h.EntryLen) +
                  " bytes do not agree");
    }
    // usableEntryCount(h) sets how many entries are read, not the raw Count; a disagreement with
    // UseSize has already been reported above.
    const std::uint32_t n = core::index::usableEntryCount(h);
    for (std::uint32_t i = 0; i < n; ++i) {
      fn(h.Hdr.PageID, i,
         ByteView(*buf).subspan(kIndexHeadSize + std::size_t{i} * h.EntryLen, h.EntryLen));
    }
  }
}

}  // namespace

void CheckTimeChain(Context& ctx, const TableModel& t, const core::IndexMeta& meta, RowMap& rows) {
  const std::string where = IndexLabel(t, meta);
  std::optional<Bytes> last;
  bool orderReported = false;
  constexpr std::size_t kIdSize = core::index::timeindex::kTimePageIDSize;
  WalkChain(ctx, t, meta, kIdSize, [&](PageID page, std::uint32_t i, ByteView e) {
    // Each entry is the key followed by a big-endian data page id of kIdSize bytes.
    const ByteView key = e.first(e.size() - kIdSize);
    const std::string at = where + ", chain " + PageName(page) + " entry " + std::to_string(i);
    // Order is checked across the whole chain, because last is never reset; equal keys are
    // allowed, and only the first fall is reported.
    if (last && Compare(key, *last) < 0 && !orderReported) {
      ctx.Problem(at + ": key " + KeyText(key) + " sorts below the entry before it");
      orderReported = true;
    }
    last = Bytes(key.begin(), key.end());
    const PageID dp = LoadBE32(e.data() + e.size() - kIdSize);
    if (dp == 0) {
      ctx.Problem(at + ": names no data page");
      return;
    }
    // If the claim fails, for example because another index already holds the data page, its rows
    // are not read or added.
    if (!ctx.Claim(dp, where + " data page", at)) return;
    AddRows(ctx, CheckDataPage(ctx, t, dp, at), rows, where);
  });
}

void CheckComposeChain(Context& ctx, const TableModel& t, const core::IndexMeta& meta,
                       const RowMap* rows) {
  const std::string where = IndexLabel(t, meta);
  std::set<std::uint64_t> seen;
  std::optional<Bytes> last;
  PageID lastPage = 0;
  PageID reported = 0;
  constexpr std::size_t kPKSize = core::index::composepage::kComposePKSize;
  WalkChain(ctx, t, meta, kPKSize, [&](PageID page, std::uint32_t i, ByteView e) {
    const ByteView key = e.first(e.size() - kPKSize);
    const std::string at = where + ", chain " + PageName(page);
    // Order is checked only inside one page: the previous key is forgotten at each page change, so
    // a later page may start below the one before it.
    if (page != lastPage) last.reset();
    // Recording the page in `reported` limits the reports to one per page.
    if (last && Compare(key, *last) < 0 && reported != page) {
      ctx.Problem(at + ": entry " + std::to_string(i) + " key " + KeyText(key) +
                  " sorts below the entry before it");
      reported = page;
    }
    last = Bytes(key.begin(), key.end());
    lastPage = page;
    // The pk is the last kPKSize bytes, big-endian, and `seen` persists across every page of the
    // chain.
    CheckIndexEntry(ctx, at, t, meta, rows, key, LoadBE64(e.data() + e.size() - kPKSize), seen);
  });
}

}  // namespace kyvo::cli::check
