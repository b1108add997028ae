// The object-mapping layer's database handle, and the rules of the steps behind
// `UseTable` (declared in kyvo/mapping/internal.h, done in db.cc): finding or creating a table for
// a record type and bringing its stored columns in line with the record type.
// Applications open a database here and make typed tables with `UseTable` (kyvo/table.h).
//
// Schema synchronisation matches columns by name only: the ordinary fields the table
// lacks are added (in declaration order), then the stored active columns the record type
// lacks are dropped (in stored order); "_id" and "_ts" are never added or dropped, nor
// is the column a primary or time index keys, whatever its name: the record's key field
// maps onto that column (a table the kyvo tool made keys on a column its user named,
// such as "ID"). A stored column whose type cannot hold the field of its name fails
// `UseTable` with ErrColumnCannotHold before anything changes. Every
// add and every drop is one schema change of the engine, and a column that was dropped
// earlier comes back with its old values when it is added again. The first change the
// engine refuses (too many columns or schema versions, a column name too long, a row that
// would no longer fit a data page, a page that cannot be read or written) ends the
// synchronisation and fails `UseTable` with that error: a typed table never works on
// with fields whose values would silently not be stored. Changes made before the refused
// one stay.
//
// A table is given its primary index, "pk_" followed by the table's name, only when it
// is created: a time index (type 1) for a time-series record type, the primary-key B+tree
// (type 2) otherwise, on the key column (always column 0).
#ifndef KYVO_DB_H_
#define KYVO_DB_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/common/options.h"

namespace kyvo {

class DB;
namespace core {
class DB;
}  // namespace core
namespace internal {
core::DB& CoreDB(DB& db);
}  // namespace internal

// An open database of the object-mapping layer. It owns the engine's database; typed
// tables made from it are valid until it is closed or destroyed. The handle and its typed
// tables and queries may be used from several threads at once (the engine serialises
// them; the whole contract is in kyvo/core/db.h). Destroying it without Close still
// commits what is pending.
//
// Durability: without a transaction, changes are committed in the background within
// about 100 ms, each background write an atomic commit point; `Commit` commits at once
// and, when it returns success, everything before it survives a crash or a power cut.
// `Begin` ... `Commit` makes a group of changes all-or-nothing, and `Rollback` drops them
// (see also `Transaction`).
class DB {
 public:
  DB(DB&&) noexcept;
  DB& operator=(DB&&) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the database if Close was never called, ignoring the result.
  ~DB();

  // Opens a transaction (pending changes are committed first). Fails when one is open.
  Status Begin();
  // Commits every change, ending an open transaction; see core::DB::Commit.
  Status Commit();
  // Drops every change since Begin; see core::DB::Rollback. Typed tables made before
  // stay usable; a table created inside the transaction is gone (its typed table refuses
  // changes), and a schema synchronised inside it is as it was at Begin.
  Status Rollback();

  // Rewrites the database compactly with the same content, atomically (core::DB::Vacuum;
  // refused inside a transaction). Typed tables stay usable. Fails with
  // "kyvo: vacuum: <engine error>".
  Status Vacuum();

  // Rolls back an open transaction, commits what is pending and closes the file, and
  // returns the first failure. A second call (or a call on a moved-from handle) succeeds
  // and does nothing.
  Status Close();

 private:
  friend Result<DB> Open(const std::string& path, const OpenOptions& options);
  // The engine's database behind the handle (kyvo/mapping/internal.h).
  friend core::DB& internal::CoreDB(DB& db);
  explicit DB(std::unique_ptr<core::DB> coreDB);

  std::unique_ptr<core::DB> coreDB_;
};

// Opens the database file at `path`, creating it when it does not exist, with the page
// cache size and other settings of `options` (kyvo/common/options.h: read-only opens,
// the wait for a locked file). Fails with "kyvo: open <path>: <engine error>", for
// example "database is locked" (core::ErrLocked) while another open excludes this one.
Result<DB> Open(const std::string& path, const OpenOptions& options = {});

// Drops table `name` with its rows and indexes, all or nothing (core::DB::DropTable):
// every page it used goes to the free list and the name can be used again (UseTable
// then creates a new table). Typed tables over the dropped table refuse every change
// with core::ErrTableDropped and read no records. Fails with
// "kyvo: drop table <name>: <engine error>" (core::ErrTableNotFound for a missing table).
Status DropTable(DB& db, std::string_view name);

// A transaction that rolls back unless it was committed: made by `BeginTransaction`,
// it calls Rollback when it goes away still open.
//
//   Result<Transaction> txn = BeginTransaction(db);
//   ... inserts ...
//   if (Status st = txn->Commit(); !st) ...   // otherwise dropped when txn goes away
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits and ends the transaction. After a failure the transaction is still open
  // (unless the engine rolled it back) and is rolled back when it goes away.
  Status Commit();
  // Rolls back and ends the transaction.
  Status Rollback();
  // Whether the transaction is still open.
  bool open() const { return db_ != nullptr; }

 private:
  friend Result<Transaction> BeginTransaction(DB& db);
  explicit Transaction(DB* db) : db_(db) {}

  DB* db_;
};

// Begins a transaction on `db` (DB::Begin).
Result<Transaction> BeginTransaction(DB& db);

}  // namespace kyvo

#endif  // KYVO_DB_H_
