// A write through the mapping layer stores what the record holds, or fails and stores
// nothing.
//
// The property test writes random records of every field kind into every column type
// (one record type per column type, through the type words of the tags, and one with
// the default type map) and holds each write against the rule: either the record reads
// back equal, field by field, or the write failed with ErrValueOutOfRange, the table's
// row count did not change and the record was left as it was. The values lean on the
// edges: the limits of every width, whole and fractional floating values, NaN and
// infinities, texts and byte sequences around every column width, zero bytes inside and
// at the end, UTF-8 characters across the width.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kyvo/db.h"
#include "kyvo/mapping/convert.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/table.h"
#include "kyvo/testing/typed_db_test.h"

namespace kyvo {
namespace {

using ::testing::HasSubstr;

// Every numeric kind, each field mapped with `tag`.
#define KYVO_NUMBER_RECORD(Name, tag)                                                         \
  struct Name : BaseModel {                                                                   \
    bool B = false;                                                                           \
    std::int8_t I8 = 0;                                                                       \
    std::int16_t I16 = 0;                                                                     \
    std::int32_t I32 = 0;                                                                     \
    std::int64_t I64 = 0;                                                                     \
    std::uint8_t U8 = 0;                                                                      \
    std::uint16_t U16 = 0;                                                                    \
    std::uint32_t U32 = 0;                                                                    \
    std::uint64_t U64 = 0;                                                                    \
    float F32 = 0;                                                                            \
    double F64 = 0;                                                                           \
  };                                                                                          \
  KYVO_RECORD(Name, KYVO_EMBED(BaseModel), KYVO_FIELD(B, tag), KYVO_FIELD(I8, tag),           \
              KYVO_FIELD(I16, tag), KYVO_FIELD(I32, tag), KYVO_FIELD(I64, tag),               \
              KYVO_FIELD(U8, tag), KYVO_FIELD(U16, tag), KYVO_FIELD(U32, tag),                \
              KYVO_FIELD(U64, tag), KYVO_FIELD(F32, tag), KYVO_FIELD(F64, tag))

// Integers, text and bytes, each mapped with `tag` (a byte column type).
#define KYVO_BYTES_RECORD(Name, tag)                                                          \
  struct Name : BaseModel {                                                                   \
    std::int8_t I8 = 0;                                                                       \
    std::int32_t I32 = 0;                                                                     \
    std::int64_t I64 = 0;                                                                     \
    std::uint16_t U16 = 0;                                                                    \
    std::uint64_t U64 = 0;                                                                    \
    std::string S;                                                                            \
    Bytes R;                                                                                  \
  };                                                                                          \
  KYVO_RECORD(Name, KYVO_EMBED(BaseModel), KYVO_FIELD(I8, tag), KYVO_FIELD(I32, tag),         \
              KYVO_FIELD(I64, tag), KYVO_FIELD(U16, tag), KYVO_FIELD(U64, tag),               \
              KYVO_FIELD(S, tag), KYVO_FIELD(R, tag))

KYVO_NUMBER_RECORD(In1Byte, "1byte");
KYVO_NUMBER_RECORD(In2Byte, "2byte");
KYVO_NUMBER_RECORD(In4Byte, "4byte");
KYVO_NUMBER_RECORD(In8Byte, "8byte");
KYVO_BYTES_RECORD(In16Byte, "16byte");
KYVO_BYTES_RECORD(In32Byte, "32byte");
KYVO_BYTES_RECORD(In64Byte, "64byte");
KYVO_BYTES_RECORD(In128Byte, "128byte");
KYVO_BYTES_RECORD(In256Byte, "256byte");

struct InDynamic : BaseModel {
  std::string S;
  Bytes R;
};
KYVO_RECORD(InDynamic, KYVO_EMBED(BaseModel), KYVO_FIELD(S, "dynamic"), KYVO_FIELD(R, "dynamic"));

// Every kind through the default type map.
struct Untagged : BaseModel {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  Bytes R;
};
KYVO_RECORD(Untagged, KYVO_EMBED(BaseModel), KYVO_FIELD(B), KYVO_FIELD(I8), KYVO_FIELD(I16),
            KYVO_FIELD(I32), KYVO_FIELD(I64), KYVO_FIELD(U8), KYVO_FIELD(U16), KYVO_FIELD(U32),
            KYVO_FIELD(U64), KYVO_FIELD(F32), KYVO_FIELD(F64), KYVO_FIELD(S), KYVO_FIELD(R));

// Random field values, most of them at an edge of some column.
class Values {
 public:
  explicit Values(std::uint32_t seed) : rng_(seed) {}

  // Stores a random value of the field's kind into it.
  void Fill(const RecordField& f, void* addr) {
    const RecordType& t = *f.type;
    switch (f.kind) {
      case ValueKind::Bool:
        t.StoreInt(addr, Pick(2));
        break;
      case ValueKind::Float32:
      case ValueKind::Float64:
        t.StoreFloat(addr, Floating());
        break;
      case ValueKind::String:
        t.StoreString(addr, Text());
        break;
      case ValueKind::Sequence: {
        const std::string b = Text();
        t.StoreBytes(addr, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
        break;
      }
      default:
        t.StoreInt(addr, static_cast<std::int64_t>(Integer()));  // cut to the field's width
        break;
    }
  }

  std::uint64_t Pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

 private:
  // An integer near a limit of some width, either sign, or random bits of some width.
  std::uint64_t Integer() {
    const int bits = static_cast<int>(8 << Pick(4));  // 8, 16, 32 or 64
    const std::uint64_t top = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    const std::uint64_t near[] = {0, 1, half - 1, half, top, top - 1};
    std::uint64_t v = Pick(3) == 0 ? (rng_() & top) : near[Pick(std::size(near))] + Pick(3) - 1;
    if (Pick(2) == 0) v = ~v + 1;  // negative
    return v;
  }

  double Floating() {
    switch (Pick(6)) {
      case 0:
        return static_cast<double>(static_cast<std::int64_t>(Integer()));  // whole
      case 1:
        return std::ldexp(1.0, static_cast<int>(Pick(66))) * (Pick(2) ? -1 : 1);
      case 2:
        return static_cast<double>(static_cast<std::int64_t>(Pick(2000)) - 1000) + 0.5;
      case 3:
        return 9.99;
      case 4: {
        const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), -0.0, 1e300};
        return special[Pick(std::size(special))];
      }
      default:
        return static_cast<double>(Pick(300));
    }
  }

  // A text whose length lies around a column width, with a zero byte or a two-byte
  // UTF-8 character now and then.
  std::string Text() {
    const std::size_t widths[] = {0, 1, 8, 12, 16, 32, 64, 128, 256};
    std::size_t n = widths[Pick(std::size(widths))];
    n = n == 0 ? Pick(2) : n - 1 + Pick(3);  // one below, at or one above the width
    std::string s;
    while (s.size() < n) {
      const std::uint64_t c = Pick(20);
      if (c == 0) {
        s.push_back('\0');
      } else if (c == 1) {
        s += "\xC3\xA9";  // é
      } else {
        s.push_back(static_cast<char>('a' + Pick(26)));
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
};

// Every ordinary field of a record type (BaseModel's key excluded).
std::vector<const RecordField*> OrdinaryFields(const RecordType& type) {
  std::vector<const RecordField*> out;
  for (const RecordField& f : type.fields()) {
    if (!f.embedded) out.push_back(&f);
  }
  return out;
}

// Whether two field values are the same: equal, or both NaN.
bool SameValue(const Value& x, const Value& y) {
  auto isNaN = [](const Value& v) {
    if (const double* d = std::get_if<double>(&v)) return std::isnan(*d);
    if (const float* f = std::get_if<float>(&v)) return std::isnan(*f);
    return false;
  };
  return x == y || (isNaN(x) && isNaN(y));
}

// Whether two records hold the same values in every field (the key included).
template <class T>
bool SameRecord(const T& a, const T& b, std::string* diff) {
  const RecordType& type = RecordTypeOf<T>();
  if (a.ID != b.ID) {
    *diff = "ID";
    return false;
  }
  for (const RecordField* f : OrdinaryFields(type)) {
    const Value x = f->type->Load(f->Address(&a));
    const Value y = f->type->Load(f->Address(&b));
    if (!SameValue(x, y)) {
      *diff = std::string(f->name) + ": wrote " + ValueToString(x) + ", read " + ValueToString(y);
      return false;
    }
  }
  return true;
}

class LosslessWriteTest : public testing::TypedDbTest {
 protected:
  // Writes `records` random records of T, checking each write, then reads them all back
  // (also after a reopen).
  template <class T>
  void Run(std::uint32_t seed, int records) {
    SCOPED_TRACE(RecordTypeOf<T>().name());
    Values values(seed);
    const std::vector<const RecordField*> fields = OrdinaryFields(RecordTypeOf<T>());
    std::map<std::uint64_t, T> stored;
    int refused = 0;
    {
      Table<T> table = Use<T>(RecordTypeOf<T>().name());
      for (int i = 0; i < records; ++i) {
        T r{};
        // One to three random fields; the others stay zero, which every column holds.
        for (std::uint64_t k = 1 + values.Pick(3); k > 0; --k) {
          const RecordField* f = fields[values.Pick(fields.size())];
          values.Fill(*f, f->Address(&r));
        }
        const T given = r;
        const std::uint64_t before = kyvo::internal::CoreTable(table).TotalRows();
        Status st = table.Insert(&r);
        if (st) {
          stored.emplace(r.ID, r);
          continue;
        }
        ++refused;
        ASSERT_TRUE(Is(st.error(), ErrValueOutOfRange)) << st.error().message();
        EXPECT_THAT(st.error().message(), HasSubstr("field "));
        EXPECT_THAT(st.error().message(), HasSubstr("column type "));
        EXPECT_LT(st.error().message().size(), 300u) << "the value is not shortened";
        EXPECT_EQ(kyvo::internal::CoreTable(table).TotalRows(), before)
            << "a refused write stored a row";
        std::string diff;
        EXPECT_TRUE(SameRecord(r, given, &diff)) << "a refused write changed the record: " << diff;
      }
      ReadBack(table, stored);
    }
    ASSERT_TRUE(db_->Close());
    Result<DB> again = Open(DbPath());
    ASSERT_TRUE(again) << again.error().message();
    db_.emplace(std::move(*again));
    ReadBack(Use<T>(RecordTypeOf<T>().name()), stored);
    // Both outcomes occur, so the rule was held against both.
    EXPECT_GT(stored.size(), 0u);
    EXPECT_GT(refused, 0);
  }

  template <class T>
  void ReadBack(const Table<T>& table, const std::map<std::uint64_t, T>& stored) {
    Result<std::vector<T>> all = table.FindAll();
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), stored.size());
    for (const T& got : *all) {
      auto it = stored.find(got.ID);
      ASSERT_NE(it, stored.end()) << "key " << got.ID;
      std::string diff;
      EXPECT_TRUE(SameRecord(it->second, got, &diff)) << "key " << got.ID << ": " << diff;
    }
  }
};

TEST_F(LosslessWriteTest, EveryRecordReadsBackEqualOrItsWriteFails) {
  constexpr int kRecords = 1500;
  Run<In1Byte>(1, kRecords);
  Run<In2Byte>(2, kRecords);
  Run<In4Byte>(3, kRecords);
  Run<In8Byte>(4, kRecords);
  Run<In16Byte>(5, kRecords);
  Run<In32Byte>(6, kRecords);
  Run<In64Byte>(7, kRecords);
  Run<In128Byte>(8, kRecords);
  Run<In256Byte>(9, kRecords);
  Run<InDynamic>(10, kRecords);
  Run<Untagged>(11, kRecords);
}

// The faults the rule was written for, each with the message it now gives.
struct Shop : BaseModel {
  std::string Name;
  std::string Note;
  double Price = 0;
  std::int64_t Count = 0;
};
KYVO_RECORD(Shop, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "16byte"), KYVO_FIELD(Note, "dynamic"),
            KYVO_FIELD(Price), KYVO_FIELD(Count, "1byte"));

TEST_F(LosslessWriteTest, ReportedLossesFailNamingFieldValueAndType) {
  Table<Shop> shop = Use<Shop>("shop");
  struct Case {
    const char* what;
    Shop record;
    const char* message;
  };
  const std::string longText(50000, 'x');
  const std::vector<Case> cases = {
      {"text longer than its column", {{}, "abcdefghijklmnopq", "", 0, 0},
       "field Name, value \"abcdefghijklmnopq\", column type 16byte: 17 bytes, at most 16"},
      {"cut inside a UTF-8 character", {{}, "abcdefghijklmno\xC3\xA9", "", 0, 0},
       "column type 16byte: 17 bytes, at most 16"},
      {"dynamic keeps 12 bytes", {{}, "", std::string(100, 'n'), 0, 0},
       "field Note, value \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn... (100 bytes)\", column "
       "type dynamic: 100 bytes, at most 12"},
      {"a fraction", {{}, "", "", 9.99, 0},
       "field Price, value 9.99, column type int64: not a whole number"},
      {"out of the column's range", {{}, "", "", 0, 1000},
       "field Count, value 1000, column type int8: out of range -128..127"},
      {"a 50,000-byte value is shortened", {{}, longText, "", 0, 0}, "... (50000 bytes)"},
  };
  for (const Case& c : cases) {
    Shop r = c.record;
    Status st = shop.Insert(&r);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(Is(st.error(), ErrValueOutOfRange)) << c.what;
    EXPECT_THAT(st.error().message(), HasSubstr(c.message)) << c.what;
    EXPECT_LT(st.error().message().size(), 300u) << c.what;
    EXPECT_EQ(r.ID, 0u) << c.what;
  }
  EXPECT_EQ(kyvo::internal::CoreTable(shop).TotalRows(), 0u);

  // A whole floating value stores as before, and a value at the column's edge too.
  Shop fits{{}, "abcdefghijklmnop", "twelve bytes", 12.0, -128};
  ASSERT_TRUE(shop.Insert(&fits));
  Result<std::vector<Shop>> all = shop.FindAll();
  ASSERT_TRUE(all && all->size() == 1);
  EXPECT_EQ(all->front().Name, "abcdefghijklmnop");
  EXPECT_EQ(all->front().Note, "twelve bytes");
  EXPECT_EQ(all->front().Price, 12.0);
  EXPECT_EQ(all->front().Count, -128);
}

// Type words whose column type cannot hold the field at all.
struct TextIn8Byte : BaseModel {
  std::string Text;
};
KYVO_RECORD(TextIn8Byte, KYVO_EMBED(BaseModel), KYVO_FIELD(Text, "8byte"));
struct NumberInDynamic : BaseModel {
  std::int64_t Number = 0;
};
KYVO_RECORD(NumberInDynamic, KYVO_EMBED(BaseModel), KYVO_FIELD(Number, "dynamic"));
struct DoubleIn16Byte : BaseModel {
  double Ratio = 0;
};
KYVO_RECORD(DoubleIn16Byte, KYVO_EMBED(BaseModel), KYVO_FIELD(Ratio, "16byte"));
struct BoolIn32Byte : BaseModel {
  bool Flag = false;
};
KYVO_RECORD(BoolIn32Byte, KYVO_EMBED(BaseModel), KYVO_FIELD(Flag, "32byte"));
struct BytesIn4Byte : BaseModel {
  Bytes Raw;
};
KYVO_RECORD(BytesIn4Byte, KYVO_EMBED(BaseModel), KYVO_FIELD(Raw, "4byte"));

template <class T>
void ExpectRefusedType(DB& db, const char* field) {
  Result<Table<T>> t = UseTable<T>(db, "t");
  ASSERT_FALSE(t) << field;
  EXPECT_TRUE(Is(t.error(), ErrColumnCannotHold)) << t.error().message();
  EXPECT_THAT(t.error().message(), HasSubstr("field " + std::string(field)));
  EXPECT_EQ(kyvo::internal::CoreDB(db).FindTable("t"), nullptr)
      << "a refused record type made its table";
}

TEST_F(LosslessWriteTest, TypeWordThatCannotHoldTheFieldFailsUseTable) {
  ExpectRefusedType<TextIn8Byte>(*db_, "Text");
  ExpectRefusedType<NumberInDynamic>(*db_, "Number");
  ExpectRefusedType<DoubleIn16Byte>(*db_, "Ratio");
  ExpectRefusedType<BoolIn32Byte>(*db_, "Flag");
  ExpectRefusedType<BytesIn4Byte>(*db_, "Raw");
}

// A stored column of another type than the record's field maps to: a table another
// program made with "Name" as an int64 column cannot take a text field.
struct NamedItem : BaseModel {
  std::string Name;
};
KYVO_RECORD(NamedItem, KYVO_EMBED(BaseModel), KYVO_FIELD(Name, "32byte"));

TEST_F(LosslessWriteTest, StoredColumnThatCannotHoldTheFieldFailsUseTable) {
  Result<core::Table*> made =
      kyvo::internal::CoreDB(*db_).CreateTable("item", {{4, "ID"}, {4, "Name"}});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE((*made)->CreateIndex("pk_item", core::page::IndexTypePrimary, {0}));
  Result<Table<NamedItem>> t = UseTable<NamedItem>(*db_, "item");
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrColumnCannotHold)) << t.error().message();
  EXPECT_THAT(t.error().message(), HasSubstr("field Name"));
}

}  // namespace
}  // namespace kyvo
