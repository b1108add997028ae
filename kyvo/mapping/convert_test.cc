/*
 * Tests the conversion between described records and rows of FieldValue. structToFieldValues
 * builds a row in column order from a record and a ModelInfo, fieldValuesToStruct writes a row
 * back into a record, and the key, field-lookup and single-value helpers are checked on their own.
 * Each test first builds its ModelInfo with ParseModel, because every conversion works only from
 * it. The round-trip tests expect each value either to be stored so that it reads back the same or
 * to be refused with ErrValueOutOfRange. AsStored imitates the padding of dynamic columns between
 * the two directions.
 */
#include "kyvo/mapping/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kyvo/testing/person_records.h"

namespace kyvo {
namespace {

using testing::PersonV1;

using core::types::FieldValue;

// Each field sits in a column narrower, wider or of another kind than itself: Small and Flag in
// 1-byte columns, Wrapped (int64) forced into "1byte", Wide into "16byte", F (float) into the
// int32 column its kind maps to, and U16 into an int16 column.
struct Numbers : BaseModel {
  std::int8_t Small = 0;
  std::int64_t Wrapped = 0;
  double Real = 0;
  std::int64_t Wide = 0;
  bool Flag = false;
  float F = 0;
  std::uint16_t U16 = 0;
};
KYVO_RECORD(Numbers, KYVO_EMBED(BaseModel), KYVO_FIELD(Small), KYVO_FIELD(Wrapped, "1byte"),
            KYVO_FIELD(Real), KYVO_FIELD(Wide, "16byte"), KYVO_FIELD(Flag), KYVO_FIELD(F),
            KYVO_FIELD(U16));

// Raw takes the dynamic column from its byte-sequence kind, Text is tagged into it, Num goes into
// a 16-byte column and Long into a 32-byte one.
struct Blobs : BaseModel {
  Bytes Raw;
  std::string Text;
  std::int32_t Num = 0;
  std::string Long;
};
KYVO_RECORD(Blobs, KYVO_EMBED(BaseModel), KYVO_FIELD(Raw), KYVO_FIELD(Text, "dynamic"),
            KYVO_FIELD(Num, "16byte"), KYVO_FIELD(Long, "32byte"));

// A record that holds no key but has a field named like the implicit key's field.
struct NoBase {
  // An ordinary column here: the model puts the implicit "_id" key in front of it.
  std::uint64_t ID = 0;
  std::string Name;
};
KYVO_RECORD(NoBase, KYVO_FIELD(ID), KYVO_FIELD(Name));

struct Reading : TimeSeriesModel {
  double V = 0;
};
KYVO_RECORD(Reading, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(V));

// Reports a parse failure through the expectation, then dereferences the result.
ModelInfo Model(Result<ModelInfo> m) {
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

// The bytes of s followed by zeros up to n, as a fixed byte column holds text; s must not be
// longer than n. Padded("Alice", 32) is 5 letters and 27 zero bytes.
Bytes Padded(std::string_view s, std::size_t n) {
  Bytes b(n, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

// What the engine hands back for a value it stored: fixed byte columns keep their size,
// the dynamic column comes back as its 12-byte slot.
std::vector<FieldValue> AsStored(std::vector<FieldValue> row, const ModelInfo& m) {
  for (FieldValue& fv : row) {
    for (const FieldDef& d : m.AllFields) {
      // Type 10 is the dynamic column; every other column is left as converted.
      if (d.ColName == fv.FieldName && d.FieldType == 10) {
        Bytes b = std::get<Bytes>(fv.Value);
        // Short values gain trailing zeros and longer ones are cut: {1, 0, 2} becomes 12 bytes,
        // the last 9 zero.
        b.resize(12, 0);
        fv.Value = b;
      }
    }
  }
  return row;
}

TEST(ConvertTest, PersonToValues) {
  const ModelInfo m = Model(ParseModel<PersonV1>());
  PersonV1 p;
  p.Name = "Alice";
  p.Age = 25;

  // Naming the columns selects which ones the row gets, in column order.
  const ActiveColumns all = {"_id", "Name", "Age"};
  Result<std::vector<FieldValue>> v = structToFieldValues(p, m, &all);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].FieldName, "_id");
  // The key is stored even when unset, as 0.
  EXPECT_EQ((*v)[0].Value, Value(std::uint64_t{0}));
  EXPECT_EQ((*v)[1].FieldName, "Name");
  // Name's column is 32 bytes wide, so the text is zero-filled to 32.
  EXPECT_EQ((*v)[1].Value, Value(Padded("Alice", 32)));
  EXPECT_EQ((*v)[2].FieldName, "Age");
  // Age is an int in an 8-byte column and is emitted as uint64.
  EXPECT_EQ((*v)[2].Value, Value(std::uint64_t{25}));

  const ActiveColumns no_age = {"_id", "Name"};
  v = structToFieldValues(p, m, &no_age);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[1].FieldName, "Name");
  // With no column list every column is emitted.
  EXPECT_EQ(structToFieldValues(p, m)->size(), 3u);
  EXPECT_EQ(structToFieldValues(&p, m)->size(), 3u);  // through a pointer

  // A text longer than its column is refused, not cut.
  p.Name = std::string(40, 'x');
  // 40 bytes do not fit the 32-byte Name column.
  v = structToFieldValues(p, m);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrValueOutOfRange)) << v.error().message();
}

TEST(ConvertTest, ValuesToPerson) {
  const ModelInfo m = Model(ParseModel<PersonV1>());
  PersonV1 p;
  p.Age = 99;
  std::vector<FieldValue> row = {{"_id", std::uint64_t{3}},
                                 {"Name", Padded("Alice", 32)},
                                 {"City", Padded("Beijing", 32)}};  // no such field
  ASSERT_TRUE(fieldValuesToStruct(row, m, &p));
  EXPECT_EQ(p.ID, 3u);
  EXPECT_EQ(p.Name, "Alice");  // zero fill dropped
  EXPECT_EQ(p.Age, 99);        // no value: unchanged

  Bytes cut = Padded("Al", 32);
  // The bytes are 'A', 'l', 0, 'c', so the text read back stops after "Al".
  cut[3] = 'c';  // a zero byte in the middle ends the text
  row = {{"Name", cut}, {"Age", ~std::uint64_t{0}}};
  ASSERT_TRUE(fieldValuesToStruct(row, m, &p));
  EXPECT_EQ(p.Name, "Al");
  // All 64 bits set, read into a signed field, give -1.
  EXPECT_EQ(p.Age, -1);
}

TEST(ConvertTest, NumbersRoundTrip) {
  const ModelInfo m = Model(ParseModel<Numbers>());
  Numbers n;
  n.Small = -1;
  n.Wrapped = -128;  // the least int8 as a signed field reads it
  n.Real = -2.0;     // a whole floating value
  n.Wide = -2;
  n.Flag = true;
  n.F = -7.0f;
  n.U16 = 65535;
  std::vector<FieldValue> row = *structToFieldValues(n, m);
  // Seven fields plus the leading "_id" column.
  ASSERT_EQ(row.size(), 8u);
  // -1 as int8 is 0xFF, stored as the unsigned byte 255.
  EXPECT_EQ(row[1].Value, Value(std::uint8_t{255}));  // Small in its 1-byte column
  // -128 keeps only its low byte, 0x80.
  EXPECT_EQ(row[2].Value, Value(std::uint8_t{128}));
  // Real sits in an 8-byte column, so -2.0 is stored as the int64 -2, whose bits are ~1.
  EXPECT_EQ(row[3].Value, Value(~std::uint64_t{1}));  // -2 as int64 bits
  Bytes wide(16, 0);
  std::fill_n(wide.begin(), 8, 0xFF);
  // The first 8 bytes carry -2 big-endian; bytes 8 to 15 stay zero.
  wide[7] = 0xFE;  // -2 as 8 big-endian bytes, then zero fill
  EXPECT_EQ(row[4].Value, Value(wide));
  EXPECT_EQ(row[5].Value, Value(std::uint8_t{1}));                // bool as 1
  EXPECT_EQ(row[6].Value, Value(static_cast<std::int32_t>(-7)));  // float32 -> int32 column
  EXPECT_EQ(row[7].Value, Value(static_cast<std::int16_t>(-1)));  // uint16 65535 in int16

  Numbers back;
  ASSERT_TRUE(fieldValuesToStruct(row, m, &back));
  EXPECT_EQ(back.Small, -1);
  // The stored 128 is read back as int8 because Wrapped is signed, giving -128 again.
  EXPECT_EQ(back.Wrapped, -128);  // read in the field's signedness
  EXPECT_EQ(back.Real, -2.0);
  EXPECT_EQ(back.Wide, -2);
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.F, -7.0f);
  EXPECT_EQ(back.U16, 65535);

  // Any non-zero byte reads back as true.
  ASSERT_TRUE(fieldValuesToStruct({{"Flag", std::uint8_t{2}}}, m, &back));
  EXPECT_TRUE(back.Flag);
  ASSERT_TRUE(fieldValuesToStruct({{"Flag", std::uint8_t{0}}}, m, &back));
  EXPECT_FALSE(back.Flag);

  // Values that would read back otherwise are refused, naming the field.
  struct Lossy {
    const char* field;
    void (*set)(Numbers&);
  };
  // Wrapped = 128 would read back as -128, 300 does not fit a byte, 2.9 and -7.75 are not whole,
  // and 1e300 exceeds the int64 an 8-byte column holds.
  const Lossy lossy[] = {
      {"Wrapped", [](Numbers& r) { r.Wrapped = 128; }},
      {"Wrapped", [](Numbers& r) { r.Wrapped = 300; }},
      {"Real", [](Numbers& r) { r.Real = 2.9; }},
      {"Real", [](Numbers& r) { r.Real = 1e300; }},
      {"F", [](Numbers& r) { r.F = -7.75f; }},
  };
  for (const Lossy& l : lossy) {
    Numbers r;
    l.set(r);
    Result<std::vector<FieldValue>> refused = structToFieldValues(r, m);
    ASSERT_FALSE(refused) << l.field;
    EXPECT_TRUE(Is(refused.error(), ErrValueOutOfRange));
    // The message must contain "field <name>," for the field that was refused.
    EXPECT_NE(refused.error().message().find("field " + std::string(l.field) + ","),
              std::string::npos)
        << refused.error().message();
  }
}

TEST(ConvertTest, ByteColumns) {
  const ModelInfo m = Model(ParseModel<Blobs>());
  Blobs b;
  b.Raw = {1, 0, 2};
  b.Text = "hi";
  b.Num = -5;
  std::vector<FieldValue> row = *structToFieldValues(b, m);
  // Row index 0 is "_id", so the data columns start at 1.
  EXPECT_EQ(row[1].Value, Value(Bytes{1, 0, 2}));   // bytes in a dynamic column: as they are
  EXPECT_EQ(row[2].Value, Value(Bytes{'h', 'i'}));  // text: its bytes
  Bytes num(16, 0);
  std::fill_n(num.begin(), 8, 0xFF);
  num[7] = 0xFB;  // -5 as 8 big-endian bytes
  EXPECT_EQ(row[3].Value, Value(num));
  // An empty text in a 32-byte column is 32 zero bytes.
  EXPECT_EQ(row[4].Value, Value(Bytes(32, 0)));

  Blobs back;
  // Goes through AsStored so that the read side sees Raw and Text padded to 12 bytes.
  ASSERT_TRUE(fieldValuesToStruct(AsStored(row, m), m, &back));
  // Trailing zeros are dropped, which is why a byte sequence ending in zero must be refused on the
  // way in.
  EXPECT_EQ(back.Raw, (Bytes{1, 0, 2}));  // zero fill dropped
  EXPECT_EQ(back.Text, "hi");             // zero fill dropped
  EXPECT_EQ(back.Num, -5);

  // Num is reached by name so that setBytesField can be called on it directly.
  FieldRef numField = *findField(&back, "Num", RecordTypeOf<Blobs>());
  back.Num = 8;
  // An integer field needs at least 8 bytes to be set; with 3 it keeps its value.
  setBytesField(numField, Bytes{1, 2, 3});  // fewer than 8 bytes: unchanged
  EXPECT_EQ(back.Num, 8);

  // What would read back shorter is refused: more than the dynamic column's 12 bytes, a
  // zero byte inside a text, a byte sequence ending in zero.
  for (void (*set)(Blobs&) : {+[](Blobs& r) { r.Text = std::string(13, 't'); },
                              +[](Blobs& r) { r.Text = std::string("a\0b", 3); },
                              +[](Blobs& r) { r.Raw = {1, 0}; }}) {
    Blobs r;
    set(r);
    Result<std::vector<FieldValue>> refused = structToFieldValues(r, m);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrValueOutOfRange)) << refused.error().message();
  }
}

TEST(ConvertTest, RecordWithoutKey) {
  const ModelInfo m = Model(ParseModel<NoBase>());
  NoBase r;
  r.ID = 9;
  r.Name = "n";
  // Without a base the record holds no key, so the key read from it is 0 whatever ID holds.
  EXPECT_EQ(getPKValue(r, m), 0u);
  std::vector<FieldValue> row = *structToFieldValues(r, m);
  // The implicit "_id" column comes before the record's own ID and Name.
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0].FieldName, "_id");
  EXPECT_EQ(row[0].Value, Value(std::uint64_t{0}));  // the key is the table's, not ID
  EXPECT_EQ(row[1].FieldName, "ID");
  EXPECT_EQ(row[1].Value, Value(std::uint64_t{9}));

  NoBase back;
  // The row's "_id" value 4 is ignored: ID takes 7 from its own column.
  ASSERT_TRUE(fieldValuesToStruct({{"_id", std::uint64_t{4}}, {"ID", std::uint64_t{7}}}, m, &back));
  EXPECT_EQ(back.ID, 7u);
  // With no key field in the record, setting the key changes nothing.
  setPKValue(&back, m, 100);
  EXPECT_EQ(back.ID, 7u);
}

TEST(ConvertTest, PrimaryKeys) {
  const ModelInfo pm = Model(ParseModel<PersonV1>());
  PersonV1 p;
  EXPECT_EQ(getPKValue(p, pm), 0u);
  // ID is the key field BaseModel brings.
  setPKValue(&p, pm, 5);
  EXPECT_EQ(p.ID, 5u);
  EXPECT_EQ(getPKValue(p, pm), 5u);
  EXPECT_EQ(getPKValue(&p, pm), 5u);

  const ModelInfo rm = Model(ParseModel<Reading>());
  Reading r;
  // A time-series record keeps its key in TS.
  setPKValue(&r, rm, 1700000000);
  EXPECT_EQ(r.TS, 1700000000u);
  EXPECT_EQ(getPKValue(r, rm), 1700000000u);
}

TEST(ConvertTest, TypeErasedMisuse) {
  const ModelInfo m = Model(ParseModel<PersonV1>());
  std::int64_t n = 1;
  // The type-erased form takes the value's type description and an untyped pointer; a non-record
  // type is refused by kind name.
  Result<std::vector<FieldValue>> v = structToFieldValues(TypeOf<std::int64_t>(), &n, m, nullptr);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "kyvo: expected struct, got int");
  PersonV1* none = nullptr;
  // A null record pointer is refused rather than dereferenced.
  v = structToFieldValues(TypeOf<PersonV1*>(), &none, m, nullptr);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "kyvo: expected struct, got nil pointer");

  PersonV1 p;
  PersonV1* pp = &p;
  // A pointer to a pointer, a non-record, a null object pointer and a null typed pointer all fail
  // with the same message.
  for (Status st : {fieldValuesToStruct({}, m, TypeOf<PersonV1*>(), &pp),
                    fieldValuesToStruct({}, m, TypeOf<std::int64_t>(), &n),
                    fieldValuesToStruct({}, m, RecordTypeOf<PersonV1>(), nullptr),
                    fieldValuesToStruct({}, m, none)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "kyvo: obj must be a pointer to struct");
  }
  // A non-record type gives key 0 instead of an error.
  EXPECT_EQ(getPKValue(TypeOf<std::int64_t>(), &n, m), 0u);
}

struct Inner {
  std::string Name;
  std::int32_t Deep = 0;
};
KYVO_RECORD(Inner, KYVO_FIELD(Name), KYVO_FIELD(Deep));
// Middle only passes Inner's fields on, so Deep lies two levels below Outer.
struct Middle : Inner {};
KYVO_RECORD(Middle, KYVO_EMBED(Inner));
struct Outer : Middle {
  std::string Name;  // hides Inner::Name
};
KYVO_RECORD(Outer, KYVO_EMBED(Middle), KYVO_FIELD(Name));

TEST(ConvertTest, FindFieldPrefersTheShallowest) {
  Outer o;
  const RecordType& t = RecordTypeOf<Outer>();
  // Outer::Name at the top level wins over Inner::Name two levels down.
  std::optional<FieldRef> name = findField(&o, "Name", t);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->addr, static_cast<void*>(&o.Name));
  std::optional<FieldRef> deep = findSettableField(&o, "Deep", t);
  ASSERT_TRUE(deep);
  // A field found through embedded parts points into the embedded object itself.
  EXPECT_EQ(deep->addr, static_cast<void*>(&o.Deep));
  EXPECT_FALSE(findField(&o, "Nope", t));
}

TEST(ConvertTest, SetFieldFromValueRules) {
  Numbers n;
  const RecordType& t = RecordTypeOf<Numbers>();
  // A default FieldDef, so no column type guides the conversion.
  const FieldDef def;
  FieldRef u16 = *findField(&n, "U16", t);
  FieldRef wide = *findField(&n, "Wide", t);
  FieldRef f = *findField(&n, "F", t);
  // uint16 and uint32 values only go into fields of exactly their type.
  ASSERT_TRUE(setFieldFromValue(u16, std::uint16_t{7}, def));
  EXPECT_EQ(n.U16, 7);
  // Returns success but leaves the int64 field alone: a uint32 value only goes into a uint32
  // field.
  ASSERT_TRUE(setFieldFromValue(wide, std::uint32_t{7}, def));
  EXPECT_EQ(n.Wide, 0);
  // Text and a missing value are likewise skipped without error.
  ASSERT_TRUE(setFieldFromValue(wide, std::string("7"), def));
  EXPECT_EQ(n.Wide, 0);
  ASSERT_TRUE(setFieldFromValue(wide, NoValue{}, def));
  EXPECT_EQ(n.Wide, 0);
  // A signed int16 widens into the int64 field.
  ASSERT_TRUE(setFieldFromValue(wide, std::int16_t{-3}, def));
  EXPECT_EQ(n.Wide, -3);
  // An unsigned integer into a float field converts by value, 3 to 3.0f.
  ASSERT_TRUE(setFieldFromValue(f, std::uint64_t{3}, def));
  EXPECT_EQ(n.F, 3.0f);

  // Floating values that C++ cannot convert directly.
  setFloatField(wide, std::nan(""));
  // NaN becomes 0.
  EXPECT_EQ(n.Wide, 0);
  setFloatField(wide, 1e300);
  // Too large for int64: every bit set, which reads back as -1.
  EXPECT_EQ(n.Wide, -1);  // all bits set
  setFloatField(wide, -1e300);
  // Too small: the least int64.
  EXPECT_EQ(n.Wide, std::numeric_limits<std::int64_t>::min());
  setFloatField(u16, -1.9);
  // -1.9 truncates to -1, which wraps to 65535 in a uint16.
  EXPECT_EQ(n.U16, 65535);
}

TEST(ConvertTest, ValueHelpers) {
  // Signed values are sign-extended first, so int8 -1 becomes all ones.
  EXPECT_EQ(toUint64(std::int8_t{-1}), ~std::uint64_t{0});
  EXPECT_EQ(toUint64(std::uint32_t{0xFFFFFFFF}), 0xFFFFFFFFu);
  EXPECT_EQ(toUint64(true), 1u);
  // Text does not convert to a number and gives 0.
  EXPECT_EQ(toUint64(std::string("12")), 0u);
  // -2.5 truncates toward zero to -2, then wraps to 2^64 - 2.
  EXPECT_EQ(toUint64(-2.5), static_cast<std::uint64_t>(-2));
  EXPECT_EQ(toUint64(9223372036854775808.0), std::uint64_t{1} << 63);
  // Positive infinity gives all ones and NaN gives 0.
  EXPECT_EQ(toUint64(std::numeric_limits<double>::infinity()), ~std::uint64_t{0});
  EXPECT_EQ(toUint64(std::nanf("")), 0u);
  // Only the low 16 bits are kept: 70000 - 65536 = 4464.
  EXPECT_EQ(toInt16(std::int64_t{70000}), 4464);
  EXPECT_EQ(toInt32(std::uint64_t{0xFFFFFFFF}), -1);

  // Integers are written big-endian and right-aligned in the given size.
  EXPECT_EQ(toFixedBytes(std::uint8_t{1}, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(toFixedBytes(std::int64_t{-1}, 4), Bytes(4, 0xFF));  // cut to the size
  // A floating value gives zero bytes here.
  EXPECT_EQ(toFixedBytes(2.5, 16), Bytes(16, 0));
  EXPECT_EQ(toFixedBytes(Bytes{1, 2, 3}, 2), (Bytes{1, 2}));

  // Types 1 to 4 give zero numbers of their width; 6 gives 32 zero bytes.
  EXPECT_EQ(zeroValue(1), Value(std::uint8_t{0}));
  EXPECT_EQ(zeroValue(2), Value(std::int16_t{0}));
  EXPECT_EQ(zeroValue(3), Value(std::int32_t{0}));
  EXPECT_EQ(zeroValue(4), Value(std::uint64_t{0}));
  EXPECT_EQ(zeroValue(6), Value(Bytes(32, 0)));
  // The dynamic type 10 gives a 12-byte slot, and so do type 0 and 134, which map to no column.
  EXPECT_EQ(zeroValue(10), Value(Bytes(12, 0)));
  EXPECT_EQ(zeroValue(0), Value(Bytes(12, 0)));
  EXPECT_EQ(zeroValue(134), Value(Bytes(12, 0)));
}

}  // namespace
}  // namespace kyvo
