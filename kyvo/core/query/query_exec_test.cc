// Query execution on real tables with rows of several schema versions: full scans,
// primary and secondary range scans, ordering, offset, limit and projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/db.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/query/sort_spill.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/memory_pages.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::core {
namespace {

using types::FieldValue;

// Visits a fixed list of entries, or fails; counts the entries it handed out.
class ListIndex : public index::IndexHandler {
 public:
  const index::IndexKind& Kind() const override {
    static constexpr index::IndexKind kKind{.name = "list"};
    return kKind;
  }
  Status Remove(const page::HandleDb&, page::PageID&, index::ByteView, std::uint64_t) override {
    return {};
  }
  Result<std::vector<page::PageID>> Pages(const page::HandleDb&, page::PageID) override {
    return std::vector<page::PageID>{};
  }
  Result<std::vector<page::PageID>> GetDataPageIDs(const page::HandleDb&, page::PageID) override {
    return std::vector<page::PageID>();
  }
  Result<page::PageID> Insert(const page::HandleDb&, page::PageID& entryPage, index::ByteView,
                              std::uint64_t, index::ByteView, std::size_t) override {
    return entryPage;
  }
  Status RangeScan(const page::HandleDb&, page::PageID, index::KeyBound, index::KeyBound, bool,
                   bool, bool, const index::Visit& visit) override {
    if (fail) return Fail(*fail);
    for (const Bytes& e : entries) {
      ++visited;
      if (!visit(e)) break;
    }
    return {};
  }
  std::vector<Bytes> ReadDataPageRows(const page::HandleDb&, page::PageID) override { return {}; }

  std::vector<Bytes> entries;
  std::optional<Error> fail;
  int visited = 0;
};

constexpr std::uint8_t kListCode = 230;

std::shared_ptr<ListIndex> RegisterList() {
  auto h = std::make_shared<ListIndex>();
  index::Compose().RegisterHandler(kListCode, h);
  return h;
}

Bytes PK(std::uint64_t pk) {
  Bytes b(8);
  StoreBE64(b.data(), pk);
  return b;
}

// The text of a byte value without its zero fill, or the printed value.
std::string Text(const Value& v) {
  if (const Bytes* b = std::get_if<Bytes>(&v)) {
    std::string s(b->begin(), b->end());
    s.erase(s.find_last_not_of('\0') + 1);
    return s;
  }
  return ValueToString(v);
}

std::vector<std::string> Column(const std::vector<ResultRow>& rows, const std::string& name) {
  std::vector<std::string> out;
  for (const ResultRow& r : rows) {
    const Value* v = findFieldValue(r, name);
    out.push_back(v ? Text(*v) : "-");
  }
  return out;
}

std::vector<std::string> Names(const ResultRow& r) {
  std::vector<std::string> out;
  for (const FieldValue& fv : r) out.push_back(fv.FieldName);
  return out;
}

using Strs = std::vector<std::string>;

// Table "p" keyed by _id (primary index, type 2), with a secondary index on Name (type 5)
// and rows of three schema versions:
//   v1 (_id, Name, Score)              ids 1-4
//   v2 (_id, Name, Score, City)        ids 5-7
//   v3 (_id, Name, Score, City, Age)   ids 8-10
class QueryExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = dir_.Create("p", {{4, "_id"}, {6, "Name"}, {3, "Score"}});
    ASSERT_TRUE(t);
    t_ = *t;
    ASSERT_TRUE(t_->CreateIndex("pk_p", 2, {0}));
    ASSERT_TRUE(t_->CreateIndex("by_name", 5, {1}));
    Insert(1, "dave", 10);
    Insert(2, "alice", -1);
    Insert(3, "carol", 30);
    Insert(4, "bob", 20);
    ASSERT_TRUE(t_->AddField(6, "City"));
    Insert(5, "eve", 5, "Oslo");
    Insert(6, "frank", 15, "Berlin");
    Insert(7, "gina", -3, "Rome");
    ASSERT_TRUE(t_->AddField(4, "Age"));
    Insert(8, "hank", 25, "Lima", 40);
    Insert(9, "ivy", 0, "Bern", 30);
    Insert(10, "jon", 7, "Oslo", 50);
  }

  void Insert(std::uint64_t id, const std::string& name, std::int32_t score,
              const std::string& city = "", std::uint64_t age = 0) {
    std::vector<FieldValue> v = {{"_id", id},
                                 {"Name", ToBytes(name)},
                                 {"Score", score},
                                 {"City", ToBytes(city)},
                                 {"Age", age}};
    ASSERT_TRUE(t_->InsertRow(v));
  }

  std::vector<ResultRow> Run(const Query& q) const {
    auto rows = q.Find();
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ResultRow>{};
  }

  Strs Ids(const Query& q) const { return Column(Run(q), "_id"); }

  testing::MemoryPages mem_;
  TablePage dir_{mem_.Handle()};
  Table* t_ = nullptr;
};

TEST_F(QueryExecTest, FullScanDecodesEachRowByItsVersion) {
  const auto rows = Run(Query(*t_));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(Column(rows, "_id"), (Strs{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(Names(rows[0]), (Strs{"_id", "Name", "Score"}));
  EXPECT_EQ(Names(rows[4]), (Strs{"_id", "Name", "Score", "City"}));
  EXPECT_EQ(Names(rows[9]), (Strs{"_id", "Name", "Score", "City", "Age"}));
  EXPECT_EQ(Text(*findFieldValue(rows[1], "Score")), "-1");
  EXPECT_EQ(std::get<Bytes>(*findFieldValue(rows[1], "Name")).size(), 32u);  // zero fill kept
}

TEST_F(QueryExecTest, ConditionsOnFullAndRangeScans) {
  struct Case {
    const char* name;
    ConditionPtr c;
    Strs ids;
  } cases[] = {
      {"range on pk", And(Ge("_id", 3, 4), Lt("_id", 6, 4)), {"3", "4", "5"}},
      {"pk range with remaining",
       And(Le("_id", 8, 4), Like("Name", "%a%")),
       {"1", "2", "3", "6", "7", "8"}},
      {"crossing bounds", And(Gt("_id", 5, 4), Lt("_id", 2, 4)), {}},
      {"full scan", Eq("City", ToBytes("Oslo"), 6), {"5", "10"}},
      {"column of later versions negated",
       Not(Eq("City", ToBytes("Oslo"), 6)),
       {"1", "2", "3", "4", "6", "7", "8", "9"}},
      {"signed order", Gt("Score", 20, 3), {"3", "8"}},
      {"signed order below zero", Lt("Score", 0, 3), {"2", "7"}},
      {"or", Or(Eq("_id", 2, 4), Eq("City", ToBytes("Rome"), 6)), {"2", "7"}},
      {"column of the last version", Eq("Age", 30, 4), {"9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(Query(*t_).Where(c.c)), c.ids) << c.name;
}

TEST_F(QueryExecTest, OffsetAndLimit) {
  struct Case {
    const char* name;
    std::int64_t offset, limit;
    bool sorted;
    Strs ids;
  } cases[] = {
      {"streamed", 2, 3, false, {"3", "4", "5"}},
      {"sorted", 2, 3, true, {"3", "4", "5"}},
      {"negative offset", -5, 3, false, {"1", "2", "3"}},
      {"negative offset sorted", -5, 3, true, {"1", "2", "3"}},
      {"offset at the end", 10, 0, true, {}},
      {"offset past the end", 11, 2, true, {}},
      {"offset past the end streamed", 11, 2, false, {}},
      {"limit past the end", 8, 5, true, {"9", "10"}},
      {"negative limit", 8, -1, false, {"9", "10"}},
  };
  for (const auto& c : cases) {
    Query q(*t_);
    q.Offset(c.offset).Limit(c.limit);
    if (c.sorted) q.OrderBy("Name").OrderBy("_id");  // two keys: sorted in memory
    auto want = c.ids;
    if (c.sorted) {
      // Name order of ids: alice 2, bob 4, carol 3, dave 1, eve 5, ...: map through it.
      const Strs byName = {"2", "4", "3", "1", "5", "6", "7", "8", "9", "10"};
      for (auto& id : want) id = byName[std::stoi(id) - 1];
    }
    EXPECT_EQ(Ids(q), want) << c.name;
  }
}

// The list index sits on Score, which no other index covers, so a bound on Score plans
// on it; it hands out its entries whatever the bounds.
TEST_F(QueryExecTest, LimitEndsTheScanEarly) {
  auto list = RegisterList();
  ASSERT_TRUE(t_->CreateIndex("by_list", kListCode, {2}));
  for (std::uint64_t pk = 1; pk <= 10; ++pk) list->entries.push_back(PK(pk));
  EXPECT_EQ(Ids(Query(*t_).Where(Ge("Score", 0, 3)).Limit(3)), (Strs{"1", "2", "3"}));
  EXPECT_EQ(list->visited, 3);

  int handed = 0;
  list->visited = 0;
  ASSERT_TRUE(Query(*t_).Where(Ge("Score", 0, 3)).Offset(2).scan([&](ResultRow&&) {
    return ++handed < 2;  // the consumer stops after its second row
  }));
  EXPECT_EQ(handed, 2);
  EXPECT_EQ(list->visited, 4);
}

TEST_F(QueryExecTest, SecondaryHitsAreResolvedByPK) {
  auto list = RegisterList();
  ASSERT_TRUE(t_->CreateIndex("by_list", kListCode, {2}));
  // Hits in index order; a short entry and unknown pks are left out.
  list->entries = {PK(7), Bytes{1, 2, 3}, PK(99), PK(2), PK(0), PK(9)};
  EXPECT_EQ(Ids(Query(*t_).Where(Ge("Score", 0, 3))), (Strs{"7", "2", "9"}));
  // The remaining condition is tested on resolved rows.
  EXPECT_EQ(Ids(Query(*t_).Where(And(Ge("Score", 0, 3), Like("Name", "%a")))), (Strs{"7"}));
}

TEST_F(QueryExecTest, RangeScanErrorEndsFind) {
  auto list = RegisterList();
  ASSERT_TRUE(t_->CreateIndex("by_list", kListCode, {2}));
  list->fail = Error("scan broke");
  auto plain = Query(*t_).Where(Ge("Score", 0, 3)).Find();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "scan broke");
  auto sorted = Query(*t_).Where(Ge("Score", 0, 3)).OrderBy("Name").Find();
  ASSERT_FALSE(sorted);
  auto counted = Query(*t_).Where(Ge("Score", 0, 3)).Count();
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().message(), "scan broke");
}

// Count against a plain model: rows with random keys inserted rising, falling and
// shuffled into a table with a primary-key tree on _id and a secondary tree on Score,
// counted under random conditions (planned on either index, or on none), offsets and
// limits. The model counts its own rows; Find's row count must agree too.
TEST(QueryCountModelTest, CountsWhatFindReturns) {
  struct ModelRow {
    std::uint64_t id;
    std::int32_t score;
    std::string name;
  };
  const std::string kNames[] = {"ann", "bob", "cid", "dora", "ed"};
  for (const char* keyOrder : {"rising", "falling", "shuffled"}) {
    std::mt19937 rng(std::hash<std::string>{}(keyOrder));
    testing::MemoryPages mem;
    TablePage dir(mem.Handle());
    auto made = dir.Create("m", {{4, "_id"}, {3, "Score"}, {6, "Name"}});
    ASSERT_TRUE(made);
    Table& t = **made;
    ASSERT_TRUE(t.CreateIndex("pk_m", 2, {0}));
    ASSERT_TRUE(t.CreateIndex("by_score", 5, {1}));
    constexpr std::uint64_t kRows = 1500;
    std::vector<std::uint64_t> ids(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) ids[i] = i + 1;
    if (std::string(keyOrder) == "falling") std::reverse(ids.begin(), ids.end());
    if (std::string(keyOrder) == "shuffled") std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<ModelRow> model;
    for (std::uint64_t id : ids) {
      ModelRow r{id, static_cast<std::int32_t>(rng() % 201) - 100, kNames[rng() % 5]};
      ASSERT_TRUE(t.InsertRow({{"_id", r.id}, {"Score", r.score}, {"Name", ToBytes(r.name)}}));
      model.push_back(r);
    }
    for (int step = 0; step < 300; ++step) {
      const std::uint64_t lo = rng() % (kRows + 10);
      const std::int32_t s = static_cast<std::int32_t>(rng() % 241) - 120;
      const std::string& name = kNames[rng() % 5];
      ConditionPtr cond;
      std::function<bool(const ModelRow&)> keeps;
      switch (rng() % 5) {
        case 0:
          break;  // no condition: every row
        case 1:   // a range on the primary key
          cond = And(Ge("_id", lo, 4), Lt("_id", lo + 200, 4));
          keeps = [=](const ModelRow& r) { return r.id >= lo && r.id < lo + 200; };
          break;
        case 2:  // a range on the secondary index, with a remaining condition
          cond = And(Gt("Score", s, 3), Eq("Name", ToBytes(name), 6));
          keeps = [=](const ModelRow& r) { return r.score > s && r.name == name; };
          break;
        case 3:  // a full scan
          cond = Not(Eq("Name", ToBytes(name), 6));
          keeps = [=](const ModelRow& r) { return r.name != name; };
          break;
        default:
          cond = Or(Le("Score", s, 3), Eq("_id", lo, 4));
          keeps = [=](const ModelRow& r) { return r.score <= s || r.id == lo; };
          break;
      }
      std::uint64_t want = 0;
      for (const ModelRow& r : model) want += !keeps || keeps(r) ? 1 : 0;
      Query q(t);
      if (cond) q.Where(cond);
      const std::int64_t offset = rng() % 3 == 0 ? static_cast<std::int64_t>(rng() % 800) : 0;
      const std::int64_t limit = rng() % 3 == 0 ? static_cast<std::int64_t>(rng() % 800) : 0;
      q.Offset(offset).Limit(limit);
      want = want > static_cast<std::uint64_t>(offset) ? want - offset : 0;
      if (limit > 0) want = std::min(want, static_cast<std::uint64_t>(limit));
      if (rng() % 4 == 0) q.OrderBy("Name");  // a sort does not change the count
      Result<std::uint64_t> n = q.Count();
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_EQ(*n, want) << keyOrder << " step " << step;
      Result<std::vector<ResultRow>> rows = q.Find();
      ASSERT_TRUE(rows);
      ASSERT_EQ(rows->size(), want) << keyOrder << " step " << step;
    }
  }
}

TEST_F(QueryExecTest, ByteColumnsOrderBytewiseWithOrWithoutAnIndex) {
  // Name has an index, whose range is not tested again; City has none.
  EXPECT_EQ(Column(Run(Query(*t_).Where(Ge("Name", ToBytes("h"), 6))), "Name"),
            (Strs{"hank", "ivy", "jon"}));
  EXPECT_EQ(Column(Run(Query(*t_).Where(Lt("Name", ToBytes("c"), 6))), "Name"),
            (Strs{"alice", "bob"}));
  EXPECT_EQ(Column(Run(Query(*t_).Where(Ge("City", ToBytes("Oslo"), 6))), "City"),
            (Strs{"Oslo", "Rome", "Oslo"}));
  EXPECT_EQ(Column(Run(Query(*t_).Where(Lt("City", ToBytes("Bern"), 6))), "City"),
            (Strs{"Berlin"}));
}

TEST_F(QueryExecTest, SortingWithMissingValues) {
  // Rows 1-4 have no City: they come first, in scan order, in both directions.
  EXPECT_EQ(Ids(Query(*t_).OrderBy("City")),
            (Strs{"1", "2", "3", "4", "6", "9", "8", "5", "10", "7"}));
  EXPECT_EQ(Ids(Query(*t_).OrderBy("City", true)),
            (Strs{"1", "2", "3", "4", "7", "5", "10", "8", "9", "6"}));
  // A second key breaks ties among present values only where they are equal.
  EXPECT_EQ(Ids(Query(*t_).OrderBy("City").OrderBy("_id", true)),
            (Strs{"4", "3", "2", "1", "6", "9", "8", "10", "5", "7"}));
  // A name no column has changes nothing.
  EXPECT_EQ(Ids(Query(*t_).OrderBy("Nope", true)),
            (Strs{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  // Signed in memory: -3, -1, 0, 5, ...
  EXPECT_EQ(Column(Run(Query(*t_).OrderBy("Score").Limit(4)), "Score"),
            (Strs{"-3", "-1", "0", "5"}));
}

TEST_F(QueryExecTest, SelectKeepsNamedColumns) {
  const auto rows = Run(Query(*t_).Select({"Name", "Nope"}).Where(Le("_id", 2, 4)));
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(Names(r), Strs{"Name"});
  EXPECT_EQ(Column(rows, "Name"), (Strs{"dave", "alice"}));
  // Columns keep the row's own order, not the selection's.
  EXPECT_EQ(Names(Run(Query(*t_).Select({"City", "_id"}).Where(Eq("_id", 5, 4)))[0]),
            (Strs{"_id", "City"}));
  // A selection matching nothing leaves empty rows in the list.
  const auto empty = Run(Query(*t_).Select({"Nope"}).Where(Le("_id", 3, 4)));
  ASSERT_EQ(empty.size(), 3u);
  for (const auto& r : empty) EXPECT_TRUE(r.empty());
}

TEST(QueryExecNoPrimaryTest, FullScanWithoutPrimaryIndexYieldsNothing) {
  testing::MemoryPages mem;
  TablePage dir(mem.Handle());
  auto t = dir.Create("s", {{4, "_id"}, {4, "k"}});
  ASSERT_TRUE(t);
  Table& table = **t;
  auto none = Query(table).Find();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(table.CreateIndex("by_k", 5, {1}));
  ASSERT_TRUE(table.InsertRow({{"_id", std::uint64_t{1}}, {"k", std::uint64_t{1}}}));
  none = Query(table).Where(Not(Eq("k", 2, 4))).Find();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A range on the secondary index finds the hit but cannot resolve it without a
  // primary index.
  none = Query(table).Where(Eq("k", 1, 4)).Find();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(QueryExecTest, ReverseScanOfThePrimaryIndex) {
  EXPECT_EQ(Ids(Query(*t_).Where(Le("_id", 8, 4)).OrderBy("_id", true).Offset(1).Limit(3)),
            (Strs{"7", "6", "5"}));
  EXPECT_EQ(Ids(Query(*t_).Where(Gt("_id", 7, 4)).OrderBy("_id")), (Strs{"8", "9", "10"}));
}

// A secondary index on a signed column serves ranges and a single OrderBy in signed
// order, as the in-memory sort gives it: the run of negative keys comes first.
TEST(QueryExecOrderTest, IndexOrderIsTheSignedOrder) {
  testing::MemoryPages mem;
  TablePage dir(mem.Handle());
  auto t = dir.Create("s", {{4, "_id"}, {3, "Score"}});
  ASSERT_TRUE(t);
  Table& table = **t;
  ASSERT_TRUE(table.CreateIndex("pk_s", 2, {0}));
  ASSERT_TRUE(table.CreateIndex("by_score", 5, {1}));
  std::uint64_t id = 0;
  for (std::int32_t s : {1, -1, 5, -7, 3}) {
    ASSERT_TRUE(table.InsertRow({{"_id", ++id}, {"Score", s}}));
  }
  auto scores = [&](const Query& q) {
    auto rows = q.Find();
    EXPECT_TRUE(rows);
    return rows ? Column(*rows, "Score") : Strs{};
  };
  const ConditionPtr fromMinus5 = Ge("Score", -5, 3);  // two runs of keys
  ASSERT_EQ(Query(table).Where(fromMinus5).buildScanPlan()->ranges.size(), 2u);
  EXPECT_EQ(scores(Query(table)), (Strs{"1", "-1", "5", "-7", "3"}));
  EXPECT_EQ(scores(Query(table).Where(fromMinus5)), (Strs{"-1", "1", "3", "5"}));
  EXPECT_EQ(scores(Query(table).Where(fromMinus5).OrderBy("Score")), (Strs{"-1", "1", "3", "5"}));
  EXPECT_EQ(scores(Query(table).Where(fromMinus5).OrderBy("Score", true)),
            (Strs{"5", "3", "1", "-1"}));
  // A limit ends the scan inside the first run; an offset reaches into the second.
  EXPECT_EQ(scores(Query(table).Where(fromMinus5).OrderBy("Score", true).Limit(2)),
            (Strs{"5", "3"}));
  EXPECT_EQ(scores(Query(table).Where(fromMinus5).OrderBy("Score").Offset(1).Limit(2)),
            (Strs{"1", "3"}));
  EXPECT_EQ(scores(Query(table).Where(Le("Score", -1, 3))), (Strs{"-7", "-1"}));
  EXPECT_EQ(scores(Query(table).Where(And(Gt("Score", 1, 3), Lt("Score", -1, 3)))), Strs{});
  // Two keys, or no plan: sorted in memory, also as signed numbers.
  EXPECT_EQ(scores(Query(table).Where(fromMinus5).OrderBy("Score").OrderBy("_id")),
            (Strs{"-1", "1", "3", "5"}));
  EXPECT_EQ(scores(Query(table).OrderBy("Score")), (Strs{"-7", "-1", "1", "3", "5"}));
  // A single key on another column than the planned one sorts in memory.
  EXPECT_EQ(scores(Query(table).Where(fromMinus5).OrderBy("_id", true)),
            (Strs{"3", "5", "-1", "1"}));
}

// An int64 column holding two's-complement numbers, read as signed by the conditions and
// sort keys that say so: the same signed order whether the index or the sort gives it.
TEST(QueryExecOrderTest, SortKeysAndRangesReadInt64AsSigned) {
  testing::MemoryPages mem;
  TablePage dir(mem.Handle());
  auto t = dir.Create("s", {{4, "_id"}, {4, "Delta"}});
  ASSERT_TRUE(t);
  Table& table = **t;
  ASSERT_TRUE(table.CreateIndex("pk_s", 2, {0}));
  ASSERT_TRUE(table.CreateIndex("by_delta", 5, {1}));
  std::uint64_t id = 0;
  for (std::int64_t d : {4, -2, 0, -9, 7}) {
    ASSERT_TRUE(table.InsertRow({{"_id", ++id}, {"Delta", static_cast<std::uint64_t>(d)}}));
  }
  const auto kSigned = types::NumberOrder::kSigned;
  auto deltas = [&](const Query& q) {
    Strs out;
    auto rows = q.Find();
    EXPECT_TRUE(rows);
    for (const ResultRow& r : rows ? *rows : std::vector<ResultRow>{}) {
      out.push_back(std::to_string(
          static_cast<std::int64_t>(std::get<std::uint64_t>(*findFieldValue(r, "Delta")))));
    }
    return out;
  };
  const SortField up{"Delta", false, kSigned};
  const SortField down{"Delta", true, kSigned};
  EXPECT_EQ(deltas(Query(table).OrderBy(up)), (Strs{"-9", "-2", "0", "4", "7"}));
  EXPECT_EQ(deltas(Query(table).OrderBy("Delta")), (Strs{"0", "4", "7", "-9", "-2"}));
  const ConditionPtr below1 = Comparison(ConditionKind::kLt, "Delta", 1, 4, kSigned);
  EXPECT_EQ(deltas(Query(table).Where(below1)), (Strs{"-9", "-2", "0"}));
  EXPECT_EQ(deltas(Query(table).Where(below1).OrderBy(down)), (Strs{"0", "-2", "-9"}));
  // A range in the unsigned reading cannot serve a signed sort key: sorted in memory.
  EXPECT_EQ(deltas(Query(table).Where(Ge("Delta", 0, 4)).OrderBy(down)),
            (Strs{"7", "4", "0", "-2", "-9"}));
}

// Queries on a database file read back after closing: rows of two schema versions, a
// primary and a secondary index.
TEST(QueryExecFileTest, QueriesAfterReopen) {
  testing::ScratchDir dir;
  const std::string path = dir.File("q.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    auto t = (*db)->CreateTable("person", {{4, "_id"}, {6, "Name"}, {4, "Age"}});
    ASSERT_TRUE(t);
    Table& table = **t;
    ASSERT_TRUE(table.CreateIndex("pk_person", 2, {0}));
    ASSERT_TRUE(table.CreateIndex("by_age", 5, {2}));
    ASSERT_TRUE(table.InsertRow(
        {{"_id", std::uint64_t{1}}, {"Name", ToBytes("Alice")}, {"Age", std::uint64_t{25}}}));
    ASSERT_TRUE(table.AddField(6, "City"));
    ASSERT_TRUE(table.InsertRow({{"_id", std::uint64_t{2}},
                                 {"Name", ToBytes("Bob")},
                                 {"Age", std::uint64_t{30}},
                                 {"City", ToBytes("Oslo")}}));
    ASSERT_TRUE(table.InsertRow({{"_id", std::uint64_t{3}},
                                 {"Name", ToBytes("Carol")},
                                 {"Age", std::uint64_t{20}},
                                 {"City", ToBytes("Rome")}}));
    ASSERT_TRUE((*db)->Close());
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  Table* table = (*db)->FindTable("person");
  ASSERT_NE(table, nullptr);
  auto rows = Query(*table).Where(Ge("Age", 21, 4)).OrderBy("Age", true).Find();
  ASSERT_TRUE(rows);
  EXPECT_EQ(Column(*rows, "Name"), (Strs{"Bob", "Alice"}));
  EXPECT_EQ(Names((*rows)[1]), (Strs{"_id", "Name", "Age"}));
  rows = Query(*table).Select({"City"}).Where(Not(Eq("_id", 3, 4))).Find();
  ASSERT_TRUE(rows);
  EXPECT_EQ(Column(*rows, "City"), (Strs{"-", "Oslo"}));
  ASSERT_TRUE((*db)->Close());
}

TEST(CompareFieldValuesTest, Kinds) {
  struct Case {
    Value a, b;
    int want;
  } cases[] = {
      {std::uint8_t{1}, std::uint8_t{200}, -1},
      {std::int16_t{-1}, std::int16_t{1}, -1},
      {std::int32_t{5}, std::int32_t{-5}, 1},
      {std::uint64_t{7}, std::uint64_t{7}, 0},
      {ToBytes("ab"), ToBytes("abc"), -1},
      {ToBytes("b"), ToBytes("abc"), 1},
      {Bytes{}, Bytes{}, 0},
      {std::string("b"), std::string("a"), 0},  // no order for other kinds
      {NoValue{}, NoValue{}, 0},
      {std::int64_t{1}, std::int64_t{2}, 0},
      {std::uint8_t{9}, ToBytes("a"), -1},  // different kinds order by kind
      {ToBytes("a"), std::uint8_t{9}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareFieldValues(c.a, c.b), c.want)
        << ValueToString(c.a) << " " << ValueToString(c.b);
  }
}

}  // namespace
}  // namespace kyvo::core

namespace kyvo::core {
namespace {

// Points TMPDIR at `dir` for the scope's life.
class TempDirScope {
 public:
  explicit TempDirScope(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirScope() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::size_t FilesIn(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A sort with a memory of a few rows spills them into many runs; the merged answer must
// be the in-memory sort's (and the model's: scan order, i.e. key order, breaks ties),
// for every key order of the inserts, ties, descending keys, several keys, offsets and
// limits. The temporary file exists while the rows go out and is gone after, also when
// the consumer stops early.
TEST(QuerySpillTest, SpilledSortEqualsTheInMemorySort) {
  testing::ScratchDir tmp;
  TempDirScope tmpdir(tmp.path().string());
  struct Case {
    std::vector<SortField> keys;
    std::int64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {{{"Score"}}, 0, 0},    {{{"Score", true}}, 0, 0},    {{{"Name"}, {"Score", true}}, 0, 0},
      {{{"Score"}}, 137, 0},  {{{"Score", true}}, 50, 401}, {{{"Name", true}}, 0, 7},
      {{{"Score"}}, 5000, 3},  // offset past the end
  };
  for (const char* keyOrder : {"rising", "falling", "shuffled"}) {
    std::mt19937 rng(std::hash<std::string>{}(keyOrder));
    testing::MemoryPages mem;
    TablePage dir(mem.Handle());
    auto made = dir.Create("s", {{4, "_id"}, {3, "Score"}, {6, "Name"}});
    ASSERT_TRUE(made);
    Table& t = **made;
    ASSERT_TRUE(t.CreateIndex("pk_s", 2, {0}));
    constexpr std::uint64_t kRows = 1200;
    std::vector<std::uint64_t> ids(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) ids[i] = i + 1;
    if (std::string(keyOrder) == "falling") std::reverse(ids.begin(), ids.end());
    if (std::string(keyOrder) == "shuffled") std::shuffle(ids.begin(), ids.end(), rng);
    std::map<std::uint64_t, std::int32_t> scores;
    for (std::uint64_t id : ids) {
      const auto score = static_cast<std::int32_t>(rng() % 21) - 10;  // many ties
      scores[id] = score;
      ASSERT_TRUE(
          t.InsertRow({{"_id", id},
                       {"Score", score},
                       {"Name", ToBytes(std::string(1, static_cast<char>('a' + rng() % 4)))}}));
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE(::testing::Message() << keyOrder << " case " << c);
      Query q(t);
      for (const SortField& k : cases[c].keys) q.OrderBy(k);
      q.Offset(cases[c].offset).Limit(cases[c].limit);
      Result<std::vector<ResultRow>> inMemory = q.Find();
      ASSERT_TRUE(inMemory);
      EXPECT_EQ(FilesIn(tmp.path()), 0u) << "the default memory holds these rows";
      Query small = q;
      small.SortMemory(2048);  // about 20 rows per run
      std::vector<std::string> spilled;
      std::size_t filesSeen = 0;
      Status st = small.ScanImages([&](std::span<const std::uint8_t>) {
        filesSeen = std::max(filesSeen, FilesIn(tmp.path()));
        return true;
      });
      ASSERT_TRUE(st) << st.error().message();
      Result<std::vector<ResultRow>> merged = small.Find();
      ASSERT_TRUE(merged);
      EXPECT_EQ(Column(*merged, "_id"), Column(*inMemory, "_id"));
      if (!inMemory->empty()) {
        EXPECT_EQ(filesSeen, 1u) << "the rows went through a spill file";
      }
      EXPECT_EQ(FilesIn(tmp.path()), 0u) << "the spill file is removed";

      if (cases[c].keys.size() == 1 && cases[c].keys[0].Field == "Score") {
        // The model: ids by score, ties in id order.
        std::vector<std::uint64_t> model;
        for (const auto& [id, s] : scores) model.push_back(id);
        const bool desc = cases[c].keys[0].Descending;
        std::stable_sort(model.begin(), model.end(), [&](std::uint64_t a, std::uint64_t b) {
          return desc ? scores[a] > scores[b] : scores[a] < scores[b];
        });
        std::vector<std::string> want;
        for (std::size_t i = static_cast<std::size_t>(cases[c].offset);
             i < model.size() &&
             (cases[c].limit == 0 || want.size() < static_cast<std::size_t>(cases[c].limit));
             ++i) {
          want.push_back(std::to_string(model[i]));
        }
        EXPECT_EQ(Column(*merged, "_id"), want);
      }
    }
    // A consumer that stops after three rows: the merge ends and the file goes.
    Query q(t);
    q.OrderBy("Score").SortMemory(2048);
    int got = 0;
    ASSERT_TRUE(q.ScanImages([&](std::span<const std::uint8_t>) { return ++got < 3; }));
    EXPECT_EQ(got, 3);
    EXPECT_EQ(FilesIn(tmp.path()), 0u);
  }
}

TEST(QuerySpillTest, AFailedSpillIsReported) {
  testing::ScratchDir tmp;
  TempDirScope tmpdir((tmp.path() / "missing").string());
  testing::MemoryPages mem;
  TablePage dir(mem.Handle());
  auto made = dir.Create("s", {{4, "_id"}, {3, "Score"}});
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->CreateIndex("pk_s", 2, {0}));
  for (std::uint64_t id = 1; id <= 100; ++id) {
    ASSERT_TRUE((*made)->InsertRow({{"_id", id}, {"Score", static_cast<std::int32_t>(id % 7)}}));
  }
  Query q(**made);
  q.OrderBy("Score").SortMemory(512);
  Result<std::vector<ResultRow>> rows = q.Find();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(Is(rows.error(), ErrSortSpill)) << rows.error().message();
  // Within the memory, the same query needs no file.
  q.SortMemory(kSortMemoryBytes);
  ASSERT_TRUE(q.Find());
}

}  // namespace
}  // namespace kyvo::core
