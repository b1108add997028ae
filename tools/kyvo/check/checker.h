// `kyvo check`: an integrity check of a whole database file.
//
// The checker opens the file read-only under the readers' shared lock (a file a writer
// holds is refused as "database is locked", since it may hold half of a commit), reads
// it as of its last commit (through a hot journal a crash left; the journal itself is
// checked), and walks every structure from the header down:
// the header and its free list, the table directory chain, each table record with its
// schema text and overflow chain, each index catalog chain, every index's pages (B+tree
// nodes, time and compose chains) and every data page with the version of each stored
// row, comparing each table's TotalRows with its primary index. Finally it reports the
// pages between 2 and NextFreePage that no structure uses and that are not on the free
// list.
// Which walk an index gets follows from its kind's facts (kyvo/core/index/handler.h:
// whether it stores rows, tree or chain), never from its type code. The walks stay here,
// apart from the kinds: they read every byte through their own bounds checks and report
// every problem, where the kinds' own reads stop at the first. An index whose walk finds
// nothing wrong must use exactly the pages its kind lists (`Pages`, which drop and vacuum
// free).
//
// Report: one line per problem, "<where>: <what>", in the order found. Decisions:
// - A file shorter than the 4096-byte header, or whose magic is not "KYVO", gives one
//   problem and nothing else is read (the rest would only be noise).
// - A secondary or compose index may hold fewer entries than the table has rows. The
//   engine enters the stored rows into an index when it creates one on a filled table,
//   but files written by earlier builds hold indexes declared without the older rows,
//   and such a file is sound. So only entries that name a missing row, carry the wrong
//   key or repeat a pk are problems.
// - Unused pages are reported in runs ("pages 7-9 ..."), one line per run.
// Memory: the rows of one table's primary index are held while its other indexes are
// checked, to compare their entries with the rows.
#ifndef KYVO_TOOLS_KYVO_CHECK_CHECKER_H_
#define KYVO_TOOLS_KYVO_CHECK_CHECKER_H_

#include <string>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/file/vfs.h"

namespace kyvo::cli::check {

// What a check found: problems (empty for a sound file) and notes that are no problem
// (a hot journal left by a crash, whose unfinished commit the next writer rolls back).
struct CheckReport {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// Checks the database file at `path` on `fs`, as a reader sees it: under the shared lock,
// and through a hot journal when a crash left one (the last commit is checked; a journal
// that cannot be read back, or names a header or size no commit leaves, is a problem).
// Fails when the file cannot be opened for reading, with core::ErrLocked while a writer
// holds it, and when a journal exists but cannot be read.
Result<CheckReport> CheckFile(const std::string& path, core::FileSystem& fs);

// The problems CheckFile finds on the operating system's files.
Result<std::vector<std::string>> CheckDatabase(const std::string& path);

}  // namespace kyvo::cli::check

#endif  // KYVO_TOOLS_KYVO_CHECK_CHECKER_H_
