// One side of the comparison: the operations every workload needs, implemented once over
// kyvo's public mapping layer (kyvo_side.cc) and once over SQLite (sqlite_side.cc), so
// that the benchmark bodies (bench_main.cc) are the same code for both.
//
// Every read materialises its result (records on kyvo, structs with std::string members
// on SQLite) and returns how many rows it produced, so the caller can check the answer.
#ifndef KYVO_BENCH_SIDE_H_
#define KYVO_BENCH_SIDE_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/dataset.h"

namespace kyvo::bench {

// Success, or the reason of a failure as text.
using BenchStatus = std::expected<void, std::string>;
// A row count, or the reason of a failure as text.
using BenchCount = std::expected<std::uint64_t, std::string>;

// How the SQLite side syncs commits. kyvo has one setting: every commit (an explicit
// Commit, or a background write-back) is synced.
enum class Durability {
  kNormal,  // SQLite: WAL journal, synchronous=NORMAL (the read and bulk workloads)
  kFull,    // SQLite: synchronous=FULL, every commit synced; rollback journal ("sqlite")
            // or WAL ("sqlite_wal")
};

// A database engine driven the way an application would drive it. Not thread-safe.
class Side {
 public:
  virtual ~Side() = default;

  // "kyvo" or "sqlite"; also the suffix of the benchmark names.
  virtual std::string_view Name() const = 0;

  // Opens the database file at `path`. A new file gets the table "person" (and an index
  // on City when `cityIndex` is true, declared before any row is stored).
  virtual BenchStatus Open(const std::string& path, bool cityIndex,
                           Durability durability = Durability::kNormal) = 0;
  // Closes the database; every write is in the file afterwards. Closing a closed side
  // succeeds.
  virtual BenchStatus Close() = 0;

  // Brackets a bulk load: Insert calls between them are one unit of work (on kyvo, rows
  // inserted without a transaction, committed in the background).
  virtual BenchStatus BeginBulk() = 0;
  virtual BenchStatus EndBulk() = 0;
  // An explicit transaction: Commit returns once its rows are durable (on SQLite under
  // Durability::kFull).
  virtual BenchStatus Begin() = 0;
  virtual BenchStatus Commit() = 0;
  // Inserts one row with an automatic key (the next row number).
  virtual BenchStatus Insert(const PersonRow& row) = 0;
  // Inserts one row with the key `key`.
  virtual BenchStatus InsertWithKey(const PersonRow& row, std::uint64_t key) = 0;

  // Reads every row.
  virtual BenchCount FindAll() = 0;
  // Reads every row and returns their keys in the order the read returned them (the
  // check of a load, not a timed workload).
  virtual std::expected<std::vector<std::uint64_t>, std::string> ReadKeys() = 0;
  // Reads the row with key `key`.
  virtual BenchCount FindByKey(std::uint64_t key) = 0;
  // Reads the rows with `first` <= key < `end`.
  virtual BenchCount FindKeyRange(std::uint64_t first, std::uint64_t end) = 0;
  // Reads the rows with Score >= `min` (Score is not indexed).
  virtual BenchCount FindScoreAtLeast(std::int32_t min) = 0;
  // Reads the rows whose City equals `city` (through the City index when there is one).
  virtual BenchCount FindCity(const std::string& city) = 0;
  // Counts every row, and the rows with Score >= `min`, without reading them out (kyvo's
  // Count, SQLite's SELECT count(*)).
  virtual BenchCount CountAll() = 0;
  virtual BenchCount CountScoreAtLeast(std::int32_t min) = 0;

  // Changes, each one statement, returning how many rows it changed (the reset between
  // timed batches puts back what they removed).
  // Sets Score to `score` in the row with key `key`.
  virtual BenchCount UpdateScoreByKey(std::uint64_t key, std::int32_t score) = 0;
  // Sets Score to `score` in the rows whose City equals `city` (found through the City
  // index when there is one).
  virtual BenchCount UpdateScoreByCity(const std::string& city, std::int32_t score) = 0;
  // Deletes the row with key `key`.
  virtual BenchCount DeleteByKey(std::uint64_t key) = 0;
  // Deletes the rows with `first` <= key < `end`.
  virtual BenchCount DeleteKeyRange(std::uint64_t first, std::uint64_t end) = 0;

  // Adds the text column "Email" to the populated table, and drops it again.
  virtual BenchStatus AddColumn() = 0;
  virtual BenchStatus DropColumn() = 0;

  // The files that hold the database at `path` (those that exist are counted for its size).
  virtual std::vector<std::string> Files(const std::string& path) const = 0;
};

std::unique_ptr<Side> MakeKyvoSide();
std::unique_ptr<Side> MakeSqliteSide();
// SQLite named "sqlite_wal": under Durability::kFull it keeps its WAL journal.
std::unique_ptr<Side> MakeSqliteWalSide();

// The version of the SQLite library linked in, such as "3.40.1".
std::string SqliteVersion();

}  // namespace kyvo::bench

#endif  // KYVO_BENCH_SIDE_H_
