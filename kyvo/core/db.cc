#include "kyvo/core/db.h"

#include <chrono>

namespace kyvo::core {

namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& options) {
  Result<std::unique_ptr<pool::Pager>> pager = pool::Pager::Open(path, options, kDescription);
  if (!pager) return Fail(pager.error());
  std::unique_ptr<DB> db(new DB());
  db->pager_ = std::move(*pager);
  pool::Pager& p = *db->pager_;
  // From here on a failure stops the pager and closes the file before it is returned.
  auto fail = [&p](const Error& err) {
    IgnoreError(p.Close(), "the error that stops the open is the one returned");
    return Fail(err);
  };

  auto latch = std::lock_guard(p.latch());
  HeaderPage& h = p.header();
  db->handle_ = p.Handle();
  db->tables_ = std::make_unique<TablePage>(db->handle_);
  p.SetBeforeWriteBack([tables = db->tables_.get()] { return tables->SaveChangedRecords(); });
  // A read-only open of a file without a directory page sees no tables.
  if (h.TablePage == 0 && !p.readOnly()) {
    page::PageID id = h.newPage();
    // A damaged header may name a page the allocator never hands out.
    if (id < kFirstAllocatedPage) id = db->handle_.NewPage();
    h.TablePage = id;
    p.HeaderChanged();
    if (Result<std::unique_ptr<page::PageBuf>> made = db->tables_->InitHeader(id); !made) {
      return fail(made.error());
    }
    if (Status st = p.Flush(); !st) return fail(st.error());
  }
  if (Status st = db->tables_->Init(h.TablePage); !st) return fail(st.error());
  return db;
}

Table* DB::FindTable(std::string_view name) const {
  auto latch = handle_.Lock();
  return tables_->Find(name);
}

Result<Table*> DB::CreateTable(std::string_view name,
                               const std::vector<types::FieldInfo>& columns) {
  auto latch = handle_.Lock();
  if (Status st = handle_.CanWrite(); !st) return Fail(st.error());
  Result<Table*> t = tables_->Create(name, columns);
  if (!t) return t;
  ++pager_->header().TableCount;
  updateTime();
  return t;
}

Status DB::atomically(const std::function<Status()>& step) {
  if (pager_->inTransaction()) return step();
  if (Status st = Begin(); !st) return st;
  Status st = step();
  if (st) st = Commit();
  // A failed step, or a commit that left the transaction open, is undone whole.
  if (!st && pager_->inTransaction()) {
    IgnoreError(Rollback(), "the error of the failed step or commit is the one returned");
  }
  return st;
}

Status DB::DropTable(std::string_view name) {
  auto latch = handle_.Lock();
  if (Status st = handle_.CanWrite(); !st) return st;
  Table* t = tables_->Find(name);
  if (t == nullptr) return Fail(ErrTableNotFound);
  return atomically([&]() -> Status {
    if (Status st = tables_->Drop(t); !st) return st;
    updateTime();
    return {};
  });
}

Status DB::DropIndex(std::string_view table, std::string_view index) {
  auto latch = handle_.Lock();
  if (Status st = handle_.CanWrite(); !st) return st;
  Table* t = tables_->Find(table);
  if (t == nullptr) return Fail(ErrTableNotFound);
  return DropIndex(*t, index);
}

Status DB::DropIndex(Table& table, std::string_view index) {
  auto latch = handle_.Lock();
  if (Status st = table.writable(); !st) return st;
  return atomically([&]() -> Status {
    if (Status st = table.DropIndex(index); !st) return st;
    updateTime();
    return {};
  });
}

void DB::updateTime() {
  auto latch = handle_.Lock();
  pager_->header().ModifyTime = NowNanos();
  pager_->HeaderChanged();
}

Status DB::Flush() { return pager_->Flush(); }

Status DB::Begin() {
  auto latch = handle_.Lock();
  if (Status st = pager_->Begin(); !st) return st;
  tables_->Begin();
  return {};
}

Status DB::Commit() {
  auto latch = handle_.Lock();
  Status st = pager_->Commit();
  if (!st && Is(st.error(), pool::ErrTransactionRolledBack)) {
    tables_->End(/*rolledBack=*/true);
  } else if (!pager_->inTransaction()) {
    tables_->End(/*rolledBack=*/false);
  }
  return st;
}

Status DB::Rollback() {
  auto latch = handle_.Lock();
  Status st = pager_->Rollback();
  if (!st && Is(st.error(), pool::ErrNoTransaction)) return st;
  // The file and the cache are back at the last commit (or the pager refuses writes
  // now); the directory and table states pinned at Begin are published again.
  tables_->End(/*rolledBack=*/true);
  return st;
}

DB::~DB() {
  if (pager_) IgnoreError(Close(), "a destructor has no caller; Close reports to its own");
}

Status DB::Close() {
  // A transaction left open is rolled back here, tables included, exactly as Rollback
  // does: the pager alone would put the pages back but then commit the tables' in-memory
  // records (row counts, schemas, index catalogs) of the transaction.
  Status rolledBack;
  {
    auto latch = handle_.Lock();
    if (pager_->inTransaction()) rolledBack = Rollback();
  }
  Status closed = pager_->Close();
  if (!rolledBack) return rolledBack;
  return closed;
}

}  // namespace kyvo::core
