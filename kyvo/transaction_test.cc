// Transactions of the object-mapping layer: the scoped Transaction, and what a rollback
// does to tables created and schemas synchronised inside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kyvo/core/pager/pager.h"
#include "kyvo/db.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/table.h"
#include "kyvo/testing/person_records.h"
#include "kyvo/testing/typed_db_test.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo {
namespace {

using testing::PersonV1;
using testing::PersonV2;

class TypedTransactionTest : public testing::TypedDbTest {
 protected:
  void Add(Table<PersonV1>& t, const std::string& name) {
    PersonV1 p;
    p.Name = name;
    ASSERT_TRUE(t.Insert(&p));
  }
  std::vector<std::string> Names(Table<PersonV1>& t) {
    std::vector<std::string> out;
    Result<std::vector<PersonV1>> rows = t.Query().OrderBy("ID").Find();
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const PersonV1& p : *rows) out.push_back(p.Name);
    }
    return out;
  }
  void Reopen() {
    if (db_) {
      ASSERT_TRUE(db_->Close());
    }
    Result<DB> db = Open(DbPath());
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
};

TEST_F(TypedTransactionTest, CommittedRowsStayAndAnUncommittedScopeIsRolledBack) {
  Table<PersonV1> people = Use<PersonV1>();
  {
    Result<Transaction> txn = BeginTransaction(*db_);
    ASSERT_TRUE(txn);
    Add(people, "kept-1");
    Add(people, "kept-2");
    ASSERT_TRUE(txn->Commit());
    EXPECT_FALSE(txn->open());
    EXPECT_TRUE(Is(txn->Commit().error(), core::pool::ErrNoTransaction));
  }
  {
    Result<Transaction> txn = BeginTransaction(*db_);
    ASSERT_TRUE(txn);
    EXPECT_TRUE(Is(BeginTransaction(*db_).error(), core::pool::ErrTransactionOpen));
    Add(people, "dropped");
    EXPECT_EQ(Names(people), (std::vector<std::string>{"kept-1", "kept-2", "dropped"}));
  }  // goes away open: rolled back
  EXPECT_EQ(Names(people), (std::vector<std::string>{"kept-1", "kept-2"}));
  Add(people, "kept-3");  // keys continue after the rolled-back ones are gone
  {
    Result<Transaction> txn = BeginTransaction(*db_);
    Add(people, "rolled-back");
    ASSERT_TRUE(txn->Rollback());
    EXPECT_FALSE(txn->open());
  }
  Reopen();
  Table<PersonV1> again = Use<PersonV1>();
  EXPECT_EQ(Names(again), (std::vector<std::string>{"kept-1", "kept-2", "kept-3"}));
  Result<std::vector<PersonV1>> rows = again.Query().OrderBy("ID").Find();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->back().ID, 3u);
}

// A table created inside a rolled-back transaction is gone and its typed table refuses
// inserts; a column added by synchronisation inside it is gone too, and UseTable adds it
// again afterwards.
TEST_F(TypedTransactionTest, RollbackUndoesTablesAndSchemaSynchronisation) {
  Table<PersonV1> people = Use<PersonV1>();
  Add(people, "before");
  ASSERT_TRUE(db_->Commit());

  ASSERT_TRUE(db_->Begin());
  Table<PersonV1> fresh = Use<PersonV1>("fresh");
  Add(fresh, "inside");
  Table<PersonV2> withCity = Use<PersonV2>();
  EXPECT_EQ(kyvo::internal::CoreTable(people).GetActiveFieldNames(),
            (std::vector<std::string>{"_id", "Name", "Age", "City"}));
  ASSERT_TRUE(db_->Rollback());

  EXPECT_EQ(kyvo::internal::CoreDB(*db_).FindTable("fresh"), nullptr);
  PersonV1 p;
  Status st = fresh.Insert(&p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), core::ErrTableRolledBack)) << st.error().message();
  EXPECT_EQ(kyvo::internal::CoreTable(people).GetActiveFieldNames(),
            (std::vector<std::string>{"_id", "Name", "Age"}));
  EXPECT_EQ(Names(people), (std::vector<std::string>{"before"}));

  Table<PersonV2> synced = Use<PersonV2>();
  PersonV2 c;
  c.Name = "after";
  c.City = "Oslo";
  ASSERT_TRUE(synced.Insert(&c));
  Reopen();
  Result<std::vector<PersonV2>> rows = Use<PersonV2>().Query().OrderBy("ID").Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].City, "Oslo");
  EXPECT_EQ(kyvo::internal::CoreDB(*db_).FindTable("fresh"), nullptr);
}

// Closing the handle (or destroying it) with a transaction open rolls back all of it, as
// Rollback does: rows, row counts, schema changes and tables made inside it. The table
// records once kept the transaction's counts while the pages went back.
TEST_F(TypedTransactionTest, ClosingWithATransactionOpenRollsBackEverything) {
  struct Case {
    const char* name;
    bool changeSchema;  // also add a column and make a table inside the transaction
    bool destroy;       // destroy the handle instead of calling Close
  };
  for (const Case& c : {Case{"rows, Close", false, false}, Case{"rows, destroyed", false, true},
                        Case{"rows and schema, Close", true, false},
                        Case{"rows and schema, destroyed", true, true}}) {
    SCOPED_TRACE(c.name);
    // Each round starts from a new file whose table holds one row, not yet committed.
    db_.reset();
    std::filesystem::remove(DbPath());
    Reopen();
    {
      Table<PersonV1> people = Use<PersonV1>();
      Add(people, "before");
      ASSERT_TRUE(db_->Begin());
      for (int i = 0; i < 3; ++i) Add(people, "inside");
      if (c.changeSchema) {
        Use<PersonV2>();
        Table<PersonV1> fresh = Use<PersonV1>("fresh");
        Add(fresh, "fresh");
      }
    }
    if (c.destroy) {
      db_.reset();
    } else {
      ASSERT_TRUE(db_->Close());
    }
    Result<std::vector<std::string>> problems = cli::check::CheckDatabase(DbPath());
    ASSERT_TRUE(problems) << problems.error().message();
    EXPECT_TRUE(problems->empty()) << (*problems)[0];

    Reopen();
    EXPECT_EQ(kyvo::internal::CoreDB(*db_).FindTable("fresh"), nullptr);
    core::Table* stored = kyvo::internal::CoreDB(*db_).FindTable("person");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->TotalRows(), 1u);
    EXPECT_EQ(stored->GetActiveFieldNames(), (std::vector<std::string>{"_id", "Name", "Age"}));
    Table<PersonV1> people = Use<PersonV1>();
    EXPECT_EQ(Names(people), (std::vector<std::string>{"before"}));
    PersonV1 next;
    ASSERT_TRUE(people.Insert(&next));
    EXPECT_EQ(next.ID, 2u);
  }
}

}  // namespace
}  // namespace kyvo
