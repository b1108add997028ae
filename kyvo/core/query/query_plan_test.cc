// Index choice of the scan planner, on catalogs of real tables.
#include <gtest/gtest.h>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/memory_pages.h"
#include "kyvo/testing/stub_index.h"

namespace kyvo::core {
namespace {

// The four-byte big-endian image that the planner's bounds on column "k" (type 3) are expected to
// equal; keys on "id" (type 4) are eight bytes instead.
Bytes BE32(std::uint32_t v) {
  Bytes b(4);
  StoreBE32(b.data(), v);
  return b;
}

// Each test starts from table "t" with columns id (type 4), k (type 3), Name (type 6) and m (type
// 4) at positions 0 to 3, and adds its own indexes.
class QueryPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = dir_.Create("t", {{4, "id"}, {3, "k"}, {6, "Name"}, {4, "m"}});
    ASSERT_TRUE(t);
    t_ = *t;
  }

  // An ASSERT inside this void helper only leaves the helper, so the failure message carries the
  // index name to tell which creation failed.
  void Index(const std::string& name, std::uint8_t type, std::uint8_t column) {
    ASSERT_TRUE(t_->CreateIndex(name, type, {column})) << name;
  }

  // A null condition leaves the query without one, so buildScanPlan returns nullopt at once.
  std::optional<scanPlan> Plan(ConditionPtr c) const { return Query(*t_).Where(c).buildScanPlan(); }

  // mem_ must stay declared before dir_: members are built in declaration order and dir_'s
  // initializer calls mem_.Handle().
  testing::MemoryPages mem_;
  TablePage dir_{mem_.Handle()};
  Table* t_ = nullptr;
};

// Where replaces the previous condition (b wins over a), while OrderBy appends in call order; a
// negative offset is kept as given.
TEST_F(QueryPlanTest, BuildingSetsFields) {
  ConditionPtr a = Eq("id", 1, 4);
  ConditionPtr b = Eq("id", 2, 4);
  Query q(*t_);
  EXPECT_EQ(q.whereCond(), nullptr);
  EXPECT_EQ(q.limit(), 0);
  EXPECT_EQ(q.offset(), 0);
  q.Where(a).Where(b).OrderBy("a").OrderBy("b", true).Limit(5).Offset(-2).Select({"k", "id"});
  EXPECT_EQ(q.whereCond(), b);
  ASSERT_EQ(q.orderBys().size(), 2u);
  EXPECT_EQ(q.orderBys()[0].Field, "a");
  EXPECT_FALSE(q.orderBys()[0].Descending);
  EXPECT_EQ(q.orderBys()[1].Field, "b");
  EXPECT_TRUE(q.orderBys()[1].Descending);
  EXPECT_EQ(q.limit(), 5);
  EXPECT_EQ(q.offset(), -2);
  EXPECT_EQ(q.selectCols(), (std::vector<std::string>{"k", "id"}));
  EXPECT_EQ(&q.table(), t_);
}

// Position 4 is past the four fields, so the name is empty and the type 0, and buildScanPlan skips
// such an index.
TEST_F(QueryPlanTest, LeadingColumnOfMeta) {
  IndexMeta m;
  m.FieldIDs[0] = 2;
  EXPECT_EQ(fieldNameFromMeta(m, t_->Fields()), "Name");
  EXPECT_EQ(fieldTypeFromMeta(m, t_->Fields()), 6);
  m.FieldIDs[0] = 4;  // past the end
  EXPECT_EQ(fieldNameFromMeta(m, t_->Fields()), "");
  EXPECT_EQ(fieldTypeFromMeta(m, t_->Fields()), 0);
}

// Equality on the primary key gives one closed span with equal ends; a storesRows kind is returned
// at once with no condition left over.
TEST_F(QueryPlanTest, EqualityPlans) {
  Index("pk_t", 2, 0);
  Index("by_k", 5, 1);
  auto p = Plan(Eq("id", 5, 4));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.Name(), "pk_t");
  EXPECT_EQ(p->handler, index::Compose().GetHandler(2));
  ASSERT_EQ(p->ranges.size(), 1u);
  EXPECT_EQ(p->ranges[0].startKey, (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(p->ranges[0].endKey, p->ranges[0].startKey);
  EXPECT_TRUE(p->ranges[0].startInclusive);
  EXPECT_TRUE(p->ranges[0].endInclusive);
  EXPECT_EQ(p->order, types::OpsFor(4));
  EXPECT_TRUE(p->isPrimary);
  EXPECT_EQ(p->remainingCond, nullptr);

  p = Plan(Eq("k", 5, 3));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.Name(), "by_k");
  EXPECT_EQ(p->handler, index::Compose().GetHandler(5));
  ASSERT_EQ(p->ranges.size(), 1u);
  EXPECT_EQ(p->ranges[0].startKey, BE32(5));
  EXPECT_EQ(p->ranges[0].endKey, BE32(5));
  EXPECT_TRUE(p->ranges[0].startInclusive);
  EXPECT_TRUE(p->ranges[0].endInclusive);
  EXPECT_FALSE(p->isPrimary);
  EXPECT_EQ(p->remainingCond, nullptr);

  // Each of these conditions gives no bound on any index (or names the unindexed "m"), so every
  // one falls back to a full scan.
  EXPECT_FALSE(Plan(nullptr));
  EXPECT_FALSE(Plan(Not(Eq("k", 1, 3))));
  EXPECT_FALSE(Plan(Eq("m", 1, 4)));
  EXPECT_FALSE(Plan(Eq("k", std::uint64_t{5}, 4)));  // another type than the column's
  EXPECT_FALSE(Plan(Or(Eq("k", 1, 3), Eq("k", 2, 3))));
}

// The secondary plan is only held while the loop goes on, so the primary index listed later still
// replaces it once the condition bounds "id".
TEST_F(QueryPlanTest, PrimaryBeatsSecondaryWhereverItStands) {
  Index("by_k", 5, 1);
  Index("pk_t", 2, 0);
  ConditionPtr gt = Gt("k", 3, 3);

  auto p = Plan(gt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.Name(), "by_k");
  EXPECT_FALSE(p->isPrimary);
  ASSERT_EQ(p->ranges.size(), 1u);
  EXPECT_EQ(p->ranges[0].startKey, BE32(3));
  EXPECT_FALSE(p->ranges[0].startInclusive);
  // Gt makes the start exclusive, and the end is closed at the type's greatest value.
  EXPECT_EQ(p->ranges[0].endKey, BE32(0x7FFFFFFF));  // the greatest int32

  p = Plan(And(gt, Eq("id", 7, 4)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.Name(), "pk_t");
  EXPECT_TRUE(p->isPrimary);
  // Only the "id" term is covered by the primary range; the "k" term is left to test on each row.
  EXPECT_EQ(p->remainingCond, gt);
}

// Indexes with no handler are passed over, and the first usable secondary ("a") is held and never
// displaced by "b"; Le and Ge merge into the single span [1, 9].
TEST_F(QueryPlanTest, FirstUsableSecondaryInCatalogOrder) {
  Index("unregistered", 0, 1);  // no handler under codes 0 and 0x85: never chosen
  Index("unregistered_too", 0x85, 1);
  Index("a", 3, 1);
  Index("b", 5, 1);
  auto p = Plan(And(Le("k", 9, 3), Ge("k", 1, 3)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.Name(), "a");
  ASSERT_EQ(p->ranges.size(), 1u);
  EXPECT_EQ(p->ranges[0].startKey, BE32(1));
  EXPECT_EQ(p->ranges[0].endKey, BE32(9));
}

// The high bit of the flag byte makes IsHighBitSet skip record "a"; the directory is reloaded and
// t_ looked up again so the planner reads the changed catalog.
TEST_F(QueryPlanTest, FlaggedRecordIsNeverChosen) {
  Index("a", 3, 1);
  Index("b", 5, 1);
  // Mark record "a" deleted on its catalog page and load the directory again.
  const page::PageID first = t_->indexMeta().hdr().PageID;
  page::PageBuf* pg = mem_.Page(first);
  ASSERT_NE(pg, nullptr);
  (*pg)[index_meta::kFirstRecord + index_meta::kFlag] = 0x80;
  ASSERT_TRUE(dir_.Init(dir_.hdr().PageID));
  t_ = dir_.Find("t");
  ASSERT_NE(t_, nullptr);
  auto p = Plan(Eq("k", 1, 3));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.Name(), "b");
}

// After DropField, by_m's leading column yields no usable name or width, so neither an integer nor
// a byte value can select it.
TEST_F(QueryPlanTest, DroppedLeadingColumnIsNeverChosen) {
  Index("by_m", 5, 3);
  ASSERT_TRUE(t_->DropField("m"));
  EXPECT_FALSE(Plan(Eq("m", 1, 4)));
  EXPECT_FALSE(Plan(Eq("m", Bytes{}, 6)));
}

TEST_F(QueryPlanTest, ByteColumnBounds) {
  Index("by_name", 5, 2);
  const Bytes longer(40, 'x');
  auto p = Plan(Ge("Name", longer, 6));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->ranges.size(), 1u);
  EXPECT_EQ(p->ranges[0].startKey, Bytes(32, 'x'));  // cut to the column's width
  EXPECT_EQ(p->ranges[0].endKey, std::nullopt);
  // A text value is not turned into a key; the condition is tested on every row.
  EXPECT_FALSE(Plan(Eq("Name", std::string("bob"), 6)));
}

// The time kind both stores rows and scans beyond its bounds, so it beats by_k, and the whole
// condition is kept as remainingCond.
TEST_F(QueryPlanTest, TimeIndexKeepsWholeCondition) {
  // Use the real time handler when it is registered, a stub otherwise.
  if (index::Compose().GetHandler(1) == nullptr) testing::StubIndex::Register(1);
  Index("by_k", 5, 1);
  Index("ts", 1, 1);
  ConditionPtr c = And(Ge("k", 1, 3), Like("Name", "a%"));
  auto p = Plan(c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.Name(), "ts");
  EXPECT_TRUE(p->isPrimary);
  ASSERT_EQ(p->ranges.size(), 1u);
  EXPECT_EQ(p->ranges[0].startKey, BE32(1));
  EXPECT_EQ(p->remainingCond, c);
}

// The room a query makes up front: the key count of bounded ranges on the primary key,
// the row count whenever the plan cannot bound it more tightly.
TEST_F(QueryPlanTest, MaxRowsBoundsPrimaryKeyRanges) {
  Index("pk_t", 2, 0);
  Index("by_k", 5, 1);
  for (std::uint64_t id = 1; id <= 50; ++id) {
    ASSERT_TRUE(t_->InsertRow({{"id", id}, {"k", std::int32_t(id % 3)}}));
  }
  struct Case {
    const char* what;
    ConditionPtr cond;
    std::uint64_t want;
  };
  // Worked bounds: [10, 20) gives span 10 plus 1 less one excluded end = 10; (10, 20) gives 9;
  // crossed ends are skipped, giving 0; a missing end, a span of at least 50 or a non-unique index
  // gives the row count, 50.
  const Case cases[] = {
      {"no condition", nullptr, 50},
      {"key equality", Eq("id", 7, 4), 1},
      {"half-open range", And(Ge("id", 10, 4), Lt("id", 20, 4)), 10},
      {"open range", And(Gt("id", 10, 4), Lt("id", 20, 4)), 9},
      {"closed range", And(Ge("id", 10, 4), Le("id", 20, 4)), 11},
      {"empty range", And(Gt("id", 20, 4), Lt("id", 10, 4)), 0},
      {"one bound only", Ge("id", 45, 4), 50},
      {"wider than the table", And(Ge("id", 1, 4), Le("id", 1000000, 4)), 50},
      {"two ranges", Or(Lt("id", 3, 4), And(Gt("id", 40, 4), Le("id", 42, 4))), 50},
      {"secondary index", Eq("k", 1, 3), 50},
  };
  for (const Case& c : cases) {
    Query q(*t_);
    if (c.cond) q.Where(c.cond);
    EXPECT_EQ(q.MaxRows(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kyvo::core
