/*
 * Tests the record description that KYVO_RECORD builds. It covers field order, names, tags and
 * embedding; the kind and readable type name each C++ type maps to; and access to members through
 * field addresses. It also covers loads and stores that convert between value kinds and cut to a
 * field's width, NewZero, and kind names. Several checks compare addresses, so they confirm
 * identity rather than equal copies.
 */
#include "kyvo/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

#include "kyvo/testing/person_records.h"

namespace kyvo {
namespace {

using testing::PersonV1;

struct Point {
  std::int32_t X = 0;
  std::int32_t Y = 0;
};
KYVO_RECORD(Point, KYVO_FIELD(X), KYVO_FIELD(Y));

// Has no KYVO_RECORD, so a field of this type has kind Other.
struct NotDescribed {
  int A = 0;
};

// Derives from a described struct without being described itself.
struct Undescribed : BaseModel {
  int B = 0;
};

// KindsFollowCxxTypes indexes these fields by position (14 Raw, 15 Ints, 16 Ptr, 18 Plain, 19
// Map), so reordering them breaks that test.
struct AllKinds {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I = 0;
  // As the kinds test shows, std::int64_t maps to Int and long long to Int64, while std::uint64_t
  // and unsigned long long both map to Uint64.
  long long LL = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  unsigned long long ULL = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  Bytes Raw;
  std::vector<std::int32_t> Ints;
  Point* Ptr = nullptr;
  Point Nested;
  NotDescribed Plain;
  std::map<std::string, int> Map;
  // Plain char is kind Other, not Int8.
  char C = 0;
};
KYVO_RECORD(AllKinds, KYVO_FIELD(B), KYVO_FIELD(I8), KYVO_FIELD(I16), KYVO_FIELD(I32),
            KYVO_FIELD(I), KYVO_FIELD(LL), KYVO_FIELD(U8), KYVO_FIELD(U16), KYVO_FIELD(U32),
            KYVO_FIELD(U64), KYVO_FIELD(ULL), KYVO_FIELD(F32), KYVO_FIELD(F64), KYVO_FIELD(S),
            KYVO_FIELD(Raw), KYVO_FIELD(Ints), KYVO_FIELD(Ptr), KYVO_FIELD(Nested),
            KYVO_FIELD(Plain), KYVO_FIELD(Map), KYVO_FIELD(C));

struct Empty {};
// A described struct with no fields has an empty field list.
KYVO_RECORD(Empty);

static_assert(internal::Described<PersonV1>);
// A description is not inherited: deriving from the described BaseModel does not make the derived
// type described.
static_assert(!internal::Described<Undescribed>, "a derived struct is not its base's description");
static_assert(!internal::Described<NotDescribed>);
static_assert(!internal::Described<int>);

TEST(RecordTest, DescribesFieldsInDeclaredOrder) {
  const RecordType& t = RecordTypeOf<PersonV1>();
  EXPECT_EQ(t.kind(), ValueKind::Struct);
  EXPECT_EQ(t.name(), "PersonV1");
  ASSERT_EQ(t.fields().size(), 3u);

  const RecordField& base = t.fields()[0];
  EXPECT_EQ(base.name, "BaseModel");
  EXPECT_TRUE(base.embedded);
  EXPECT_EQ(base.kind, ValueKind::Struct);
  EXPECT_EQ(base.type, &RecordTypeOf<BaseModel>());  // identity, not a copy
  EXPECT_FALSE(base.tag.has_value());

  const RecordField& name = t.fields()[1];
  EXPECT_EQ(name.name, "Name");
  EXPECT_FALSE(name.embedded);
  EXPECT_TRUE(name.is_public);
  EXPECT_EQ(name.kind, ValueKind::String);
  EXPECT_EQ(name.type_name, "std::string");
  // Tags are optional: a field without one has no value, not an empty string.
  EXPECT_EQ(name.tag, std::optional<std::string_view>("32byte"));

  const RecordField& age = t.fields()[2];
  EXPECT_EQ(age.kind, ValueKind::Int);
  EXPECT_FALSE(age.tag.has_value());

  const RecordType& bm = RecordTypeOf<BaseModel>();
  ASSERT_EQ(bm.fields().size(), 1u);
  EXPECT_EQ(bm.fields()[0].name, "ID");
  EXPECT_EQ(bm.fields()[0].kind, ValueKind::Uint64);
  EXPECT_EQ(bm.fields()[0].tag, std::optional<std::string_view>("_id"));
  const RecordType& ts = RecordTypeOf<TimeSeriesModel>();
  ASSERT_EQ(ts.fields().size(), 1u);
  EXPECT_EQ(ts.fields()[0].name, "TS");
  EXPECT_EQ(ts.fields()[0].tag, std::optional<std::string_view>("_ts"));

  EXPECT_TRUE(RecordTypeOf<Empty>().fields().empty());
}

TEST(RecordTest, KindsFollowCxxTypes) {
  struct Case {
    std::string_view field;
    ValueKind kind;
    // Names not checked here are checked by prefix or substring after the loop.
    std::string_view type_name;  // empty: not checked here
  };
  const Case cases[] = {
      {"B", ValueKind::Bool, "bool"},
      {"I8", ValueKind::Int8, "int8_t"},
      {"I16", ValueKind::Int16, "int16_t"},
      {"I32", ValueKind::Int32, "int32_t"},
      {"I", ValueKind::Int, "int64_t"},
      {"LL", ValueKind::Int64, "long long"},
      {"U8", ValueKind::Uint8, "uint8_t"},
      {"U16", ValueKind::Uint16, "uint16_t"},
      {"U32", ValueKind::Uint32, "uint32_t"},
      {"U64", ValueKind::Uint64, "uint64_t"},
      {"ULL", ValueKind::Uint64, "unsigned long long"},
      {"F32", ValueKind::Float32, "float"},
      {"F64", ValueKind::Float64, "double"},
      {"S", ValueKind::String, "std::string"},
      {"Raw", ValueKind::Sequence, "kyvo::Bytes"},
      {"Ints", ValueKind::Sequence, ""},
      {"Ptr", ValueKind::Pointer, ""},
      {"Nested", ValueKind::Struct, "Point"},
      {"Plain", ValueKind::Other, ""},
      {"Map", ValueKind::Other, ""},
      {"C", ValueKind::Other, "char"},
  };
  const RecordType& t = RecordTypeOf<AllKinds>();
  // The counts must match so that cases[i] lines up with fields()[i].
  ASSERT_EQ(t.fields().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const RecordField& f = t.fields()[i];
    EXPECT_EQ(f.name, cases[i].field);
    EXPECT_EQ(f.kind, cases[i].kind) << f.name;
    if (!cases[i].type_name.empty()) {
      EXPECT_EQ(f.type_name, cases[i].type_name) << f.name;
    }
  }
  // elem() gives the element type of sequences and pointers; for a pointer to Point it is Point's
  // own description.
  EXPECT_EQ(t.fields()[14].type->elem()->kind(), ValueKind::Uint8);
  EXPECT_EQ(t.fields()[15].type->elem()->kind(), ValueKind::Int32);
  EXPECT_EQ(t.fields()[16].type->elem(), &RecordTypeOf<Point>());
  // Undescribed types are named readably, never by their mangled names.
  EXPECT_NE(t.fields()[18].type_name.find("NotDescribed"), std::string_view::npos);
  // rfind(prefix, 0) == 0 tests that the name starts with the prefix.
  EXPECT_EQ(t.fields()[19].type_name.rfind("std::map<", 0), 0u) << t.fields()[19].type_name;
  EXPECT_EQ(t.fields()[15].type_name.rfind("std::vector<int", 0), 0u) << t.fields()[15].type_name;
}

TEST(RecordTest, AccessesMembersThroughTheDescription) {
  PersonV1 p;
  p.ID = 7;
  p.Name = "Alice";
  p.Age = -3;
  const RecordType& t = RecordTypeOf<PersonV1>();
  const RecordField& base = t.fields()[0];
  // An embedded field's Address yields the base subobject, and that base's own fields are
  // addressed from there.
  const void* base_addr = base.Address(static_cast<const void*>(&p));
  const RecordField& id = base.type->fields()[0];
  EXPECT_EQ(id.Address(base_addr), static_cast<const void*>(&p.ID));
  EXPECT_EQ(id.type->Load(id.Address(base_addr)), Value(std::uint64_t{7}));

  const RecordField& name = t.fields()[1];
  EXPECT_EQ(name.type->Load(name.Address(&p)), Value(std::string("Alice")));
  name.type->StoreString(name.Address(&p), "Bob");
  EXPECT_EQ(p.Name, "Bob");
  // StoreInt into a string field changes nothing, and StoreExact reports false when the value's
  // kind does not match the field.
  name.type->StoreInt(name.Address(&p), 5);  // does not fit: unchanged
  EXPECT_EQ(p.Name, "Bob");
  EXPECT_FALSE(name.type->StoreExact(name.Address(&p), Value(std::int64_t{1})));
  EXPECT_TRUE(name.type->StoreExact(name.Address(&p), Value(std::string("Eve"))));
  EXPECT_EQ(p.Name, "Eve");

  const RecordField& age = t.fields()[2];
  EXPECT_EQ(age.type->Load(age.Address(&p)), Value(std::int64_t{-3}));
  // All 64 one-bits cut to the signed field's width give -1.
  age.type->StoreUint(age.Address(&p), ~std::uint64_t{0});
  EXPECT_EQ(p.Age, -1);
}

TEST(RecordTest, StoresCutToTheFieldsWidth) {
  AllKinds a;
  const RecordType& t = RecordTypeOf<AllKinds>();
  // An unknown name records a failure and returns the first field, so the test goes on.
  auto field = [&](std::string_view n) -> const RecordField& {
    for (const RecordField& f : t.fields())
      if (f.name == n) return f;
    ADD_FAILURE() << n;
    return t.fields()[0];
  };
  // 300 cut to 8 bits is 300 - 256 = 44.
  field("I8").type->StoreInt(field("I8").Address(&a), 300);
  EXPECT_EQ(a.I8, 44);
  // -1 cut to 16 bits is 0xFFFF.
  field("U16").type->StoreInt(field("U16").Address(&a), -1);
  EXPECT_EQ(a.U16, 0xFFFF);
  // Any non-zero integer stores as true.
  field("B").type->StoreInt(field("B").Address(&a), 2);
  EXPECT_TRUE(a.B);
  field("F32").type->StoreFloat(field("F32").Address(&a), 1e300);  // beyond float's range
  EXPECT_TRUE(std::isinf(a.F32));
  field("I32").type->StoreFloat(field("I32").Address(&a), 2.5);  // floats only go to floats
  EXPECT_EQ(a.I32, 0);
  field("LL").type->StoreInt(field("LL").Address(&a), -9);
  EXPECT_EQ(field("LL").type->Load(&a.LL), Value(std::int64_t{-9}));
  const std::uint8_t raw[] = {1, 0, 2};
  field("Raw").type->StoreBytes(field("Raw").Address(&a), raw);
  EXPECT_EQ(a.Raw, (Bytes{1, 0, 2}));
  // A field of kind Other loads as NoValue.
  EXPECT_EQ(field("Map").type->Load(&a.Map), Value(NoValue{}));

  Point pt;
  a.Ptr = &pt;
  // Deref yields the address the pointer field holds.
  EXPECT_EQ(field("Ptr").type->Deref(field("Ptr").Address(&a)), static_cast<const void*>(&pt));
}

TEST(RecordTest, NewZeroMakesAValueInitialisedRecord) {
  // NewZero gives a value-initialised struct, and null for a type that is not a struct, as the
  // int32 check shows.
  std::shared_ptr<void> rec = RecordTypeOf<PersonV1>().NewZero();
  ASSERT_NE(rec, nullptr);
  const auto* p = static_cast<const PersonV1*>(rec.get());
  EXPECT_EQ(p->ID, 0u);
  EXPECT_EQ(p->Name, "");
  EXPECT_EQ(p->Age, 0);
  EXPECT_EQ(TypeOf<std::int32_t>().NewZero(), nullptr);
}

TEST(RecordTest, KindNames) {
  EXPECT_EQ(KindName(ValueKind::Int), "int");
  EXPECT_EQ(KindName(ValueKind::Uintptr), "uintptr");
  EXPECT_EQ(KindName(ValueKind::Float32), "float32");
  EXPECT_EQ(KindName(ValueKind::Pointer), "pointer");
  // Plain int maps to Int32; Int is the kind of std::int64_t.
  EXPECT_EQ(TypeOf<int>().kind(), ValueKind::Int32);
}

}  // namespace
}  // namespace kyvo
