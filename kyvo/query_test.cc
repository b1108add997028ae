#include "kyvo/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kyvo/db.h"
#include "kyvo/table.h"
#include "kyvo/testing/person_records.h"
#include "kyvo/testing/typed_db_test.h"

namespace kyvo {
namespace {

using testing::PersonV1;
using testing::PersonV3;

using core::ConditionKind;
using core::ConditionPtr;
using ::testing::ElementsAre;

// A field whose column is named apart from the field, and one of type int16.
struct Account : BaseModel {
  std::string UserName;
  std::int16_t Level = 0;
};
KYVO_RECORD(Account, KYVO_EMBED(BaseModel), KYVO_FIELD(UserName, "user_name,16byte"),
            KYVO_FIELD(Level));

Bytes Padded(std::string_view s, std::size_t n) {
  Bytes b(n, 0);
  std::copy_n(s.begin(), std::min(s.size(), n), b.begin());
  return b;
}

TEST(NormalizeCondValueTest, GivesTheColumnsStoredForm) {
  struct Case {
    const char* what;
    Value in;
    core::types::FieldType code;
    Value want;
  };
  const Case cases[] = {
      {"int to int8 keeps the low byte", std::int64_t{300}, 1, std::uint8_t{44}},
      {"negative to int8", std::int32_t{-1}, 1, std::uint8_t{255}},
      {"int to int16", std::int64_t{-2}, 2, std::int16_t{-2}},
      {"wide to int16 wraps", std::uint32_t{70000}, 2, std::int16_t{4464}},
      {"int32 stays", std::int32_t{90}, 3, std::int32_t{90}},
      {"negative to int64 as bits", std::int64_t{-1}, 4, std::numeric_limits<std::uint64_t>::max()},
      {"float truncated", 2.9, 4, std::uint64_t{2}},
      {"negative float to int32", -2.5, 3, std::int32_t{-2}},
      {"text to a number is 0", std::string("12"), 4, std::uint64_t{0}},
      {"bool to a number", true, 3, std::int32_t{1}},
      {"text to 32byte is zero-filled", std::string("Beijing"), 6, Padded("Beijing", 32)},
      {"long text is cut at the width", std::string(20, 'a'), 5, Padded(std::string(16, 'a'), 16)},
      {"text to dynamic takes 12 bytes", std::string("abc"), 10, Padded("abc", 12)},
      {"bytes stay as they are", ToBytes("xy"), 6, ToBytes("xy")},
      {"number to a byte column stays", std::int32_t{5}, 6, std::int32_t{5}},
      {"text with an unknown code", std::string("abc"), 0, Bytes{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeCondValue(c.in, c.code), c.want) << c.what;
  }
}

class TypedQueryTest : public testing::TypedDbTest {
 protected:
  // Fills "person" through PersonV3 with the rows of the demo's third phase.
  Table<PersonV3> People() {
    Table<PersonV3> t = Use<PersonV3>();
    struct Row {
      const char* name;
      const char* city;
      std::int32_t score;
    };
    for (const Row& r :
         {Row{"Alice", "", 70}, Row{"Bob", "Beijing", 88}, Row{"Charlie", "Shanghai", 95},
          Row{"Diana", "Beijing", 91}, Row{"Eve", "Shenzhen", 60}}) {
      PersonV3 p;
      p.Name = r.name;
      p.City = r.city;
      p.Score = r.score;
      EXPECT_TRUE(t.Insert(&p));
    }
    return t;
  }
};

const core::ComparisonCondition& Comparison(const ConditionPtr& c) {
  return static_cast<const core::ComparisonCondition&>(*c);
}

TEST_F(TypedQueryTest, OperatorWordsPickTheirCondition) {
  Table<PersonV3> t = Use<PersonV3>();
  Query<PersonV3> q = t.Query();
  struct Case {
    const char* op;
    ConditionKind kind;
  };
  const Case cases[] = {
      {"=", ConditionKind::kEq},   {"==", ConditionKind::kEq},  {"eq", ConditionKind::kEq},
      {"<", ConditionKind::kLt},   {"lt", ConditionKind::kLt},  {"<=", ConditionKind::kLe},
      {"le", ConditionKind::kLe},  {"lte", ConditionKind::kLe}, {">", ConditionKind::kGt},
      {"gt", ConditionKind::kGt},  {">=", ConditionKind::kGe},  {"ge", ConditionKind::kGe},
      {"gte", ConditionKind::kGe}, {"Gt", ConditionKind::kEq},  {"LIKE", ConditionKind::kEq},
      {"", ConditionKind::kEq},    {"~", ConditionKind::kEq},
  };
  for (const Case& c : cases) {
    ConditionPtr cond = q.buildCondition({"Score", c.op, std::int32_t{90}});
    ASSERT_EQ(cond->Kind(), c.kind) << "op '" << c.op << "'";
    EXPECT_EQ(Comparison(cond).Field, "Score");
    EXPECT_EQ(Comparison(cond).Value, Value(std::int32_t{90}));
    EXPECT_EQ(Comparison(cond).Type, 3);
  }
  for (const char* op : {"!=", "<>"}) {
    ConditionPtr cond = q.buildCondition({"City", op, std::string("Beijing")});
    ASSERT_EQ(cond->Kind(), ConditionKind::kNot) << op;
    const ConditionPtr& inner = static_cast<const core::NotCondition&>(*cond).Cond;
    ASSERT_EQ(inner->Kind(), ConditionKind::kEq);
    EXPECT_EQ(Comparison(inner).Value, Value(Padded("Beijing", 32)));
    EXPECT_EQ(Comparison(inner).Type, 6);
  }

  ConditionPtr like = q.buildCondition({"Name", "like", std::string("Al%")});
  ASSERT_EQ(like->Kind(), ConditionKind::kLike);
  EXPECT_EQ(static_cast<const core::LikeCondition&>(*like).Field, "Name");
  EXPECT_EQ(static_cast<const core::LikeCondition&>(*like).Pattern, "Al%");

  ConditionPtr likeNumber = q.buildCondition({"Score", "like", std::int64_t{5}});
  ASSERT_EQ(likeNumber->Kind(), ConditionKind::kEq);
  EXPECT_EQ(Comparison(likeNumber).Value, Value(std::int32_t{5}));
}

TEST_F(TypedQueryTest, FieldTypeComesFromTheTableThenTheDescription) {
  Table<Account> accounts = Use<Account>("accounts");
  Query<Account> q = accounts.Query();
  EXPECT_EQ(q.findFieldType("user_name"), 5);  // active column
  EXPECT_EQ(q.findFieldType("UserName"), 5);   // the field's own name
  EXPECT_EQ(q.findFieldType("Level"), 2);
  EXPECT_EQ(q.findFieldType("_id"), 4);

  ConditionPtr foo = q.buildCondition({"Foo", "=", std::string("x")});
  ASSERT_EQ(foo->Kind(), ConditionKind::kEq);
  EXPECT_EQ(Comparison(foo).Field, "Foo");
  EXPECT_EQ(Comparison(foo).Value, Value(std::uint64_t{0}));
  EXPECT_EQ(Comparison(foo).Type, 4);

  // The condition names the column as written, even when the type came from a field name.
  ConditionPtr byField = q.buildCondition({"UserName", "=", std::string("bob")});
  EXPECT_EQ(Comparison(byField).Field, "UserName");
  EXPECT_EQ(Comparison(byField).Type, 5);

  // A column dropped from the stored table takes its type from the description of an
  // older typed table that still has the field.
  Table<PersonV3> v3 = Use<PersonV3>();
  Use<PersonV1>();  // drops City and Score
  EXPECT_FALSE(db_->coreDB().FindTable("person")->GetActiveFieldType("City"));
  Query<PersonV3> old = v3.Query();
  EXPECT_EQ(old.findFieldType("City"), 6);
  EXPECT_EQ(old.findFieldType("Score"), 3);
}

TEST_F(TypedQueryTest, ClausesJoinTwoAtATimeAndBoundsAboveZeroAreHandedOn) {
  Table<PersonV3> t = Use<PersonV3>();
  Query<PersonV3> one = t.Where("Score", ">", std::int32_t{1});
  EXPECT_EQ(one.buildCoreQuery().whereCond()->Kind(), ConditionKind::kGt);

  Query<PersonV3> three = t.Where("Score", ">", std::int32_t{1});
  three.Where("City", "=", std::string("x")).Where("Name", "like", std::string("A%"));
  ConditionPtr c = three.buildCoreQuery().whereCond();
  ASSERT_EQ(c->Kind(), ConditionKind::kAnd);
  const auto& outer = static_cast<const core::AndCondition&>(*c).Conditions;
  ASSERT_EQ(outer.size(), 2u);
  ASSERT_EQ(outer[0]->Kind(), ConditionKind::kAnd);
  EXPECT_EQ(outer[1]->Kind(), ConditionKind::kLike);
  const auto& inner = static_cast<const core::AndCondition&>(*outer[0]).Conditions;
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0]->Kind(), ConditionKind::kGt);
  EXPECT_EQ(inner[1]->Kind(), ConditionKind::kEq);

  EXPECT_EQ(t.Query().buildCoreQuery().whereCond(), nullptr);

  Query<PersonV3> bounded = t.Query();
  bounded.OrderBy("Score", true).OrderBy("Name").Limit(3).Offset(2);
  core::Query cq = bounded.buildCoreQuery();
  ASSERT_EQ(cq.orderBys().size(), 2u);
  EXPECT_EQ(cq.orderBys()[0].Field, "Score");
  EXPECT_TRUE(cq.orderBys()[0].Descending);
  EXPECT_FALSE(cq.orderBys()[1].Descending);
  EXPECT_EQ(cq.limit(), 3);
  EXPECT_EQ(cq.offset(), 2);

  for (std::int64_t n : {0, -1}) {
    Query<PersonV3> q = t.Query();
    q.Limit(n).Offset(n);
    EXPECT_EQ(q.buildCoreQuery().limit(), 0);
    EXPECT_EQ(q.buildCoreQuery().offset(), 0);
  }
}

std::vector<std::string> Names(const Result<std::vector<PersonV3>>& r) {
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  if (r) {
    for (const PersonV3& p : *r) names.push_back(p.Name);
  }
  return names;
}

TEST_F(TypedQueryTest, FindsRecordsThroughTheEngine) {
  Table<PersonV3> empty = Use<PersonV3>("empty");
  Result<std::vector<PersonV3>> none = empty.FindAll();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Table<PersonV3> t = People();
  Result<std::vector<PersonV3>> all = t.FindAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[1].ID, 2u);
  EXPECT_EQ((*all)[1].Name, "Bob");
  EXPECT_EQ((*all)[1].City, "Beijing");
  EXPECT_EQ((*all)[1].Score, 88);
  EXPECT_EQ((*all)[4].Score, 60);

  EXPECT_THAT(Names(t.Where("Score", ">=", 90).Find()), ElementsAre("Charlie", "Diana"));
  // A text literal travels as text, not as a bool.
  EXPECT_THAT(Names(t.Where("City", "=", "Beijing").Find()), ElementsAre("Bob", "Diana"));
  EXPECT_THAT(Names(t.Where("City", "<>", "Beijing").Find()),
              ElementsAre("Alice", "Charlie", "Eve"));
  EXPECT_THAT(Names(t.Where("Name", "like", "%e").Find()), ElementsAre("Alice", "Charlie", "Eve"));
  EXPECT_THAT(Names(t.Where("City", "=", "Beijing").Where("Score", ">", 90).Find()),
              ElementsAre("Diana"));
  EXPECT_THAT(Names(t.Where("_id", "=", 3).Find()), ElementsAre("Charlie"));
  EXPECT_THAT(Names(t.Where("ID", "<=", 2).Find()), ElementsAre());  // no column "ID"

  Query<PersonV3> ordered = t.Query();
  ordered.OrderBy("Score", true);
  EXPECT_THAT(Names(ordered.Find()), ElementsAre("Charlie", "Diana", "Bob", "Alice", "Eve"));
  ordered.Offset(1).Limit(2);
  EXPECT_THAT(Names(ordered.Find()), ElementsAre("Diana", "Bob"));

  // Find runs again against the table's current rows.
  Query<PersonV3> beijing = t.Where("City", "=", "Beijing");
  PersonV3 frank;
  frank.Name = "Frank";
  frank.City = "Beijing";
  ASSERT_TRUE(t.Insert(&frank));
  EXPECT_THAT(Names(beijing.Find()), ElementsAre("Bob", "Diana", "Frank"));
}

TEST_F(TypedQueryTest, SecondaryIndexServesTheSameRecordsAsAFullScan) {
  Table<PersonV3> t = Use<PersonV3>();
  ASSERT_TRUE(t.CreateIndex("idx_score", "Score"));
  for (int i = 0; i < 300; ++i) {
    PersonV3 p;
    p.Name = "n" + std::to_string(i);
    p.Score = (i * 37) % 101;
    ASSERT_TRUE(t.Insert(&p));
  }
  Result<std::vector<PersonV3>> all = t.FindAll();
  ASSERT_TRUE(all);
  std::vector<std::string> want;
  for (const PersonV3& p : *all) {
    if (p.Score >= 40 && p.Score < 45) want.push_back(p.Name);
  }
  Result<std::vector<PersonV3>> ranged = t.Where("Score", ">=", 40).Where("Score", "<", 45).Find();
  std::vector<std::string> got = Names(ranged);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 15u);
}

}  // namespace
}  // namespace kyvo
