/*
 * Runs the whole-file check. It opens the file through PageFile and stops early when the file is
 * too short for a header or has the wrong magic. Otherwise it hands one Context to each walk in
 * turn: header fields, the table directory, each table's catalog and indexes, then the free list.
 * Each walk claims the pages it visits in that Context, so a page reached a second time is
 * reported there. ReportUnused must run after every walk, because it reports whatever is still
 * unclaimed. The journal's own problems go ahead of the walks' problems in the report.
 */
#include "tools/kyvo/check/checker.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "kyvo/common/endian.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/pager/journal.h"
#include "tools/kyvo/check/catalog.h"
#include "tools/kyvo/check/context.h"
#include "tools/kyvo/check/directory.h"

namespace kyvo::cli::check {

namespace {

using core::HeaderPage;
using core::page::kPageSize;

// Formats one run for the unused-page report: RunText(7, 7) gives "page 7" and RunText(7, 9) gives
// "pages 7-9".
std::string RunText(std::uint64_t first, std::uint64_t last) {
  return first == last ? "page " + std::to_string(first)
                       : "pages " + std::to_string(first) + "-" + std::to_string(last);
}

// Checks the header fields that do not depend on other structures.
void CheckHeaderFields(Context& ctx, const HeaderPage& h, const PageFile& file) {
  if (h.Version != core::kFormatVersion) {
    ctx.Problem("header: format version " + std::to_string(h.Version) + ", expected 1");
  }
  if (h.PageSize != kPageSize) {
    ctx.Problem("header: page size " + std::to_string(h.PageSize) + ", expected 16384");
  }
  // Ids below kFirstAllocatedPage are never handed out, so a smaller NextFreePage cannot describe
  // any file that was written by the engine.
  if (h.NextFreePage < core::kFirstAllocatedPage) {
    ctx.Problem("header: NextFreePage is " + std::to_string(h.NextFreePage) +
                ", pages are handed out from 2");
  }
  // The file is one header followed by whole pages, so any remainder is a torn last page. For
  // example, a size of header + 2 x 16384 + 100 gives a tail of 100.
  const std::uint64_t tail = (file.size() - core::kHeaderPageSize) % kPageSize;
  if (tail != 0) {
    ctx.Problem("file: ends with a partial page of " + std::to_string(tail) + " bytes");
  }
  // A file holding this many slots reaches past the pages the header says were handed out. Taking
  // the max with 2 measures a NextFreePage damaged below 2 against 2 instead.
  if (file.pageSlots() >= std::max<std::uint64_t>(h.NextFreePage, 2)) {
    ctx.Problem("file: holds " + std::to_string(file.pageSlots()) +
                " page slots, past NextFreePage " + std::to_string(h.NextFreePage));
  }
  // A failed read of page 1 is not reported here; only a page that can be read and holds a nonzero
  // byte is a problem.
  auto buf = core::page::NewPageBuf();
  if (file.ReadPage(1, *buf) &&
      std::any_of(buf->begin(), buf->end(), [](std::uint8_t b) { return b != 0; })) {
    ctx.Problem("file: page 1, which is never used, is not zero");
  }
}

// Walks the free list, claiming its pages.
void CheckFreeList(Context& ctx, const HeaderPage& h) {
  const std::string where = "free list";
  std::uint64_t n = 0;
  auto buf = core::page::NewPageBuf();
  // n counts the pages walked. The loop ends on a zero link, on FreePageCount exceeded, or on a
  // page that cannot be claimed or read.
  for (PageID id = h.FreePageStart; id != 0; ++n) {
    // A list longer than its count ends here with one problem, whether it loops or not.
    if (n >= h.FreePageCount) {
      ctx.Problem(where + ": longer than FreePageCount " + std::to_string(h.FreePageCount));
      return;
    }
    // A page already claimed by another structure, or one that cannot be read, ends the walk,
    // since its link can no longer be followed with any meaning.
    if (!ctx.Claim(id, "free page", where) || !ctx.Load(id, *buf, where)) return;
    // The first four bytes are left as the link's room; every byte after them must be zero on a
    // free page.
    if (std::any_of(buf->begin() + 4, buf->end(), [](std::uint8_t b) { return b != 0; })) {
      ctx.Problem(where + ": free " + PageName(id) + " holds data after its link");
    }
    id = LoadBE32(buf->data() + core::kFreeLinkOffset);
  }
  // Reached only when the list ends on a zero link, so this reports a list that is shorter than
  // its count. A longer list was already stopped in the loop.
  if (n != h.FreePageCount) {
    ctx.Problem(where + ": holds " + std::to_string(n) + " pages, FreePageCount says " +
                std::to_string(h.FreePageCount));
  }
}

// Reports the runs of pages from 2 to NextFreePage - 1 that nothing claimed. Works from
// the sorted claimed ids, so a damaged NextFreePage of billions costs nothing extra.
void ReportUnused(Context& ctx, PageID nextFree) {
  std::vector<PageID> claimed = ctx.ClaimedPages();
  std::sort(claimed.begin(), claimed.end());
  std::uint64_t cursor = core::kFirstAllocatedPage;
  auto report = [&](std::uint64_t first, std::uint64_t last) {
    ctx.Problem(RunText(first, last) + ": used by no structure and not on the free list");
  };
  // Walks the sorted claims with a cursor at the first id not yet accounted for. For claims {2, 3,
  // 7, 10} and nextFree 12, it reports pages 4-6, then 8-9, and after the loop page 11.
  for (PageID c : claimed) {
    // Skips ids below the cursor: claimed ids 0 or 1, and repeats of the same id.
    if (c < cursor) continue;
    if (c > cursor) report(cursor, c - 1);
    // Widened to 64 bits before adding one, so the largest PageID cannot wrap the cursor to 0.
    cursor = std::uint64_t{c} + 1;
  }
  // When a claim lies at or past nextFree, the cursor is already past it and nothing is reported.
  if (cursor < nextFree) report(cursor, nextFree - 1);
}

}  // namespace

Result<CheckReport> CheckFile(const std::string& path, core::FileSystem& fs) {
  Result<std::unique_ptr<PageFile>> opened = PageFile::Open(fs, path);
  // Failing to open (a missing file, or a writer's lock) is an error of the call, not a problem of
  // the file.
  if (!opened) return Fail(opened.error());
  const PageFile& file = **opened;

  CheckReport report;
  if (file.journaled()) {
    report.notes.push_back("journal: " + file.journalPath() +
                           " holds an unfinished commit; the last commit is checked, and the "
                           "next open for writing rolls the unfinished one back");
  }
  std::vector<std::uint8_t> raw;
  // Too short for a header: this one problem is the whole report, and nothing further is read.
  if (!file.ReadHeader(raw)) {
    report.problems.push_back("file: " + std::to_string(file.size()) +
                              " bytes, shorter than the 4096-byte header");
    return report;
  }
  const HeaderPage h = HeaderPage::Decode(raw);
  // Wrong magic: only the journal's problems and this line are reported, since the rest of the
  // file cannot be read as a database.
  if (h.Magic != core::Magic) {
    report.problems = file.journalProblems();
    report.problems.push_back("header: magic is not \"KYVO\"; not a kyvo database");
    return report;
  }

  // The Context is given NextFreePage floored at kFirstAllocatedPage, the same floor the header
  // check uses.
  Context ctx(file, std::max<PageID>(h.NextFreePage, core::kFirstAllocatedPage));
  CheckHeaderFields(ctx, h, file);
  std::vector<TableModel> tables = CheckDirectory(ctx, h.TablePage, h.TableCount);
  for (TableModel& t : tables) {
    CheckCatalog(ctx, t);
    CheckIndexes(ctx, t);
  }
  // Walked after every table structure, so a free page that a table also uses fails its claim here
  // and is reported as already used by that table.
  CheckFreeList(ctx, h);
  // Last, once every walk has made its claims.
  ReportUnused(ctx, ctx.nextFreePage());
  // What the journal itself could not give back comes first: the lines after it follow
  // from it.
  report.problems = file.journalProblems();
  for (std::string& p : ctx.problems()) report.problems.push_back(std::move(p));
  return report;
}

// Keeps only the problems; the notes of CheckFile are dropped.
Result<std::vector<std::string>> CheckDatabase(const std::string& path) {
  Result<CheckReport> report = CheckFile(path, core::DefaultFileSystem());
  if (!report) return Fail(report.error());
  return std::move(report->problems);
}

}  // namespace kyvo::cli::check
