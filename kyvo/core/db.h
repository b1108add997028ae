// The engine's database handle: opens (or creates) one database file through a pager
// (pager/pager.h: header, page cache, write-back), loads the table directory, and creates
// and finds tables. The object-mapping layer opens the database through it; tools and
// checkers read its header and table list.
//
// Decisions: the header of an existing file is read and checked (magic, format version,
// page size) before anything is written, so opening a file that is not a kyvo database
// fails with ErrNotDatabase and leaves it as it was; an empty file becomes a new
// database. A failed Open after the pager started stops it and closes the file before
// the error is returned. A table creation changes the in-memory header; it reaches the
// file with the next write-back.
//
// Concurrency contract (the one place it is written down; the other files refer here).
// - Latches. One engine latch per open database, a recursive mutex owned by the pager
//   (`pool::Pager::latch()`, reached through `page::HandleDb::Lock`). Every engine
//   operation holds it from start to end: Open's directory load, CreateTable, DropTable,
//   DropIndex, Vacuum, Begin/Commit/Rollback, each Table call (insert, update, delete,
//   schema change, index creation) and each query, from planning through the last row
//   it hands back. The mapping layer (kyvo/db.h, kyvo/table.h, kyvo/query.h) takes the
//   same latch around the work it does before calling in, such as checking a query's
//   clauses against the column list. It guards everything in memory that describes the
//   database: the header, the table directory and its Table objects (each publishing
//   its record, schema versions, index catalog and layouts as an immutable snapshot,
//   table.h), the pages behind `Modify` pointers and the pager's statement and
//   transaction state.
// - Below the latch, in lock order: the pager's `flushMu_` serialises write-backs (held
//   across their disk writes, without the latch); the page cache's own mutex guards its
//   map and lists and is never held across disk I/O; the pager's `stateMu_` and
//   `taskMu_` are held only for a few instructions.
// - Threads. A DB, its Table objects and the mapping layer's handles over them may be
//   used from any number of threads at once; their calls run one after another. One
//   background thread per writable database commits (or, inside a transaction, writes
//   early) every 100 ms: it holds the latch only while it collects the changed pages,
//   so engine calls wait for it no longer than that. Close (and the destructor) must
//   not run beside any other call on the same handle, and nothing may be used after it.
// - Transactions belong to the handle, not to a thread: while one is open, every
//   thread's changes join it, and any thread may commit or roll it back.
// - What readers see. A reader runs under the latch, so it sees the database between
//   two operations, never inside one: all of an insert, update, delete or schema change,
//   or none of it. Inside an open transaction, readers on every thread see its
//   uncommitted changes (there is one published state per table, not one per reader; a
//   scan pins its table's state for its whole walk, so what is published meanwhile does
//   not reach it). Rows come
//   back as copies; a Table object stays valid after a drop or a rollback of its
//   creation, refusing changes. Readers wait for every other operation, writes included;
//   of a background write-back or a Flush they wait only for the collection step, while
//   Begin, Commit and Close hold the latch across their disk writes and syncs.
// - Other processes. The file is locked for the whole session: exclusively by a writable
//   open, shared by a read-only one, so one process writes or any number read (ErrLocked
//   after OpenOptions::lockTimeout). A read-only open over a crashed commit reads the
//   journal's images in place of the pages, and writes nothing.
#ifndef KYVO_CORE_DB_H_
#define KYVO_CORE_DB_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/common/options.h"
#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/file/file.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/pager/pager.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

// The description written into the header of every new database file.
inline constexpr std::string_view kDescription = "kyvo";

// An open database. Engine operations on it are serialised by the pager's latch (see the
// concurrency contract in the file comment). Destroying it without Close still commits
// what is pending.
class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the database if Close was never called (the write-back needs the tables).
  ~DB();

  // Opens the database file at `path` (see pool::Pager::Open for the lock, the recovery
  // of a crashed commit and the header check; ErrLocked, ErrNotDatabase), creating it
  // with a new header (description "kyvo") when it is missing or empty (unless
  // `options.readOnly`), makes the first table directory page of a new file and loads
  // the directory. Errors of the file operations are returned unchanged.
  static Result<std::unique_ptr<DB>> Open(const std::string& path,
                                          const OpenOptions& options = {});

  // The first live table whose stored name equals `name` byte for byte, or nullptr.
  Table* FindTable(std::string_view name) const;

  // Creates table `name` with `columns` (see TablePage::Create for its errors), then
  // counts it in the header and stamps the header's ModifyTime. On error the header is
  // not touched.
  Result<Table*> CreateTable(std::string_view name, const std::vector<types::FieldInfo>& columns);

  // Drops table `name`: its record is marked deleted (bit 7 of Flag) and every page it
  // used (rows, indexes, catalog, schema overflow, the pages made with it) goes to the
  // free list; the name is free for a new table. The header's TableCount stays: it counts
  // the directory's records, dropped ones included. Fails with ErrTableNotFound, or with
  // the error of listing the table's pages; then nothing changes. All or nothing: run as
  // a transaction of its own, or as part of an open one (whose rollback brings the table
  // back, the same Table object included). The dropped table's Table object stays valid
  // but refuses every change with ErrTableDropped and reads no rows.
  Status DropTable(std::string_view name);

  // Drops index `index` of table `table` (Table::DropIndex: ErrIndexNotFound,
  // ErrDropPrimaryIndex), all or nothing as DropTable. ErrTableNotFound for a missing
  // table.
  Status DropIndex(std::string_view table, std::string_view index);
  // The same for a table already found; a dropped or rolled-back table refuses it with
  // the reason it was retired (ErrTableDropped, ErrTableRolledBack).
  Status DropIndex(Table& table, std::string_view index);

  // Rewrites the database compactly with the same content: every live table with its
  // whole schema history, every stored row image under its own version and pk, every
  // index, the free list empty. The file then ends after its last used page. Refused
  // inside a transaction (pool::ErrTransactionOpen). A crash or failure at any point
  // leaves the old content or the new; a failure returns the error with the old content
  // in place. Table objects stay valid and see the rewritten pages. See db.cc for how.
  Status Vacuum();

  // Sets the header's ModifyTime to now (ns since 1970-01-01 UTC); the header reaches
  // the file with the next write-back.
  void updateTime();

  // Writes back now: a commit outside a transaction, an early write inside one.
  Status Flush();

  // Opens a transaction (pending changes are committed first): the changes made until
  // Commit are all-or-nothing. Fails with pool::ErrTransactionOpen inside one, and as
  // WriteCheck does.
  Status Begin();
  // Commits every change (ending an open transaction): when it returns success, they
  // survive a crash and a power cut. A failed commit leaves the file at the last commit;
  // a transaction that had written pages early is then rolled back, in memory too
  // (pool::ErrTransactionRolledBack).
  Status Commit();
  // Drops every change since Begin, in memory and in the file: tables, schemas, rows and
  // indexes are as they were at Begin. Tables created since are gone; their Table
  // objects stay valid but refuse every change (ErrTableRolledBack). Fails with
  // pool::ErrNoTransaction outside a transaction.
  Status Rollback();

  // Rolls back an open transaction, commits what is pending and closes the file;
  // returns the first failure. A second call does nothing and succeeds. The database
  // must not be used afterwards.
  Status Close();

  // The in-memory header (authoritative copy).
  const HeaderPage& header() const { return pager_->header(); }
  // The table directory and its tables, in directory order.
  const TablePage& tables() const { return *tables_; }
  TablePage& tables() { return *tables_; }
  // The page handle bound to this database.
  const page::HandleDb& handle() const { return handle_; }
  // The pager: header, page cache and write-back.
  pool::Pager& pager() { return *pager_; }

 private:
  DB() = default;

  // Runs `step` all or nothing: inside an open transaction as part of it; otherwise as a
  // transaction of its own, committed when it succeeds and rolled back when it or the
  // commit fails. REQUIRES: the latch is held.
  Status atomically(const std::function<Status()>& step);

  // Declared in this order so that the tables go before the pager they use.
  std::unique_ptr<pool::Pager> pager_;
  page::HandleDb handle_;
  std::unique_ptr<TablePage> tables_;
};

}  // namespace kyvo::core

#endif  // KYVO_CORE_DB_H_
