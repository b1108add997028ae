#include "kyvo/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/db.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/testing/person_records.h"
#include "kyvo/testing/scratch_dir.h"
#include "kyvo/testing/typed_db_test.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo {
namespace {

using testing::PersonV1;
using testing::PersonV2;
using testing::PersonV3;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Same column names as PersonV1, but Age has another kind (and so another column type).
struct PersonNarrowAge : BaseModel {
  std::string Name;
  std::int16_t Age = 0;
};
KYVO_RECORD(PersonNarrowAge, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "32byte"), KYVO_FIELD(Age));

// Holds no key: the table gets an implicit "_id" column.
struct Note {
  std::string Text;
};
KYVO_RECORD(Note, KYVO_FIELD(Text, "16byte"));

struct Reading : TimeSeriesModel {
  std::int64_t Value = 0;
};
KYVO_RECORD(Reading, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(Value));

struct Unsupported : BaseModel {
  float* Ptr = nullptr;
};
KYVO_RECORD(Unsupported, KYVO_EMBED(BaseModel), KYVO_FIELD(Ptr));

class TypedTableTest : public testing::TypedDbTest {
 protected:
  core::Table& Core(std::string_view name = "person") {
    core::Table* t = kyvo::internal::CoreDB(*db_).FindTable(name);
    EXPECT_NE(t, nullptr);
    return *t;
  }

  // The column positions of every schema version, oldest first, as names.
  std::vector<std::vector<std::string>> VersionColumns(std::string_view name = "person") {
    core::Table& t = Core(name);
    std::vector<std::vector<std::string>> out;
    for (const core::SchemaVersion& v : t.versions()) {
      std::vector<std::string> cols;
      for (std::uint8_t i : v.FieldIndices) cols.push_back(t.Fields()[i].FieldName);
      out.push_back(cols);
    }
    return out;
  }

  // The decoded row stored under pk `pk`, read from the primary index's data pages.
  std::vector<core::types::FieldValue> Row(std::uint64_t pk, std::string_view name = "person") {
    core::Table& t = Core(name);
    const core::IndexMeta& meta = t.indexMeta().metas().at(0);
    core::index::IndexHandler* h = core::index::Compose().GetHandler(meta.IndexType);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return {};
    Result<std::vector<core::page::PageID>> pages = h->GetDataPageIDs(t.handle(), meta.EntryPage);
    EXPECT_TRUE(pages);
    if (!pages) return {};
    for (core::page::PageID page : *pages) {
      for (const Bytes& stored : h->ReadDataPageRows(t.handle(), page)) {
        if (stored.size() >= 8 && LoadBE64(stored.data()) == pk) {
          return t.deserializeRow(std::span<const std::uint8_t>(stored).subspan(8));
        }
      }
    }
    ADD_FAILURE() << "no row " << pk;
    return {};
  }
};

TEST_F(TypedTableTest, CreatesTableWithColumnsAndPrimaryIndex) {
  Table<PersonV1> t = Use<PersonV1>();
  EXPECT_THAT(t.SchemaColumns(), UnorderedElementsAre("_id", "Name", "Age"));
  core::Table& c = Core();
  ASSERT_EQ(c.Fields().size(), 3u);
  EXPECT_EQ(c.Fields()[0].FieldType, 4);
  EXPECT_EQ(c.Fields()[1].FieldType, 6);
  EXPECT_EQ(c.Fields()[2].FieldType, 4);
  ASSERT_EQ(c.indexMeta().metas().size(), 1u);
  const core::IndexMeta& pk = c.indexMeta().metas()[0];
  EXPECT_EQ(pk.Name(), "pk_person");
  EXPECT_EQ(pk.IndexType, core::page::IndexTypePrimary);
  EXPECT_EQ(pk.FieldCnt, 1);
  EXPECT_EQ(pk.FieldIDs[0], 0);
}

// V1 -> V2 -> V3 -> V1: each change is its own version, adds come before drops, and the
// dropped Age comes back with the values rows of the first two phases hold.
TEST_F(TypedTableTest, SynchronisesThroughRecordTypesAddingBeforeDropping) {
  Table<PersonV1> v1 = Use<PersonV1>();
  PersonV1 alice;
  alice.Name = "Alice";
  alice.Age = 25;
  ASSERT_TRUE(v1.Insert(&alice));

  Table<PersonV2> v2 = Use<PersonV2>();
  EXPECT_THAT(v2.SchemaColumns(), UnorderedElementsAre("_id", "Name", "Age", "City"));
  EXPECT_EQ(Core().GetActiveFieldType("City"), 6);
  PersonV2 diana;
  diana.Name = "Diana";
  diana.Age = 22;
  diana.City = "Beijing";
  ASSERT_TRUE(v2.Insert(&diana));

  Table<PersonV3> v3 = Use<PersonV3>();
  EXPECT_THAT(v3.SchemaColumns(), UnorderedElementsAre("_id", "Name", "City", "Score"));
  EXPECT_EQ(Core().GetActiveFieldType("Score"), 3);
  PersonV3 frank;
  frank.Name = "Frank";
  frank.City = "Guangzhou";
  frank.Score = 95;
  ASSERT_TRUE(v3.Insert(&frank));
  std::vector<core::types::FieldValue> frankRow = Row(3);
  ASSERT_EQ(frankRow.size(), 4u);
  EXPECT_EQ(frankRow[3].FieldName, "Score");
  EXPECT_EQ(frankRow[3].Value, Value(std::int32_t{95}));

  Table<PersonV1> again = Use<PersonV1>();
  EXPECT_THAT(again.SchemaColumns(), UnorderedElementsAre("_id", "Name", "Age"));
  EXPECT_EQ(Core().GetActiveFieldType("Age"), 4);

  using V = std::vector<std::string>;
  EXPECT_THAT(VersionColumns(), ElementsAre(V{"_id", "Name", "Age"},                   // V1
                                            V{"_id", "Name", "Age", "City"},           // + City
                                            V{"_id", "Name", "Age", "City", "Score"},  // + Score
                                            V{"_id", "Name", "City", "Score"},         // - Age
                                            V{"_id", "Name", "City", "Score", "Age"},  // + Age
                                            V{"_id", "Name", "Score", "Age"},          // - City
                                            V{"_id", "Name", "Age"}));                 // - Score
  // Age is revived in its old place in the column list, not appended as a new column.
  EXPECT_EQ(Core().Fields().size(), 5u);

  // Rows keep the columns of the version they were written under; the revived Age
  // shows its old value again.
  std::vector<core::types::FieldValue> row1 = Row(1);
  ASSERT_EQ(row1.size(), 3u);
  EXPECT_EQ(row1[2].FieldName, "Age");
  EXPECT_EQ(row1[2].Value, Value(std::uint64_t{25}));
  // Row 3 was written without Age and reads back without it; its City and Score are
  // dropped columns now.
  std::vector<core::types::FieldValue> row3 = Row(3);
  ASSERT_EQ(row3.size(), 2u);
  EXPECT_EQ(row3[1].FieldName, "Name");
}

// The mapping layer's drops and vacuum: a dropped index's name serves again, a dropped
// table's typed table refuses changes and reads nothing, UseTable makes the table anew,
// and typed tables keep working across a vacuum.
TEST_F(TypedTableTest, DropsAndVacuum) {
  Table<PersonV1> t = Use<PersonV1>();
  for (int i = 0; i < 50; ++i) {
    PersonV1 p;
    p.Name = "p" + std::to_string(i);
    p.Age = i % 5;
    ASSERT_TRUE(t.Insert(&p));
  }
  ASSERT_TRUE(t.CreateIndex("by_age", "Age"));
  ASSERT_TRUE(t.DropIndex("by_age"));
  ASSERT_TRUE(t.CreateIndex("by_age", "Age"));
  Status primary = t.DropIndex("pk_person");
  ASSERT_FALSE(primary);
  EXPECT_TRUE(Is(primary.error(), core::ErrDropPrimaryIndex));

  Table<PersonV1> other = Use<PersonV1>("other");
  PersonV1 o;
  o.Name = "kept";
  ASSERT_TRUE(other.Insert(&o));
  ASSERT_TRUE(DropTable(*db_, "person"));
  PersonV1 late;
  Status refused = t.Insert(&late);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), core::ErrTableDropped));
  auto none = t.FindAll();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Status missing = DropTable(*db_, "person");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), core::ErrTableNotFound));

  Table<PersonV1> again = Use<PersonV1>();
  ASSERT_TRUE(again.FindAll());
  EXPECT_TRUE(again.FindAll()->empty());
  ASSERT_TRUE(db_->Vacuum());
  PersonV1 o2;
  o2.Name = "kept";
  ASSERT_TRUE(other.Insert(&o2));
  auto rows = other.Where("Name", "=", Value(std::string("kept"))).Find();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  ASSERT_TRUE(db_->Close());
  db_.reset();
  auto problems = cli::check::CheckDatabase(DbPath());
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty()) << problems->front();
}

TEST_F(TypedTableTest, UseTableTwiceChangesNothing) {
  Use<PersonV2>();
  const auto versions = VersionColumns();
  const auto fields = Core().Fields();
  Table<PersonV2> t = Use<PersonV2>();
  EXPECT_EQ(VersionColumns(), versions);
  EXPECT_EQ(Core().Fields().size(), fields.size());
  EXPECT_EQ(Core().activeVersion(), 1);
  EXPECT_EQ(Core().indexMeta().metas().size(), 1u);
  EXPECT_THAT(t.SchemaColumns(), UnorderedElementsAre("_id", "Name", "Age", "City"));
}

TEST_F(TypedTableTest, ExistingColumnKeepsItsStoredType) {
  Use<PersonV1>();
  Table<PersonNarrowAge> t = Use<PersonNarrowAge>();
  EXPECT_EQ(Core().GetActiveFieldType("Age"), 4);
  EXPECT_EQ(Core().versions().size(), 1u);
  PersonNarrowAge p;
  p.Name = "Bob";
  p.Age = 30;
  ASSERT_TRUE(t.Insert(&p));
  EXPECT_EQ(Row(1)[2].Value, Value(std::uint64_t{30}));
}

// An automatic key is one above the greatest key: explicit keys never make a later
// automatic one collide.
TEST_F(TypedTableTest, NumbersKeysAboveTheGreatestKey) {
  Table<PersonV1> t = Use<PersonV1>();
  std::vector<PersonV1> people(3);
  for (PersonV1& p : people) ASSERT_TRUE(t.Insert(&p));
  EXPECT_EQ(people[0].ID, 1u);
  EXPECT_EQ(people[1].ID, 2u);
  EXPECT_EQ(people[2].ID, 3u);

  PersonV1 fixed;
  fixed.ID = 5;
  ASSERT_TRUE(t.Insert(&fixed));
  EXPECT_EQ(fixed.ID, 5u);
  for (std::uint64_t want : {6u, 7u}) {
    PersonV1 next;
    ASSERT_TRUE(t.Insert(&next)) << want;
    EXPECT_EQ(next.ID, want);
  }
  PersonV1 gap;  // an explicit key below the greatest changes nothing
  gap.ID = 4;
  ASSERT_TRUE(t.Insert(&gap));
  PersonV1 last;
  ASSERT_TRUE(t.Insert(&last));
  EXPECT_EQ(last.ID, 8u);

  EXPECT_EQ(Row(4)[0].Value, Value(std::uint64_t{5}));
  EXPECT_EQ(Row(5)[0].Value, Value(std::uint64_t{6}));
  EXPECT_EQ(Core().TotalRows(), 8u);
}

TEST_F(TypedTableTest, RefusedRowIsReportedAndKeepsItsKey) {
  Table<PersonV1> t = Use<PersonV1>();
  PersonV1 two;
  two.ID = 2;
  ASSERT_TRUE(t.Insert(&two));
  PersonV1 clash;
  clash.ID = 2;
  Status st = t.Insert(&clash);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kyvo: insert: duplicate key");
  EXPECT_TRUE(Is(st.error(), core::index::btree::ErrDuplicateKey));
  EXPECT_EQ(clash.ID, 2u);
  EXPECT_EQ(Core().TotalRows(), 1u);
  PersonV1 next;
  ASSERT_TRUE(t.Insert(&next));
  EXPECT_EQ(next.ID, 3u);
}

// An automatic key is one above the greatest non-negative key (1 when there is none):
// negative keys (top bit set) never block it; the greatest int64 leaves none, while
// given keys still go in.
TEST_F(TypedTableTest, AutomaticKeysFollowTheGreatestNonNegativeKey) {
  constexpr std::uint64_t kMinusOne = UINT64_MAX;
  constexpr std::uint64_t kMinusFive = static_cast<std::uint64_t>(-5);
  constexpr std::uint64_t kTop = static_cast<std::uint64_t>(INT64_MAX);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> given;
    std::optional<std::uint64_t> next;  // nullopt: no automatic key is left
  };
  const Case cases[] = {
      {"empty", {}, 1},
      {"only -5", {kMinusFive}, 1},
      {"only -1", {kMinusOne}, 1},
      {"7 then -5", {7, kMinusFive}, 8},
      {"-1 then 3", {kMinusOne, 3}, 4},
      {"falling", {9, 4, 2}, 10},
      {"the greatest int64", {3, kTop}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table<PersonV1> t = Use<PersonV1>("keys" + std::to_string(n++));
    for (std::uint64_t k : c.given) {
      PersonV1 p;
      p.ID = k;
      ASSERT_TRUE(t.Insert(&p));
    }
    PersonV1 next;
    Status st = t.Insert(&next);
    if (c.next) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(next.ID, *c.next);
      PersonV1 after;
      ASSERT_TRUE(t.Insert(&after));
      EXPECT_EQ(after.ID, *c.next + 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrKeysExhausted));
      EXPECT_EQ(next.ID, 0u);
      PersonV1 given;
      given.ID = 5;
      EXPECT_TRUE(t.Insert(&given));
    }
  }
}

// Records with their own keys in no particular order, some left to the automatic key,
// inserted in one process with and without a transaction: every record is found by its
// key and a full read returns them in key order, before and after a reopen, and the file
// passes the checker. (Keys that were not above the greatest used to misplace later
// entries of the rightmost leaf.)
TEST_F(TypedTableTest, KeysInAnyOrderAreFoundByKeyAndReadInOrder) {
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "without a transaction");
    const std::string name = transaction ? "in_tx" : "no_tx";
    std::vector<std::uint64_t> ids(2000);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(transaction ? 5 : 6));
    std::map<std::uint64_t, std::string> model;
    {
      Table<PersonV1> t = Use<PersonV1>(name);
      if (transaction) {
        ASSERT_TRUE(db_->Begin());
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        PersonV1 p;
        p.ID = i % 10 == 9 ? 0 : ids[i] * 2;  // every tenth takes the automatic key
        p.Name = "n" + std::to_string(i);
        const bool held = p.ID != 0 && model.contains(p.ID);  // an earlier automatic key
        Status st = t.Insert(&p);
        if (held) {
          ASSERT_FALSE(st) << p.ID;
          EXPECT_TRUE(Is(st.error(), core::index::btree::ErrDuplicateKey));
          continue;
        }
        ASSERT_TRUE(st) << i << ": " << st.error().message();
        ASSERT_TRUE(model.emplace(p.ID, p.Name).second) << p.ID;
      }
      if (transaction) {
        ASSERT_TRUE(db_->Commit());
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      Table<PersonV1> t = Use<PersonV1>(name);
      Result<std::vector<PersonV1>> all = t.FindAll();
      ASSERT_TRUE(all) << all.error().message();
      ASSERT_EQ(all->size(), model.size());
      auto it = model.begin();
      for (const PersonV1& p : *all) {
        ASSERT_EQ(p.ID, it->first) << "full read out of key order";
        EXPECT_EQ(p.Name, it->second);
        ++it;
      }
      for (const auto& [id, text] : model) {
        Result<std::vector<PersonV1>> one = t.Where("ID", "=", id).Find();
        ASSERT_TRUE(one) << one.error().message();
        ASSERT_EQ(one->size(), 1u) << "key " << id << " not found";
        EXPECT_EQ((*one)[0].Name, text);
      }
      ASSERT_TRUE(db_->Close());
      db_.reset();
      Result<std::vector<std::string>> problems = cli::check::CheckDatabase(DbPath());
      ASSERT_TRUE(problems) << problems.error().message();
      EXPECT_THAT(*problems, ElementsAre());
      Result<DB> db = Open(DbPath());
      ASSERT_TRUE(db) << db.error().message();
      db_.emplace(std::move(*db));
    }
  }
}

TEST_F(TypedTableTest, NumbersTheImplicitKeyOfARecordWithoutOne) {
  Table<Note> t = Use<Note>("notes");
  EXPECT_THAT(t.SchemaColumns(), UnorderedElementsAre("_id", "Text"));
  for (const char* text : {"a", "b", "c"}) {
    Note n;
    n.Text = text;
    ASSERT_TRUE(t.Insert(&n)) << text;
  }
  for (std::uint64_t pk = 1; pk <= 3; ++pk) {
    std::vector<core::types::FieldValue> row = Row(pk, "notes");
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0].FieldName, "_id");
    EXPECT_EQ(row[0].Value, Value(pk));
  }
}

TEST_F(TypedTableTest, TimeSeriesTableGetsATimeIndex) {
  Table<Reading> t = Use<Reading>("readings");
  EXPECT_THAT(t.SchemaColumns(), UnorderedElementsAre("_ts", "Value"));
  core::Table& c = Core("readings");
  ASSERT_EQ(c.indexMeta().metas().size(), 1u);
  EXPECT_EQ(c.indexMeta().metas()[0].Name(), "pk_readings");
  EXPECT_EQ(c.indexMeta().metas()[0].IndexType, core::page::IndexTypeTime);
  EXPECT_EQ(c.indexMeta().metas()[0].FieldIDs[0], 0);

  // A time of 0 is numbered like any key; a given time is kept.
  Reading a;
  a.Value = 7;
  ASSERT_TRUE(t.Insert(&a));
  EXPECT_EQ(a.TS, 1u);
  Reading b;
  b.TS = 1000;
  ASSERT_TRUE(t.Insert(&b));
  EXPECT_EQ(b.TS, 1000u);
  Result<std::vector<Reading>> all = t.FindAll();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].TS, 1u);
  EXPECT_EQ((*all)[0].Value, 7);
  EXPECT_EQ((*all)[1].TS, 1000u);
}

TEST_F(TypedTableTest, RefusedPrimaryIndexLeavesATableThatALaterUseAccepts) {
  Result<ModelInfo> model = ParseModel<PersonV1>();
  ASSERT_TRUE(model);
  Result<core::Table*> created =
      kyvo::internal::CoreDB(*db_).CreateTable("person", model->CoreFields);
  ASSERT_TRUE(created);
  ASSERT_TRUE(internal::createPrimaryIndex(**created, *model, "person"));
  // A second declaration is refused by the engine and reported under the layer's prefix.
  Status again = internal::createPrimaryIndex(**created, *model, "person");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "kyvo: create index for person: index exists");
  EXPECT_TRUE(Is(again.error(), core::ErrIndexExists));

  // A table without its primary index (as a refused creation leaves it) is only
  // synchronised: no index is created, changed or checked.
  ASSERT_TRUE(kyvo::internal::CoreDB(*db_).CreateTable("bare", model->CoreFields));
  Table<PersonV2> t = Use<PersonV2>("bare");
  EXPECT_TRUE(Core("bare").indexMeta().metas().empty());
  EXPECT_THAT(t.SchemaColumns(), UnorderedElementsAre("_id", "Name", "Age", "City"));
}

TEST_F(TypedTableTest, ReportsFailuresWithTheStepThatFailed) {
  Result<Table<Unsupported>> bad = UseTable<Unsupported>(*db_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("kyvo: parse model: field Ptr: unsupported type: "));
  EXPECT_EQ(kyvo::internal::CoreDB(*db_).FindTable("bad"), nullptr);

  const std::string longName(40, 'x');
  Result<Table<PersonV1>> tooLong = UseTable<PersonV1>(*db_, longName);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "kyvo: create table " + longName + ": 表名过长");
  EXPECT_TRUE(Is(tooLong.error(), core::ErrTableNameTooLong));

  Table<PersonV1> t = Use<PersonV1>();
  Status nullInsert = t.Insert(nullptr);
  ASSERT_FALSE(nullInsert);
  EXPECT_THAT(nullInsert.error().message(), HasSubstr("kyvo: insert: "));
}

// A column name one byte longer than the engine keeps.
const std::string& OverlongColumnTag() {
  static const std::string tag = std::string(core::kMaxFieldNameLen + 1, 'n') + ",16byte";
  return tag;
}

struct PersonWithOverlongColumn : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Bio;
};
KYVO_RECORD(PersonWithOverlongColumn, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "32byte"),
            KYVO_FIELD(Age), KYVO_FIELD(Bio, OverlongColumnTag()));

// Synchronisation fails UseTable with the first column change the engine refuses, instead
// of handing out a typed table whose field would silently not be stored.
TEST_F(TypedTableTest, SynchronisationReportsWhatTheEngineRefused) {
  Use<PersonV1>();
  Result<Table<PersonWithOverlongColumn>> longName =
      UseTable<PersonWithOverlongColumn>(*db_, "person");
  ASSERT_FALSE(longName);
  EXPECT_TRUE(Is(longName.error(), core::ErrFieldNameTooLong));
  EXPECT_THAT(longName.error().message(),
              HasSubstr("kyvo: sync table person: add column " + std::string(8, 'n')));
  EXPECT_THAT(Core().GetActiveFieldNames(), ElementsAre("_id", "Name", "Age"));

  // A table whose schema versions are all used up refuses every further change.
  while (Core().versions().size() < core::kMaxVersions) {
    ASSERT_TRUE(UseTable<PersonV2>(*db_, "person"));  // adds City
    if (Core().versions().size() == core::kMaxVersions) break;
    ASSERT_TRUE(UseTable<PersonV1>(*db_, "person"));  // drops City
  }
  const bool hasCity = Core().GetActiveFieldType("City").has_value();
  Result<Table<PersonV3>> full = UseTable<PersonV3>(*db_, "person");
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), core::ErrTooManyVersions)) << full.error().message();
  EXPECT_THAT(full.error().message(), HasSubstr("kyvo: sync table person: add column "));
  Result<Table<PersonV1>> back = UseTable<PersonV1>(*db_, "person");
  if (hasCity) {
    ASSERT_FALSE(back);
    EXPECT_TRUE(Is(back.error(), core::ErrTooManyVersions));
    EXPECT_THAT(back.error().message(), HasSubstr("kyvo: sync table person: drop column City: "));
  } else {
    EXPECT_TRUE(back) << back.error().message();  // nothing to change
  }
}

TEST(OpenTest, ReportsThePathThatCouldNotBeOpened) {
  testing::ScratchDir dir;
  const std::string path = dir.File("missing/dir/x.db");
  Result<DB> db = Open(path);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().message(), HasSubstr("kyvo: open " + path + ": "));

  // A file that is not a database is named, said to be none, and left as it was.
  const std::string notes = dir.File("notes.txt");
  const std::string text(5000, 'n');
  std::ofstream(notes) << text;
  Result<DB> refused = Open(notes);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), core::ErrNotDatabase));
  EXPECT_THAT(refused.error().message(),
              HasSubstr("kyvo: open " + notes + ": not a kyvo database: "));
  std::ifstream in(notes, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(TypedTableTest, ReopenedDatabaseKeepsTheSynchronisedSchema) {
  Table<PersonV3> t = Use<PersonV3>();
  PersonV3 p;
  p.Name = "Grace";
  ASSERT_TRUE(t.Insert(&p));
  ASSERT_TRUE(db_->Close());
  Result<DB> reopened = Open(DbPath());
  ASSERT_TRUE(reopened) << reopened.error().message();
  db_.emplace(std::move(*reopened));
  Table<PersonV3> again = Use<PersonV3>();
  EXPECT_EQ(Core().versions().size(), 1u);
  PersonV3 q;
  ASSERT_TRUE(again.Insert(&q));
  EXPECT_EQ(q.ID, 2u);
}

TEST_F(TypedTableTest, CreateIndexResolvesTheColumnByName) {
  Table<PersonV2> v2 = Use<PersonV2>();
  ASSERT_TRUE(v2.CreateIndex("idx_city", "City"));
  core::Table& c = Core();
  ASSERT_EQ(c.indexMeta().metas().size(), 2u);
  EXPECT_EQ(c.indexMeta().metas()[1].Name(), "idx_city");
  EXPECT_EQ(c.indexMeta().metas()[1].IndexType, core::page::IndexTypeSecondary);
  EXPECT_EQ(c.indexMeta().metas()[1].FieldIDs[0], 3);
  ASSERT_TRUE(v2.CreateIndex("idx_age3", "Age", core::page::IndexTypeBTree));
  EXPECT_EQ(c.indexMeta().metas()[2].IndexType, core::page::IndexTypeBTree);
  EXPECT_EQ(c.indexMeta().metas()[2].FieldIDs[0], 2);

  Status dup = v2.CreateIndex("idx_city", "Name");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "kyvo: create index idx_city on Name: index exists");

  Status unknown = v2.CreateIndex("idx_foo", "Foo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "kyvo: create index idx_foo on Foo: no such column");
  EXPECT_TRUE(Is(unknown.error(), ErrNoSuchColumn));

  Table<PersonV3> v3 = Use<PersonV3>();  // drops Age
  Status dropped = v3.CreateIndex("idx_age", "Age");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "kyvo: create index idx_age on Age: column is dropped");
  EXPECT_TRUE(Is(dropped.error(), ErrColumnDropped));
  EXPECT_EQ(c.indexMeta().metas().size(), 3u);
}

// An index added to a table that already holds records, through the typed table: the
// earlier records (of both schema versions, and of a time-series table) are found through
// it, and so are records inserted afterwards.
TEST_F(TypedTableTest, CreateIndexTakesInRecordsAlreadyStored) {
  Table<PersonV1> v1 = Use<PersonV1>();
  for (int i = 0; i < 30; ++i) {
    PersonV1 p;
    p.Name = "a" + std::to_string(i);
    p.Age = 20 + i % 10;
    ASSERT_TRUE(v1.Insert(&p));
  }
  Table<PersonV2> v2 = Use<PersonV2>();  // adds City; the first 30 rows lack it
  for (int i = 30; i < 60; ++i) {
    PersonV2 p;
    p.Name = "b" + std::to_string(i);
    p.Age = 20 + i % 10;
    p.City = i % 2 == 0 ? "Oslo" : "Rome";
    ASSERT_TRUE(v2.Insert(&p));
  }
  ASSERT_TRUE(v2.CreateIndex("idx_age", "Age"));
  ASSERT_TRUE(v2.CreateIndex("idx_city", "City", core::page::IndexTypeCompose));

  auto ids = [](const Result<std::vector<PersonV2>>& found) {
    std::vector<std::uint64_t> out;
    EXPECT_TRUE(found) << found.error().message();
    if (found) {
      for (const PersonV2& p : *found) out.push_back(p.ID);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto expected = [](std::uint64_t last, auto keep) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t id = 1; id <= last; ++id) {
      if (keep(id)) out.push_back(id);
    }
    return out;
  };
  // Record i (0-based) has ID i + 1.
  auto oldEnough = [](std::uint64_t id) { return (id - 1) % 10 >= 7; };
  auto inOslo = [](std::uint64_t id) { return id > 30 && (id - 1) % 2 == 0; };
  EXPECT_EQ(ids(v2.Where("Age", ">=", std::int64_t{27}).Find()), expected(60, oldEnough));
  EXPECT_EQ(ids(v2.Where("City", "=", "Oslo").Find()), expected(60, inOslo));

  PersonV2 late;
  late.Age = 29;
  late.City = "Oslo";
  ASSERT_TRUE(v2.Insert(&late));
  EXPECT_EQ(late.ID, 61u);
  EXPECT_EQ(ids(v2.Where("Age", ">=", std::int64_t{27}).Find()).back(), 61u);
  EXPECT_EQ(ids(v2.Where("City", "=", "Oslo").Find()).back(), 61u);

  // A time-series table: the rows come from the time index's data pages.
  Table<Reading> r = Use<Reading>("readings");
  for (int i = 0; i < 20; ++i) {
    Reading x;
    x.Value = i % 5;
    ASSERT_TRUE(r.Insert(&x));
  }
  ASSERT_TRUE(r.CreateIndex("idx_value", "Value"));
  Result<std::vector<Reading>> threes = r.Where("Value", "=", std::int64_t{3}).Find();
  ASSERT_TRUE(threes) << threes.error().message();
  std::vector<std::uint64_t> times;
  for (const Reading& x : *threes) times.push_back(x.TS);
  EXPECT_THAT(times, ElementsAre(4, 9, 14, 19));
}

}  // namespace
}  // namespace kyvo
