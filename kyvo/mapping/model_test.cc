/*
 * Tests ParseModel and its pieces on small record types, each built to hit one rule: default
 * column types by kind, column names and types from tags, unsupported kinds and how their errors
 * are wrapped, non-record inputs, flattening of embedded parts, moving the key to the front, and
 * the implicit key for records without a base. ExpectColumns checks AllFields and CoreFields
 * together, since CoreFields is copied from AllFields.
 */
#include "kyvo/mapping/model.h"

#include "kyvo/mapping/convert.h"

#include <gtest/gtest.h>

#include <map>

#include "kyvo/testing/person_records.h"

namespace kyvo {
namespace {

using testing::PersonV1;
using testing::PersonV3;

using core::types::FieldType;

struct Reading : TimeSeriesModel {
  double Value = 0;
};
// The time-series base makes "_ts" the key and the time index the primary index.
KYVO_RECORD(Reading, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(Value));

// Untagged fields take their column type from their kind alone; S and Raw show the text and
// byte-sequence defaults.
struct Untagged {
  std::string S;
  Bytes Raw;
  bool B = false;
  float F32 = 0;
  double F64 = 0;
  std::int8_t I8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  long long LL = 0;
};
KYVO_RECORD(Untagged, KYVO_FIELD(S), KYVO_FIELD(Raw), KYVO_FIELD(B), KYVO_FIELD(F32),
            KYVO_FIELD(F64), KYVO_FIELD(I8), KYVO_FIELD(U16), KYVO_FIELD(U32), KYVO_FIELD(U64),
            KYVO_FIELD(LL));

struct Point {
  std::int32_t X = 0;
};
KYVO_RECORD(Point, KYVO_FIELD(X));

// Maps, nested records and integer vectors have no column type.
struct WithMap {
  std::map<std::string, int> Counts;
};
KYVO_RECORD(WithMap, KYVO_FIELD(Counts));

struct WithNested {
  Point P;
};
KYVO_RECORD(WithNested, KYVO_FIELD(P));

struct WithInts {
  std::vector<std::int32_t> Ints;
};
KYVO_RECORD(WithInts, KYVO_FIELD(Ints));

// The same unsupported fields, inside an embedded part.
struct EmbedsMap : BaseModel, WithMap {};
KYVO_RECORD(EmbedsMap, KYVO_EMBED(BaseModel), KYVO_EMBED(WithMap));
struct EmbedsNested : WithNested {};
KYVO_RECORD(EmbedsNested, KYVO_EMBED(WithNested));

// An embedded part that is not a base, holding its own embedded part.
struct Audit {
  std::string By;
};
// The tag renames the column to "by" and makes it 16 bytes wide.
KYVO_RECORD(Audit, KYVO_FIELD(By, "by,16byte"));
struct Stamped : Audit {
  std::int16_t Rev = 0;
};
KYVO_RECORD(Stamped, KYVO_EMBED(Audit), KYVO_FIELD(Rev));
struct Doc : BaseModel, Stamped {
  std::string Title;
};
// BaseModel is described last, so the key entry starts at the end and has to be moved to the
// front.
KYVO_RECORD(Doc, KYVO_FIELD(Title), KYVO_EMBED(Stamped), KYVO_EMBED(BaseModel));

struct NoBase {
  std::string Name;
  std::int32_t N = 0;
};
KYVO_RECORD(NoBase, KYVO_FIELD(Name), KYVO_FIELD(N));

struct BothBases : BaseModel, TimeSeriesModel {
  std::int32_t X = 0;
};
// Two bases: the TimeSeriesModel described last becomes the key.
KYVO_RECORD(BothBases, KYVO_EMBED(BaseModel), KYVO_FIELD(X), KYVO_EMBED(TimeSeriesModel));

// BaseModel reached only through another part is an ordinary field.
struct Keyed : BaseModel {};
KYVO_RECORD(Keyed, KYVO_EMBED(BaseModel));
struct DeepKey : Keyed {
  std::string Name;
};
// BaseModel sits one level below the top, where it is not treated as a base.
KYVO_RECORD(DeepKey, KYVO_EMBED(Keyed), KYVO_FIELD(Name));

struct Empty {};
KYVO_RECORD(Empty);

struct Col {
  std::string name;
  FieldType type;
};

void ExpectColumns(const ModelInfo& m, const std::vector<Col>& want) {
  ASSERT_EQ(m.AllFields.size(), want.size());
  ASSERT_EQ(m.CoreFields.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.AllFields[i].ColName, want[i].name) << i;
    EXPECT_EQ(m.AllFields[i].FieldType, want[i].type) << i;
    // CoreFields must mirror AllFields one to one.
    EXPECT_EQ(m.CoreFields[i].FieldName, want[i].name) << i;
    EXPECT_EQ(m.CoreFields[i].FieldType, want[i].type) << i;
  }
}

TEST(ParseModelTest, PersonV1) {
  Result<ModelInfo> m = ParseModel<PersonV1>();
  ASSERT_TRUE(m) << m.error().message();
  // Name is tagged 32 bytes wide (6); Age is an int (4).
  ExpectColumns(*m, {{"_id", 4}, {"Name", 6}, {"Age", 4}});
  EXPECT_EQ(m->AllFields[0].Name, "ID");
  EXPECT_EQ(m->AllFields[0].Kind, ValueKind::Uint64);
  EXPECT_EQ(m->AllFields[0].Index, 0);
  ASSERT_EQ(m->Fields.size(), 2u);
  EXPECT_EQ(m->Fields[0].Name, "Name");
  // Indexes of ordinary fields count from 0 without the key.
  EXPECT_EQ(m->Fields[0].Index, 0);
  EXPECT_EQ(m->Fields[0].Kind, ValueKind::String);
  EXPECT_EQ(m->Fields[1].Name, "Age");
  EXPECT_EQ(m->Fields[1].Index, 1);
  EXPECT_EQ(m->Fields[1].Kind, ValueKind::Int);
  EXPECT_EQ(m->PKField, "_id");
  EXPECT_EQ(m->PKIndex, 0);
  EXPECT_EQ(m->CorePKField, 0);
  EXPECT_TRUE(m->PKInStruct);
  EXPECT_FALSE(m->IsTimeSeries);
  EXPECT_EQ(m->GetIndexType(), core::page::IndexTypePrimary);
  EXPECT_EQ(m->StructType, &RecordTypeOf<PersonV1>());

  // A pointer to a record is described like the record.
  Result<ModelInfo> p = ParseModel(TypeOf<PersonV1*>());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->StructType, &RecordTypeOf<PersonV1>());
  ExpectColumns(*p, {{"_id", 4}, {"Name", 6}, {"Age", 4}});
}

TEST(ParseModelTest, PersonV3AndTimeSeries) {
  Result<ModelInfo> v3 = ParseModel<PersonV3>();
  ASSERT_TRUE(v3);
  // City comes from a 32-byte tag and Score from an int32-sized column.
  ExpectColumns(*v3, {{"_id", 4}, {"Name", 6}, {"City", 6}, {"Score", 3}});

  Result<ModelInfo> ts = ParseModel<Reading>();
  ASSERT_TRUE(ts);
  ExpectColumns(*ts, {{"_ts", 4}, {"Value", 4}});
  EXPECT_EQ(ts->AllFields[0].Name, "TS");
  EXPECT_EQ(ts->PKField, "_ts");
  EXPECT_TRUE(ts->IsTimeSeries);
  EXPECT_TRUE(ts->PKInStruct);
  EXPECT_EQ(ts->GetIndexType(), core::page::IndexTypeTime);
}

TEST(ParseModelTest, UntaggedFieldsTakeTheirTypeFromTheirKind) {
  Result<ModelInfo> m = ParseModel<Untagged>();
  ASSERT_TRUE(m) << m.error().message();
  // The text S gets the 256-byte column (9) and the byte sequence Raw the dynamic one (10).
  ExpectColumns(*m, {{"_id", 4},
                     {"S", 9},
                     {"Raw", 10},
                     {"B", 1},
                     {"F32", 3},
                     {"F64", 4},
                     {"I8", 1},
                     {"U16", 2},
                     {"U32", 3},
                     {"U64", 4},
                     {"LL", 4}});
}

TEST(ParseModelTest, TagsNameColumnsAndPickTypes) {
  struct Case {
    ValueKind kind;
    const char* tag;
    const char* col;
    FieldType type;
  };
  // Each row is a kind, a tag, the expected column name and the expected type. An empty first part
  // keeps the field name, and a tag without a type word falls back to the kind.
  const Case cases[] = {
      {ValueKind::String, "user_name,32byte", "user_name", 6},
      {ValueKind::String, "32byte,user_name", "F", 6},
      {ValueKind::String, ",64byte", "F", 7},
      {ValueKind::String, "name,", "name", 9},
      {ValueKind::String, "a, 32byte", "a", 9},  // " 32byte" is no type word
      {ValueKind::String, "", "F", 9},
      {ValueKind::String, "x,omit,dynamic,8byte", "x", 10},
      {ValueKind::Int, "1byte", "F", 1},
      {ValueKind::Uint, "8byte", "F", 4},  // the tag rescues an unmapped kind
  };
  for (const Case& c : cases) {
    RecordField f{.name = "F",
                  .kind = c.kind,
                  .type = &TypeOf<std::string>(),
                  .type_name = "std::string",
                  .tag = c.tag};
    // The index given to parseField becomes the definition's Index unchanged.
    Result<FieldDef> d = parseField(5, f);
    ASSERT_TRUE(d) << c.tag;
    EXPECT_EQ(d->Name, "F");
    EXPECT_EQ(d->ColName, c.col) << c.tag;
    EXPECT_EQ(d->FieldType, c.type) << c.tag;
    EXPECT_EQ(d->Index, 5);
  }

  // A type word wins over the kind, but not one whose column cannot hold the field: a
  // text in an int32 column would read back empty.
  RecordField text{.name = "F",
                   .kind = ValueKind::String,
                   .type = &TypeOf<std::string>(),
                   .type_name = "std::string",
                   .tag = "4byte"};
  Result<FieldDef> refused = parseField(5, text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrColumnCannotHold)) << refused.error().message();
  // The message names the field, its C++ type and the refused column type.
  EXPECT_EQ(refused.error().message(),
            "the column type cannot hold the field: field F (std::string), column type int32");

  EXPECT_EQ(parseTag("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parseTag("name,"), (std::vector<std::string>{"name"}));
  EXPECT_EQ(parseTag(",64byte"), (std::vector<std::string>{"", "64byte"}));
  EXPECT_EQ(parseTag("a, 32byte"), (std::vector<std::string>{"a", " 32byte"}));
  EXPECT_TRUE(parseTag("").empty());
}

TEST(ParseModelTest, UnsupportedTypes) {
  // Kinds with no default column type and no tag all fail with the field's type name.
  for (ValueKind k : {ValueKind::Uint, ValueKind::Uintptr, ValueKind::Pointer, ValueKind::Other}) {
    RecordField f{.name = "Count",
                  .kind = k,
                  .type = &TypeOf<std::uint64_t>(),
                  .type_name = "uint",
                  .tag = std::nullopt};
    Result<FieldDef> d = parseField(0, f);
    ASSERT_FALSE(d) << KindName(k);
    EXPECT_EQ(d.error().message(), "unsupported type: uint");
  }

  struct Case {
    Result<ModelInfo> got;
    const char* want;
  };
  const Case cases[] = {
      {ParseModel<WithMap>(), "field Counts: unsupported type: std::map<std::string, int>"},
      {ParseModel<WithNested>(), "field P: unsupported type: Point"},
      {ParseModel<WithInts>(), "field Ints: unsupported type: std::vector<int>"},
      // Inside an embedded part the error is not wrapped.
      {ParseModel<EmbedsMap>(), "unsupported type: std::map<std::string, int>"},
      {ParseModel<EmbedsNested>(), "unsupported type: Point"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // The wrapped error stays reachable.
  Result<ModelInfo> m = ParseModel<WithMap>();
  // The "field Counts: " prefix wraps the original error, which cause() still returns.
  ASSERT_NE(m.error().cause(), nullptr);
  EXPECT_EQ(m.error().cause()->message(), "unsupported type: std::map<std::string, int>");
}

TEST(ParseModelTest, NonStructs) {
  Result<ModelInfo> n = ParseModel(TypeOf<std::int64_t>());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "kyvo: obj must be a struct, got int");
  Result<ModelInfo> p = ParseModel(TypeOf<std::int32_t*>());
  ASSERT_FALSE(p);
  // The pointer is unwrapped once before the kind check, so the message names int32, not pointer.
  EXPECT_EQ(p.error().message(), "kyvo: obj must be a struct, got int32");
  Result<ModelInfo> s = ParseModel(TypeOf<std::string>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "kyvo: obj must be a struct, got string");
}

TEST(ParseModelTest, EmbeddedPartsAndKeyPlacement) {
  // Doc: Title, Stamped{Audit{By}, Rev}, BaseModel. The key moves to the front; the
  // ordinary fields keep their order and count through the embedded parts.
  Result<ModelInfo> m = ParseModel<Doc>();
  ASSERT_TRUE(m) << m.error().message();
  // Title, By and Rev keep their declared order behind the key; By's column is "by", as its tag
  // says.
  ExpectColumns(*m, {{"_id", 4}, {"Title", 9}, {"by", 5}, {"Rev", 2}});
  EXPECT_EQ(m->PKIndex, 0);
  EXPECT_EQ(m->CorePKField, 0);
  EXPECT_EQ(m->AllFields[0].Index, 0);
  ASSERT_EQ(m->Fields.size(), 3u);
  EXPECT_EQ(m->Fields[0].Index, 0);
  EXPECT_EQ(m->Fields[1].Name, "By");
  // By is counted across two levels of embedding, between Title and Rev.
  EXPECT_EQ(m->Fields[1].Index, 1);
  EXPECT_EQ(m->Fields[2].Index, 2);
  EXPECT_TRUE(m->PKInStruct);

  // Both bases: the later one is the key and stands first.
  Result<ModelInfo> both = ParseModel<BothBases>();
  ASSERT_TRUE(both);
  // _ts moves to the front and _id moves up one to position 1.
  ExpectColumns(*both, {{"_ts", 4}, {"_id", 4}, {"X", 3}});
  EXPECT_EQ(both->PKField, "_ts");
  EXPECT_TRUE(both->IsTimeSeries);
  EXPECT_EQ(both->AllFields[0].Index, 0);
  EXPECT_EQ(both->AllFields[1].Index, 1);
  // Both key entries are kept out of Fields.
  EXPECT_EQ(both->Fields.size(), 1u);
}

TEST(ParseModelTest, RecordsWithoutABaseGetAnImplicitKey) {
  Result<ModelInfo> e = ParseModel<Empty>();
  ASSERT_TRUE(e);
  // A record with no fields still gets the key column.
  ExpectColumns(*e, {{"_id", 4}});
  EXPECT_FALSE(e->PKInStruct);
  EXPECT_EQ(e->PKField, "_id");
  EXPECT_TRUE(e->Fields.empty());

  Result<ModelInfo> n = ParseModel<NoBase>();
  ASSERT_TRUE(n);
  ExpectColumns(*n, {{"_id", 4}, {"Name", 9}, {"N", 3}});
  EXPECT_FALSE(n->PKInStruct);
  EXPECT_EQ(n->PKIndex, 0);
  EXPECT_EQ(n->Fields[0].Index, 0);

  // BaseModel met below the top level is walked like any part: its ID becomes the
  // ordinary column "_id", and the record still gets the implicit key column.
  Result<ModelInfo> d = ParseModel<DeepKey>();
  ASSERT_TRUE(d);
  // Two columns named "_id": the implicit key and the ordinary ID reached through Keyed.
  ExpectColumns(*d, {{"_id", 4}, {"_id", 4}, {"Name", 9}});
  EXPECT_FALSE(d->PKInStruct);
  EXPECT_EQ(d->Fields[0].Name, "ID");
}

}  // namespace
}  // namespace kyvo
