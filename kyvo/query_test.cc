/*
 * Checks the typed query layer from its smallest pieces to whole runs. It starts with value
 * conversion (normalizeCondValue) and operator words (ParseWhereOp), which need no database. On
 * the TypedDbTest fixture it then checks the condition each clause builds, how names resolve to
 * columns, and how clauses, sort keys and bounds form the engine's query. Last come results read
 * through Find, indexes, cursors and integer fields of each signedness. Many expectations rely on
 * People inserting five rows whose IDs 1 to 5 follow insertion order. The helpers Built,
 * BuiltQuery and Names record a failed Result as a test failure instead of stopping.
 */
#include "kyvo/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/db.h"
#include "kyvo/mapping/internal.h"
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
  // Its column is named "user_name" by the KYVO_FIELD tag below, so resolveColumn can be checked
  // with a field name and a column name that differ.
  std::string UserName;
  // An int16_t field; the resolve test expects type code 2 and a signed reading for it.
  std::int16_t Level = 0;
};
// The tag gives UserName the column "user_name"; the resolve test expects type code 5 for that
// column. KYVO_EMBED(BaseModel) brings in the key field ID, stored as "_id".
KYVO_RECORD(Account, KYVO_EMBED(BaseModel), KYVO_FIELD(UserName, "user_name,16byte"),
            KYVO_FIELD(Level));

// Returns exactly `n` bytes: the first bytes of `s`, then zeros. For example, Padded("xy", 4)
// gives 'x', 'y', 0, 0, and a text longer than `n` is cut to `n` bytes.
Bytes Padded(std::string_view s, std::size_t n) {
  Bytes b(n, 0);
  std::copy_n(s.begin(), std::min(s.size(), n), b.begin());
  return b;
}

// The cases call normalizeCondValue directly, with no table. The codes used are: 1 to 4 integer
// types; 5 and 6 byte columns that the cases fill to 16 and 32 bytes; 10 a byte column that keeps
// the text's own length; 0 a code the registry does not hold, which returns the value untouched.
TEST(NormalizeCondValueTest, GivesTheColumnsStoredForm) {
  struct Case {
    const char* what;
    Value in;
    core::types::FieldType code;
    Value want;
  };
  const Case cases[] = {
      // Numbers stay as given: the comparison places them by value (never wrapped).
      {"int beyond int8 stays", std::int64_t{300}, 1, std::int64_t{300}},
      {"negative stays", std::int32_t{-1}, 1, std::int32_t{-1}},
      {"wide stays", std::uint32_t{70000}, 2, std::uint32_t{70000}},
      {"int32 stays", std::int32_t{90}, 3, std::int32_t{90}},
      {"fraction stays", 2.9, 4, 2.9},
      {"negative fraction stays", -2.5, 3, -2.5},
      {"bool stays", true, 3, true},
      {"text to a number is 0", std::string("12"), 4, std::uint64_t{0}},
      {"text to 32byte is zero-filled", std::string("Beijing"), 6, Padded("Beijing", 32)},
      {"long text is cut at the width", std::string(20, 'a'), 5, Padded(std::string(16, 'a'), 16)},
      {"text to dynamic as its bytes", std::string("abc"), 10, ToBytes("abc")},
      {"bytes to the column's width", ToBytes("xy"), 6, Padded("xy", 32)},
      // As a record field of a number stores it in a byte column.
      {"number to a byte column", std::int32_t{5}, 5, Padded(std::string("\0\0\0\0\0\0\0\x05", 8), 16)},
      {"text with an unknown code", std::string("abc"), 0, std::string("abc")},
  };
  // `c.what` is streamed into the failure message, so a failing case is named.
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeCondValue(c.in, c.code), c.want) << c.what;
  }
}

class TypedQueryTest : public testing::TypedDbTest {
 protected:
  // Fills "person" through PersonV3 with the rows of the demo's third phase.
  Table<PersonV3> People() {
    // Use without a name opens the "person" table that the existing comment refers to.
    Table<PersonV3> t = Use<PersonV3>();
    struct Row {
      const char* name;
      const char* city;
      std::int32_t score;
    };
    // Alice's City is the empty text, so later "<>" "Beijing" queries must still match her. Bob
    // gets ID 2 and Charlie ID 3, which FindsRecordsThroughTheEngine checks.
    for (const Row& r :
         {Row{"Alice", "", 70}, Row{"Bob", "Beijing", 88}, Row{"Charlie", "Shanghai", 95},
          Row{"Diana", "Beijing", 91}, Row{"Eve", "Shenzhen", 60}}) {
      PersonV3 p;
      p.Name = r.name;
      p.City = r.city;
      p.Score = r.score;
      // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
      // returns a Table; a failed insert is reported and the table is still returned.
      EXPECT_TRUE(t.Insert(&p));
    }
    return t;
  }
};

// Requires `c` to be a comparison condition (kEq, kLt and the like). Callers check or expect its
// Kind before they read Field, Value or Type through it.
const core::ComparisonCondition& Comparison(const ConditionPtr& c) {
  return static_cast<const core::ComparisonCondition&>(*c);
}

// On failure it records the error message and gives nullptr, so a following ASSERT_NE on the
// pointer ends the case.
ConditionPtr Built(const Result<ConditionPtr>& c) {
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

// Unwraps the engine's query built by buildCoreQuery, first recording any error message as a test
// failure.
core::Query BuiltQuery(const Result<core::Query>& q) {
  EXPECT_TRUE(q) << q.error().message();
  return *q;
}

// Case does not matter ("EQ", "LtE"), but the word must be exact. A trailing space, "=>", "ne"
// (not in the table) and a misspelling are all refused.
TEST(ParseWhereOpTest, WordsMatchRegardlessOfCase) {
  struct Case {
    const char* word;
    std::optional<WhereOp> want;
  } cases[] = {
      {"=", WhereOp::kEq},   {"==", WhereOp::kEq},  {"eq", WhereOp::kEq},    {"EQ", WhereOp::kEq},
      {"!=", WhereOp::kNe},  {"<>", WhereOp::kNe},  {"<", WhereOp::kLt},     {"lt", WhereOp::kLt},
      {"<=", WhereOp::kLe},  {"le", WhereOp::kLe},  {"LtE", WhereOp::kLe},   {">", WhereOp::kGt},
      {"Gt", WhereOp::kGt},  {">=", WhereOp::kGe},  {"ge", WhereOp::kGe},    {"GTE", WhereOp::kGe},
      {"like", WhereOp::kLike}, {"LIKE", WhereOp::kLike},
      {"", std::nullopt},    {"~", std::nullopt},   {"=>", std::nullopt},   {"eq ", std::nullopt},
      {"ne", std::nullopt},  {"liek", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWhereOp(c.word), c.want) << "'" << c.word << "'";
}

// Every word is applied to Score, the int32 column of type 3. The value 90 must come back
// unchanged, and the condition must name the column.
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
      {"gte", ConditionKind::kGe}, {"Gt", ConditionKind::kGt},  {"LIKE", ConditionKind::kEq},
  };
  for (const Case& c : cases) {
    // buildCondition is public on QueryBase, so a single clause can be built without running the
    // query or calling validate.
    ConditionPtr cond = Built(q.buildCondition({"Score", c.op, std::int32_t{90}}));
    ASSERT_NE(cond, nullptr);
    ASSERT_EQ(cond->Kind(), c.kind) << "op '" << c.op << "'";
    EXPECT_EQ(Comparison(cond).Field, "Score");
    EXPECT_EQ(Comparison(cond).Value, Value(std::int32_t{90}));
    EXPECT_EQ(Comparison(cond).Type, 3);
  }
  // Not-equal is built as a Not around an Eq. City has type 6, so "Beijing" is stored in the inner
  // condition as 32 zero-filled bytes.
  for (const char* op : {"!=", "<>"}) {
    ConditionPtr cond = Built(q.buildCondition({"City", op, std::string("Beijing")}));
    ASSERT_EQ(cond->Kind(), ConditionKind::kNot) << op;
    const ConditionPtr& inner = static_cast<const core::NotCondition&>(*cond).Cond;
    ASSERT_EQ(inner->Kind(), ConditionKind::kEq);
    EXPECT_EQ(Comparison(inner).Value, Value(Padded("Beijing", 32)));
    EXPECT_EQ(Comparison(inner).Type, 6);
  }

  // "Like" with a text value keeps the pattern as written; it is neither padded nor converted.
  ConditionPtr like = Built(q.buildCondition({"Name", "Like", std::string("Al%")}));
  ASSERT_EQ(like->Kind(), ConditionKind::kLike);
  EXPECT_EQ(static_cast<const core::LikeCondition&>(*like).Field, "Name");
  EXPECT_EQ(static_cast<const core::LikeCondition&>(*like).Pattern, "Al%");

  // A number under "like" gives an equality condition, not a pattern.
  ConditionPtr likeNumber = Built(q.buildCondition({"Score", "like", std::int64_t{5}}));
  ASSERT_EQ(likeNumber->Kind(), ConditionKind::kEq);
  EXPECT_EQ(Comparison(likeNumber).Value, Value(std::int32_t{5}));

  // Each refused word fails with ErrUnknownOperator and the message quotes it, so the empty word
  // must appear as "".
  for (const char* op : {"", "~", "=>", "equals"}) {
    Result<ConditionPtr> bad = q.buildCondition({"Score", op, std::int32_t{90}});
    ASSERT_FALSE(bad) << "op '" << op << "'";
    EXPECT_TRUE(Is(bad.error(), ErrUnknownOperator));
    EXPECT_NE(bad.error().message().find("\"" + std::string(op) + "\""), std::string::npos)
        << bad.error().message();
  }
}

TEST_F(TypedQueryTest, NamesResolveToColumns) {
  // A separate "accounts" table holds the Account records, so names can be checked where a field
  // and its column are named differently.
  Table<Account> accounts = Use<Account>("accounts");
  Query<Account> q = accounts.Query();
  struct Case {
    const char* name;
    std::string column;
    core::types::FieldType type;
    core::types::NumberOrder order;
  } cases[] = {
      {"user_name", "user_name", 5, core::types::NumberOrder::kOfType},  // active column
      {"UserName", "user_name", 5, core::types::NumberOrder::kOfType},   // the field's own name
      {"Level", "Level", 2, core::types::NumberOrder::kSigned},          // an int16_t field
      {"_id", "_id", 4, core::types::NumberOrder::kUnsigned},            // the key, uint64_t
      {"ID", "_id", 4, core::types::NumberOrder::kUnsigned},
  };
  for (const Case& c : cases) {
    // The clause name defaults to "where"; only the column, its type and its number order are
    // checked here.
    Result<internal::ColumnRef> ref = q.resolveColumn(c.name);
    ASSERT_TRUE(ref) << c.name << ": " << ref.error().message();
    EXPECT_EQ(ref->column, c.column) << c.name;
    EXPECT_EQ(ref->type, c.type) << c.name;
    EXPECT_EQ(ref->order, c.order) << c.name;
  }

  // A name that is neither a column nor a field fails with ErrNoSuchColumn, and the message quotes
  // the name.
  Result<internal::ColumnRef> foo = q.resolveColumn("Foo");
  ASSERT_FALSE(foo);
  EXPECT_TRUE(Is(foo.error(), ErrNoSuchColumn));
  EXPECT_NE(foo.error().message().find("\"Foo\""), std::string::npos) << foo.error().message();

  // The condition names the column, also when the clause named the field.
  ConditionPtr byField = Built(q.buildCondition({"UserName", "=", std::string("bob")}));
  EXPECT_EQ(Comparison(byField).Field, "user_name");
  EXPECT_EQ(Comparison(byField).Type, 5);

  // A column dropped from the stored table takes its type from the description of an
  // older typed table that still has the field.
  Table<PersonV3> v3 = Use<PersonV3>();
  // Opening the same table as PersonV1 is what drops the columns; the PersonV3 handle `v3` opened
  // before is still used afterwards.
  Use<PersonV1>();  // drops City and Score
  // Reads the engine's table to confirm that City is no longer active, so the types resolved below
  // can only come from PersonV3's field description.
  EXPECT_FALSE(kyvo::internal::CoreDB(*db_).FindTable("person")->GetActiveFieldType("City"));
  Query<PersonV3> old = v3.Query();
  EXPECT_EQ(old.resolveColumn("City")->type, 6);
  EXPECT_EQ(old.resolveColumn("Score")->type, 3);
}

TEST_F(TypedQueryTest, ClausesJoinTwoAtATimeAndBoundsAboveZeroAreHandedOn) {
  Table<PersonV3> t = Use<PersonV3>();
  // One clause becomes the engine's condition itself, with no And around it.
  Query<PersonV3> one = t.Where("Score", ">", std::int32_t{1});
  EXPECT_EQ(BuiltQuery(one.buildCoreQuery()).whereCond()->Kind(), ConditionKind::kGt);

  Query<PersonV3> three = t.Where("Score", ">", std::int32_t{1});
  // Three clauses must nest as And(And(Score >, City =), Name like), in the order they were added.
  three.Where("City", "=", std::string("x")).Where("Name", "like", std::string("A%"));
  ConditionPtr c = BuiltQuery(three.buildCoreQuery()).whereCond();
  ASSERT_EQ(c->Kind(), ConditionKind::kAnd);
  const auto& outer = static_cast<const core::AndCondition&>(*c).Conditions;
  ASSERT_EQ(outer.size(), 2u);
  ASSERT_EQ(outer[0]->Kind(), ConditionKind::kAnd);
  EXPECT_EQ(outer[1]->Kind(), ConditionKind::kLike);
  const auto& inner = static_cast<const core::AndCondition&>(*outer[0]).Conditions;
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0]->Kind(), ConditionKind::kGt);
  EXPECT_EQ(inner[1]->Kind(), ConditionKind::kEq);

  // A query with no clauses gives the engine no condition at all (null).
  EXPECT_EQ(BuiltQuery(t.Query().buildCoreQuery()).whereCond(), nullptr);

  Query<PersonV3> bounded = t.Query();
  // Calls chain because each setter returns the query. Score descending is the first, most
  // significant key, and Name ascending the second.
  bounded.OrderBy("Score", true).OrderBy("Name").Limit(3).Offset(2);
  core::Query cq = BuiltQuery(bounded.buildCoreQuery());
  ASSERT_EQ(cq.orderBys().size(), 2u);
  EXPECT_EQ(cq.orderBys()[0].Field, "Score");
  EXPECT_TRUE(cq.orderBys()[0].Descending);
  EXPECT_FALSE(cq.orderBys()[1].Descending);
  EXPECT_EQ(cq.limit(), 3);
  EXPECT_EQ(cq.offset(), 2);

  // A limit or offset of 0 and of -1 are both left out, so the engine's query reads 0 for each.
  for (std::int64_t n : {0, -1}) {
    Query<PersonV3> q = t.Query();
    q.Limit(n).Offset(n);
    EXPECT_EQ(BuiltQuery(q.buildCoreQuery()).limit(), 0);
    EXPECT_EQ(BuiltQuery(q.buildCoreQuery()).offset(), 0);
  }
}

// On failure it records the message and returns no names, so the ElementsAre that follows fails
// with the cause shown.
std::vector<std::string> Names(const Result<std::vector<PersonV3>>& r) {
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  if (r) {
    for (const PersonV3& p : *r) names.push_back(p.Name);
  }
  return names;
}

TEST_F(TypedQueryTest, FindsRecordsThroughTheEngine) {
  // An empty table gives an empty vector, not an error.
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

  // Scores 95 (Charlie) and 91 (Diana) pass >= 90; Bob's 88 does not.
  EXPECT_THAT(Names(t.Where("Score", ">=", 90).Find()), ElementsAre("Charlie", "Diana"));
  // A text literal travels as text, not as a bool.
  EXPECT_THAT(Names(t.Where("City", "=", "Beijing").Find()), ElementsAre("Bob", "Diana"));
  // Alice's empty City is not "Beijing", so she matches along with Charlie and Eve.
  EXPECT_THAT(Names(t.Where("City", "<>", "Beijing").Find()),
              ElementsAre("Alice", "Charlie", "Eve"));
  EXPECT_THAT(Names(t.Where("Name", "like", "%e").Find()), ElementsAre("Alice", "Charlie", "Eve"));
  EXPECT_THAT(Names(t.Where("City", "=", "Beijing").Where("Score", ">", 90).Find()),
              ElementsAre("Diana"));
  // Both "_id" and the field name "ID" resolve to the key column, so IDs from insertion order
  // select rows.
  EXPECT_THAT(Names(t.Where("_id", "=", 3).Find()), ElementsAre("Charlie"));
  EXPECT_THAT(Names(t.Where("ID", "<=", 2).Find()), ElementsAre("Alice", "Bob"));  // "_id"

  Query<PersonV3> ordered = t.Query();
  ordered.OrderBy("Score", true);
  // Descending by score: 95, 91, 88, 70, 60.
  EXPECT_THAT(Names(ordered.Find()), ElementsAre("Charlie", "Diana", "Bob", "Alice", "Eve"));
  // Offset 1 skips Charlie and Limit 2 keeps the next two, Diana and Bob.
  ordered.Offset(1).Limit(2);
  EXPECT_THAT(Names(ordered.Find()), ElementsAre("Diana", "Bob"));

  // Find runs again against the table's current rows.
  Query<PersonV3> beijing = t.Where("City", "=", "Beijing");
  // Frank has no score set; he is inserted only after `beijing` was built, to show that Find reads
  // the current rows.
  PersonV3 frank;
  frank.Name = "Frank";
  frank.City = "Beijing";
  ASSERT_TRUE(t.Insert(&frank));
  EXPECT_THAT(Names(beijing.Find()), ElementsAre("Bob", "Diana", "Frank"));
}

TEST_F(TypedQueryTest, SecondaryIndexServesTheSameRecordsAsAFullScan) {
  Table<PersonV3> t = Use<PersonV3>();
  // The index is created on the empty table, before the rows are inserted.
  ASSERT_TRUE(t.CreateIndex("idx_score", "Score"));
  for (int i = 0; i < 300; ++i) {
    PersonV3 p;
    p.Name = "n" + std::to_string(i);
    // 37 and 101 share no factor, so scores jump about within 0 to 100 instead of rising with the
    // insertion order.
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
  // Both lists are sorted before comparing, because rows served through the index may come in a
  // different order than a full scan gives.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The count is fixed by the formula. Among i from 0 to 299, each score from 40 to 44 appears
  // three times, giving 15 rows.
  EXPECT_EQ(got.size(), 15u);
}

// Every way of running a typed query refuses a name that is neither a column nor a field,
// and an operator word that is no operator, naming it, before it reads anything.
TEST_F(TypedQueryTest, UnknownNamesAndOperatorsAreRefused) {
  Table<PersonV3> t = People();
  struct Case {
    const char* what;
    Query<PersonV3> q;
    // A reference to one of the global errors, which outlive the cases.
    const Error& want;
    const char* named;
  };
  Query<PersonV3> badOrder = t.Query();
  badOrder.OrderBy("Nope", true);
  // The first clause and the first sort key are valid, so the refusal must come from a later
  // entry: validate checks every clause, not only the first.
  Query<PersonV3> badSecondOrder = t.Where("Score", ">", 1);
  badSecondOrder.OrderBy("Score").OrderBy("Scroe");
  Query<PersonV3> badSecondWhere = t.Where("Score", ">", 1);
  badSecondWhere.Where("Citi", "=", "Beijing");
  const Case cases[] = {
      {"where on no column", t.Where("Nope", "=", 1), ErrNoSuchColumn, "\"Nope\""},
      {"where after a good clause", badSecondWhere, ErrNoSuchColumn, "\"Citi\""},
      {"order by no column", badOrder, ErrNoSuchColumn, "\"Nope\""},
      {"second order by", badSecondOrder, ErrNoSuchColumn, "\"Scroe\""},
      {"unknown word", t.Where("Score", "~", 90), ErrUnknownOperator, "\"~\""},
      {"empty word", t.Where("Score", "", 90), ErrUnknownOperator, "\"\""},
      {"misspelt word", t.Where("Name", "liek", "A%"), ErrUnknownOperator, "\"liek\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<PersonV3>> found = c.q.Find();
    ASSERT_FALSE(found);
    EXPECT_TRUE(Is(found.error(), c.want)) << found.error().message();
    EXPECT_NE(found.error().message().find(c.named), std::string::npos) << found.error().message();
    // Calling validate directly must give the same message Find gave, which shows Find failed in
    // validate before reading.
    Status st = c.q.validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), found.error().message());
  }
  // Operator words in any letter case.
  EXPECT_THAT(Names(t.Where("Score", "GT", 90).Find()), ElementsAre("Charlie", "Diana"));
  EXPECT_THAT(Names(t.Where("Name", "LIKE", "%e").Find()), ElementsAre("Alice", "Charlie", "Eve"));
  EXPECT_THAT(Names(t.Where("City", "Eq", "Beijing").Find()), ElementsAre("Bob", "Diana"));
  // Text columns order bytewise.
  EXPECT_THAT(Names(t.Where("Name", ">", "C").Find()), ElementsAre("Charlie", "Diana", "Eve"));
}

// Fields of every signedness in integer columns: each compares and sorts in its own
// signedness, with and without an index on the column.
struct Ledger : BaseModel {
  std::int64_t Delta = 0;    // "int64", read as signed
  std::uint64_t Count = 0;   // "int64", read as unsigned
  std::uint16_t Small = 0;   // "int16", read as unsigned
  std::int8_t Tiny = 0;      // "int8", read as signed
};
KYVO_RECORD(Ledger, KYVO_EMBED(BaseModel), KYVO_FIELD(Delta), KYVO_FIELD(Count), KYVO_FIELD(Small),
            KYVO_FIELD(Tiny));

TEST_F(TypedQueryTest, FieldsCompareAndSortInTheirOwnSignedness) {
  struct Row {
    std::int64_t delta;
    std::uint64_t count;
    std::uint16_t small;
    std::int8_t tiny;
  };
  // 2^63 + 5 is above the largest int64, so only an unsigned reading sorts it as the largest
  // count.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
  const Row rows[] = {{-7, 3, 40000, -1}, {12, big, 7, 5}, {0, 0, 65535, -128}, {-1, 9, 300, 127},
                      {5, 1, 0, 0}};
  // The plain and indexed tables have different names, so both exist side by side in the same
  // database.
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with indexes" : "without indexes");
    const std::string name = indexed ? "indexed" : "plain";
    Table<Ledger> t = Use<Ledger>(name);
    if (indexed) {
      for (const char* col : {"Delta", "Count", "Small", "Tiny"}) {
        ASSERT_TRUE(t.CreateIndex(std::string("by_") + col, col));
      }
    }
    for (const Row& r : rows) {
      Ledger l;
      l.Delta = r.delta;
      l.Count = r.count;
      l.Small = r.small;
      l.Tiny = r.tiny;
      ASSERT_TRUE(t.Insert(&l));
    }
    auto ids = [](const Result<std::vector<Ledger>>& found) {
      EXPECT_TRUE(found) << found.error().message();
      std::vector<std::uint64_t> out;
      for (const Ledger& l : found ? *found : std::vector<Ledger>{}) out.push_back(l.ID);
      return out;
    };
    // Only rows 1 (-7) and 4 (-1) are negative. A signed reading is required here, because an
    // unsigned one would place them above every other value.
    EXPECT_THAT(ids(t.Where("Delta", "<", 0).Find()), ElementsAre(1, 4));
    EXPECT_THAT(ids(t.Where("Delta", ">=", -1).Find()), ::testing::UnorderedElementsAre(2, 3, 4, 5));
    EXPECT_THAT(ids(t.Where("Count", ">", 5).Find()), ::testing::UnorderedElementsAre(2, 4));
    // 40000 (row 1) and 65535 (row 3) exceed 30000 only when the int16 column is read as unsigned.
    EXPECT_THAT(ids(t.Where("Small", ">", 30000).Find()), ::testing::UnorderedElementsAre(1, 3));
    // Rows 1 (-1) and 3 (-128) are negative only in the signed int8 reading.
    EXPECT_THAT(ids(t.Where("Tiny", "<", 0).Find()), ::testing::UnorderedElementsAre(1, 3));

    Query<Ledger> byDelta = t.Query();
    byDelta.OrderBy("Delta");
    // Ascending Delta is -7, -1, 0, 5, 12, which gives IDs 1, 4, 3, 5, 2.
    EXPECT_THAT(ids(byDelta.Find()), ElementsAre(1, 4, 3, 5, 2));
    // The clause holds for every row, so all five rows appear in the expected descending order.
    Query<Ledger> byDeltaDown = t.Where("Delta", ">", -100);
    byDeltaDown.OrderBy("Delta", true);
    EXPECT_THAT(ids(byDeltaDown.Find()), ElementsAre(2, 5, 3, 4, 1));
    Query<Ledger> byCount = t.Where("Count", ">=", 0);
    byCount.OrderBy("Count", true);
    // Descending Count is big, 9, 3, 1, 0, which gives 2, 4, 1, 5, 3.
    EXPECT_THAT(ids(byCount.Find()), ElementsAre(2, 4, 1, 5, 3));
    Query<Ledger> bySmall = t.Query();
    bySmall.OrderBy("Small");
    // Ascending Small is 0, 7, 300, 40000, 65535, which gives 5, 2, 4, 1, 3.
    EXPECT_THAT(ids(bySmall.Find()), ElementsAre(5, 2, 4, 1, 3));
    Query<Ledger> byTiny = t.Where("Tiny", "<=", 127);
    byTiny.OrderBy("Tiny");
    // Ascending Tiny is -128, -1, 0, 5, 127, which gives 3, 1, 5, 2, 4.
    EXPECT_THAT(ids(byTiny.Find()), ElementsAre(3, 1, 5, 2, 4));
  }
}

// A number compares with a column by its value in the field's reading, beyond the
// column's range and with a fraction too, with and without an index (where it used to be
// cut to the column's low bits or truncated).
TEST_F(TypedQueryTest, NumbersCompareByValue) {
  struct Row {
    std::int64_t delta;
    std::uint64_t count;
    std::uint16_t small;
    std::int8_t tiny;
  };
  // The same rows as the signedness test, except that row 2's Count is 9 instead of 2^63 + 5.
  const Row rows[] = {{-7, 3, 40000, -1}, {12, 9, 7, 5}, {0, 0, 65535, -128}, {-1, 9, 300, 127},
                      {5, 1, 0, 0}};
  struct Case {
    const char* field;
    const char* op;
    Value value;
    std::vector<std::uint64_t> ids;
  };
  // Each value is compared by its mathematical value, even beyond the column's range or with a
  // fraction. For example, Tiny < 0.5 holds for -1, -128 and 0 (IDs 1, 3, 5), and Small >= 299.5
  // holds for 40000, 65535 and 300 (IDs 1, 3, 4).
  const std::vector<Case> cases = {
      {"Tiny", "<", 128, {1, 2, 3, 4, 5}},
      {"Tiny", ">", -129, {1, 2, 3, 4, 5}},
      {"Tiny", "=", 255, {}},  // not -1's bits
      {"Tiny", "<", 0.5, {1, 3, 5}},
      {"Small", "<", 65536, {1, 2, 3, 4, 5}},
      {"Small", "=", -1, {}},  // not 65535's bits
      {"Small", ">=", 299.5, {1, 3, 4}},
      {"Delta", ">", 9223372036854775808.0, {}},
      {"Delta", "<", 12.5, {1, 2, 3, 4, 5}},
      {"Delta", "=", 12.0, {2}},
      {"Delta", "<", ~std::uint64_t{0}, {1, 2, 3, 4, 5}},  // not -1's bits
      {"Count", ">", -1, {1, 2, 3, 4, 5}},
      {"Count", "=", 3.5, {}},
      {"Count", "!=", 18446744073709551616.0, {1, 2, 3, 4, 5}},
  };
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with indexes" : "without indexes");
    Table<Ledger> t = Use<Ledger>(indexed ? "indexed" : "plain");
    if (indexed) {
      for (const char* col : {"Delta", "Count", "Small", "Tiny"}) {
        ASSERT_TRUE(t.CreateIndex(std::string("by_") + col, col));
      }
    }
    for (const Row& r : rows) {
      Ledger l;
      l.Delta = r.delta;
      l.Count = r.count;
      l.Small = r.small;
      l.Tiny = r.tiny;
      ASSERT_TRUE(t.Insert(&l));
    }
    for (const Case& c : cases) {
      Result<std::vector<Ledger>> found = t.Where(c.field, c.op, c.value).Find();
      ASSERT_TRUE(found) << found.error().message();
      std::vector<std::uint64_t> ids;
      for (const Ledger& l : *found) ids.push_back(l.ID);
      // IDs are sorted because the index path may return rows in another order.
      std::sort(ids.begin(), ids.end());
      // ValueToString prints the compared value, so the failing case can be identified.
      EXPECT_EQ(ids, c.ids) << c.field << " " << c.op << " " << ValueToString(c.value);
    }
  }
}


// A cursor yields what Find yields, in the same order, and holds nothing of the
// database between calls: the table can be read and changed while a cursor is open, and
// the cursor goes on with the records as they were when it was opened.
TEST_F(TypedQueryTest, CursorReadsTheAnswerAtTheCallersPace) {
  Table<PersonV3> t = People();
  // Takes the cursor by value and reads until Next gives false or an error, which it records.
  auto drain = [](Result<Cursor<PersonV3>> c) {
    std::vector<std::string> names;
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return names;
    PersonV3 p;
    for (;;) {
      Result<bool> got = c->Next(&p);
      EXPECT_TRUE(got) << got.error().message();
      if (!got || !*got) break;
      names.push_back(p.Name);
    }
    return names;
  };
  Query<PersonV3> ordered = t.Query();
  ordered.OrderBy("Score", true).Offset(1).Limit(3);
  // With the same order, offset and limit, the cursor must give exactly what Find gives, in the
  // same order.
  EXPECT_EQ(drain(ordered.OpenCursor()), Names(ordered.Find()));
  EXPECT_EQ(drain(t.Where("City", "=", "Beijing").OpenCursor()),
            (std::vector<std::string>{"Bob", "Diana"}));
  // When no row matches, opening still succeeds, and the first Next returns false.
  EXPECT_TRUE(drain(t.Where("Score", ">", 100).OpenCursor()).empty());

  // With no sort key, the records come in the engine's order; the first one read here is Alice.
  Result<Cursor<PersonV3>> c = t.Query().OpenCursor();
  ASSERT_TRUE(c);
  PersonV3 p;
  ASSERT_TRUE(c->Next(&p));
  EXPECT_EQ(p.Name, "Alice");
  // Between calls: a query, a delete and an insert run (they would wait forever if the
  // cursor held the database).
  EXPECT_THAT(Names(t.Where("Name", "=", "Bob").Find()), ElementsAre("Bob"));
  // Deletes ID 2 (Bob) while the cursor is open. Bob still appears in `rest` below because the
  // rows were gathered when the cursor was opened.
  Result<bool> removed = t.Delete(2);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  PersonV3 zoe;
  zoe.Name = "Zoe";
  // Zoe, inserted after the opening, is expected nowhere in the cursor's records.
  ASSERT_TRUE(t.Insert(&zoe));
  std::vector<std::string> rest;
  for (;;) {
    Result<bool> got = c->Next(&p);
    ASSERT_TRUE(got);
    if (!*got) break;
    rest.push_back(p.Name);
  }
  EXPECT_THAT(rest, ElementsAre("Bob", "Charlie", "Diana", "Eve"));
  // After the last record, Next keeps saying so and leaves the record alone.
  Result<bool> end = c->Next(&p);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // The failed Next left `p` holding the last record read.
  EXPECT_EQ(p.Name, "Eve");

  // A refused clause fails the opening, before anything is read.
  Result<Cursor<PersonV3>> bad = t.Where("Nope", "=", 1).OpenCursor();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrNoSuchColumn));
}

}  // namespace
}  // namespace kyvo
