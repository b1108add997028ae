// The commands of the `kyvo` tool. Each takes its parsed command line and the streams,
// prints its result to `out`, and returns the exit status, or an error whose message
// Run prints as the one error line (exit status 2).
//
// Every command validates all of its input before its first change to the database, or
// (import, which checks each input record as it reads it) makes all of its changes in one
// transaction that any fault rolls back, so a command that fails leaves the file as it
// was (apart from failures of the file system itself).
#ifndef KYVO_TOOLS_KYVO_COMMANDS_H_
#define KYVO_TOOLS_KYVO_COMMANDS_H_

#include <iosfwd>

#include "kyvo/common/error.h"
#include "kyvo/core/query/query.h"
#include "tools/kyvo/args.h"

namespace kyvo::cli {

// The streams a command reads and writes.
struct Io {
  std::istream& in;
  std::ostream& out;
  // Where a long command draws its progress: the error stream when it is a terminal,
  // else none.
  std::ostream* progress = nullptr;
};

// info, tables, schema (cmd_inspect.cc).
Result<int> RunInfo(const ParsedArgs& a, Io& io);
Result<int> RunTables(const ParsedArgs& a, Io& io);
Result<int> RunSchema(const ParsedArgs& a, Io& io);

// dump, count (cmd_dump.cc).
Result<int> RunDump(const ParsedArgs& a, Io& io);
Result<int> RunCount(const ParsedArgs& a, Io& io);

// The query of `t` narrowed by every --where of `a`, each checked against the table's
// active columns (dump, count, update and delete share it; cmd_dump.cc).
Result<core::Query> FilteredQuery(core::Table& t, const ParsedArgs& a);

// update, delete (cmd_modify.cc).
Result<int> RunUpdate(const ParsedArgs& a, Io& io);
Result<int> RunDelete(const ParsedArgs& a, Io& io);

// create, add-column, drop-column, create-index (cmd_change.cc).
Result<int> RunCreate(const ParsedArgs& a, Io& io);
Result<int> RunAddColumn(const ParsedArgs& a, Io& io);
Result<int> RunDropColumn(const ParsedArgs& a, Io& io);
Result<int> RunCreateIndex(const ParsedArgs& a, Io& io);

// insert, import (cmd_insert.cc).
Result<int> RunInsert(const ParsedArgs& a, Io& io);
Result<int> RunImport(const ParsedArgs& a, Io& io);

// drop-table, drop-index, vacuum (cmd_space.cc).
Result<int> RunDropTable(const ParsedArgs& a, Io& io);
Result<int> RunDropIndex(const ParsedArgs& a, Io& io);
Result<int> RunVacuum(const ParsedArgs& a, Io& io);

// check (cmd_check.cc).
Result<int> RunCheck(const ParsedArgs& a, Io& io);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_COMMANDS_H_
