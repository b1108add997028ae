// Typed tables on tables the kyvo tool made: their key column has the name its user
// gave ("ID"), not the mapping layer's "_id" or "_ts". Schema synchronisation must keep
// that column and map the record's key field onto it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kyvo/db.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/table.h"
#include "kyvo/testing/typed_db_test.h"

namespace kyvo {
namespace {

using ::testing::ElementsAre;

struct Item : BaseModel {
  std::string Name;
  std::int32_t Qty = 0;
};
KYVO_RECORD(Item, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "32byte"), KYVO_FIELD(Qty));

struct Sample : TimeSeriesModel {
  std::int16_t A = 0;
};
KYVO_RECORD(Sample, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(A));

class ToolMadeTableTest : public testing::TypedDbTest {
 protected:
  // Makes table `name` as `kyvo create DB name ID:int64 ...` does: the columns as given,
  // then the primary index "pk_<name>" of `indexType` on the first column; inserts one
  // row with key 7 as `kyvo insert` would.
  void MakeAsTheTool(const std::string& name, std::vector<core::types::FieldInfo> columns,
                     std::uint8_t indexType) {
    Result<core::Table*> t = kyvo::internal::CoreDB(*db_).CreateTable(name, columns);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE((*t)->CreateIndex("pk_" + name, indexType, {0}));
    std::vector<core::types::FieldValue> row = {{"ID", std::uint64_t{7}}};
    ASSERT_TRUE((*t)->InsertRow(row));
  }

  std::vector<std::string> Columns(std::string_view name) {
    return kyvo::internal::CoreDB(*db_).FindTable(name)->GetActiveFieldNames();
  }
};

TEST_F(ToolMadeTableTest, RecordKeyMapsOntoTheTablesKeyColumn) {
  MakeAsTheTool("item", {{4, "ID"}, {6, "Name"}, {3, "Qty"}}, core::page::IndexTypePrimary);
  {
    Table<Item> items = Use<Item>("item");
    EXPECT_THAT(Columns("item"), ElementsAre("ID", "Name", "Qty"));
    Item added{{}, "bolt", 40};
    ASSERT_TRUE(items.Insert(&added));
    EXPECT_EQ(added.ID, 8u);  // one above the tool's row
    Item chosen{{100}, "nut", 3};
    ASSERT_TRUE(items.Insert(&chosen));

    Result<std::vector<Item>> found = items.Where("ID", "=", std::uint64_t{8}).Find();
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().Name, "bolt");
    EXPECT_EQ(found->front().Qty, 40);
  }
  // Again after a reopen, and every row by a full read in key order.
  ASSERT_TRUE(db_->Close());
  Result<DB> again = Open(DbPath());
  ASSERT_TRUE(again) << again.error().message();
  db_.emplace(std::move(*again));
  Table<Item> items = Use<Item>("item");
  Result<std::vector<Item>> all = items.FindAll();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::uint64_t> keys;
  for (const Item& i : *all) keys.push_back(i.ID);
  EXPECT_THAT(keys, ElementsAre(7u, 8u, 100u));
  EXPECT_THAT(Columns("item"), ElementsAre("ID", "Name", "Qty"));
}

TEST_F(ToolMadeTableTest, TimeSeriesRecordKeyMapsOntoTheTablesKeyColumn) {
  MakeAsTheTool("samples", {{4, "ID"}, {2, "A"}}, core::page::IndexTypeTime);
  Table<Sample> samples = Use<Sample>("samples");
  EXPECT_THAT(Columns("samples"), ElementsAre("ID", "A"));
  Sample s{{20}, -3};
  ASSERT_TRUE(samples.Insert(&s));
  Result<std::vector<Sample>> found = samples.Where("A", "=", std::int64_t{-3}).Find();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().TS, 20u);
  EXPECT_EQ(found->front().A, -3);
}

}  // namespace
}  // namespace kyvo
