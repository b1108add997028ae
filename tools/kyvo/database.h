// Opening a database file for one command of the `kyvo` tool, with the guards the
// engine's `DB::Open` does not have.
//
// `DB::Open` creates a missing file and initialises an empty one, and it writes a table
// directory page into a file whose header has none. A command that only reads, or that
// fails, must not change a file, so every command but `create` first checks that the
// file exists, is a regular file of at least 4096 bytes with a kyvo header (magic,
// format version and page size, as the engine checks them) and has a table directory;
// only then is the engine asked to open it. Opening a sound file this way writes
// nothing, and closing it after reads writes nothing either.
#ifndef KYVO_TOOLS_KYVO_DATABASE_H_
#define KYVO_TOOLS_KYVO_DATABASE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kyvo/common/error.h"
#include "kyvo/core/db.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/table.h"

namespace kyvo::cli {

// Fails with "no such file" when `path` does not exist, and when it names something
// other than a regular file.
Status RequireFile(const std::string& path);

// Reads and validates the header of the existing database file `path` without opening
// it for writing: the file must exist, be a regular file of at least 4096 bytes and
// hold a kyvo header (magic, format version and page size; core::CheckHeader).
Result<core::HeaderPage> ReadHeaderOf(const std::string& path);

// Whether a command only reads the database or also changes it.
enum class Access { kRead, kWrite };

// Opens the existing database `path` after the checks of ReadHeaderOf; also refuses a
// header without a table directory page. A reading command opens it read-only (shared
// with other readers, on a file without write permission too, and nothing is written);
// a writing one takes it for itself. Another open that excludes this one fails with
// "database is locked".
Result<std::unique_ptr<core::DB>> OpenExisting(const std::string& path, Access access);

// What `create` found at its path before opening it.
enum class FileState { kDatabase, kMissing, kEmpty };

// Opens `path` for `create`: an existing non-empty file must pass the checks of
// ReadHeaderOf; a missing or empty file becomes a new database. `state` tells which, so
// that a failed creation can be undone with UndoNewDatabase.
Result<std::unique_ptr<core::DB>> OpenForCreate(const std::string& path, FileState& state);

// Puts a file that `create` made a database of back as it was: removes a file that did
// not exist and empties one that was empty. Does nothing for kDatabase.
void UndoNewDatabase(const std::string& path, FileState state);

// Closes `db`, turning a failure into an error naming `path`.
Status CloseDb(core::DB& db, const std::string& path);

// Makes one change of `db` (a column or an index) in a transaction of its own, then
// closes it, so that the change is stored whole or not at all: when `change` fails, or
// the commit does (a full disk), the transaction is rolled back and the error ends in
// "; nothing was changed", as `insert` says "; nothing was stored". A close that fails
// after the commit is reported as CloseDb does: the change is stored.
Status ChangeAndClose(core::DB& db, const std::string& path,
                      const std::function<Status()>& change);

// The live table `name` of `db`, or an error "no table ... in ...".
Result<core::Table*> FindTable(const core::DB& db, std::string_view name, const std::string& path);

// The table's first live index of a kind that stores rows (its primary index), or nullptr.
const core::IndexMeta* PrimaryIndex(const core::Table& t);

// `s` in double quotes for messages.
std::string Quoted(std::string_view s);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_DATABASE_H_
