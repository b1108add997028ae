// Every comparison operator on every column type, signed values included, against the
// same rows with and without an index. One table keeps only its primary index, so
// conditions on its other columns are answered by full scans; one has a secondary B+tree
// on every column (types 5 and 3 alternating) and one a compose chain index (type 4) on
// every column, so the same conditions are answered by range scans; a fourth table has
// keys of both signs, so its primary index answers ranges on the key read as signed and
// as unsigned numbers. Every answer must be the rows a plain evaluation of the inserted
// values admits (testing::ModelCompare), and a single OrderBy on the column must give
// them in the model's order, whether the index or the in-memory sort orders them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/memory_pages.h"
#include "kyvo/testing/query_rows.h"

namespace kyvo::core {
namespace {

using testing::ModelCompare;
using types::NumberOrder;

constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// The columns after "_id", one of each type, with the values their rows take (a row
// takes value (row * step + col) mod pool size, so values repeat and mix) and the probes
// conditions compare them with (pool values and values no row holds).
struct Column {
  const char* name;
  types::FieldType type;
  std::vector<Value> pool;
  std::vector<Value> probes;
};

Bytes B(std::string_view s) { return ToBytes(s); }

std::vector<Column> Columns() {
  const std::vector<Value> text = {B(""), B("a"), B("ab"), B("b"), B("B"), B("\xF0x"),
                                   B("a b"), Bytes{'a', 0, 'c'}};
  const std::vector<Value> textProbes = {B("a"), B("ab"), B("aa"), B("\xC3"), B(""), Bytes{'a', 0}};
  auto withFull = [&](std::size_t width) {
    std::vector<Value> pool = text;
    pool.push_back(Bytes(width, 'z'));
    pool.push_back(Bytes(width, 0xFF));
    return pool;
  };
  auto probesWithLong = [&](std::size_t width) {
    std::vector<Value> probes = textProbes;
    probes.push_back(Bytes(width + 3, 'z'));  // longer than the column: cut to it
    return probes;
  };
  return {
      {"i8",
       1,
       {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{127}, std::uint8_t{128}, std::uint8_t{200},
        std::uint8_t{255}},
       {std::uint8_t{0}, std::uint8_t{127}, std::uint8_t{128}, std::uint8_t{150}, std::uint8_t{255}}},
      {"i16",
       2,
       {std::numeric_limits<std::int16_t>::min(), std::int16_t{-300}, std::int16_t{-1},
        std::int16_t{0}, std::int16_t{1}, std::int16_t{300},
        std::numeric_limits<std::int16_t>::max()},
       {std::int16_t{-300}, std::int16_t{-2}, std::int16_t{-1}, std::int16_t{0}, std::int16_t{299},
        std::numeric_limits<std::int16_t>::max()}},
      {"i32",
       3,
       {std::numeric_limits<std::int32_t>::min(), std::int32_t{-70000}, std::int32_t{-1},
        std::int32_t{0}, std::int32_t{5}, std::int32_t{70000},
        std::numeric_limits<std::int32_t>::max()},
       {std::numeric_limits<std::int32_t>::min(), std::int32_t{-5}, std::int32_t{0},
        std::int32_t{5}, std::int32_t{70001}}},
      {"i64",
       4,
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{12345}, kTop - 1, kTop, ~std::uint64_t{1},
        ~std::uint64_t{0}},
       {std::uint64_t{0}, std::uint64_t{12345}, kTop, ~std::uint64_t{0}, ~std::uint64_t{9}}},
      {"b16", 5, withFull(16), probesWithLong(16)},
      {"b32", 6, withFull(32), probesWithLong(32)},
      {"b64", 7, withFull(64), probesWithLong(64)},
      {"b128", 8, withFull(128), probesWithLong(128)},
      {"b256", 9, withFull(256), probesWithLong(256)},
      {"dyn", 10, withFull(12), probesWithLong(12)},
  };
}

constexpr std::uint64_t kRows = 48;

Value ValueOf(const Column& c, std::size_t col, std::uint64_t row) {
  return c.pool[(row * 7 + col) % c.pool.size()];
}

enum class Op { kEq, kNe, kGe, kGt, kLe, kLt };
constexpr Op kOps[] = {Op::kEq, Op::kNe, Op::kGe, Op::kGt, Op::kLe, Op::kLt};
constexpr const char* kOpNames[] = {"=", "!=", ">=", ">", "<=", "<"};

// The comparison of `field` with the slot value `probe` (bits of the column's value
// kind), given as the number those bits are in `order`, since a comparison takes a
// number by its value.
ConditionPtr MakeCondition(Op op, const std::string& field, const Value& probe,
                           types::FieldType t, NumberOrder order) {
  const types::TypeOps* ops = types::OpsFor(t, order);
  const Value v = ops != nullptr ? ops->Widen(probe) : probe;
  switch (op) {
    case Op::kEq:
      return Comparison(ConditionKind::kEq, field, v, t, order);
    case Op::kNe:
      return Not(Comparison(ConditionKind::kEq, field, v, t, order));
    case Op::kGe:
      return Comparison(ConditionKind::kGe, field, v, t, order);
    case Op::kGt:
      return Comparison(ConditionKind::kGt, field, v, t, order);
    case Op::kLe:
      return Comparison(ConditionKind::kLe, field, v, t, order);
    case Op::kLt:
      return Comparison(ConditionKind::kLt, field, v, t, order);
  }
  return nullptr;
}

bool Admits(Op op, int c) {
  switch (op) {
    case Op::kEq:
      return c == 0;
    case Op::kNe:
      return c != 0;
    case Op::kGe:
      return c >= 0;
    case Op::kGt:
      return c > 0;
    case Op::kLe:
      return c <= 0;
    case Op::kLt:
      return c < 0;
  }
  return false;
}

// The readings of an integer column: its own and the other signedness.
std::vector<NumberOrder> Readings(types::FieldType t) {
  if (t > 4) return {NumberOrder::kOfType};
  if (t == 2 || t == 3) return {NumberOrder::kOfType, NumberOrder::kUnsigned};
  return {NumberOrder::kOfType, NumberOrder::kSigned};
}

std::string Describe(const std::string& column, Op op, const Value& v, NumberOrder order) {
  std::string s = column + " " + kOpNames[static_cast<int>(op)] + " " + ValueToString(v);
  if (order == NumberOrder::kSigned) s += " (signed)";
  if (order == NumberOrder::kUnsigned) s += " (unsigned)";
  return s;
}

class IndexAgreementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cols_ = Columns();
    std::vector<types::FieldInfo> fields = {{4, "_id"}};
    for (const Column& c : cols_) fields.push_back({c.type, c.name});
    for (Table** t : {&plain_, &btree_, &chain_}) {
      auto made = dir_.Create(t == &plain_ ? "plain" : t == &btree_ ? "btree" : "chain", fields);
      ASSERT_TRUE(made) << made.error().message();
      *t = *made;
      ASSERT_TRUE((*t)->CreateIndex("pk", page::IndexTypePrimary, {0}));
    }
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      const auto pos = static_cast<std::uint8_t>(i + 1);
      const std::uint8_t btreeType = i % 2 ? page::IndexTypeBTree : page::IndexTypeSecondary;
      ASSERT_TRUE(btree_->CreateIndex(std::string("bt_") + cols_[i].name, btreeType, {pos}));
      ASSERT_TRUE(chain_->CreateIndex(std::string("cx_") + cols_[i].name, page::IndexTypeCompose,
                                      {pos}));
    }
    for (std::uint64_t row = 1; row <= kRows; ++row) {
      std::vector<types::FieldValue> values = {{"_id", row}};
      for (std::size_t i = 0; i < cols_.size(); ++i) {
        values.push_back({cols_[i].name, ValueOf(cols_[i], i, row)});
      }
      for (Table* t : {plain_, btree_, chain_}) {
        auto pk = t->InsertRow(values);
        ASSERT_TRUE(pk) << pk.error().message();
        ASSERT_EQ(*pk, row);
      }
    }
  }

  // The ids of the rows a query returns, in the order returned.
  static std::vector<std::uint64_t> Ids(const Query& q) {
    return testing::U64Column(testing::FindRows(q), "_id");
  }

  std::vector<Column> cols_;
  testing::MemoryPages mem_;
  TablePage dir_{mem_.Handle()};
  Table* plain_ = nullptr;
  Table* btree_ = nullptr;
  Table* chain_ = nullptr;
};

TEST_F(IndexAgreementTest, EveryOperatorOnEveryTypeAgreesWithAndWithoutAnIndex) {
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    for (NumberOrder order : Readings(c.type)) {
      for (const Value& probe : c.probes) {
        for (Op op : kOps) {
          SCOPED_TRACE(Describe(c.name, op, probe, order));
          const ConditionPtr cond = MakeCondition(op, c.name, probe, c.type, order);
          std::vector<std::uint64_t> want;
          for (std::uint64_t row = 1; row <= kRows; ++row) {
            if (Admits(op, ModelCompare(c.type, ValueOf(c, i, row), probe, order))) {
              want.push_back(row);
            }
          }
          for (Table* t : {plain_, btree_, chain_}) {
            const Query q = Query(*t).Where(cond);
            // Comparisons other than "!=" are planned on the column's index.
            const std::optional<scanPlan> plan = q.buildScanPlan();
            if (t == plain_ || op == Op::kNe) {
              EXPECT_FALSE(plan) << t->Name();
            } else {
              ASSERT_TRUE(plan) << t->Name();
              EXPECT_FALSE(plan->isPrimary);
              EXPECT_LE(plan->ranges.size(), 2u);
            }
            std::vector<std::uint64_t> got = Ids(q);
            std::sort(got.begin(), got.end());
            EXPECT_TRUE(testing::SameSequence(got, want)) << t->Name();
          }
        }
      }
    }
  }
}

TEST_F(IndexAgreementTest, OrderByGivesTheModelsOrderWithAndWithoutAnIndex) {
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    for (NumberOrder order : Readings(c.type)) {
      for (bool descending : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (descending ? " descending" : " ascending") +
                     (order == NumberOrder::kSigned     ? " signed"
                      : order == NumberOrder::kUnsigned ? " unsigned"
                                                        : ""));
        // "!=" a probe is answered by a full scan and sorted in memory; ">=" the least
        // value spans the whole column on the index, whose order serves the sort.
        const Value least = *std::min_element(
            c.pool.begin(), c.pool.end(),
            [&](const Value& a, const Value& b) { return ModelCompare(c.type, a, b, order) < 0; });
        const std::pair<Op, Value> conds[] = {{Op::kNe, c.probes.front()}, {Op::kGe, least}};
        for (const auto& [op, probe] : conds) {
          const ConditionPtr cond = MakeCondition(op, c.name, probe, c.type, order);
          std::vector<std::uint64_t> want;
          for (std::uint64_t row = 1; row <= kRows; ++row) {
            if (Admits(op, ModelCompare(c.type, ValueOf(c, i, row), probe, order))) {
              want.push_back(row);
            }
          }
          for (Table* t : {plain_, btree_, chain_}) {
            const std::vector<std::uint64_t> ids =
                Ids(Query(*t).Where(cond).OrderBy(SortField{c.name, descending, order}));
            ASSERT_EQ(ids.size(), want.size()) << t->Name();
            // Ties may come in either order; the values must not.
            for (std::size_t k = 1; k < ids.size(); ++k) {
              const int cmp = ModelCompare(c.type, ValueOf(c, i, ids[k - 1]), ValueOf(c, i, ids[k]),
                                           order);
              EXPECT_TRUE(descending ? cmp >= 0 : cmp <= 0) << t->Name() << " at " << k;
            }
          }
        }
      }
    }
  }
}

// Keys of both signs: the primary index answers ranges on the key in either reading, at
// most two runs of keys, in the reading's order.
TEST_F(IndexAgreementTest, PrimaryIndexRangesInBothReadings) {
  auto made = dir_.Create("keys", {{4, "_id"}, {3, "v"}});
  ASSERT_TRUE(made);
  Table& t = **made;
  ASSERT_TRUE(t.CreateIndex("pk_keys", page::IndexTypePrimary, {0}));
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, kTop - 1, kTop,
                          kTop + 5, ~std::uint64_t{6}, ~std::uint64_t{0}}) {
    keys.push_back(k);
  }
  for (std::uint64_t k : keys) ASSERT_TRUE(t.InsertRow({{"_id", k}, {"v", std::int32_t{1}}}));

  const std::vector<std::uint64_t> probes = {0, 7, kTop - 1, kTop, ~std::uint64_t{6}};
  for (NumberOrder order : {NumberOrder::kUnsigned, NumberOrder::kSigned}) {
    for (std::uint64_t probe : probes) {
      for (Op op : kOps) {
        SCOPED_TRACE(Describe("_id", op, probe, order));
        const ConditionPtr cond = MakeCondition(op, "_id", probe, 4, order);
        std::vector<std::uint64_t> want;
        for (std::uint64_t k : keys) {
          if (Admits(op, ModelCompare(4, k, probe, order))) want.push_back(k);
        }
        std::stable_sort(want.begin(), want.end(), [&](std::uint64_t a, std::uint64_t b) {
          return ModelCompare(4, a, b, order) < 0;
        });
        const Query q = Query(t).Where(cond).OrderBy(SortField{"_id", false, order});
        if (op != Op::kNe) {
          const std::optional<scanPlan> plan = q.buildScanPlan();
          ASSERT_TRUE(plan);
          EXPECT_TRUE(plan->isPrimary);
          EXPECT_LE(plan->ranges.size(), 2u);
        }
        EXPECT_TRUE(testing::SameSequence(Ids(q), want));
        std::reverse(want.begin(), want.end());
        EXPECT_TRUE(testing::SameSequence(
            Ids(Query(t).Where(cond).OrderBy(SortField{"_id", true, order})), want))
            << "descending";
      }
    }
  }
}

}  // namespace
}  // namespace kyvo::core
