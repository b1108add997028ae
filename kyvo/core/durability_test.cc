// What the engine leaves in its files when writes fail or the machine stops at any
// moment: every write and sync point of a few workloads is made to fail, and the files a
// process crash, a power cut and a torn power cut would leave are opened again, checked
// and compared with the states of the commits made before. Also the file lock, read-only
// opens, transactions and failed writes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/core/pager/journal.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/testing/fault_fs.h"
#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::core {
namespace {

using kyvo::testing::FaultFileSystem;
using kyvo::testing::ScratchDir;
using Crash = FaultFileSystem::Crash;

// The rows of every table, as text, in directory and key order: what a commit fixes.
using State = std::vector<std::string>;

State Snapshot(DB& db) {
  State s;
  auto latch = db.handle().Lock();
  for (Table* t : db.tables().tables()) {
    std::string line = t->Name() + ":";
    for (const std::string& c : t->GetActiveFieldNames()) line += " " + c;
    s.push_back(line);
    auto rows = Query(*t).Find();
    if (!rows) {
      s.push_back("<" + rows.error().message() + ">");
      continue;
    }
    for (const ResultRow& r : *rows) {
      std::string row = " ";
      for (const types::FieldValue& v : r) row += " " + v.FieldName + "=" + ValueToString(v.Value);
      s.push_back(row);
    }
  }
  return s;
}

std::vector<types::FieldValue> Row(std::uint64_t id, std::uint64_t n) {
  return {{"ID", id}, {"Name", ToBytes("name-" + std::to_string(id))}, {"N", n}};
}

// A workload: steps on an open database; `commit` commits and records the state.
using Workload = std::function<void(DB& db, const std::function<bool()>& commit)>;

struct Named {
  std::string name;
  Workload run;
  std::size_t cacheBytes = kDefaultCacheBytes;
  // The commits the workload makes when nothing fails (0: not counted), so that a
  // workload whose steps stop early cannot pass unseen.
  std::size_t commits = 0;
};

// A table and its primary index inside a transaction.
Table* MakeTable(DB& db, const std::string& name) {
  auto t = db.CreateTable(name, {{4, "ID"}, {6, "Name"}, {4, "N"}});
  if (!t) return nullptr;
  if (!(*t)->CreateIndex("pk_" + name, page::IndexTypePrimary, {0})) return nullptr;
  return *t;
}

// Inserts rows `first`..`last`; false at the first failure.
bool Insert(Table* t, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t id = first; id <= last; ++id) {
    if (t == nullptr || !t->InsertRow(Row(id, id % 7))) return false;
  }
  return true;
}

// Rows with `lo` <= ID < `hi`.
ConditionPtr KeysIn(std::uint64_t lo, std::uint64_t hi) {
  return And({Comparison(ConditionKind::kGe, "ID", lo, 4),
              Comparison(ConditionKind::kLt, "ID", hi, 4)});
}

// Deletes the rows `cond` selects (all with none); false on failure.
bool DeleteWhere(Table& t, ConditionPtr cond) {
  Query q(t);
  if (cond) q.Where(std::move(cond));
  return q.Delete().has_value();
}

// Sets `column` to `v` in the rows `cond` selects, adding the row's position among them
// to an ID (so that changed keys stay distinct); false on failure.
bool UpdateWhere(Table& t, ConditionPtr cond, const std::string& column, Value v) {
  Query q(t);
  q.Where(std::move(cond));
  std::uint64_t seen = 0;
  return q.Update([&](std::span<const std::uint8_t> image) -> Result<std::optional<Bytes>> {
            std::vector<types::FieldValue> values = t.deserializeRow(image);
            Value next = v;
            if (auto* id = std::get_if<std::uint64_t>(&next); id != nullptr && column == "ID") {
              *id += seen++;
            }
            bool found = false;
            for (types::FieldValue& f : values) {
              if (f.FieldName == column) {
                f.Value = next;
                found = true;
              }
            }
            if (!found) values.push_back({column, next});
            return std::optional<Bytes>(t.serializeRow(values));
          })
      .has_value();
}

const std::vector<Named>& Workloads() {
  static const std::vector<Named> all = {
      {"create a table",
       [](DB& db, const auto& commit) {
         if (!db.Begin()) return;
         Table* t = MakeTable(db, "a");
         if (!Insert(t, 1, 3) || !commit()) return;
       }},
      {"insert across page splits",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 10) || !commit()) return;
         if (!db.Begin() || !Insert(db.FindTable("a"), 11, 1500) || !commit()) return;
         if (!db.Begin() || !Insert(db.FindTable("a"), 1501, 2200) || !commit()) return;
       }},
      {"add a column",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 50) || !commit()) return;
         Table* t = db.FindTable("a");
         if (!db.Begin() || !t->AddField(3, "Extra")) return;
         if (!t->InsertRow({{"ID", std::uint64_t{51}}, {"Extra", std::int32_t{-4}}}) || !commit()) {
           return;
         }
       }},
      {"create an index",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 400) || !commit()) return;
         if (!db.Begin() || !db.FindTable("a")->CreateIndex("by_n", 5, {2}) || !commit()) return;
         if (!db.Begin() || !Insert(db.FindTable("a"), 401, 420) || !commit()) return;
       }},
      {"a transaction rolled back",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 20) || !commit()) return;
         if (!db.Begin() || !Insert(db.FindTable("a"), 21, 800)) return;
         if (!db.FindTable("a")->AddField(3, "Gone") || !MakeTable(db, "b")) return;
         if (!db.Rollback()) return;
         if (!db.Begin() || !Insert(db.FindTable("a"), 21, 30) || !commit()) return;
       }},
      // Drops inside transactions (the commit records the state with the drop made): a
      // table with its rows, its index and its schema overflow, then an index.
      {"drop a table and an index",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 300)) return;
         if (!Insert(MakeTable(db, "b"), 1, 600) ||
             !db.FindTable("b")->CreateIndex("by_n", 5, {2})) {
           return;
         }
         for (int i = 0; i < 40; ++i) {
           if (!db.FindTable("b")->AddField(3, "c" + std::to_string(i))) return;
         }
         if (!commit()) return;
         if (!db.Begin() || !db.DropTable("b") || !commit()) return;
         if (!db.Begin() || !db.FindTable("a")->CreateIndex("by_n", 5, {2}) || !commit()) return;
         if (!db.Begin() || !db.DropIndex("a", "by_n") || !commit()) return;
       }},
      // A vacuum changes no content: the state after it is the state before, and every
      // failure must leave that state in a file that passes the checker. The second run
      // outgrows a cache of 6 pages, so the swap writes pages early.
      {"vacuum after a drop",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 200)) return;
         if (!Insert(MakeTable(db, "b"), 1, 800) || !commit()) return;
         if (!db.Begin() || !db.DropTable("b") || !commit()) return;
         if (!db.Vacuum()) return;
         (void)commit();
       }},
      {"vacuum through a small cache",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 700)) return;
         if (!Insert(MakeTable(db, "b"), 1, 500) || !commit()) return;
         if (!db.Begin() || !db.DropTable("a") || !commit()) return;
         if (!db.Vacuum()) return;
         (void)commit();
       },
       6 * page::kPageSize},
      // The transactions outgrow a cache of 6 pages: their pages are written early (here
      // at the points Flush makes; the background task does it when the cache is full),
      // then committed, or rolled back.
      {"transactions bigger than the cache",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 1000) || !db.Flush()) return;
         if (!Insert(db.FindTable("a"), 1001, 2500) || !db.Flush() || !commit()) return;
         if (!db.Begin() || !Insert(db.FindTable("a"), 2501, 4000) || !db.Flush()) return;
         if (!db.FindTable("a")->AddField(3, "Gone") || !db.Flush() || !db.Rollback()) return;
         if (!db.Begin() || !Insert(db.FindTable("a"), 2501, 2600) || !commit()) return;
       },
       6 * page::kPageSize},
      // Deletes: a key range through a query (data pages and tree nodes empty and are
      // freed, secondary and compose entries leave), then single rows by key outside a
      // range, then the whole table's rows; each a commit of its own.
      {"delete rows",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 1500)) return;
         Table* t = db.FindTable("a");
         if (!t->CreateIndex("by_n", 5, {2}) || !t->CreateIndex("by_name", 4, {1}) || !commit()) {
           return;
         }
         if (!db.Begin() || !DeleteWhere(*t, KeysIn(200, 1100)) || !commit()) return;
         if (!db.Begin()) return;
         for (std::uint64_t id : {1, 7, 1101, 1499, 1500}) {
           if (!DeleteWhere(*t, KeysIn(id, id + 1))) return;
         }
         if (!commit()) return;
         if (!db.Begin() || !DeleteWhere(*t, nullptr) || !commit()) return;
       },
       kDefaultCacheBytes, 4},
      // Updates that move rows: a column added after the rows were stored makes every
      // update rewrite the row under the longer new version (a delete and an insert in
      // every index); then key changes, which move rows within the primary index.
      {"update rows that move",
       [](DB& db, const auto& commit) {
         if (!db.Begin() || !Insert(MakeTable(db, "a"), 1, 700)) return;
         Table* t = db.FindTable("a");
         if (!t->CreateIndex("by_n", 5, {2}) || !commit()) return;
         if (!db.Begin() || !t->AddField(3, "Extra") || !commit()) return;
         if (!db.Begin() || !UpdateWhere(*t, KeysIn(100, 600), "Extra", std::int32_t{-9}) ||
             !commit()) {
           return;
         }
         if (!db.Begin() || !UpdateWhere(*t, KeysIn(1, 50), "ID", std::uint64_t{5000}) ||
             !commit()) {
           return;
         }
       },
       kDefaultCacheBytes, 4},
  };
  return all;
}

// What one run of a workload committed: the state of every completed commit (the first
// is the state after Open), and the state a failed commit was making, if any.
struct WorkloadRun {
  std::vector<State> committed;
  std::optional<State> inFlight;
  bool opened = false;
};

constexpr char kPath[] = "/data/t.db";

WorkloadRun RunWorkload(FaultFileSystem& fs, const Named& w) {
  WorkloadRun run;
  OpenOptions options;
  options.fileSystem = &fs;
  options.cacheBytes = w.cacheBytes;
  auto db = DB::Open(kPath, options);
  if (!db) return run;
  run.opened = true;
  run.committed.push_back(Snapshot(**db));
  auto commit = [&]() {
    State before = Snapshot(**db);
    if ((*db)->Commit()) {
      run.committed.push_back(std::move(before));
      return true;
    }
    run.inFlight = std::move(before);
    return false;
  };
  w.run(**db, commit);
  IgnoreError((*db)->Close(), "under a fault the call may fail; the checker judges the file it leaves");
  return run;
}

// Writes `image` (fault file system paths) as the database `path` and its journal.
// Other files (a vacuum's scratch copy) are left out: the database never reads them.
void WriteImage(const std::map<std::string, Bytes>& image, const std::string& path) {
  for (const auto& [name, bytes] : image) {
    if (name != kPath && name != pool::JournalPath(kPath)) continue;
    std::ofstream out(name == kPath ? path : pool::JournalPath(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
}

// Writes `image` (fault file system paths) into `dir`, opens the database there (which
// rolls back a journal a crash left), checks it and returns its state.
std::optional<State> Reopen(const std::map<std::string, Bytes>& image, const ScratchDir& dir) {
  const std::string path = dir.File("t.db");
  std::filesystem::remove(path);
  std::filesystem::remove(pool::JournalPath(path));
  WriteImage(image, path);
  auto db = DB::Open(path);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return std::nullopt;
  State s = Snapshot(**db);
  EXPECT_TRUE((*db)->Close());
  auto problems = cli::check::CheckDatabase(path);
  EXPECT_TRUE(problems);
  if (problems && !problems->empty()) {
    ADD_FAILURE() << "check: " << problems->front();
    return std::nullopt;
  }
  return s;
}

std::string Describe(const State& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < 6; ++i) out += s[i] + "\n";
  return out + "(" + std::to_string(s.size()) + " lines)";
}

// Every write and sync of every workload fails in turn; whatever a crash then leaves
// opens, passes the checker and holds exactly the state of a commit point at or after
// the last commit that completed.
TEST(CrashPointTest, EveryWriteAndSyncPointLeavesACommitPoint) {
  ScratchDir dir;
  for (const Named& w : Workloads()) {
    SCOPED_TRACE(w.name);
    FaultFileSystem clean;
    const WorkloadRun full = RunWorkload(clean, w);
    ASSERT_TRUE(full.opened);
    ASSERT_FALSE(full.inFlight) << "the workload runs without faults";
    if (w.commits != 0) {
      ASSERT_EQ(full.committed.size(), w.commits + 1) << "the workload stopped early";
    }
    const int ops = clean.Ops();
    ASSERT_GT(ops, 5);
    for (int n = 1; n <= ops; ++n) {
      FaultFileSystem fs;
      fs.FailAt(n);
      const WorkloadRun run = RunWorkload(fs, w);
      for (Crash crash : {Crash::kProcess, Crash::kPowerCut, Crash::kTornPowerCut}) {
        SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(ops) +
                     ", crash kind " + std::to_string(static_cast<int>(crash)));
        std::optional<State> got = Reopen(fs.Image(crash), dir);
        ASSERT_TRUE(got);
        std::vector<State> allowed;
        if (run.committed.empty()) {
          allowed.push_back(State{});  // the crash came before the database was made
        } else {
          allowed.push_back(run.committed.back());
        }
        if (run.inFlight) allowed.push_back(*run.inFlight);
        EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), *got) != allowed.end())
            << "recovered:\n"
            << Describe(*got) << "\nlast commit:\n"
            << Describe(allowed.front());
      }
    }
  }
}

// Two commits on a fault file system: a table of 500 rows, then 2,500 more rows and a
// column. The second commit's process dies after the journal was synced and the new
// pages written, before the header: the files it leaves hold a hot journal. Sets
// `committed` to the state of the first commit.
std::map<std::string, Bytes> HotJournalImage(State* committed) {
  auto run = [&](FaultFileSystem& fs) {
    OpenOptions options;
    options.fileSystem = &fs;
    auto db = DB::Open(kPath, options);
    if (!db || !(*db)->Begin() || !Insert(MakeTable(**db, "a"), 1, 500) || !(*db)->Commit()) {
      ADD_FAILURE() << "the first commit failed";
      return;
    }
    *committed = Snapshot(**db);
    if (!(*db)->Begin() || !Insert((*db)->FindTable("a"), 501, 3000) ||
        !(*db)->FindTable("a")->AddField(3, "Extra")) {
      ADD_FAILURE() << "the second transaction failed";
      return;
    }
    IgnoreError((*db)->Commit(), "under a fault the call may fail; the checker judges the file it leaves");
  };
  FaultFileSystem clean;
  run(clean);
  // The commit ends with: write the header, sync the file, empty the journal, sync it.
  FaultFileSystem crashed;
  crashed.FailAt(clean.Ops() - 3);
  run(crashed);
  auto image = crashed.Image(Crash::kProcess);
  EXPECT_TRUE(image.contains(pool::JournalPath(kPath)));
  return image;
}

// A crash while a journal left by an earlier crash is being played back: every write
// and sync of the recovering open fails in turn, and what that second crash leaves
// still opens at the last commit.
TEST(CrashPointTest, RecoveryCanItselfBeInterrupted) {
  State committed;
  const auto hot = HotJournalImage(&committed);

  FaultFileSystem probe;
  probe.Load(hot);
  const int before = probe.Ops();
  {
    OpenOptions options;
    options.fileSystem = &probe;
    auto db = DB::Open(kPath, options);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(Snapshot(**db), committed);
  }
  const int recoveryOps = probe.Ops() - before;
  ASSERT_GT(recoveryOps, 3);
  ScratchDir dir;
  for (int n = 1; n <= recoveryOps; ++n) {
    FaultFileSystem fs;
    fs.Load(hot);
    fs.FailAt(n);
    OpenOptions options;
    options.fileSystem = &fs;
    EXPECT_FALSE(DB::Open(kPath, options)) << n;
    for (Crash crash : {Crash::kProcess, Crash::kPowerCut, Crash::kTornPowerCut}) {
      SCOPED_TRACE("failing operation " + std::to_string(n) + ", crash kind " +
                   std::to_string(static_cast<int>(crash)));
      EXPECT_EQ(Reopen(fs.Image(crash), dir), committed);
    }
  }
}

// A database on `fs` holding table "a": rows 1..n committed, then rows n+1..2n inserted
// in an open transaction. `first` and `second` are the states after the commit and with
// the pending rows.
struct PendingCommit {
  std::unique_ptr<DB> db;
  State first;
  State second;
};

void OpenWithPendingCommit(FaultFileSystem& fs, std::uint64_t n, PendingCommit* out) {
  OpenOptions options;
  options.fileSystem = &fs;
  auto db = DB::Open(kPath, options);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Begin());
  ASSERT_TRUE(Insert(MakeTable(**db, "a"), 1, n));
  ASSERT_TRUE((*db)->Commit());
  out->first = Snapshot(**db);
  ASSERT_TRUE((*db)->Begin());
  ASSERT_TRUE(Insert((*db)->FindTable("a"), n + 1, 2 * n));
  out->second = Snapshot(**db);
  out->db = std::move(*db);
}

// A failed sync makes Commit fail and leaves the file at the last commit; the changes
// stay in memory, and a later Commit makes them durable.
TEST(WriteFailureTest, FailedCommitIsReportedAndCanBeRetried) {
  FaultFileSystem fs;
  PendingCommit p;
  ASSERT_NO_FATAL_FAILURE(OpenWithPendingCommit(fs, 10, &p));
  fs.FailAt(fs.Ops() + 3, EIO, /*dies=*/false);  // a write or sync of the commit
  Status st = p.db->Commit();
  ASSERT_FALSE(st);
  ScratchDir dir;
  EXPECT_EQ(Reopen(fs.Image(Crash::kProcess), dir), p.first);
  EXPECT_EQ(Snapshot(*p.db), p.second) << "the changes are still in memory";
  ASSERT_TRUE(p.db->Commit()) << "the retry succeeds";
  EXPECT_EQ(Reopen(fs.Image(Crash::kPowerCut), dir), p.second);
  EXPECT_TRUE(p.db->Close());
}

// A commit inside a transaction fails at each of its writes and syncs in turn, and so
// does the operation after it: when that one is the first write that puts the file back,
// the pager cannot restore the file and refuses every write. Whatever failed, ending the
// transaction (by Rollback or by Close) must leave the journal that brings the file back:
// the file reopens at the last commit, or at the new one once the commit got past its
// commit point (emptying the journal).
TEST(WriteFailureTest, AFileThatCannotBePutBackKeepsItsJournal) {
  for (const bool byClose : {false, true}) {
    bool sawBroken = false;
    for (int at = 1; at < 500; ++at) {
      SCOPED_TRACE("failing operations " + std::to_string(at) + " and " + std::to_string(at + 1) +
                   (byClose ? ", then Close" : ", then Rollback"));
      FaultFileSystem fs;
      PendingCommit p;
      ASSERT_NO_FATAL_FAILURE(OpenWithPendingCommit(fs, 300, &p));
      DB* db = p.db.get();
      const Bytes fileBefore = fs.Image(Crash::kProcess).at(kPath);
      const int before = fs.Ops();
      fs.FailAt({before + at, before + at + 1}, EIO, /*dies=*/false);
      const bool committed = db->Commit().has_value();
      // A commit whose failure came after it had written the file and emptied the journal
      // (its commit point) left the new commit in the file.
      const std::map<std::string, Bytes> afterCommit = fs.Image(Crash::kProcess);
      const auto journal = afterCommit.find(pool::JournalPath(kPath));
      const bool pastCommitPoint =
          committed || (afterCommit.at(kPath) != fileBefore &&
                        (journal == afterCommit.end() || journal->second.empty()));
      // Broken: writes are refused for a cause other than a failed background write.
      const Status writable = db->pager().WriteCheck();
      const bool broken = !writable && !Is(writable.error(), pool::ErrWriteBackFailed);
      sawBroken = sawBroken || broken;
      if (!committed && !byClose) {
        Status rolledBack = db->Rollback();
        if (broken) {
          EXPECT_FALSE(rolledBack) << "a file that cannot be put back is reported";
        }
      }
      Status closed = db->Close();
      if (committed) {
        EXPECT_TRUE(closed);
      }
      if (broken) {
        EXPECT_FALSE(closed);
      }
      ScratchDir dir;
      EXPECT_EQ(Reopen(fs.Image(Crash::kProcess), dir), pastCommitPoint ? p.second : p.first);
      if (committed && fs.Ops() < before + at) break;  // past the last operation of the commit
    }
    EXPECT_TRUE(sawBroken) << "no pair of failures left a file that cannot be put back";
  }
}

// A full disk: inserts without explicit commits are written back in the background;
// once a write-back fails, inserts and Close report it, and the file holds the last
// commit and passes the checker.
TEST(WriteFailureTest, FullDiskEndsWithAnErrorAndAGoodFile) {
  FaultFileSystem fs;
  OpenOptions options;
  options.fileSystem = &fs;
  auto db = DB::Open(kPath, options);
  ASSERT_TRUE(db);
  Table* t = nullptr;
  {
    ASSERT_TRUE((*db)->Begin());
    t = MakeTable(**db, "a");
    ASSERT_TRUE(Insert(t, 1, 200));
    ASSERT_TRUE((*db)->Commit());
  }
  const State committed = Snapshot(**db);
  fs.LimitFileSize(fs.Image(Crash::kProcess).at(kPath).size());  // no room to grow
  bool insertFailed = false;
  for (std::uint64_t id = 201; id <= 1200 && !insertFailed; ++id) {
    insertFailed = !t->InsertRow(Row(id, 1));
    if (id % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  EXPECT_TRUE(insertFailed) << "an insert reports the failed write-back";
  Status closed = (*db)->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), Error::FromErrno(EFBIG))) << closed.error().message();
  ScratchDir dir;
  EXPECT_EQ(Reopen(fs.Image(Crash::kProcess), dir), committed);
}

TEST(TransactionTest, RollbackRestoresRowsSchemasIndexesAndTables) {
  ScratchDir dir;
  auto db = DB::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Begin());
  Table* a = MakeTable(**db, "a");
  ASSERT_TRUE(Insert(a, 1, 100));
  ASSERT_TRUE((*db)->Commit());
  const State before = Snapshot(**db);
  const std::uint64_t generation = a->schemaGeneration();

  ASSERT_TRUE((*db)->Begin());
  EXPECT_TRUE(Is((*db)->Begin().error(), pool::ErrTransactionOpen));
  ASSERT_TRUE(Insert(a, 101, 2000));
  ASSERT_TRUE(a->AddField(6, "More"));
  ASSERT_TRUE(a->CreateIndex("by_name", 5, {1}));
  Table* b = MakeTable(**db, "b");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE((*db)->Rollback());

  EXPECT_EQ(Snapshot(**db), before);
  EXPECT_EQ((*db)->FindTable("b"), nullptr);
  EXPECT_TRUE(Is(b->InsertRow(Row(1, 1)).error(), ErrTableRolledBack));
  EXPECT_NE(a->schemaGeneration(), generation);
  EXPECT_TRUE(Is((*db)->Rollback().error(), pool::ErrNoTransaction));
  // The table goes on from its state at Begin.
  ASSERT_TRUE(Insert(a, 101, 110));
  ASSERT_TRUE((*db)->Close());
  auto again = DB::Open(dir.File("t.db"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->FindTable("a")->TotalRows(), 110u);
  EXPECT_EQ((*again)->FindTable("a")->GetActiveFieldNames().size(), 3u);
  ASSERT_TRUE((*again)->Close());
  auto problems = cli::check::CheckDatabase(dir.File("t.db"));
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty());
}

TEST(LockTest, OneWriterOrManyReaders) {
  ScratchDir dir;
  const std::string path = dir.File("t.db");
  auto writer = DB::Open(path);
  ASSERT_TRUE(writer);
  for (bool readOnly : {false, true}) {
    auto other = DB::Open(path, OpenOptions{.readOnly = readOnly});
    ASSERT_FALSE(other);
    EXPECT_TRUE(Is(other.error(), ErrLocked));
    EXPECT_EQ(other.error().message(), "database is locked");
  }
  // A waiting open gets the file once the writer closes.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE((*writer)->Close());
  });
  auto waited = DB::Open(path, OpenOptions{.lockTimeout = std::chrono::seconds(10)});
  closer.join();
  ASSERT_TRUE(waited) << waited.error().message();
  ASSERT_TRUE((*waited)->Close());

  auto r1 = DB::Open(path, OpenOptions{.readOnly = true});
  auto r2 = DB::Open(path, OpenOptions{.readOnly = true});
  ASSERT_TRUE(r1 && r2) << "readers share the file";
  EXPECT_TRUE(Is(DB::Open(path).error(), ErrLocked));
}

// The lock holds between processes too: a child holds the file for writing.
TEST(LockTest, SecondProcessIsRefused) {
  ScratchDir dir;
  const std::string path = dir.File("t.db");
  ASSERT_TRUE((*DB::Open(path))->Close());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = DB::Open(path);
    const char c = db ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto db = DB::Open(path);
  EXPECT_FALSE(db);
  if (!db) {
    EXPECT_TRUE(Is(db.error(), ErrLocked));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(ready[1]);
  auto after = DB::Open(path);
  EXPECT_TRUE(after) << "the lock went with the process";
}

// A child process inserts rows 1, 2, 3, ... into one table, each followed by a Commit
// (or, with `commits` false, leaving them to the background write-back), and is killed
// with SIGKILL at a random moment; each run continues the file the killed one left. The
// file then opens, passes the checker, and holds the keys 1..n for some n: every
// committed row (at least the count the child published after its last Commit) and no
// row beyond the one being inserted.
void KillRepeatedly(bool commits) {
  ScratchDir dir;
  const std::string path = dir.File("t.db");
  // The last key the child inserted, and the last it saw committed.
  auto* shared = static_cast<std::atomic<std::uint64_t>*>(
      mmap(nullptr, 2 * sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  std::mt19937 rng(commits ? 7 : 8);
  std::uint64_t rowsSeen = 0;
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    new (&shared[0]) std::atomic<std::uint64_t>(0);
    new (&shared[1]) std::atomic<std::uint64_t>(0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = DB::Open(path);
      if (!db) _exit(3);
      Table* t = (*db)->FindTable("a");
      if (t == nullptr) {
        if (!(*db)->Begin()) _exit(4);
        t = MakeTable(**db, "a");
        if (t == nullptr || !(*db)->Commit()) _exit(4);
      }
      for (std::uint64_t id = t->NextAutomaticKey();; ++id) {
        shared[0] = id;
        if (!t->InsertRow(Row(id, id % 7))) _exit(5);
        if (commits) {
          if (!(*db)->Commit()) _exit(6);
          shared[1] = id;
        } else if (id % 20 == 0) {
          // Paced, so that a run spans a few background write-backs, not a big file.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << WEXITSTATUS(status);

    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    Table* t = (*db)->FindTable("a");
    if (t == nullptr) {  // killed before the table was committed
      EXPECT_EQ(rowsSeen, 0u);
      EXPECT_EQ(shared[0].load(), 0u);
      continue;
    }
    auto rows = Query(*t).Find();
    ASSERT_TRUE(rows);
    for (std::size_t i = 0; i < rows->size(); ++i) {
      ASSERT_EQ(std::get<std::uint64_t>((*rows)[i][0].Value), i + 1);
    }
    EXPECT_GE(rows->size(), rowsSeen);
    EXPECT_GE(rows->size(), shared[1].load());
    EXPECT_LE(rows->size(), shared[0].load() == 0 ? rowsSeen : shared[0].load());
    rowsSeen = rows->size();
    ASSERT_TRUE((*db)->Close());
    auto problems = cli::check::CheckDatabase(path);
    ASSERT_TRUE(problems);
    ASSERT_TRUE(problems->empty()) << problems->front();
  }
  EXPECT_GT(rowsSeen, 0u);
  munmap(shared, 2 * sizeof(std::atomic<std::uint64_t>));
}

TEST(KillTest, CommittedRowsSurviveSigkill) { KillRepeatedly(/*commits=*/true); }
TEST(KillTest, BackgroundCommitsLeaveAPrefixOfTheRows) { KillRepeatedly(/*commits=*/false); }

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReadOnlyTest, ReadsWithoutWritingAndRefusesChanges) {
  ScratchDir dir;
  const std::string path = dir.File("t.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE((*db)->Begin());
    ASSERT_TRUE(Insert(MakeTable(**db, "a"), 1, 30));
    ASSERT_TRUE((*db)->Commit());
    ASSERT_TRUE((*db)->Close());
  }
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const auto bytes = FileBytes(path);
  auto db = DB::Open(path, OpenOptions{.readOnly = true});
  ASSERT_TRUE(db) << db.error().message();
  Table* t = (*db)->FindTable("a");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Query(*t).Find()->size(), 30u);
  EXPECT_TRUE(Is(t->InsertRow(Row(31, 1)).error(), pool::ErrReadOnly));
  EXPECT_TRUE(Is(t->AddField(1, "X").error(), pool::ErrReadOnly));
  EXPECT_TRUE(Is((*db)->CreateTable("b", {{4, "ID"}}).error(), pool::ErrReadOnly));
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(FileBytes(path), bytes);
  EXPECT_FALSE(std::filesystem::exists(pool::JournalPath(path)));
  EXPECT_FALSE(DB::Open(dir.File("missing.db"), OpenOptions{.readOnly = true}));
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
}

// A read-only open over a journal a crash left reads the last commit through it, and
// changes neither file; so does the checker.
TEST(ReadOnlyTest, ReadsTheLastCommitOverAHotJournal) {
  State committed;
  const auto image = HotJournalImage(&committed);

  ScratchDir dir;
  const std::string path = dir.File("t.db");
  WriteImage(image, path);
  const auto dbBytes = FileBytes(path);
  const auto journalBytes = FileBytes(pool::JournalPath(path));
  auto ro = DB::Open(path, OpenOptions{.readOnly = true});
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(Snapshot(**ro), committed);
  ASSERT_TRUE((*ro)->Close());
  EXPECT_EQ(FileBytes(path), dbBytes);
  EXPECT_EQ(FileBytes(pool::JournalPath(path)), journalBytes);
  // The checker reads the last commit through the journal too: it is sound, and the
  // unfinished commit is a note, not a problem.
  auto report = cli::check::CheckFile(path, DefaultFileSystem());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->problems.empty()) << report->problems.front();
  ASSERT_EQ(report->notes.size(), 1u);
  EXPECT_NE(report->notes.front().find("unfinished commit"), std::string::npos);
  // Opening it for writing puts the file back.
  EXPECT_EQ(Reopen(image, dir), committed);
}

}  // namespace
}  // namespace kyvo::core
