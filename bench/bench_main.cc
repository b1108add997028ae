// kyvo side by side with SQLite: the same workloads on both, through Google Benchmark.
// Every benchmark is named "<workload>/<side>" (for example "w3_point_lookup/kyvo") so that
// bench/compare.py can pair the two sides and print their ratio.
//
// Flags of our own (the rest go to Google Benchmark):
//   --rows=N   rows in every data set (default 100000)
//   --dir=D    where the scratch directory is made (default $TMPDIR, else /tmp)
//
// Workloads 1 and 1b (bulk inserts) build a fresh database per iteration; after each
// load of 1b (keys in random order), untimed, every key must be found by a point lookup
// and a full read must return the keys in order, or the benchmark fails. The other
// workloads share one populated database per side, built once and untimed, with an index
// on City declared before the rows are stored (an index covers only rows inserted after
// it exists). The workloads run in this order: 1, 2, 3, 4, 5, 6, 11 (counting), 8
// (reopen) and 7 (schema change), since a schema change leaves the table with an extra
// dropped column on kyvo.
// Workloads 9 and 10 (synced commits) build fresh databases of their own and also run
// SQLite in WAL mode (side "sqlite_wal").
// Workloads 12a to 12d (updates and deletes) share a second populated database per side,
// built the same way, so that their changes never reach the answers the read workloads
// check, nor a schema change theirs. Each timed iteration is a batch of change statements
// grouped as a bulk load is (BeginBulk ... EndBulk: one transaction on SQLite, statements
// committed in the background on kyvo); the deletes are followed, untimed, by the rows
// they removed inserted again with their keys and a count that must be the full table
// again, so every batch starts from the same rows. Every update statement sets Score to
// a value no row held before, so it changes every row it selects (a record left as it
// was would not count as changed on kyvo, where it counts on SQLite).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/dataset.h"
#include "bench/side.h"

namespace kyvo::bench {
namespace {

namespace fs = std::filesystem;

// Batches of the change workloads (12a to 12d): statements per batch and batches.
constexpr std::uint64_t kKeyChangesPerBatch = 1000;
constexpr std::int64_t kKeyChangeBatches = 10;
constexpr std::uint64_t kCityUpdatesPerBatch = 20;
constexpr std::int64_t kCityUpdateBatches = 10;
constexpr std::int64_t kRangeDeletes = 10;

// Fixed operation counts of the workloads that touch a few rows per operation.
constexpr std::int64_t kPointLookups = 10000;
constexpr std::int64_t kRangeScans = 500;
constexpr std::int64_t kRangeWidth = 100;
constexpr std::int64_t kCityLookups = 200;
constexpr std::int32_t kMinScore = 90;
// Each add/drop pair makes two schema versions on kyvo, whose version numbers are 8-bit:
// 2 workloads x 30 pairs stay well below 255 versions.
constexpr std::int64_t kSchemaChanges = 30;

using SideFactory = std::unique_ptr<Side> (*)();

struct SideKind {
  std::string_view name;
  SideFactory make;
};
constexpr SideKind kSides[] = {{"kyvo", &MakeKyvoSide}, {"sqlite", &MakeSqliteSide}};
// The workloads of synced commits also run SQLite in WAL mode.
constexpr SideKind kDurableSides[] = {
    {"kyvo", &MakeKyvoSide}, {"sqlite", &MakeSqliteSide}, {"sqlite_wal", &MakeSqliteWalSide}};
// Commits of workload 9.
constexpr std::uint64_t kSingleRowCommits = 1000;

// Settings of this run, fixed before the first benchmark starts.
struct Config {
  std::uint64_t rows = 100000;
  fs::path scratch;  // removed at exit
};

Config& config() {
  static Config c;
  return c;
}

Dataset data() { return Dataset(config().rows); }

// Removes every file of the database at `path`.
void RemoveDatabase(const Side& side, const std::string& path) {
  for (const std::string& f : side.Files(path)) fs::remove(f);
}

// The summed size of the files of the database at `path`.
std::uint64_t DatabaseBytes(const Side& side, const std::string& path) {
  std::uint64_t total = 0;
  for (const std::string& f : side.Files(path)) {
    std::error_code ec;
    const std::uintmax_t n = fs::file_size(f, ec);
    if (!ec) total += n;
  }
  return total;
}

// Opens `path` fresh and stores every row of the data set in one bulk load, then closes.
BenchStatus Load(Side& side, const std::string& path, bool cityIndex) {
  const Dataset d = data();
  if (BenchStatus st = side.Open(path, cityIndex); !st) return st;
  if (BenchStatus st = side.BeginBulk(); !st) return st;
  PersonRow row;
  for (std::uint64_t i = 1; i <= d.rows; ++i) {
    d.Make(i, &row);
    if (BenchStatus st = side.Insert(row); !st) return st;
  }
  if (BenchStatus st = side.EndBulk(); !st) return st;
  return side.Close();
}

// A populated database of one side, built on first use: the one of workloads 2 to 8 and
// 11, or the one of the change workloads 12a to 12d.
struct Populated {
  std::unique_ptr<Side> side;
  std::string path;
  std::string error;  // why it could not be built
};

enum class Use { kReads, kChanges };

Populated& PopulatedFor(const SideKind& kind, Use use = Use::kReads) {
  // Google Benchmark hands each benchmark its own copy of `kind`: find the slot by name.
  static Populated slots[2][std::size(kSides)];
  std::size_t slot = 0;
  while (slot + 1 < std::size(kSides) && kSides[slot].name != kind.name) ++slot;
  Populated& p = slots[use == Use::kReads ? 0 : 1][slot];
  if (p.side || !p.error.empty()) return p;
  p.path = (config().scratch / (std::string(kind.name) +
                                (use == Use::kReads ? "-populated.db" : "-changes.db")))
               .string();
  std::unique_ptr<Side> side = kind.make();
  if (BenchStatus st = Load(*side, p.path, /*cityIndex=*/true); !st) {
    p.error = "building the populated database: " + st.error();
    return p;
  }
  if (BenchStatus st = side->Open(p.path, true); !st) {
    p.error = "opening the populated database: " + st.error();
    return p;
  }
  p.side = std::move(side);
  return p;
}

// Fails the benchmark when a read returned an error or not the `want` rows it should.
bool Check(benchmark::State& state, const BenchCount& got, std::uint64_t want,
           std::string_view what) {
  if (!got) {
    state.SkipWithError((std::string(what) + ": " + got.error()).c_str());
    return false;
  }
  if (*got != want) {
    state.SkipWithError((std::string(what) + ": wrong result: " + std::to_string(*got) +
                         " rows, expected " + std::to_string(want))
                            .c_str());
    return false;
  }
  return true;
}

bool Ok(benchmark::State& state, const BenchStatus& st) {
  if (!st) state.SkipWithError(st.error().c_str());
  return st.has_value();
}

// Checks, untimed, that the load into the file at `path` holds what workload 1b put in:
// reopened, every key 1..n is found by a point lookup, and a full read returns the keys
// 1..n in ascending order (the order of the key index).
BenchStatus VerifyKeys(Side& side, const std::string& path, std::uint64_t n) {
  if (BenchStatus st = side.Open(path, /*cityIndex=*/false); !st) return st;
  auto keys = side.ReadKeys();
  if (!keys) return std::unexpected("full read: " + keys.error());
  if (keys->size() != n) {
    return std::unexpected("full read: " + std::to_string(keys->size()) + " rows, expected " +
                           std::to_string(n));
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if ((*keys)[i] != i + 1) {
      return std::unexpected("full read: key " + std::to_string((*keys)[i]) + " at position " +
                             std::to_string(i) + ", expected " + std::to_string(i + 1));
    }
  }
  for (std::uint64_t k = 1; k <= n; ++k) {
    BenchCount got = side.FindByKey(k);
    if (!got) {
      return std::unexpected("point lookup of key " + std::to_string(k) + ": " + got.error());
    }
    if (*got != 1) {
      return std::unexpected("point lookup of key " + std::to_string(k) + ": " +
                             std::to_string(*got) + " rows");
    }
  }
  return side.Close();
}

// Runs `load` on a fresh database file of `kind` once per iteration, timed, and records
// the rows per second and the file bytes per row it left. `verify`, when given, checks
// the loaded file untimed; a failed check fails the benchmark.
void FreshLoads(benchmark::State& state, const SideKind& kind, std::string_view file,
                const std::function<BenchStatus(Side&, const std::string&)>& load,
                const std::function<BenchStatus(Side&, const std::string&)>& verify = {}) {
  const std::string path =
      (config().scratch / (std::string(kind.name) + "-" + std::string(file))).string();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Side> side = kind.make();
    RemoveDatabase(*side, path);
    state.ResumeTiming();
    if (!Ok(state, load(*side, path))) break;
    state.PauseTiming();
    bytes = DatabaseBytes(*side, path);
    if (verify && !Ok(state, verify(*side, path))) {
      RemoveDatabase(*side, path);
      state.ResumeTiming();
      break;
    }
    RemoveDatabase(*side, path);
    state.ResumeTiming();
  }
  const double rows = static_cast<double>(config().rows);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(config().rows));
  state.counters["rows"] = rows;
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_row"] = static_cast<double>(bytes) / rows;
}

// Workload 1: a fresh database, every row inserted with an automatic key, then closed
// (closing writes every page, so the timing covers getting the rows into the file).
void BulkInsert(benchmark::State& state, const SideKind& kind) {
  FreshLoads(state, kind, "insert.db", [](Side& side, const std::string& path) {
    return Load(side, path, /*cityIndex=*/false);
  });
}

// Workload 1b: as workload 1, but every row is given its key explicitly, the keys 1..N in
// a random order (the same order on both sides). Row i of the data set gets the i-th key
// of the order, so the rows themselves are those of workload 1.
void BulkInsertRandomKeys(benchmark::State& state, const SideKind& kind) {
  const Dataset d = data();
  std::vector<std::uint64_t> keys(d.rows);
  for (std::uint64_t i = 0; i < d.rows; ++i) keys[i] = i + 1;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
  FreshLoads(state, kind, "random.db", [&](Side& side, const std::string& path) {
    BenchStatus st = side.Open(path, /*cityIndex=*/false);
    if (st) st = side.BeginBulk();
    PersonRow row;
    for (std::uint64_t i = 1; st && i <= d.rows; ++i) {
      d.Make(i, &row);
      st = side.InsertWithKey(row, keys[i - 1]);
    }
    if (st) st = side.EndBulk();
    if (st) st = side.Close();
    return st;
  }, [&](Side& side, const std::string& path) { return VerifyKeys(side, path, d.rows); });
}

// Runs `body` over the populated database of `kind`; `body` returns the rows it read.
void OnPopulated(benchmark::State& state, const SideKind& kind,
                 const std::function<bool(Side&, std::int64_t* rows)>& body) {
  Populated& p = PopulatedFor(kind);
  if (!p.side) {
    state.SkipWithError(p.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::int64_t rows = 0;
  for (auto _ : state) {
    if (!body(*p.side, &rows)) break;
  }
  state.SetItemsProcessed(rows);
}

// Workload 2: every row, materialised.
void FullRead(benchmark::State& state, const SideKind& kind) {
  const std::uint64_t n = config().rows;
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    BenchCount got = side.FindAll();
    *rows += got.value_or(0);
    return Check(state, got, n, "find all");
  });
}

// Random keys in [1, hi], the same sequence for both sides.
class KeyStream {
 public:
  explicit KeyStream(std::uint64_t hi) : dist_(1, hi < 1 ? 1 : hi) {}
  std::uint64_t Next() { return dist_(rng_); }

 private:
  std::mt19937_64 rng_{42};
  std::uniform_int_distribution<std::uint64_t> dist_;
};

// Workload 3: one row by its key.
void PointLookup(benchmark::State& state, const SideKind& kind) {
  KeyStream keys(config().rows);
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    BenchCount got = side.FindByKey(keys.Next());
    *rows += got.value_or(0);
    return Check(state, got, 1, "point lookup");
  });
}

// Workload 4: kRangeWidth consecutive keys, first <= key < first + kRangeWidth.
void KeyRange(benchmark::State& state, const SideKind& kind) {
  const std::uint64_t n = config().rows;
  const std::uint64_t width = std::min<std::uint64_t>(kRangeWidth, n);
  KeyStream keys(n - width + 1);
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    const std::uint64_t first = keys.Next();
    BenchCount got = side.FindKeyRange(first, first + kRangeWidth);
    *rows += got.value_or(0);
    return Check(state, got, width, "key range");
  });
}

// Workload 5: Score >= 90 on the unindexed Score column (10% of the rows).
void Filter(benchmark::State& state, const SideKind& kind) {
  const std::uint64_t want = data().ScoreAtLeast(kMinScore);
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    BenchCount got = side.FindScoreAtLeast(kMinScore);
    *rows += got.value_or(0);
    return Check(state, got, want, "filter");
  });
}

// Workload 6: City = one random city, through the secondary index (~100 rows).
void CityLookup(benchmark::State& state, const SideKind& kind) {
  const Dataset d = data();
  KeyStream cities(d.cities);
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    const std::uint64_t c = cities.Next() - 1;
    BenchCount got = side.FindCity(d.CityName(c));
    *rows += got.value_or(0);
    return Check(state, got, d.CityCount(c), "city lookup");
  });
}

// Workload 11: count every row, and count the rows with Score >= 90 (unindexed), without
// reading them out.
void CountAll(benchmark::State& state, const SideKind& kind) {
  const std::uint64_t n = config().rows;
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    BenchCount got = side.CountAll();
    *rows += static_cast<std::int64_t>(got.value_or(0));
    return Check(state, got, n, "count");
  });
}

void CountFiltered(benchmark::State& state, const SideKind& kind) {
  const std::uint64_t want = data().ScoreAtLeast(kMinScore);
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    BenchCount got = side.CountScoreAtLeast(kMinScore);
    *rows += static_cast<std::int64_t>(got.value_or(0));
    return Check(state, got, want, "count with a condition");
  });
}

// Workload 7a: add a column to the populated table, then the first query (one row by
// key). The column is dropped again outside the timing.
void AddColumn(benchmark::State& state, const SideKind& kind) {
  KeyStream keys(config().rows);
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    if (!Ok(state, side.AddColumn())) return false;
    BenchCount got = side.FindByKey(keys.Next());
    *rows += got.value_or(0);
    if (!Check(state, got, 1, "first query after adding a column")) return false;
    state.PauseTiming();
    const bool ok = Ok(state, side.DropColumn());
    state.ResumeTiming();
    return ok;
  });
}

// Workload 7b: drop a column of the populated table, then the first query (one row by
// key). The column is added beforehand outside the timing.
void DropColumn(benchmark::State& state, const SideKind& kind) {
  KeyStream keys(config().rows);
  OnPopulated(state, kind, [&](Side& side, std::int64_t* rows) {
    state.PauseTiming();
    const bool ok = Ok(state, side.AddColumn());
    state.ResumeTiming();
    if (!ok || !Ok(state, side.DropColumn())) return false;
    BenchCount got = side.FindByKey(keys.Next());
    *rows += got.value_or(0);
    return Check(state, got, 1, "first query after dropping a column");
  });
}

// Workload 8: open the populated database (closed by then) and read every row.
void Reopen(benchmark::State& state, const SideKind& kind) {
  Populated& p = PopulatedFor(kind);
  if (p.side && !Ok(state, p.side->Close())) p.side.reset();
  const std::uint64_t n = config().rows;
  std::int64_t rows = 0;
  for (auto _ : state) {
    if (!p.side) break;
    std::unique_ptr<Side> side = kind.make();
    if (!Ok(state, side->Open(p.path, true))) break;
    BenchCount got = side->FindAll();
    rows += got.value_or(0);
    if (!Check(state, got, n, "first find all after reopening")) break;
    state.PauseTiming();
    const bool closed = Ok(state, side->Close());
    state.ResumeTiming();
    if (!closed) break;
  }
  if (!p.side) {
    state.SkipWithError(p.error.empty() ? "no populated database" : p.error.c_str());
  }
  state.SetItemsProcessed(rows);
  // Workload 7 runs after this one on the same database. One query first, so that its
  // first timed operation does not pay for reading the key tree after the reopen.
  if (p.side && (!Ok(state, p.side->Open(p.path, true)) || !p.side->FindByKey(1))) {
    p.side.reset();
  }
}

// Runs `batch` (timed, between BeginBulk and EndBulk) once per iteration over the
// change workloads' populated database of `kind`, then `reset` (untimed, also between
// BeginBulk and EndBulk) when given. `batch` returns false after failing the benchmark.
// Records `ops` statements per iteration (compare.py divides by it).
void ChangeBatches(benchmark::State& state, const SideKind& kind, std::uint64_t ops,
                   const std::function<bool(Side&)>& batch,
                   const std::function<bool(Side&)>& reset = {}) {
  Populated& p = PopulatedFor(kind, Use::kChanges);
  if (!p.side) {
    state.SkipWithError(p.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  Side& side = *p.side;
  for (auto _ : state) {
    if (!Ok(state, side.BeginBulk()) || !batch(side) || !Ok(state, side.EndBulk())) break;
    if (reset) {
      state.PauseTiming();
      const bool ok = Ok(state, side.BeginBulk()) && reset(side) && Ok(state, side.EndBulk());
      state.ResumeTiming();
      if (!ok) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ops));
  state.counters["ops"] = static_cast<double>(ops);
}

// A Score no row holds yet: every call gives a new one, above the data set's 0..99.
std::int32_t FreshScore() {
  static std::int32_t last = 1000;
  return ++last;
}

// Inserts again, with their keys, the rows of the data set with keys `keys`, then checks
// that the table holds every row of the data set.
bool Reinsert(benchmark::State& state, Side& side, std::span<const std::uint64_t> keys) {
  const Dataset d = data();
  PersonRow row;
  for (std::uint64_t k : keys) {
    d.Make(k, &row);
    if (!Ok(state, side.InsertWithKey(row, k))) return false;
  }
  return Check(state, side.CountAll(), d.rows, "count after putting the deleted rows back");
}

// Workload 12a: kKeyChangesPerBatch statements per batch, each setting Score in the row
// of one random key.
void UpdateByKey(benchmark::State& state, const SideKind& kind) {
  KeyStream keys(config().rows);
  ChangeBatches(state, kind, kKeyChangesPerBatch, [&](Side& side) {
    for (std::uint64_t i = 0; i < kKeyChangesPerBatch; ++i) {
      if (!Check(state, side.UpdateScoreByKey(keys.Next(), FreshScore()), 1,
                 "update by key")) {
        return false;
      }
    }
    return true;
  });
}

// Workload 12b: kCityUpdatesPerBatch statements per batch, each setting Score in the rows
// of one random City (~100 rows), found through the City index.
void UpdateByCity(benchmark::State& state, const SideKind& kind) {
  const Dataset d = data();
  KeyStream cities(d.cities);
  ChangeBatches(state, kind, kCityUpdatesPerBatch, [&](Side& side) {
    for (std::uint64_t i = 0; i < kCityUpdatesPerBatch; ++i) {
      const std::uint64_t c = cities.Next() - 1;
      if (!Check(state, side.UpdateScoreByCity(d.CityName(c), FreshScore()), d.CityCount(c),
                 "update through the City index")) {
        return false;
      }
    }
    return true;
  });
}

// Workload 12c: kKeyChangesPerBatch statements per batch, each deleting the row of one
// random key (distinct within the batch); the rows are put back after the batch.
void DeleteByKey(benchmark::State& state, const SideKind& kind) {
  const std::uint64_t n = config().rows;
  KeyStream stream(n);
  std::vector<std::uint64_t> keys;
  std::vector<bool> taken(n + 1);
  ChangeBatches(
      state, kind, std::min(kKeyChangesPerBatch, n),
      [&](Side& side) {
        keys.clear();
        std::fill(taken.begin(), taken.end(), false);
        while (keys.size() < std::min(kKeyChangesPerBatch, n)) {
          const std::uint64_t k = stream.Next();
          if (taken[k]) continue;
          taken[k] = true;
          keys.push_back(k);
          if (!Check(state, side.DeleteByKey(k), 1, "delete by key")) return false;
        }
        return true;
      },
      [&](Side& side) { return Reinsert(state, side, keys); });
}

// Workload 12d: one statement deleting the rows of 1% of the keys (at least one),
// first <= key < first + width from a random first; the rows are put back after it.
void DeleteKeyRange(benchmark::State& state, const SideKind& kind) {
  const std::uint64_t n = config().rows;
  const std::uint64_t width = std::max<std::uint64_t>(n / 100, 1);
  KeyStream firsts(n - width + 1);
  std::vector<std::uint64_t> keys;
  ChangeBatches(
      state, kind, 1,
      [&](Side& side) {
        const std::uint64_t first = firsts.Next();
        keys.clear();
        for (std::uint64_t k = first; k < first + width; ++k) keys.push_back(k);
        return Check(state, side.DeleteKeyRange(first, first + width), width,
                     "delete of a key range");
      },
      [&](Side& side) { return Reinsert(state, side, keys); });
}

// Workload 9: kSingleRowCommits transactions of one row each on a fresh database, every
// commit synced (SQLite under synchronous=FULL). Opening and closing are not timed.
void SingleRowCommits(benchmark::State& state, const SideKind& kind) {
  const std::string path = (config().scratch / (std::string(kind.name) + "-commits.db")).string();
  const Dataset d = data();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Side> side = kind.make();
    RemoveDatabase(*side, path);
    BenchStatus st = side->Open(path, /*cityIndex=*/false, Durability::kFull);
    state.ResumeTiming();
    PersonRow row;
    for (std::uint64_t i = 1; st && i <= kSingleRowCommits; ++i) {
      d.Make(i, &row);
      st = side->Begin();
      if (st) st = side->Insert(row);
      if (st) st = side->Commit();
    }
    state.PauseTiming();
    if (st) st = side->Close();
    RemoveDatabase(*side, path);
    state.ResumeTiming();
    if (!Ok(state, st)) break;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSingleRowCommits));
}

// Workload 10: as workload 1, but the rows are one explicit transaction whose commit is
// synced (SQLite under synchronous=FULL); timed from open to close.
void BulkInsertOneTransaction(benchmark::State& state, const SideKind& kind) {
  const Dataset d = data();
  FreshLoads(state, kind, "txn.db", [&](Side& side, const std::string& path) {
    BenchStatus st = side.Open(path, /*cityIndex=*/false, Durability::kFull);
    if (st) st = side.Begin();
    PersonRow row;
    for (std::uint64_t i = 1; st && i <= d.rows; ++i) {
      d.Make(i, &row);
      st = side.Insert(row);
    }
    if (st) st = side.Commit();
    if (st) st = side.Close();
    return st;
  });
}

using Workload = void (*)(benchmark::State&, const SideKind&);

void RegisterAll() {
  struct Entry {
    const char* name;
    Workload fn;
    // A fixed count, or 0 to run for at least kMinSeconds (whole-table workloads: at
    // least two runs where one takes over a second, which a single sample on a busy
    // machine would not show).
    std::int64_t iterations;
    // Whether SQLite also runs in WAL mode ("sqlite_wal").
    bool walToo = false;
  };
  constexpr double kMinSeconds = 2.0;
  const Entry entries[] = {
      {"w1_bulk_insert", &BulkInsert, 1},
      {"w1b_bulk_insert_random_keys", &BulkInsertRandomKeys, 1},
      {"w2_full_read", &FullRead, 0},
      {"w3_point_lookup", &PointLookup, kPointLookups},
      {"w4_key_range", &KeyRange, kRangeScans},
      {"w5_filter_unindexed", &Filter, 0},
      {"w6_secondary_index_eq", &CityLookup, kCityLookups},
      {"w11a_count", &CountAll, 0},
      {"w11b_count_filtered", &CountFiltered, 0},
      {"w8_reopen_find_all", &Reopen, 0},
      {"w7a_add_column", &AddColumn, kSchemaChanges},
      {"w7b_drop_column", &DropColumn, kSchemaChanges},
      {"w9_single_row_commits", &SingleRowCommits, 1, true},
      {"w10_bulk_insert_one_transaction", &BulkInsertOneTransaction, 1, true},
      {"w12a_update_by_key", &UpdateByKey, kKeyChangeBatches},
      {"w12b_update_by_city_index", &UpdateByCity, kCityUpdateBatches},
      {"w12c_delete_by_key", &DeleteByKey, kKeyChangeBatches},
      {"w12d_delete_key_range", &DeleteKeyRange, kRangeDeletes},
  };
  for (const Entry& e : entries) {
    for (const SideKind& kind :
         e.walToo ? std::span<const SideKind>(kDurableSides) : std::span<const SideKind>(kSides)) {
      const std::string name = std::string(e.name) + "/" + std::string(kind.name);
      auto* b = benchmark::RegisterBenchmark(name.c_str(), e.fn, kind);
      b->Unit(benchmark::kMicrosecond)->UseRealTime();
      if (e.iterations > 0) {
        b->Iterations(e.iterations);
      } else {
        b->MinTime(kMinSeconds);
      }
    }
  }
}

// Takes our own flags out of argv; returns false on a malformed one.
bool ParseFlags(int* argc, char** argv, std::string* dir) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rows=")) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(argv[i] + 7, &end, 10);
      if (end == argv[i] + 7 || *end != '\0' || n == 0) return false;
      config().rows = n;
    } else if (arg.starts_with("--dir=")) {
      *dir = std::string(arg.substr(6));
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  return true;
}

}  // namespace
}  // namespace kyvo::bench

int main(int argc, char** argv) {
  using kyvo::bench::config;
  std::string dir;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') dir = tmp;
  if (dir.empty()) dir = "/tmp";
  if (!kyvo::bench::ParseFlags(&argc, argv, &dir)) {
    std::fprintf(stderr, "usage: %s [--rows=N] [--dir=D] [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::string templ = (std::filesystem::path(dir) / "kyvo-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  config().scratch = templ;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::AddCustomContext("rows", std::to_string(config().rows));
  benchmark::AddCustomContext("sqlite_version", kyvo::bench::SqliteVersion());
  kyvo::bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  std::filesystem::remove_all(config().scratch, ec);
  return 0;
}
