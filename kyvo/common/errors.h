// The named errors an application can meet through the public API, matched with `Is`
// (kyvo/common/error.h): the mapping layer's value checks, and the engine's errors of
// opening a database, of tables, schemas, indexes, keys and transactions. They are
// defined here, in the namespace of the layer that reports them, so that the installed
// headers can name them without the engine's headers; the engine includes this file.
// The mapping layer's errors of typed tables and queries (ErrNoSuchColumn, ErrNotFound,
// ErrUnknownOperator, ...) stand beside their operations in kyvo/table_base.h and kyvo/query.h.
// Every other engine error stays with the module that reports it.
#ifndef KYVO_COMMON_ERRORS_H_
#define KYVO_COMMON_ERRORS_H_

#include "kyvo/common/error.h"

namespace kyvo {

// A value that would not read back unchanged from its column: out of the column's range,
// not a whole number, longer than the column, holding a zero byte it would lose.
inline const Error ErrValueOutOfRange =
    Error::Define("kyvo.ErrValueOutOfRange", "value does not fit its column");
// A field whose column type cannot hold its kind of value at all.
inline const Error ErrColumnCannotHold =
    Error::Define("kyvo.ErrColumnCannotHold", "the column type cannot hold the field");

}  // namespace kyvo

namespace kyvo::core {

// The file is locked by another open of it (in this or another process).
inline const Error ErrLocked = Error::Define("kyvo.core.ErrLocked", "database is locked");
// Reported when an existing file is not a kyvo database: it is shorter than its header,
// or the header's magic, format version or page size is not this format's. The error
// returned carries this identity with a message that says what is wrong.
inline const Error ErrNotDatabase =
    Error::Define("kyvo.core.ErrNotDatabase", "not a kyvo database");
inline const Error ErrTableNotFound = Error::Define("kyvo.core.ErrTableNotFound", "no such table");
inline const Error ErrTableNameTooLong = Error::Define("kyvo.core.ErrTableNameTooLong", "表名过长");
inline const Error ErrTableExists = Error::Define("kyvo.core.ErrTableExists", "表已存在");
inline const Error ErrFieldNameTooLong =
    Error::Define("kyvo.core.ErrFieldNameTooLong", "column name longer than 255 bytes");
inline const Error ErrTooManyFields =
    Error::Define("kyvo.core.ErrTooManyFields", "a table holds at most 255 columns");
inline const Error ErrTooManyVersions =
    Error::Define("kyvo.core.ErrTooManyVersions", "a table holds at most 255 schema versions");
inline const Error ErrRowTooLarge =
    Error::Define("kyvo.core.ErrRowTooLarge", "row too large for a data page");
inline const Error ErrTableRolledBack =
    Error::Define("kyvo.core.ErrTableRolledBack", "the table's creation was rolled back");
inline const Error ErrTooManyDeletes = Error::Define(
    "kyvo.core.ErrTooManyDeletes", "the table counts too many deleted rows; vacuum the database");
inline const Error ErrTableDropped =
    Error::Define("kyvo.core.ErrTableDropped", "the table was dropped");
inline const Error ErrDropPrimaryIndex =
    Error::Define("kyvo.core.ErrDropPrimaryIndex",
                  "the index that stores the table's rows cannot be dropped on its own");
inline const Error ErrIndexExists = Error::Define("kyvo.core.ErrIndexExists", "index exists");
inline const Error ErrIndexNotFound = Error::Define("kyvo.core.ErrIndexNotFound", "no such index");

}  // namespace kyvo::core

namespace kyvo::core::pool {

// A change was asked of a database opened for reading only.
inline const Error ErrReadOnly = Error::Define("kyvo.core.ErrReadOnly", "database is read-only");
// Begin while a transaction is open, or Commit/Rollback of none.
inline const Error ErrTransactionOpen =
    Error::Define("kyvo.core.ErrTransactionOpen", "a transaction is already open");
inline const Error ErrNoTransaction =
    Error::Define("kyvo.core.ErrNoTransaction", "no transaction is open");
// A commit failed after the transaction had written pages early: it was rolled back.
inline const Error ErrTransactionRolledBack =
    Error::Define("kyvo.core.ErrTransactionRolledBack", "the transaction was rolled back");
// An earlier write-back failed; the file holds the last commit, the changes since are in
// memory only until a commit succeeds.
inline const Error ErrWriteBackFailed =
    Error::Define("kyvo.core.ErrWriteBackFailed", "writing changes back to the file failed");

}  // namespace kyvo::core::pool

namespace kyvo::core::index::btree {

// A key that the primary index already holds. The tree reports it as `found`; the
// handler and the index catalog turn it into this error.
inline const Error ErrDuplicateKey = Error::Define("kyvo.btree.ErrDuplicateKey", "duplicate key");

}  // namespace kyvo::core::index::btree

#endif  // KYVO_COMMON_ERRORS_H_
