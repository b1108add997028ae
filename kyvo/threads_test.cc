// One database handle used from several threads at once: writers inserting into shared
// and separate typed tables, readers querying while they do, a thread committing, and a
// thread opening tables; writers updating, upserting and deleting beside readers. Run under ThreadSanitizer in CI; here it checks that no row is
// lost or doubled and that the file is sound afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kyvo/db.h"
#include "kyvo/table.h"
#include "kyvo/testing/person_records.h"
#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo {
namespace {

using testing::PersonV1;

struct Event : BaseModel {
  std::string Source;
  std::int64_t Seq = 0;
};
KYVO_RECORD(Event, KYVO_EMBED(BaseModel), KYVO_FIELD(Source, "16byte"), KYVO_FIELD(Seq));

constexpr int kWriters = 3;
constexpr int kRowsPerWriter = 400;

TEST(ThreadsTest, WritersReadersAndCommitsShareOneHandle) {
  testing::ScratchDir dir;
  const std::string path = dir.File("threads.db");
  {
    Result<DB> db = Open(path, OpenOptions{.cacheBytes = 256 * 1024});  // forces spills
    ASSERT_TRUE(db) << db.error().message();
    Result<Table<Event>> shared = UseTable<Event>(*db, "events");
    ASSERT_TRUE(shared) << shared.error().message();

    std::atomic<int> writersLeft{kWriters};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // Writers: half of the rows into the shared table, half into a table of their own
    // made by this thread (UseTable running beside the others).
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        const std::string source = "w" + std::to_string(w);
        Result<Table<Event>> own = UseTable<Event>(*db, "own" + std::to_string(w));
        if (!own) {
          failed = true;
        } else {
          for (int i = 0; i < kRowsPerWriter; ++i) {
            Event e;
            e.Source = source;
            e.Seq = i;
            if (!(i % 2 == 0 ? shared->Insert(&e) : own->Insert(&e))) failed = true;
          }
        }
        --writersLeft;
      });
    }
    // Readers: the shared table's row count only grows, and every key is unique.
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        std::size_t last = 0;
        while (writersLeft > 0) {
          Result<std::vector<Event>> rows = shared->Query().OrderBy("ID").Find();
          if (!rows || rows->size() < last) {
            failed = true;
            return;
          }
          last = rows->size();
          std::set<std::uint64_t> keys;
          for (const Event& e : *rows) keys.insert(e.ID);
          if (keys.size() != rows->size()) failed = true;
          Result<std::uint64_t> n = shared->Where("Source", "=", "w0").Count();
          if (!n) failed = true;
        }
      });
    }
    // A committer.
    threads.emplace_back([&] {
      while (writersLeft > 0) {
        if (!db->Commit()) failed = true;
        std::this_thread::yield();
      }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed);
    ASSERT_TRUE(db->Close());
  }

  Result<DB> db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  Result<Table<Event>> shared = UseTable<Event>(*db, "events");
  ASSERT_TRUE(shared);
  Result<std::vector<Event>> rows = shared->Query().OrderBy("ID").Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kWriters * kRowsPerWriter / 2));
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].ID, i + 1);  // keys 1..n, none doubled or skipped
    seen.emplace((*rows)[i].Source, (*rows)[i].Seq);
  }
  EXPECT_EQ(seen.size(), rows->size());
  for (int w = 0; w < kWriters; ++w) {
    Result<Table<Event>> own = UseTable<Event>(*db, "own" + std::to_string(w));
    ASSERT_TRUE(own);
    Result<std::vector<Event>> mine = own->Query().OrderBy("Seq").Find();
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), static_cast<std::size_t>(kRowsPerWriter / 2));
    for (std::size_t i = 0; i < mine->size(); ++i) EXPECT_EQ((*mine)[i].Seq, 2 * i + 1);
  }
  ASSERT_TRUE(db->Close());
  Result<std::vector<std::string>> problems = cli::check::CheckDatabase(path);
  ASSERT_TRUE(problems) << problems.error().message();
  EXPECT_TRUE(problems->empty()) << (*problems)[0];
}

// Threads taking turns with transactions on one handle (one transaction is open at a
// time, a refused Begin is retried): every committed batch is in the file whole, and no
// row of a rolled-back batch is.
TEST(ThreadsTest, TransactionsFromSeveralThreadsAreAllOrNothing) {
  testing::ScratchDir dir;
  const std::string path = dir.File("txn.db");
  {
    Result<DB> db = Open(path);
    ASSERT_TRUE(db) << db.error().message();
    Result<Table<PersonV1>> people = UseTable<PersonV1>(*db, "person");
    ASSERT_TRUE(people);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        for (int batch = 0; batch < 20; ++batch) {
          Result<Transaction> txn = BeginTransaction(*db);
          while (!txn) {
            std::this_thread::yield();
            txn = BeginTransaction(*db);
          }
          for (int i = 0; i < 10; ++i) {
            PersonV1 p;
            p.Name = "w" + std::to_string(w);
            p.Age = batch;
            if (!people->Insert(&p)) failed = true;
          }
          // Odd batches are rolled back.
          if (batch % 2 == 0 && !txn->Commit()) failed = true;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed);
    ASSERT_TRUE(db->Close());
  }
  Result<DB> db = Open(path);
  ASSERT_TRUE(db);
  Result<Table<PersonV1>> people = UseTable<PersonV1>(*db, "person");
  ASSERT_TRUE(people);
  Result<std::vector<PersonV1>> rows = people->FindAll();
  ASSERT_TRUE(rows);
  // Whole batches of ten, of even batch numbers only.
  std::map<std::pair<std::string, std::int64_t>, int> perBatch;
  for (const PersonV1& p : *rows) ++perBatch[{p.Name, p.Age}];
  EXPECT_EQ(perBatch.size(), 20u);
  for (const auto& [batch, n] : perBatch) {
    EXPECT_EQ(batch.second % 2, 0) << batch.first << " " << batch.second;
    EXPECT_EQ(n, 10) << batch.first << " " << batch.second;
  }
  ASSERT_TRUE(db->Close());
}

// Typed queries beside a thread that changes the schema inside transactions and rolls
// them back: the queries check their clauses against the column list that the schema
// change and the rollback rewrite, so they must read it under the latch. Under
// ThreadSanitizer a read outside it is reported at once.
TEST(ThreadsTest, QueriesRaceWithSchemaChangesAndRollbacks) {
  testing::ScratchDir dir;
  Result<DB> db = Open(dir.File("race.db"));
  ASSERT_TRUE(db) << db.error().message();
  Result<Table<PersonV1>> people = UseTable<PersonV1>(*db, "person");
  ASSERT_TRUE(people);
  for (int i = 0; i < 50; ++i) {
    PersonV1 p;
    p.Name = "p" + std::to_string(i);
    p.Age = i;
    ASSERT_TRUE(people->Insert(&p));
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::thread changer([&] {
    for (int round = 0; round < 60; ++round) {
      Result<Transaction> txn = BeginTransaction(*db);
      if (!txn) continue;
      // Adds City, then drops it again (and Age with it) before the rollback puts the
      // columns back.
      if (!UseTable<testing::PersonV2>(*db, "person")) failed = true;
      if (!UseTable<testing::PersonV3>(*db, "person")) failed = true;
      if (!txn->Rollback()) failed = true;
    }
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      // Name is always a column; Age comes and goes, and is a field of the record either
      // way, so every query must succeed.
      Result<std::vector<PersonV1>> rows =
          people->Where("Age", ">=", std::int64_t{0}).OrderBy("Name").Limit(10).Find();
      if (!rows) failed = true;
      if (!people->Where("Name", "like", std::string("p%")).Count()) failed = true;
    }
  });
  changer.join();
  reader.join();
  EXPECT_FALSE(failed);
  Result<std::uint64_t> n = people->Query().Count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 50u);
  ASSERT_TRUE(db->Close());
}

// Writers change their own keys of one shared table (insert, update, upsert, delete by
// key, a query update and a query delete) while readers query it and a thread commits:
// every reader sees unique keys, and the end state is what each writer made.
TEST(ThreadsTest, ChangesAndDeletesShareOneHandle) {
  testing::ScratchDir dir;
  const std::string path = dir.File("changes.db");
  constexpr std::uint64_t kPerWriter = 120;
  {
    Result<DB> db = Open(path, OpenOptions{.cacheBytes = 256 * 1024});
    ASSERT_TRUE(db) << db.error().message();
    Result<Table<Event>> shared = UseTable<Event>(*db, "events");
    ASSERT_TRUE(shared) << shared.error().message();
    std::atomic<int> writersLeft{kWriters};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        const std::string source = "w" + std::to_string(w);
        const std::uint64_t base = static_cast<std::uint64_t>(w) * 1000;
        for (std::uint64_t i = 1; i <= kPerWriter && !failed; ++i) {
          Event e;
          e.ID = base + i;
          e.Source = source;
          e.Seq = static_cast<std::int64_t>(i);
          if (!shared->Insert(&e)) failed = true;
          e.Seq = static_cast<std::int64_t>(i) * 10;
          if (!(i % 2 == 0 ? shared->Update(e) : shared->Upsert(&e))) failed = true;
          if (i % 3 == 0) {
            Result<bool> gone = shared->Delete(base + i);
            if (!gone || !*gone) failed = true;
          }
        }
        // Seq of this writer's remaining rows goes from 10*i to 10*i + 1.
        Result<std::uint64_t> n =
            shared->Where("Source", "=", source).Update([](Event& e) { e.Seq += 1; });
        if (!n || *n != kPerWriter - kPerWriter / 3) failed = true;
        // One more row of this writer, removed again through a query.
        Event extra;
        extra.ID = base + 900;
        extra.Source = source;
        extra.Seq = -1;
        if (!shared->Insert(&extra)) failed = true;
        n = shared->Where("Source", "=", source).Where("Seq", "<", 0).Delete();
        if (!n || *n != 1) failed = true;
        --writersLeft;
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (writersLeft > 0) {
          Result<std::vector<Event>> rows = shared->Query().OrderBy("ID").Find();
          if (!rows) {
            failed = true;
            return;
          }
          std::set<std::uint64_t> keys;
          for (const Event& e : *rows) keys.insert(e.ID);
          if (keys.size() != rows->size()) failed = true;
          if (!shared->Where("Seq", ">", 100).Count()) failed = true;
        }
      });
    }
    threads.emplace_back([&] {
      while (writersLeft > 0) {
        if (!db->Commit()) failed = true;
        std::this_thread::yield();
      }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed);
    ASSERT_TRUE(db->Close());
  }
  Result<DB> db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  Result<Table<Event>> shared = UseTable<Event>(*db, "events");
  ASSERT_TRUE(shared);
  Result<std::vector<Event>> rows = shared->FindAll();
  ASSERT_TRUE(rows);
  std::vector<std::uint64_t> want;
  for (int w = 0; w < kWriters; ++w) {
    for (std::uint64_t i = 1; i <= kPerWriter; ++i) {
      if (i % 3 != 0) want.push_back(static_cast<std::uint64_t>(w) * 1000 + i);
    }
  }
  ASSERT_EQ(rows->size(), want.size());
  for (std::size_t k = 0; k < rows->size(); ++k) {
    const Event& e = (*rows)[k];
    ASSERT_EQ(e.ID, want[k]);
    EXPECT_EQ(e.Seq, static_cast<std::int64_t>(e.ID % 1000) * 10 + 1) << e.ID;
  }
  ASSERT_TRUE(db->Close());
  Result<std::vector<std::string>> problems = cli::check::CheckDatabase(path);
  ASSERT_TRUE(problems) << problems.error().message();
  EXPECT_TRUE(problems->empty()) << (*problems)[0];
}

}  // namespace
}  // namespace kyvo
