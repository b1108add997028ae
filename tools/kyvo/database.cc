/*
 * Guards every open of a database file by the kyvo tool before the engine's DB::Open sees it.
 * Exists sorts a path into missing, regular file or failure. RequireFile and ReadHeaderOf build on
 * it; ReadHeaderOf reads the first kHeaderPageSize bytes and hands them to core::CheckHeader.
 * OpenExisting runs those checks and only then opens the file, read-only for Access::kRead.
 * OpenForCreate records in a FileState what it found, so that UndoNewDatabase can restore a
 * missing or empty file after a failure. ChangeAndClose runs one change between Begin and Commit
 * and closes the database on every path.
 */
#include "tools/kyvo/database.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace kyvo::cli {

namespace {

namespace fs = std::filesystem;

// Whether `path` names an existing file; fails for anything that is not a regular file.
Result<bool> Exists(const std::string& path) {
  // The error_code overloads report errors instead of throwing. A missing path is not a failure
  // here but a false result, while any other error, such as a denied permission, is returned.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Quoted(path) + ": " + ec.message());
  }
  if (!fs::exists(st)) return false;
  // A directory or any other non-regular file fails rather than counting as absent.
  if (!fs::is_regular_file(st)) return Fail(Quoted(path) + ": not a regular file");
  return true;
}

}  // namespace

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

Status RequireFile(const std::string& path) {
  Result<bool> exists = Exists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Fail(Quoted(path) + ": no such file");
  return {};
}

Result<core::HeaderPage> ReadHeaderOf(const std::string& path) {
  // Checking first gives "no such file" for a missing path instead of an open error.
  if (Status st = RequireFile(path); !st) return Fail(st.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Quoted(path) + ": cannot open for reading: " + std::strerror(errno));
  std::vector<std::uint8_t> buf(core::kHeaderPageSize);
  in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  // A file shorter than a header page yields fewer bytes: for a 100-byte file gcount is 100, and
  // the message says so.
  if (static_cast<std::size_t>(in.gcount()) != buf.size()) {
    return Fail(Quoted(path) + ": not a kyvo database: the file is " +
                std::to_string(in.gcount()) + " bytes, shorter than its 4096-byte header");
  }
  // Decoding happens only once a whole page has been read.
  core::HeaderPage h = core::HeaderPage::Decode(buf);
  // The engine's own check of magic, format version and page size.
  if (Status st = core::CheckHeader(h); !st) return Fail(Quoted(path) + ": " + st.error().message());
  return h;
}

Result<std::unique_ptr<core::DB>> OpenExisting(const std::string& path, Access access) {
  // The header is checked before DB::Open, so a missing, short or foreign file fails without the
  // engine writing to it.
  Result<core::HeaderPage> h = ReadHeaderOf(path);
  if (!h) return Fail(h.error());
  Result<std::unique_ptr<core::DB>> db =
      core::DB::Open(path, OpenOptions{.readOnly = access == Access::kRead});
  if (!db) return Fail(Quoted(path) + ": " + db.error().message());
  return db;
}

Result<std::unique_ptr<core::DB>> OpenForCreate(const std::string& path, FileState& state) {
  Result<bool> exists = Exists(path);
  if (!exists) return Fail(exists.error());
  // The state is set before the size check, so every path that reaches DB::Open leaves a state
  // UndoNewDatabase can use. When Exists fails, `state` keeps its old value.
  state = FileState::kMissing;
  if (*exists) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return Fail(Quoted(path) + ": " + ec.message());
    // A zero-byte file counts as empty and is made a database. Any other existing file must
    // already hold a valid header, or the open is refused before the engine touches it.
    state = size == 0 ? FileState::kEmpty : FileState::kDatabase;
    if (state == FileState::kDatabase) {
      Result<core::HeaderPage> h = ReadHeaderOf(path);
      if (!h) return Fail(h.error());
    }
  }
  Result<std::unique_ptr<core::DB>> db = core::DB::Open(path);
  if (!db) {
    // Called for every state; for kDatabase it changes nothing.
    UndoNewDatabase(path, state);
    return Fail(Quoted(path) + ": " + db.error().message());
  }
  return db;
}

void UndoNewDatabase(const std::string& path, FileState state) {
  std::error_code ec;
  // Errors from removing or truncating are discarded in ec, so nothing is reported.
  if (state == FileState::kMissing) fs::remove(path, ec);
  if (state == FileState::kEmpty) fs::resize_file(path, 0, ec);
}

Status CloseDb(core::DB& db, const std::string& path) {
  if (Status st = db.Close(); !st) return Fail(Quoted(path) + ": close: " + st.error().message());
  return {};
}

Status ChangeAndClose(core::DB& db, const std::string& path,
                      const std::function<Status()>& change) {
  // Rolls back and closes with their own errors ignored, so the caller sees the failure that
  // stopped the change. The rollback is attempted even when Begin itself failed.
  auto failed = [&](const std::string& message) {
    IgnoreError(db.Rollback(), "the failure that stops the change is the one reported");
    IgnoreError(db.Close(), "the failure that stops the change is the one reported");
    return Fail(message + "; nothing was changed");
  };
  if (Status st = db.Begin(); !st) return failed(Quoted(path) + ": " + st.error().message());
  if (Status st = change(); !st) return failed(st.error().message());
  // A failed commit still goes through the rollback and close, so its error carries "; nothing was
  // changed".
  if (Status st = db.Commit(); !st) {
    return failed(Quoted(path) + ": commit: " + st.error().message());
  }
  // The change is committed; a failing close cannot take it back.
  return CloseDb(db, path);
}

Result<core::Table*> FindTable(const core::DB& db, std::string_view name, const std::string& path) {
  // The engine returns nullptr for a missing table, which becomes a message naming both the table
  // and the file.
  core::Table* t = db.FindTable(name);
  if (t == nullptr) return Fail("no table " + Quoted(name) + " in " + Quoted(path));
  return t;
}

const core::IndexMeta* PrimaryIndex(const core::Table& t) { return t.indexMeta().primaryIndex(); }

}  // namespace kyvo::cli
