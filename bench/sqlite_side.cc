// The SQLite side of the benchmarks, written the way a competent application uses SQLite:
// WAL journal, synchronous=NORMAL (synchronous=FULL, with the rollback journal or WAL,
// for the workloads that compare synced commits), every statement prepared once per
// connection and reset between uses, the bulk load inside one transaction. The table
// mirrors the kyvo record: `_id INTEGER PRIMARY KEY` (the rowid, numbered automatically),
// Name and City TEXT, Score INTEGER. Rows read back are materialised into structs with
// std::string members, as kyvo materialises records. The page cache keeps SQLite's
// default size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/side.h"

namespace kyvo::bench {
namespace {

// A row read back from SQLite.
struct SqlPerson {
  std::int64_t id = 0;
  std::string name;
  std::string city;
  std::int32_t score = 0;
};

const char kSelect[] = "SELECT _id, Name, City, Score FROM person";

// A prepared statement, finalised when it goes away.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Finalising in the destructor releases the statement, so a connection that is closed after its
  // Stmt members have gone has no statements left to block the close.
  ~Stmt() { Reset(); }

  // Prepares `sql` on `db`, replacing any earlier statement.
  bool Prepare(sqlite3* db, const std::string& sql) {
    Reset();
    // The length of -1 makes SQLite read the SQL up to its terminating NUL; a failed prepare
    // leaves stmt_ null, so Reset stays harmless.
    return sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) == SQLITE_OK;
  }
  void Reset() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteSide : public Side {
 public:
  // `walWhenFull`: keep the WAL journal under Durability::kFull.
  explicit SqliteSide(bool walWhenFull) : walWhenFull_(walWhenFull) {}
  // The result of Close is dropped; a side that is already closed returns success at once.
  ~SqliteSide() override { (void)Close(); }

  std::string_view Name() const override { return walWhenFull_ ? "sqlite_wal" : "sqlite"; }

  BenchStatus Open(const std::string& path, bool cityIndex, Durability durability) override {
    // SQLite normally hands back a connection even when the open fails, so the message is read
    // from it before Close releases it; Error reports "out of memory" only when no connection was
    // allocated.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      BenchStatus err = Error("open");
      (void)Close();
      return err;
    }
    std::string ddl;
    switch (durability) {
      case Durability::kNormal:
        ddl = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
        break;
      case Durability::kFull:
        ddl = walWhenFull_ ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                           : "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;";
        break;
    }
    ddl +=
        "CREATE TABLE IF NOT EXISTS person("
        "_id INTEGER PRIMARY KEY, Name TEXT, City TEXT, Score INTEGER);";
    // IF NOT EXISTS makes reopening a populated file leave its table and index as they are.
    if (cityIndex) ddl += "CREATE INDEX IF NOT EXISTS idx_city ON person(City);";
    if (BenchStatus st = Exec(ddl); !st) return st;
    // Preparing only after the DDL has run matters, because a statement naming person does not
    // prepare while the table is missing.
    return PrepareAll();
  }

  BenchStatus Close() override {
    // Statements are finalised first, because sqlite3_close refuses to close a connection that
    // still has unfinalised prepared statements.
    FinalizeAll();
    if (db_ == nullptr) return {};
    const int rc = sqlite3_close(db_);  // the last connection checkpoints the WAL
    // db_ is cleared even when the close fails, so a second Close returns success.
    db_ = nullptr;
    if (rc != SQLITE_OK) return std::unexpected("close: " + std::string(sqlite3_errstr(rc)));
    return {};
  }

  BenchStatus BeginBulk() override { return Exec("BEGIN"); }
  BenchStatus EndBulk() override { return Exec("COMMIT"); }
  BenchStatus Begin() override { return Exec("BEGIN"); }
  BenchStatus Commit() override { return Exec("COMMIT"); }

  BenchStatus Insert(const PersonRow& row) override {
    sqlite3_stmt* s = insert_.get();
    // The reset comes before binding because a statement stepped by the previous call cannot be
    // rebound until it is reset.
    sqlite3_reset(s);
    const std::string_view name = row.Name();
    const std::string_view city = row.City();
    // SQLITE_STATIC makes SQLite use the row's bytes without copying them, which holds because the
    // step runs within this call; the explicit length means the text need not end in a NUL.
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, city.data(), static_cast<int>(city.size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 3, row.score);
    // Leaving out _id makes SQLite assign the rowid, normally one more than the largest stored.
    if (sqlite3_step(s) != SQLITE_DONE) return Error("insert");
    return {};
  }

  BenchStatus InsertWithKey(const PersonRow& row, std::uint64_t key) override {
    sqlite3_stmt* s = insertKey_.get();
    sqlite3_reset(s);
    const std::string_view name = row.Name();
    const std::string_view city = row.City();
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(key));
    sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 3, city.data(), static_cast<int>(city.size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 4, row.score);
    // A key that is already stored breaks the primary key, so the step fails and the error carries
    // SQLite's message.
    if (sqlite3_step(s) != SQLITE_DONE) return Error("insert");
    return {};
  }

  BenchCount FindAll() override {
    sqlite3_reset(all_.get());
    return Collect(all_.get());
  }

  // Only column 0 is read, so the keys come back without building SqlPerson rows.
  std::expected<std::vector<std::uint64_t>, std::string> ReadKeys() override {
    sqlite3_stmt* s = all_.get();
    sqlite3_reset(s);
    std::vector<std::uint64_t> keys;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      keys.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)));
    }
    // The reset comes before the check, so the statement is not left mid-run when the step failed.
    sqlite3_reset(s);
    // Error builds a std::unexpected of another type, so its text is taken out and wrapped again
    // for this return type.
    if (rc != SQLITE_DONE) return std::unexpected(Error("step").error());
    return keys;
  }

  BenchCount FindByKey(std::uint64_t key) override {
    sqlite3_stmt* s = byKey_.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(key));
    // _id is the primary key, so at most one row is produced.
    return Collect(s);
  }

  // The range is half-open: first 10 and end 20 read keys 10 to 19.
  BenchCount FindKeyRange(std::uint64_t first, std::uint64_t end) override {
    sqlite3_stmt* s = keyRange_.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(first));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(end));
    return Collect(s);
  }

  // Score has no index, so every row is examined.
  BenchCount FindScoreAtLeast(std::int32_t min) override {
    sqlite3_stmt* s = score_.get();
    sqlite3_reset(s);
    sqlite3_bind_int(s, 1, min);
    return Collect(s);
  }

  // No reset is done here, because CountOf resets the statement itself.
  BenchCount CountAll() override { return CountOf(countAll_.get()); }

  BenchCount CountScoreAtLeast(std::int32_t min) override {
    sqlite3_stmt* s = countScore_.get();
    sqlite3_reset(s);
    sqlite3_bind_int(s, 1, min);
    return CountOf(s);
  }

  // When idx_city exists, SQLite can answer this equality through it; otherwise the whole table is
  // scanned.
  BenchCount FindCity(const std::string& city) override {
    sqlite3_stmt* s = city_.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, city.data(), static_cast<int>(city.size()), SQLITE_STATIC);
    return Collect(s);
  }

  // The binds follow the placeholders of "SET Score = ? WHERE _id = ?": score first, then key.
  BenchCount UpdateScoreByKey(std::uint64_t key, std::int32_t score) override {
    sqlite3_stmt* s = updateKey_.get();
    sqlite3_reset(s);
    sqlite3_bind_int(s, 1, score);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(key));
    // A key that matches no row is not an error; it returns 0.
    return Changed(s, "update");
  }

  BenchCount UpdateScoreByCity(const std::string& city, std::int32_t score) override {
    sqlite3_stmt* s = updateCity_.get();
    sqlite3_reset(s);
    sqlite3_bind_int(s, 1, score);
    sqlite3_bind_text(s, 2, city.data(), static_cast<int>(city.size()), SQLITE_STATIC);
    return Changed(s, "update");
  }

  BenchCount DeleteByKey(std::uint64_t key) override {
    sqlite3_stmt* s = deleteKey_.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(key));
    return Changed(s, "delete");
  }

  // With first 10 and end 20, at most ten rows, keys 10 to 19, are deleted.
  BenchCount DeleteKeyRange(std::uint64_t first, std::uint64_t end) override {
    sqlite3_stmt* s = deleteRange_.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(first));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(end));
    return Changed(s, "delete");
  }

  // Prepared statements stay valid across the change: SQLite prepares them again on
  // their next use, which the first query after the change pays for.
  BenchStatus AddColumn() override { return Exec("ALTER TABLE person ADD COLUMN Email TEXT"); }
  BenchStatus DropColumn() override { return Exec("ALTER TABLE person DROP COLUMN Email"); }

  // Every file the journal modes can create is listed, whether or not it exists: -wal and -shm
  // under WAL, -journal under the rollback journal.
  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-wal", path + "-shm", path + "-journal"};
  }

 private:
  // sqlite3_errmsg describes the connection's most recent failing call, so Error is called right
  // after the failing step or prepare.
  std::unexpected<std::string> Error(std::string_view what) const {
    return std::unexpected(std::string(what) + ": " +
                           (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
  }

  // sqlite3_exec stops at the first failing statement; its message is allocated by SQLite and
  // released with sqlite3_free once it has been copied into the error text.
  BenchStatus Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = sql + ": " + (msg != nullptr ? msg : "error");
      sqlite3_free(msg);
      return std::unexpected(text);
    }
    return {};
  }

  BenchStatus PrepareAll() {
    // Every read shares the same column list, so Collect can always take _id, Name, City and Score
    // from columns 0 to 3.
    const std::string select = kSelect;
    const std::pair<Stmt*, std::string> stmts[] = {
        {&insert_, "INSERT INTO person(Name, City, Score) VALUES(?, ?, ?)"},
        {&insertKey_, "INSERT INTO person(_id, Name, City, Score) VALUES(?, ?, ?, ?)"},
        {&all_, select},
        {&byKey_, select + " WHERE _id = ?"},
        {&keyRange_, select + " WHERE _id >= ? AND _id < ?"},
        {&score_, select + " WHERE Score >= ?"},
        {&city_, select + " WHERE City = ?"},
        {&countAll_, "SELECT count(*) FROM person"},
        {&countScore_, "SELECT count(*) FROM person WHERE Score >= ?"},
        {&updateKey_, "UPDATE person SET Score = ? WHERE _id = ?"},
        {&updateCity_, "UPDATE person SET Score = ? WHERE City = ?"},
        {&deleteKey_, "DELETE FROM person WHERE _id = ?"},
        {&deleteRange_, "DELETE FROM person WHERE _id >= ? AND _id < ?"},
    };
    // The first failure returns at once; statements prepared before it stay prepared until Close
    // finalises them.
    for (const auto& [stmt, sql] : stmts) {
      if (!stmt->Prepare(db_, sql)) return Error("prepare " + sql);
    }
    return {};
  }

  // The same thirteen members must appear here and in PrepareAll, so a statement added to one list
  // also needs adding to the other.
  void FinalizeAll() {
    for (Stmt* s : {&insert_, &insertKey_, &all_, &byKey_, &keyRange_, &score_, &city_, &countAll_,
                     &countScore_, &updateKey_, &updateCity_, &deleteKey_, &deleteRange_}) {
      s->Reset();
    }
  }

  // Runs the change statement `s` and returns how many rows it changed.
  BenchCount Changed(sqlite3_stmt* s, std::string_view what) {
    // A change statement returns no rows, so one step runs it to SQLITE_DONE.
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return Error(what);
    // sqlite3_changes counts the rows changed by the connection's most recent INSERT, UPDATE or
    // DELETE, so an UPDATE by City matching three rows returns 3.
    return static_cast<std::uint64_t>(sqlite3_changes(db_));
  }

  // Steps `s` to its end, materialising every row into a new list, as a function that
  // returns the rows to its caller would.
  // The one number a count(*) statement returns.
  BenchCount CountOf(sqlite3_stmt* s) {
    sqlite3_reset(s);
    // count(*) always yields exactly one row, so any result other than SQLITE_ROW is a failure.
    if (sqlite3_step(s) != SQLITE_ROW) return Error("step");
    const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    sqlite3_reset(s);
    return n;
  }

  // The caller must already have reset and bound `s`; the statement is reset here only after it
  // runs to its end.
  BenchCount Collect(sqlite3_stmt* s) {
    std::vector<SqlPerson> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      SqlPerson& p = rows.emplace_back();
      p.id = sqlite3_column_int64(s, 0);
      // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is that of
      // the text just fetched.
      p.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                    static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
      p.city.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                    static_cast<std::size_t>(sqlite3_column_bytes(s, 2)));
      p.score = sqlite3_column_int(s, 3);
    }
    if (rc != SQLITE_DONE) return Error("step");
    // DoNotOptimize keeps the compiler from discarding the vector, so the timed work includes
    // building every row.
    benchmark::DoNotOptimize(rows.data());
    const std::uint64_t n = rows.size();
    sqlite3_reset(s);
    return n;
  }

  const bool walWhenFull_;
  // db_ is null whenever the side is closed; Close and Open depend on that.
  sqlite3* db_ = nullptr;
  // One statement per SQL text is prepared in PrepareAll at Open and finalised at Close.
  Stmt insert_, insertKey_, all_, byKey_, keyRange_, score_, city_, countAll_, countScore_;
  Stmt updateKey_, updateCity_, deleteKey_, deleteRange_;
};

}  // namespace

std::unique_ptr<Side> MakeSqliteSide() { return std::make_unique<SqliteSide>(false); }
std::unique_ptr<Side> MakeSqliteWalSide() { return std::make_unique<SqliteSide>(true); }

std::string SqliteVersion() { return sqlite3_libversion(); }

}  // namespace kyvo::bench
