// Vacuum: rewrites an open database compactly with the same content (DB::Vacuum).
//
// What is kept: every live table in directory order, with its column list (dropped
// columns included), every schema version and the active one, its row counter, every
// live index in catalog order (same name, kind and columns), and every stored row under
// its own pk with its image exactly as stored (its version byte included, so columns
// dropped since still come back for old rows). Dropped tables, dropped indexes, deleted
// row slots and free pages are left behind.
//
// How, in two phases:
// 1. Build. A second engine instance makes the compact copy in a scratch file beside
//    the database ("<path>-vacuum", on the same file system), table by table: the table
//    is created, its schema history written over the fresh one, its indexes declared
//    while it is empty, then every row the primary (or time) index stores is entered
//    through the copy's catalog, which hands it to each index. The copy is closed, which
//    commits and syncs it. The open database is only read in this phase, so a crash or a
//    failure leaves it as it was (the scratch file is removed by the next vacuum).
// 2. Swap. The copy's pages 2..N-1 are written over the open database's pages as one
//    transaction of the database's own pager, the header takes the copy's allocator
//    fields (NextFreePage, free list, TablePage, TableCount; creation time and
//    description stay), and the commit cuts the file behind page N-1
//    (Pager::CutAtCommit). The pager journals every page it overwrites or cuts before it
//    touches the file, and empties the journal only after the file is written, cut and
//    synced: a crash at any point leaves the old file (the journal plays it back at the
//    next open) or the new one. A transaction that outgrows the cache writes pages early
//    through the same journal. A failed commit rolls the transaction back; the tables in
//    memory were not touched and still describe the old pages.
// Afterwards the directory is loaded again and each Table object takes over the state
// of its rewritten table (TablePage::Reload), so pointers callers hold stay valid.
//
// Why not rename the copy over the database: the file system interface has no rename,
// the open handle holds its lock on the old file (a process opening the path between
// the rename and a reopen would see the new file unlocked), and the journal is named
// after the path. Copying the pages through the pager keeps the lock, the journal and
// the crash recovery the engine already has, at the cost of writing every page twice
// (journal and file).
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/db.h"
#include "kyvo/core/file/file.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/pager/journal.h"
#include "kyvo/core/rows/data_page.h"

namespace kyvo::core {

namespace {

// The scratch file that phase 1 builds.
std::string CopyPath(const std::string& path) { return path + "-vacuum"; }

// Removes the scratch file and a journal it may have left; a file that is not there is
// not an error. Fails with the first error of a removal.
Status RemoveCopy(FileSystem& fs, const std::string& copy) {
  for (const std::string& path : {pool::JournalPath(copy), copy}) {
    if (!fs.Exists(path)) continue;
    if (Status st = fs.Remove(path); !st) return st;
  }
  return {};
}

// Creates table `src` in `dst` with its whole schema history and row counters (rows keep
// their numbers, so the next row is numbered as before and the live count stays). The
// table is made with every column ever defined (so the schema area is sized as for
// them); a list too large for a new table is made with the first column alone and the
// schema text continues on overflow pages.
Result<Table*> CopySchema(const Table& src, DB& dst) {
  std::vector<types::FieldInfo> columns;
  for (const types::FieldInfo& f : src.Fields()) {
    columns.push_back(
        {static_cast<types::FieldType>(f.FieldType & ~types::kDroppedBit), f.FieldName});
  }
  Result<Table*> made = dst.CreateTable(src.Name(), columns);
  if (!made && !columns.empty()) made = dst.CreateTable(src.Name(), {columns.front()});
  if (!made) return made;
  Table& t = **made;
  if (Status st = t.CopySchemaFrom(src); !st) return Fail(st.error());
  return &t;
}

// Declares `src`'s live indexes on the empty `dst` and enters every row `src` stores, in
// the order of the rows' numbers: data pages take rows with rising numbers only, so rows
// entered in key order (which after deletes and updates is not number order) would open
// a page per row. The numbers are gathered first (8 bytes a row), then each row is
// fetched by its number; a row that cannot be fetched fails the vacuum rather than
// leaving it out.
Status CopyIndexesAndRows(const Table& src, Table& dst) {
  auto latch = dst.handle().Lock();
  const TableSnapshot from = src.Pin();
  for (const IndexMeta& m : from.catalog().metas()) {
    if (m.IsDeleted()) continue;
    const std::span<const std::uint8_t> positions(m.FieldIDs.data(), m.FieldCnt);
    Result<IndexMeta> made = dst.DeclareIndex(m.Name(), m.IndexType, positions);
    if (!made) return Fail(made.error());
  }
  const IndexMeta* primary = from.catalog().primaryIndex();
  index::PrimaryAccess* access = from.catalog().primaryAccess();
  if (primary == nullptr || access == nullptr) return {};
  std::vector<std::uint64_t> pks;
  pks.reserve(from.rows.LiveRows());
  Status scanned =
      access->Scan(primary->EntryPage, std::nullopt, true, std::nullopt, true, false,
                   [&](index::ByteView stored) {
                     if (stored.size() >= index::datapage::layout::kPKSize) {
                       pks.push_back(LoadBE64(stored.data()));
                     }
                     return true;
                   });
  if (!scanned) return scanned;
  std::sort(pks.begin(), pks.end());
  for (const std::uint64_t pk : pks) {
    std::optional<index::RowRef> row = access->FindByPK(primary->EntryPage, pk);
    if (!row || row->stored.size() < index::datapage::layout::kPKSize) {
      return Fail(Error("vacuum: row " + std::to_string(pk) + " of table " + src.Name() +
                        " cannot be read"));
    }
    if (Status st = dst.StoreNumberedRow(pk, row->stored.subspan(index::datapage::layout::kPKSize));
        !st) {
      return st;
    }
  }
  return {};
}

// Phase 1: builds the compact copy of `tables` in the file `copy`, closed and synced.
Status BuildCopy(const TablePage& tables, const std::string& copy, FileSystem& fs) {
  OpenOptions options;
  options.fileSystem = &fs;
  Result<std::unique_ptr<DB>> opened = DB::Open(copy, options);
  if (!opened) return Fail(opened.error());
  DB& dst = **opened;
  for (const Table* src : tables.tables()) {
    Result<Table*> t = CopySchema(*src, dst);
    if (!t) return Fail(t.error());
    if (Status st = CopyIndexesAndRows(*src, **t); !st) return st;
  }
  return dst.Close();
}

}  // namespace

Status DB::Vacuum() {
  auto latch = handle_.Lock();
  if (Status st = handle_.CanWrite(); !st) return st;
  if (pager_->inTransaction()) return Fail(pool::ErrTransactionOpen);
  // What is pending is committed first: the copy is made from committed tables whose
  // records are written back.
  if (Status st = pager_->Commit(); !st) return st;

  FileSystem& fs = pager_->fileSystem();
  const std::string copy = CopyPath(pager_->path());
  // A copy left by an earlier vacuum that stopped halfway would be built upon.
  if (Status st = RemoveCopy(fs, copy); !st) return st;
  Status built = BuildCopy(*tables_, copy, fs);
  if (!built) {
    IgnoreError(RemoveCopy(fs, copy), "the error that stopped the copy is the one returned");
    return built;
  }

  Result<std::unique_ptr<FileIO>> in = fs.Open(copy, OpenMode::kReadOnly);
  if (!in) {
    IgnoreError(RemoveCopy(fs, copy), "the error of the open is the one returned");
    return Fail(in.error());
  }
  auto swap = [&]() -> Status {
    std::array<std::uint8_t, kHeaderPageSize> raw{};
    if (Status st = (*in)->ReadAt(0, raw); !st) return st;
    const HeaderPage made = HeaderPage::Decode(raw);
    if (Status st = CheckHeader(made); !st) return st;
    if (Status st = pager_->Begin(); !st) return st;
    auto buf = page::NewPageBuf();
    Status st;
    for (page::PageID id = kFirstAllocatedPage; st && id < made.NextFreePage; ++id) {
      st = (*in)->ReadAt(PageOffset(id), *buf);
      if (st) st = handle_.SavePage(id, *buf);
      // Pages the cache cannot hold are written early, as a big transaction's are.
      if (st && pager_->cache().OverCapacity()) st = pager_->Flush();
    }
    if (st) {
      HeaderPage& h = pager_->header();
      h.NextFreePage = made.NextFreePage;
      h.TablePage = made.TablePage;
      h.TableCount = made.TableCount;
      h.FreePageStart = made.FreePageStart;
      h.FreePageCount = made.FreePageCount;
      updateTime();
      pager_->CutAtCommit(made.NextFreePage);
      st = pager_->Commit();
    }
    // A failure undoes the whole swap: the cache and the header go back to the last
    // commit, which the tables in memory still describe.
    if (!st && pager_->inTransaction()) {
      IgnoreError(pager_->Rollback(), "the error that ended the swap is the one returned");
    }
    return st;
  };
  Status swapped = swap();
  // The scratch file goes whatever the swap did; the first error is returned, the swap's
  // before those of the cleanup.
  Status cleaned = (*in)->Close();
  if (Status st = RemoveCopy(fs, copy); cleaned && !st) cleaned = st;
  if (!swapped) return swapped;
  if (Status st = tables_->Reload(pager_->header().TablePage); !st) return st;
  return cleaned;
}

}  // namespace kyvo::core
