/*
 * Tests Table's row-image code against an in-memory page store. It covers encoding under the
 * active version, decoding under each row's own version as columns are added, dropped and revived,
 * the static slot comparisons, and row insertion through a registered stub index. Each
 * TableRowTest starts from a fresh "person" table of _id (type 4, 8 bytes), Name (type 6, 32
 * bytes) and Age (type 4). Its images are therefore 49 bytes: a version byte, then slots at
 * offsets 1, 9 and 41. The insertion test also rereads the table record through a second TablePage
 * to check when the row count reaches it.
 */
#include <gtest/gtest.h>

#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/memory_pages.h"
#include "kyvo/testing/stub_index.h"

namespace kyvo::core {
namespace {

using testing::MemoryPages;
using types::FieldValue;

class TableRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Version 1 lists the three columns in this order, which fixes the slot offsets the tests
    // below check.
    auto t = dir_.Create("person", {{4, "_id"}, {6, "Name"}, {4, "Age"}});
    ASSERT_TRUE(t);
    t_ = *t;
  }

  // Decoded rows as "name=value" texts, for readable comparisons.
  static std::vector<std::string> Show(const std::vector<FieldValue>& row) {
    std::vector<std::string> out;
    for (const FieldValue& fv : row) {
      std::string v = ValueToString(fv.Value);
      if (const Bytes* b = std::get_if<Bytes>(&fv.Value)) {
        v = std::string(b->begin(), b->end());
        // For an all-zero slot find_last_not_of gives npos, and npos + 1 wraps to 0, so an empty
        // column such as City shows as "City=" with nothing after it.
        v.erase(v.find_last_not_of('\0') + 1);
      }
      out.push_back(fv.FieldName + "=" + v);
    }
    return out;
  }

  MemoryPages mem_;
  // Declared after mem_ so the handle it takes comes from an already constructed store.
  TablePage dir_{mem_.Handle()};
  Table* t_ = nullptr;
};

// Age 25 is 0x19, which becomes the last byte of its big-endian slot in the expected image below.
const std::vector<FieldValue> kAlice = {
    {"_id", std::uint64_t{1}}, {"Name", ToBytes("Alice")}, {"Age", std::uint64_t{25}}};

TEST_F(TableRowTest, EncodesTheExampleRow) {
  const Bytes img = t_->serializeRow(kAlice);
  // Version byte 1, then _id 1 as eight big-endian bytes, then the five letters of Alice, padded
  // below with 27 zeros to fill the 32-byte Name slot.
  Bytes want = {1, 0, 0, 0, 0, 0, 0, 0, 1, 'A', 'l', 'i', 'c', 'e'};
  want.resize(want.size() + 27, 0);
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 0x19}) want.push_back(b);
  // 1 + 8 + 32 + 8 = 49, the same sum calcRowDataSize makes over the active version's columns.
  EXPECT_EQ(img.size(), 49u);
  EXPECT_EQ(img, want);
  EXPECT_EQ(t_->calcRowDataSize(), 49u);

  // Order does not matter; unknown names are ignored; missing columns stay zero; the
  // first of two values for a column wins.
  const Bytes partial = t_->serializeRow({{"City", ToBytes("Oslo")},
                                          {"Name", ToBytes("Alice")},
                                          {"_id", std::uint64_t{1}},
                                          {"_id", std::uint64_t{2}}});
  // Only the last eight bytes, the Age slot, differ. City matches no column, and the second _id is
  // never used because serializeRow takes the first value whose name maps to the column.
  Bytes noAge = want;
  std::fill(noAge.end() - 8, noAge.end(), 0);
  EXPECT_EQ(partial, noAge);
}

TEST_F(TableRowTest, LongByteValuesAreCutAtTheSlot) {
  const Bytes img = t_->serializeRow({{"Name", Bytes(40, 'x')}, {"Age", std::uint64_t{7}}});
  // Name's slot is bytes 9 to 40, so the 40-byte value keeps only its first 32, and Age still
  // starts at 41, unshifted.
  EXPECT_EQ(Bytes(img.begin() + 9, img.begin() + 41), Bytes(32, 'x'));
  EXPECT_EQ(LoadBE64(&img[41]), 7u);
}

TEST_F(TableRowTest, ValuesOfTheWrongKindLeaveTheSlotZero) {
  // Each added column makes a new version, so the image below is laid out under version 4. That is
  // why want[0] is taken from activeVersion rather than written as a literal.
  ASSERT_TRUE(t_->AddField(1, "u8"));
  ASSERT_TRUE(t_->AddField(2, "i16"));
  ASSERT_TRUE(t_->AddField(3, "i32"));
  // Every value is a variant kind its column's type does not store: signed for the unsigned _id,
  // std::string for the byte column Name, double for Age, and mismatched or empty kinds for the
  // small integers.
  const Bytes img = t_->serializeRow({{"_id", std::int64_t{5}},
                                      {"Name", std::string("text is not bytes")},
                                      {"Age", 2.5},
                                      {"u8", std::int8_t{1}},
                                      {"i16", std::uint16_t{1}},
                                      {"i32", NoValue{}}});
  // 1 + 8 + 32 + 8 + 1 + 2 + 4 = 56 bytes, since types 1, 2 and 3 take 1, 2 and 4 bytes.
  Bytes want(1 + 8 + 32 + 8 + 1 + 2 + 4, 0);
  want[0] = t_->activeVersion();
  EXPECT_EQ(img, want);
}

TEST_F(TableRowTest, DecodesEachRowUnderItsOwnVersion) {
  const Bytes v1 = t_->serializeRow(kAlice);
  EXPECT_EQ(Show(t_->deserializeRow(v1)),
            (std::vector<std::string>{"_id=1", "Name=Alice", "Age=25"}));
  // Adding City makes version 2. v1's leading byte still names version 1, so it decodes with the
  // three old columns and no City.
  ASSERT_TRUE(t_->AddField(6, "City"));
  EXPECT_EQ(Show(t_->deserializeRow(v1)),
            (std::vector<std::string>{"_id=1", "Name=Alice", "Age=25"}));
  // Dropping sets Age's dropped bit, which deserializeRow skips in every version. fieldSize clears
  // that bit, so the slot still counts toward the offsets of later columns.
  ASSERT_TRUE(t_->DropField("Age"));
  EXPECT_EQ(Show(t_->deserializeRow(v1)), (std::vector<std::string>{"_id=1", "Name=Alice"}));
  // The dropped column keeps its slot in version-1 rows.
  EXPECT_EQ(t_->getVersionedOffset(v1, 2), std::optional<std::uint16_t>{41});
  // Serialized under version 3, whose columns are _id, Name and City: 73 bytes, with City at
  // offset 41 where Age sat in version 1.
  const Bytes v3 = t_->serializeRow({{"_id", std::uint64_t{2}}, {"City", ToBytes("Oslo")}});
  EXPECT_EQ(v3.size(), 1u + 8 + 32 + 32);
  EXPECT_EQ(t_->getVersionedOffset(v3, 2), std::nullopt);
  EXPECT_EQ(t_->getVersionedOffset(v3, 3), std::optional<std::uint16_t>{41});
  // Age still exists as a dropped column, so AddField revives it at position 2 with its old type
  // and appends it to the new version's column list.
  ASSERT_TRUE(t_->AddField(4, "Age"));
  EXPECT_EQ(Show(t_->deserializeRow(v1)),
            (std::vector<std::string>{"_id=1", "Name=Alice", "Age=25"}));
  // The revived column is last in rows of the new version.
  const Bytes v4 = t_->serializeRow(kAlice);
  EXPECT_EQ(Show(t_->deserializeRow(v4)),
            (std::vector<std::string>{"_id=1", "Name=Alice", "City=", "Age=25"}));

  // Decoded values carry the column type's value kind and the whole slot.
  const auto row = t_->deserializeRow(v1);
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(row[0].Value));
  EXPECT_EQ(std::get<Bytes>(row[1].Value).size(), 32u);

  Bytes unknown = v1;
  // No version 99 exists, so the layout lookup fails and both decoding and offset lookup give
  // nothing.
  unknown[0] = 99;
  EXPECT_TRUE(t_->deserializeRow(unknown).empty());
  EXPECT_EQ(t_->getVersionedOffset(unknown, 0), std::nullopt);
  EXPECT_TRUE(t_->deserializeRow(Bytes{}).empty());
  EXPECT_EQ(t_->getVersionedOffset(Bytes{}, 0), std::nullopt);
  // A short image yields the columns whose slots it holds whole.
  EXPECT_EQ(Show(t_->deserializeRow(Bytes(v1.begin(), v1.begin() + 45))),
            (std::vector<std::string>{"_id=1", "Name=Alice"}));
}

// A row image holding one slot at offset 1.
Bytes Slot(std::initializer_list<std::uint8_t> bytes) {
  // Filled with 1 so the leading byte reads as version 1; the comparisons below only read the slot
  // at the offset they are given.
  Bytes row(1 + bytes.size(), 1);
  std::copy(bytes.begin(), bytes.end(), row.begin() + 1);
  return row;
}

// Calls the static compare functions directly at offset 1, so no table or version is involved.
// Each case gives a column type code, the operand, the operator and the expected answer.
TEST(TableCompareTest, Comparisons) {
  const Bytes bob = [] {
    Bytes r = Slot({'b', 'o', 'b'});
    // Type 6 slots are 32 bytes, so the image is padded to 1 + 32.
    r.resize(33, 0);
    return r;
  }();
  // -5 in two's complement, big-endian, in two and four bytes; it orders below 3 only because
  // these types compare as signed.
  const Bytes i16m5 = Slot({0xFF, 0xFB});
  const Bytes i32m5 = Slot({0xFF, 0xFF, 0xFF, 0xFB});
  const Bytes i64s7 = Slot({0, 0, 0, 0, 0, 0, 0, 7});
  const Bytes u8s5 = Slot({5});
  const Bytes i16s5 = Slot({0, 5});

  enum Op { kEq, kGe, kLe, kGt, kLt };
  struct Case {
    const char* what;
    const Bytes& row;
    types::FieldType type;
    Value value;
    Op op;
    bool want;
  } cases[] = {
      {"text equals text", bob, 6, std::string("bob"), kEq, true},
      {"text equals bytes with trailing zeros", bob, 6, Bytes{'b', 'o', 'b', 0, 0}, kEq, true},
      {"text is not trimmed", bob, 6, std::string("bob\0", 4), kEq, false},
      // Byte columns order bytewise, trailing zeros ignored, as their index keys do.
      {"text orders bytewise", bob, 6, std::string("a"), kGe, true},
      {"text Ge equal", bob, 6, std::string("bob"), kGe, true},
      {"text Gt", bob, 6, std::string("a"), kGt, true},
      {"text Lt", bob, 6, std::string("boba"), kLt, true},
      {"bytes with zeros are not greater", bob, 6, Bytes{'b', 'o', 'b', 0}, kGt, false},
      {"text vs number", bob, 6, std::uint64_t{1}, kEq, false},
      {"unknown type", bob, 11, std::string("bob"), kEq, false},
      {"dropped code", bob, 6 | 0x80, std::string("bob"), kEq, false},
      {"short text slot", Slot({'b'}), 6, std::string("b"), kEq, false},
      // int16 and int32 order as signed numbers.
      {"int16 -5 >= 3", i16m5, 2, std::int16_t{3}, kGe, false},
      {"int16 -5 < 3", i16m5, 2, std::int16_t{3}, kLt, true},
      {"int16 -5 == -5", i16m5, 2, std::int16_t{-5}, kEq, true},
      {"int16 5 >= 5", i16s5, 2, std::int16_t{5}, kGe, true},
      {"int16 5 <= 5", i16s5, 2, std::int16_t{5}, kLe, true},
      {"int16 5 > 5", i16s5, 2, std::int16_t{5}, kGt, false},
      {"int16 5 < 5", i16s5, 2, std::int16_t{5}, kLt, false},
      {"int32 -5 > 3", i32m5, 3, std::int32_t{3}, kGt, false},
      {"int32 -5 < 3", i32m5, 3, std::int32_t{3}, kLt, true},
      {"int32 -5 > -6", i32m5, 3, std::int32_t{-6}, kGt, true},
      {"int64 7 <= 7", i64s7, 4, std::uint64_t{7}, kLe, true},
      {"int64 7 <= 8", i64s7, 4, std::uint64_t{8}, kLe, true},
      {"int64 7 <= 6", i64s7, 4, std::uint64_t{6}, kLe, false},
      {"int64 7 < 8", i64s7, 4, std::uint64_t{8}, kLt, true},
      // int8 and int64 order as unsigned numbers.
      {"int8 5 >= 4", u8s5, 1, std::uint8_t{4}, kGe, true},
      {"int8 5 >= 5", u8s5, 1, std::uint8_t{5}, kGe, true},
      {"int8 5 > 4", u8s5, 1, std::uint8_t{4}, kGt, true},
      {"int8 5 < 200", u8s5, 1, std::uint8_t{200}, kLt, true},
      {"int64 7 < 2^63", i64s7, 4, std::uint64_t{1} << 63, kLt, true},
      {"wrong kind int16", i16s5, 2, std::int32_t{5}, kEq, false},
      {"wrong kind int64", i64s7, 4, std::int64_t{7}, kGe, false},
      {"wrong kind int32 strict", i32m5, 3, std::int64_t{3}, kGt, false},
      {"short int slot", Slot({0}), 2, std::int16_t{0}, kEq, false},
      {"short int slot ordered", Slot({0}), 4, std::uint64_t{0}, kLe, false},
  };
  // When CompareStored yields no order (wrong kind, unknown or dropped type, short slot), every
  // operator returns false. So Ge and Lt can both be false for the same pair, as the wrong-kind
  // cases show.
  for (const Case& c : cases) {
    bool got = false;
    switch (c.op) {
      case kEq:
        got = Table::compareValue(c.row, 1, c.type, c.value);
        break;
      case kGe:
        got = Table::compareGreaterOrEqual(c.row, 1, c.type, c.value);
        break;
      case kLe:
        got = Table::compareLessOrEqual(c.row, 1, c.type, c.value);
        break;
      case kGt:
        got = Table::compareGreater(c.row, 1, c.type, c.value);
        break;
      case kLt:
        got = Table::compareLess(c.row, 1, c.type, c.value);
        break;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Offsets past the image are quiet.
  EXPECT_FALSE(Table::compareValue(i64s7, 100, 4, std::uint64_t{7}));
  EXPECT_FALSE(Table::compareValue(bob, 100, 6, std::string("")));
}

TEST_F(TableRowTest, InsertRowNumbersRowsAndSkipsNoNumber) {
  // Type 200 is served by the stub, which records each pk, key and row it is given and fails while
  // its fail field is set.
  auto stub = testing::StubIndex::Register(200);
  // With a single index storeRow opens no Statement, so the stub's refusal is the whole outcome of
  // an insert.
  ASSERT_TRUE(t_->CreateIndex("pk_person", 200, {0}));
  auto pk = t_->InsertRow(kAlice);
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, 1u);
  EXPECT_EQ(t_->TotalRows(), 1u);
  ASSERT_EQ(stub->calls.size(), 1u);
  EXPECT_EQ(stub->calls[0].pk, 1u);
  EXPECT_EQ(stub->calls[0].row, t_->serializeRow(kAlice));

  stub->fail = Error("refused");
  auto refused = t_->InsertRow(kAlice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_EQ(t_->TotalRows(), 1u);
  // The stub saw the attempt numbered 2, yet TotalRows did not move. Because pk is TotalRows + 1,
  // the next successful insert reuses 2.
  EXPECT_EQ(stub->calls[1].pk, 2u);

  stub->fail.reset();
  pk = t_->InsertRow(kAlice);
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, 2u);

  // The count reaches the table record with the next write-back, which has the table
  // write its changed record first.
  TablePage stale(mem_.Handle());
  // A fresh directory read of the same pages shows the record as last saved, still at zero rows,
  // until saveChangedRecord writes it.
  ASSERT_TRUE(stale.Init(2));
  EXPECT_EQ(stale.Find("person")->TotalRows(), 0u);
  ASSERT_TRUE(t_->saveChangedRecord());
  TablePage reloaded(mem_.Handle());
  ASSERT_TRUE(reloaded.Init(2));
  EXPECT_EQ(reloaded.Find("person")->TotalRows(), 2u);
  // The write-back also kept the index declaration made before the inserts.
  EXPECT_EQ(reloaded.Find("person")->indexMeta().metas().size(), 1u);
}

}  // namespace
}  // namespace kyvo::core
