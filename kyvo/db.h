// The object-mapping layer's database handle, and the steps behind `UseTable`: finding or
// creating a table for a record type and bringing its stored columns in line with the
// record type. Applications open a database here and make typed tables with `UseTable`
// (kyvo/table.h).
//
// Schema synchronisation matches columns by name only: the ordinary fields the table
// lacks are added (in declaration order), then the stored active columns the record type
// lacks are dropped (in stored order); "_id" and "_ts" are never added or dropped. Every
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

#include "kyvo/common/error.h"
#include "kyvo/common/options.h"
#include "kyvo/core/db.h"
#include "kyvo/core/table.h"
#include "kyvo/model.h"

namespace kyvo {

// An open database of the object-mapping layer. It owns the engine's database; typed
// tables made from it are valid until it is closed or destroyed. Used from one thread at
// a time. Destroying it without Close still writes every page back.
class DB {
 public:
  DB(DB&&) = default;
  DB& operator=(DB&&) = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the engine's database, which writes every dirty page and closes the file, and
  // returns that result. A second call (or a call on a moved-from handle) succeeds and
  // does nothing.
  Status Close();

  // The engine's database. REQUIRES: the handle was not moved from.
  core::DB& coreDB() { return *coreDB_; }
  const core::DB& coreDB() const { return *coreDB_; }

 private:
  friend Result<DB> Open(const std::string& path, const OpenOptions& options);
  explicit DB(std::unique_ptr<core::DB> coreDB) : coreDB_(std::move(coreDB)) {}

  std::unique_ptr<core::DB> coreDB_;
};

// Opens the database file at `path`, creating it when it does not exist, with the page
// cache size and other settings of `options` (kyvo/common/options.h). Fails with
// "kyvo: open <path>: <engine error>".
Result<DB> Open(const std::string& path, const OpenOptions& options = {});

// Brings the stored columns of `coreTable` in line with `model` (see the top of this
// file). Fails with the first change the engine refuses, as
// "kyvo: sync table <table>: add column <column>: <engine error>" (or "drop column");
// the engine's error stays reachable with `Is`.
Status syncSchema(core::Table& coreTable, const ModelInfo& model);

namespace internal {

// Declares the primary index of a new table `name` on `coreTable`: "pk_" + name, of
// `model.GetIndexType()`, over column `model.CorePKField`. Fails with
// "kyvo: create index for <name>: <engine error>".
Status createPrimaryIndex(core::Table& coreTable, const ModelInfo& model, std::string_view name);

// The record-type-independent part of `UseTable`: finds table `name` and synchronises it
// with `model`, or creates it with `model.CoreFields` and its primary index. Fails with
// the error of `syncSchema`, "kyvo: create table <name>: ..." or the error of
// `createPrimaryIndex` (the table then stays created, without its primary index).
Result<core::Table*> openTable(DB& db, std::string_view name, const ModelInfo& model);

}  // namespace internal
}  // namespace kyvo

#endif  // KYVO_DB_H_
