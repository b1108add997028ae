/*
 * Checks a table's index catalog and then the indexes it declares. CheckCatalog follows the chain
 * of catalog pages, checks each live IndexMeta record and keeps the walkable ones in t.indexes.
 * CheckIndexes relies on that list and works in two passes. Indexes whose kind stores rows are
 * walked first, and the first of them supplies the table's row map. Then every other index is
 * walked against that map. After each walk that reports nothing, CheckStructure compares the pages
 * the walk claimed with the pages the index kind lists for itself.
 */
#include "tools/kyvo/check/catalog.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"
#include "tools/kyvo/check/btree.h"
#include "tools/kyvo/check/chain.h"
#include "tools/kyvo/check/rows.h"

namespace kyvo::cli::check {

namespace {

using core::IndexMeta;
using core::page::kPageHdrSize;
using core::page::kPageSize;
using core::page::PageHdr;
namespace im = core::index_meta;

// True for an empty span as well.
bool AllZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// Whether `a` and `b` hold the same pages, in any order.
bool SamePages(std::vector<PageID> a, std::vector<PageID> b) {
  // Both vectors are taken by value, so sorting leaves the callers' lists untouched; a page
  // repeated in one list and not the other still makes them differ.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Walks the structure of index `m`, choosing the walk by what its kind stores and how it
// lays out its pages; rows a kind that stores rows holds go into `own`, entries of other
// kinds are compared with `known`. When the walk finds nothing wrong, the pages it
// claimed must be the pages the kind itself lists (`Pages`, which drop and vacuum free):
// a page the kind leaves out would be lost by a drop, one it adds would be freed while
// in use.
void CheckStructure(Context& ctx, const TableModel& t, const IndexMeta& m,
                    core::index::IndexHandler& handler, RowMap& own, const RowMap* known) {
  const core::index::IndexKind& kind = handler.Kind();
  const bool tree = kind.shape == core::index::IndexShape::kTree;
  // The claim mark and the problem count taken here let the code after the walk find out which
  // pages this walk claimed and whether it reported anything.
  const std::size_t mark = ctx.ClaimMark();
  const std::size_t problems = ctx.problemCount();
  if (kind.storesRows) {
    if (tree) {
      CheckPrimaryTree(ctx, t, m, own);
    } else {
      CheckTimeChain(ctx, t, m, own);
    }
  } else if (tree) {
    CheckSecondaryTree(ctx, t, m, known);
  } else {
    CheckComposeChain(ctx, t, m, known);
  }
  // If the walk reported problems, its set of claimed pages is incomplete, so comparing it with
  // the kind's list would only add noise.
  if (ctx.problemCount() != problems) return;
  const std::string where = IndexLabel(t, m);
  Result<std::vector<PageID>> listed = handler.Pages(ctx.ReadOnlyHandle(), m.EntryPage);
  if (!listed) {
    ctx.Problem(where + ": the index kind cannot list its pages: " + listed.error().message());
  } else if (std::vector<PageID> walked = ctx.ClaimedSince(mark); !SamePages(*listed, walked)) {
    ctx.Problem(where + ": the index kind lists " + std::to_string(listed->size()) +
                " pages, not the " + std::to_string(walked.size()) + " pages its walk found");
  }
}

// Checks one live record; returns whether its structure can be walked.
bool CheckRecord(Context& ctx, const TableModel& t, const IndexMeta& m,
                 std::span<const std::uint8_t> raw) {
  const std::string where = IndexLabel(t, m);
  bool ok = true;
  // Only the top bit may be set; any bit under the 0x7F mask is reported, but the record still
  // counts as walkable.
  if ((m.Flag & 0x7F) != 0) {
    ctx.Problem(where + ": flag byte " + std::to_string(m.Flag) + " has bits besides bit 7");
  }
  // These two byte ranges of the raw record are checked directly, since the decoded IndexMeta does
  // not expose them.
  if (!AllZero(raw.subspan(42, 2)) || !AllZero(raw.subspan(57, 3))) {
    ctx.Problem(where + ": reserved bytes of the record are not zero");
  }
  if (m.PrevMetaID != 0 || m.NextMetaID != 0) {
    ctx.Problem(where + ": PrevMetaID/NextMetaID are " + std::to_string(m.PrevMetaID) + "/" +
                std::to_string(m.NextMetaID) + ", expected 0");
  }
  // Checking continues after an unknown type so the other fields are still reported, but the
  // record is then left out of t.indexes.
  if (core::index::KindOf(m.IndexType) == nullptr) {
    ctx.Problem(where + ": unknown index type " + std::to_string(m.IndexType) +
                " (the engine ignores this index)");
    ok = false;
  }
  // The count is bounded before the loop below, so comparing slots with FieldCnt is meaningful.
  if (m.FieldCnt == 0 || m.FieldCnt > im::kMaxFields) {
    ctx.Problem(where + ": column count " + std::to_string(m.FieldCnt) + " outside 1..16");
    return false;
  }
  for (std::size_t i = 0; i < im::kMaxFields; ++i) {
    // Out-of-range positions are reported only when the schema itself parsed; only a bad first
    // position blocks the walk, because the walks take the key column's width from FieldIDs[0].
    if (i < m.FieldCnt && m.FieldIDs[i] >= t.fields.size() && t.schemaOk) {
      ctx.Problem(where + ": column position " + std::to_string(m.FieldIDs[i]) +
                  " is past the table's " + std::to_string(t.fields.size()) + " columns");
      if (i == 0) ok = false;
    } else if (i >= m.FieldCnt && m.FieldIDs[i] != 0) {
      ctx.Problem(where + ": unused column position slots are not zero");
      // One report covers all unused slots.
      break;
    }
  }
  return ok;
}

}  // namespace

void CheckCatalog(Context& ctx, TableModel& t) {
  const std::string where = t.label + ": index catalog";
  if (t.info.FirstIndexID == 0) {
    ctx.Problem(where + ": the table record names no catalog page");
    return;
  }
  std::set<std::string> names;
  auto buf = core::page::NewPageBuf();
  // The loop ends when NextPage is 0 or as soon as a page cannot be claimed or loaded.
  for (PageID id = t.info.FirstIndexID; id != 0;) {
    if (!ctx.Claim(id, t.label + " index catalog page", where) || !ctx.Load(id, *buf, where)) {
      return;
    }
    // The result is ignored, and the records are still read from a page whose header is wrong.
    CheckPageHeader(ctx, *buf, id, core::page::PageTypeIndexMeta, where);
    const PageHdr h = PageHdr::Decode(*buf);
    const std::string at = where + " " + PageName(id);
    // The next id is taken before the checks below, so every later problem on this page still lets
    // the walk continue.
    id = h.NextPage;
    if (h.PrePage != 0) ctx.Problem(at + ": PrePage is " + std::to_string(h.PrePage));
    std::uint32_t used = h.UseSize;
    if (used < kPageHdrSize || used > kPageSize || (used - kPageHdrSize) % im::kSize != 0) {
      ctx.Problem(at + ": UseSize " + std::to_string(used) + " is not 20 plus whole records");
      // Clamping keeps the record loop inside the page; a partial record at the end is skipped,
      // because the loop reads only records that end at or before used.
      used = std::clamp<std::uint32_t>(used, kPageHdrSize, kPageSize);
    }
    for (std::size_t off = kPageHdrSize; off + im::kSize <= used; off += im::kSize) {
      const auto raw = std::span<const std::uint8_t>(*buf).subspan(off, im::kSize);
      const IndexMeta m = IndexMeta::Decode(raw);
      if (m.IsDeleted()) continue;
      // Names are collected across every catalog page, so a duplicate on a later page is still
      // found; deleted records were skipped above and never compete.
      if (!names.insert(m.Name()).second) {
        ctx.Problem(IndexLabel(t, m) + ": another live index has the same name");
      }
      // A record that fails CheckRecord is reported but never walked by CheckIndexes.
      if (CheckRecord(ctx, t, m, raw)) t.indexes.push_back(m);
    }
  }
}

void CheckIndexes(Context& ctx, const TableModel& t) {
  RowMap rows;
  const IndexMeta* primary = nullptr;
  for (const IndexMeta& m : t.indexes) {
    core::index::IndexHandler* handler = core::index::Compose().GetHandler(m.IndexType);
    // This first pass takes only kinds that store rows; the second pass below needs the row map
    // they fill.
    if (handler == nullptr || !handler->Kind().storesRows) continue;
    // A second primary index stores every row again; check its structure on its own.
    RowMap own;
    CheckStructure(ctx, t, m, *handler, own, nullptr);
    // The first row-storing index becomes the primary, and its rows are moved into `rows`; rows of
    // later ones are dropped once their walk ends.
    if (primary == nullptr) {
      primary = &m;
      rows = std::move(own);
    }
  }

  if (primary == nullptr) {
    if (t.info.LiveRows() != 0) {
      ctx.Problem(t.label + ": " + std::to_string(t.info.LiveRows()) +
                  " live rows counted but the table has no primary index to hold rows");
    }
  } else {
    const std::string where = IndexLabel(t, *primary);
    if (rows.size() != t.info.LiveRows()) {
      ctx.Problem(t.label + ": TotalRows " + std::to_string(t.info.TotalRows) + " less DeletedRows " +
                  std::to_string(t.info.DeletedRows) + " counts " + std::to_string(t.info.LiveRows()) +
                  " live rows, the primary index holds " + std::to_string(rows.size()) + " rows");
    }
    // RowMap is ordered by pk, so the first and last keys are its smallest and largest; valid pks
    // run from 1 to TotalRows, for example with TotalRows 10 a pk of 0 or 11 is reported.
    if (!rows.empty() && (rows.begin()->first == 0 || rows.rbegin()->first > t.info.TotalRows)) {
      ctx.Problem(where + ": pks " + std::to_string(rows.begin()->first) + ".." +
                  std::to_string(rows.rbegin()->first) + " reach outside 1.." +
                  std::to_string(t.info.TotalRows));
    }
  }

  // Without a primary, null is passed on and the secondary walks do not match their entries
  // against rows.
  const RowMap* known = primary != nullptr ? &rows : nullptr;
  for (const IndexMeta& m : t.indexes) {
    core::index::IndexHandler* handler = core::index::Compose().GetHandler(m.IndexType);
    if (handler == nullptr || handler->Kind().storesRows) continue;
    RowMap unused;
    CheckStructure(ctx, t, m, *handler, unused, known);
  }
}

}  // namespace kyvo::cli::check
