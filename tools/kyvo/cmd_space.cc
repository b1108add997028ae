// The commands that remove structures and give space back: drop-table, drop-index and
// vacuum.
//
// Decisions:
// - drop-table and drop-index check what the engine would refuse (a missing table or
//   index, the index that holds the rows) with messages of their own, then make the
//   change in a transaction of its own (ChangeAndClose): it is stored whole or not at
//   all. Both say how many pages went to the free list.
// - The index that holds a table's rows (primary-key or time index) is not dropped on
//   its own: the table would keep rows no index reaches. drop-table removes both.
// - vacuum reports the file's size before and after; the rewrite is atomic (the engine's
//   Vacuum), so a vacuum that fails leaves the file as it was.
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "kyvo/core/db.h"
#include "kyvo/core/index/handler.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/database.h"

namespace kyvo::cli {

namespace {

std::string PageCount(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

// The file's size in bytes; 0 when it cannot be read.
std::uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

Result<int> RunDropTable(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  const std::string name = (*found)->Name();
  const std::uint64_t rows = (*found)->TotalRows();
  std::uint32_t freed = 0;
  if (Status st = ChangeAndClose(**db, path,
                                 [&]() -> Status {
                                   const std::uint32_t before = (*db)->header().FreePageCount;
                                   if (Status dropped = (*db)->DropTable(name); !dropped) {
                                     return Fail("drop table " + Quoted(name) + ": " +
                                                 dropped.error().message());
                                   }
                                   freed = (*db)->header().FreePageCount - before;
                                   return {};
                                 });
      !st) {
    return Fail(st.error());
  }
  io.out << "dropped table " << Quoted(name) << " with " << rows << (rows == 1 ? " row" : " rows")
         << ", " << PageCount(freed) << " freed\n";
  return 0;
}

Result<int> RunDropIndex(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  const std::string& index = a.args[2];
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  core::Table& t = **found;
  const core::IndexMeta* m = t.indexMeta().findIndex(index);
  if (m == nullptr || m->Name() != index) {
    return Fail("table " + Quoted(t.Name()) + " has no index " + Quoted(index));
  }
  if (core::index::StoresRows(m->IndexType)) {
    return Fail("index " + Quoted(index) + " holds the rows of table " + Quoted(t.Name()) +
                " and cannot be dropped on its own (drop-table drops both)");
  }
  std::uint32_t freed = 0;
  if (Status st = ChangeAndClose(**db, path,
                                 [&]() -> Status {
                                   const std::uint32_t before = (*db)->header().FreePageCount;
                                   if (Status dropped = (*db)->DropIndex(t, index); !dropped) {
                                     return Fail("drop index " + Quoted(index) + ": " +
                                                 dropped.error().message());
                                   }
                                   freed = (*db)->header().FreePageCount - before;
                                   return {};
                                 });
      !st) {
    return Fail(st.error());
  }
  io.out << "dropped index " << Quoted(index) << " of table " << Quoted(t.Name()) << ", "
         << PageCount(freed) << " freed\n";
  return 0;
}

Result<int> RunVacuum(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  const std::uint64_t before = FileSize(path);
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kWrite);
  if (!db) return Fail(db.error());
  if (Status st = (*db)->Vacuum(); !st) {
    IgnoreError((*db)->Close(), "the vacuum's failure is the one reported");
    return Fail("vacuum: " + st.error().message() + "; nothing was changed");
  }
  if (Status st = CloseDb(**db, path); !st) return Fail(st.error());
  const std::uint64_t after = FileSize(path);
  io.out << "vacuumed " << path << ": " << before << " bytes before, " << after << " bytes after\n";
  return 0;
}

}  // namespace kyvo::cli
