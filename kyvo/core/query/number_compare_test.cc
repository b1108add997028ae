// Comparisons of integer columns with numbers compare by mathematical value.
//
// Every operator, with literals inside the column's range, above it, below it and with
// a fraction, on every integer column type read in either signedness, is run through
// the planner on a table without further indexes, one with secondary indexes and one
// with compose indexes, and on the key column of the primary index; each answer is held
// against a model that compares the numbers as numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/testing/query_rows.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::core {
namespace {

using testing::FindRows;
using testing::U64Column;
using types::NumberOrder;

struct Column {
  const char* name;
  types::FieldType type;
  int bits;
};
constexpr Column kColumns[] = {{"_id", 4, 64}, {"a", 1, 8}, {"b", 2, 16}, {"c", 3, 32}, {"d", 4, 64}};

// Bit patterns at the edges of a width: zero, small numbers, both sides of the sign bit,
// the greatest.
std::vector<std::uint64_t> Patterns(int bits) {
  const std::uint64_t top = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  const std::uint64_t half = std::uint64_t{1} << (bits - 1);
  return {0, 1, 12, 13, half - 2, half - 1, half, half + 1, top - 12, top - 1, top};
}

// The value of a column's value kind holding `bits`.
Value Held(types::FieldType type, std::uint64_t bits) {
  switch (type) {
    case 1:
      return static_cast<std::uint8_t>(bits);
    case 2:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
    case 3:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    default:
      return bits;
  }
}

// The number a slot's bits stand for in a reading, as a long double (which holds every
// 64-bit integer exactly, as it does every double literal).
long double Number(std::uint64_t bits, int width, bool isSigned) {
  if (!isSigned) return static_cast<long double>(bits);
  const int shift = 64 - width;
  return static_cast<long double>(static_cast<std::int64_t>(bits << shift) >> shift);
}

long double LiteralNumber(const Value& v) {
  if (const auto* x = std::get_if<std::int64_t>(&v)) return static_cast<long double>(*x);
  if (const auto* x = std::get_if<std::uint64_t>(&v)) return static_cast<long double>(*x);
  return static_cast<long double>(std::get<double>(v));
}

enum class Op { kEq, kNe, kLt, kLe, kGt, kGe };
constexpr Op kOps[] = {Op::kEq, Op::kNe, Op::kLt, Op::kLe, Op::kGt, Op::kGe};
constexpr const char* kOpNames[] = {"=", "!=", "<", "<=", ">", ">="};

bool Holds(long double x, Op op, long double y) {
  switch (op) {
    case Op::kEq:
      return x == y;
    case Op::kNe:
      return x != y;
    case Op::kLt:
      return x < y;
    case Op::kLe:
      return x <= y;
    case Op::kGt:
      return x > y;
    case Op::kGe:
      return x >= y;
  }
  return false;
}

ConditionPtr MakeCondition(const Column& c, Op op, const Value& literal, NumberOrder order) {
  switch (op) {
    case Op::kNe:
      return Not(Comparison(ConditionKind::kEq, c.name, literal, c.type, order));
    case Op::kLt:
      return Comparison(ConditionKind::kLt, c.name, literal, c.type, order);
    case Op::kLe:
      return Comparison(ConditionKind::kLe, c.name, literal, c.type, order);
    case Op::kGt:
      return Comparison(ConditionKind::kGt, c.name, literal, c.type, order);
    case Op::kGe:
      return Comparison(ConditionKind::kGe, c.name, literal, c.type, order);
    default:
      return Comparison(ConditionKind::kEq, c.name, literal, c.type, order);
  }
}

// Literals in and beyond the ranges of every width and reading, and fractions.
std::vector<Value> Literals() {
  std::vector<Value> out;
  for (int bits : {8, 16, 32, 64}) {
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    const std::uint64_t top = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    out.push_back(half - 1);
    out.push_back(half);
    out.push_back(top);
    if (bits < 64) out.push_back(top + 1);
    out.push_back(-static_cast<std::int64_t>(half - 1) - 1);  // the least signed value
    if (bits < 64) out.push_back(-static_cast<std::int64_t>(half) - 1);
    out.push_back(static_cast<double>(half) - 0.5);
    out.push_back(static_cast<double>(top) + 0.5);
  }
  for (std::int64_t v : {-13, -12, -1}) out.push_back(v);
  for (std::uint64_t v : {0, 1, 12, 13, 256}) out.push_back(v);
  out.push_back(std::uint64_t{4294967308});  // 12 above 2^32
  for (double v : {12.5, 12.9, -0.5, -12.5, 0.0, 1e30, -1e30, 18446744073709551616.0}) {
    out.push_back(v);
  }
  return out;
}

class NumberCompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(dir_.File("numbers.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // Rows: the i-th row holds pattern i (cycled) of every column; keys are the
    // patterns of int64 first, then small numbers.
    const std::vector<std::uint64_t> keys = Patterns(64);
    for (std::size_t i = 0; i < 24; ++i) {
      Row r;
      r.id = i < keys.size() ? keys[i] : 100 + i;
      if (r.id == 0) r.id = 50;  // 0 is no key a row is given
      for (std::size_t c = 1; c < std::size(kColumns); ++c) {
        const std::vector<std::uint64_t> p = Patterns(kColumns[c].bits);
        r.bits.push_back(p[(i * (c + 2)) % p.size()]);
      }
      rows_.push_back(r);
    }
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }

  struct Row {
    std::uint64_t id = 0;
    std::vector<std::uint64_t> bits;  // columns a to d
  };

  // Makes table `name` with the rows, and an index of `indexType` (0: none) on every
  // column but the key.
  Table& Make(const std::string& name, std::uint8_t indexType) {
    std::vector<types::FieldInfo> fields;
    for (const Column& c : kColumns) fields.push_back({c.type, c.name});
    auto t = db_->CreateTable(name, fields);
    EXPECT_TRUE(t) << t.error().message();
    Table& table = **t;
    EXPECT_TRUE(table.CreateIndex("pk_" + name, page::IndexTypePrimary, {0}));
    for (std::size_t c = 1; indexType != 0 && c < std::size(kColumns); ++c) {
      EXPECT_TRUE(table.CreateIndex(name + "_" + kColumns[c].name, indexType,
                                    {static_cast<std::uint8_t>(c)}));
    }
    for (const Row& r : rows_) {
      std::vector<types::FieldValue> values = {{"_id", r.id}};
      for (std::size_t c = 1; c < std::size(kColumns); ++c) {
        values.push_back({kColumns[c].name, Held(kColumns[c].type, r.bits[c - 1])});
      }
      auto pk = table.InsertRow(values);
      EXPECT_TRUE(pk) << pk.error().message();
    }
    return table;
  }

  // Every column, reading, operator and literal on `table`, against the model.
  void CheckAll(Table& table) {
    const std::vector<Value> literals = Literals();
    for (std::size_t c = 0; c < std::size(kColumns); ++c) {
      const Column& col = kColumns[c];
      for (NumberOrder order : {NumberOrder::kSigned, NumberOrder::kUnsigned}) {
        const bool isSigned = order == NumberOrder::kSigned;
        for (const Value& literal : literals) {
          for (Op op : kOps) {
            std::vector<std::uint64_t> want;
            for (const Row& r : rows_) {
              const std::uint64_t bits = c == 0 ? r.id : r.bits[c - 1];
              if (Holds(Number(bits, col.bits, isSigned), op, LiteralNumber(literal))) {
                want.push_back(r.id);
              }
            }
            Query q(table);
            q.Where(MakeCondition(col, op, literal, order));
            std::vector<std::uint64_t> got = U64Column(FindRows(q), "_id");
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(got, want) << table.Name() << ": " << col.name << " "
                                 << kOpNames[static_cast<int>(op)] << " "
                                 << ValueToString(literal)
                                 << (isSigned ? " (signed)" : " (unsigned)");
          }
        }
      }
    }
  }

  kyvo::testing::ScratchDir dir_;
  std::unique_ptr<DB> db_;
  std::vector<Row> rows_;
};

TEST_F(NumberCompareTest, WithoutIndexes) { CheckAll(Make("plain", 0)); }

TEST_F(NumberCompareTest, WithSecondaryIndexes) {
  CheckAll(Make("sec3", page::IndexTypeSecondary));
  CheckAll(Make("sec5", 5));
}

TEST_F(NumberCompareTest, WithComposeIndexes) { CheckAll(Make("compose", 4)); }

// The place of a number among a reading's values, which the comparisons are made from.
TEST(NumberPlaceTest, PlacesNumbersByValue) {
  using Where = types::NumberPlace::Where;
  struct Case {
    types::FieldType type;
    NumberOrder order;
    Value v;
    Where where;
    Value value;  // kExact, kBetween
  };
  const Case cases[] = {
      {1, NumberOrder::kOfType, std::int64_t{-1}, Where::kBelow, {}},
      {1, NumberOrder::kOfType, std::uint64_t{256}, Where::kAbove, {}},
      {1, NumberOrder::kOfType, std::uint64_t{255}, Where::kExact, std::uint8_t{255}},
      {1, NumberOrder::kSigned, std::int64_t{-1}, Where::kExact, std::uint8_t{255}},
      {1, NumberOrder::kSigned, std::uint64_t{128}, Where::kAbove, {}},
      {3, NumberOrder::kOfType, std::uint64_t{4294967308}, Where::kAbove, {}},
      {3, NumberOrder::kOfType, 12.9, Where::kBetween, std::int32_t{12}},
      {3, NumberOrder::kOfType, -0.5, Where::kBetween, std::int32_t{-1}},
      {3, NumberOrder::kOfType, 12.0, Where::kExact, std::int32_t{12}},
      {2, NumberOrder::kOfType, -32768.5, Where::kBelow, {}},
      {4, NumberOrder::kOfType, -0.5, Where::kBelow, {}},
      {4, NumberOrder::kSigned, 9223372036854775808.0, Where::kAbove, {}},
      {4, NumberOrder::kOfType, 18446744073709551616.0, Where::kAbove, {}},
      {4, NumberOrder::kSigned, std::int64_t{-5}, Where::kExact, ~std::uint64_t{4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ValueToString(c.v) + " in type " + std::to_string(c.type));
    std::optional<types::NumberPlace> p = types::OpsFor(c.type, c.order)->Place(c.v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->where, c.where);
    if (c.where == Where::kExact || c.where == Where::kBetween) {
      EXPECT_EQ(p->value, c.value);
    }
  }
  EXPECT_FALSE(types::OpsFor(1)->Place(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(types::OpsFor(1)->Place(std::string("1")));
  EXPECT_FALSE(types::OpsFor(5)->Place(std::uint64_t{1}));
}

}  // namespace
}  // namespace kyvo::core
