// End-to-end queries through compose chain indexes (type 4) on a database file.
//
// Each indexed column (2, 4, 8 and 32 bytes wide) has enough rows for its chain to span
// several pages. The first half of the rows holds non-negative numbers only, the second
// half both signs, so later chain pages hold keys below those of earlier pages: the chain
// is ordered only within a page. The planner's range must return exactly the rows a full
// scan with the same condition returns, as a model of the values says, in ascending
// order of the column's values (signed numbers negatives first); an OrderBy on the
// planned column sorts in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/core/index/chain_util.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/query_rows.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::core {
namespace {

using testing::FindRows;
using testing::MatchingPKs;
using testing::ModelCompare;
using testing::SameSequence;
using testing::StoredRows;
using testing::U64Column;

// Enough rows for at least three pages in every chain: a page holds 1635, 1362, 1022 and
// 408 entries for keys of 2, 4, 8 and 32 bytes.
constexpr std::uint64_t kRows = 3300;

struct IndexedColumn {
  const char* name;
  types::FieldType type;
};
// Columns after "_id", each with the compose index "cx_<name>".
constexpr IndexedColumn kCols[] = {{"a", 2}, {"b", 3}, {"c", 4}, {"s", 6}};
constexpr std::size_t kNumCols = std::size(kCols);
enum Col : std::size_t { kA, kB, kC, kS };

constexpr std::int32_t kStep = 5000011;  // spreads "b" over most of the int32 range
constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;

// The values of row `id` (ids from 1): non-negative in the first half, both signs in the
// second; "s" holds "p" and a number, or in the second half also a byte above 0x7F and a
// number.
std::vector<Value> MakeValues(std::uint64_t id, std::mt19937& gen) {
  auto pick = [&gen](std::uint32_t n) { return static_cast<int>(gen() % n); };
  const bool late = id > kRows / 2;
  auto number = [&](int n) { return late ? pick(2 * n + 1) - n : pick(n + 1); };
  Bytes s = {static_cast<std::uint8_t>(late && pick(2) ? 0xF0 : 'p')};
  for (char ch : std::to_string(pick(300))) s.push_back(static_cast<std::uint8_t>(ch));
  if (pick(40) == 0) s = Bytes(32, 0xEE);  // fills the column
  std::uint64_t c = static_cast<std::uint64_t>(pick(400));
  if (late && pick(2)) c |= kHigh;
  return {static_cast<std::int16_t>(number(400)), static_cast<std::int32_t>(number(400) * kStep), c,
          s};
}

enum class Op { kEq, kGe, kGt, kLe, kLt };

struct Term {
  Op op;
  Value value;
};

// A conjunction of comparisons on one column.
struct Case {
  std::size_t col;
  std::vector<Term> terms;
};

ConditionPtr MakeCondition(const IndexedColumn& c, const Term& t) {
  switch (t.op) {
    case Op::kEq:
      return Eq(c.name, t.value, c.type);
    case Op::kGe:
      return Ge(c.name, t.value, c.type);
    case Op::kGt:
      return Gt(c.name, t.value, c.type);
    case Op::kLe:
      return Le(c.name, t.value, c.type);
    case Op::kLt:
      return Lt(c.name, t.value, c.type);
  }
  return nullptr;
}

// Whether value `v` of a column of type `t` satisfies `op` against `bound`.
bool InRange(types::FieldType t, const Value& v, const Value& bound, Op op) {
  const int c = ModelCompare(t, v, bound);
  switch (op) {
    case Op::kEq:
      return c == 0;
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

std::string Describe(const Case& c) {
  static constexpr const char* kOps[] = {"=", ">=", ">", "<=", "<"};
  std::string s;
  for (const Term& t : c.terms) {
    if (!s.empty()) s += " and ";
    s += std::string(kCols[c.col].name) + kOps[static_cast<int>(t.op)] + ValueToString(t.value);
  }
  return s;
}

// Every comparison on the integer columns at one probe each (each probe's five
// comparisons together yield every row twice, and resolving hits is what costs),
// equality at more values, and ranges with two bounds, on the byte column too.
std::vector<Case> MakeCases() {
  constexpr Op kOps[] = {Op::kEq, Op::kGe, Op::kGt, Op::kLe, Op::kLt};
  const std::pair<Col, std::vector<Value>> probes[] = {
      {kA, {std::numeric_limits<std::int16_t>::min()}},
      {kB, {std::int32_t{200 * kStep}}},
      {kC, {kHigh | 200}},
  };
  std::vector<Case> cases;
  for (const auto& [col, values] : probes) {
    for (const Value& v : values) {
      for (Op op : kOps) cases.push_back({col, {{op, v}}});
    }
  }
  cases.push_back({kA, {{Op::kEq, std::int16_t{200}}}});
  cases.push_back({kB, {{Op::kEq, std::int32_t{-200 * kStep}}}});
  cases.push_back({kC, {{Op::kEq, std::uint64_t{200}}}});
  cases.push_back({kS, {{Op::kEq, Bytes{0xF0, '1'}}}});
  cases.push_back({kA, {{Op::kGe, std::int16_t{300}}, {Op::kLe, std::int16_t{-300}}}});
  cases.push_back({kA, {{Op::kGe, std::int16_t{-300}}, {Op::kLe, std::int16_t{10}}}});
  cases.push_back({kB, {{Op::kGt, std::int32_t{-10 * kStep}}, {Op::kLt, std::int32_t{-1}}}});
  cases.push_back({kC, {{Op::kGe, std::uint64_t{390}}, {Op::kLt, kHigh | 10}}});
  cases.push_back({kS, {{Op::kGe, ToBytes("p2")}, {Op::kLt, ToBytes("p3")}}});
  cases.push_back({kS, {{Op::kGt, ToBytes("p250")}, {Op::kLe, Bytes{0xF0, '1'}}}});
  cases.push_back({kS, {{Op::kLt, ToBytes("p150")}}});
  cases.push_back({kS, {{Op::kEq, ToBytes("p150")}}});
  cases.push_back({kS, {{Op::kEq, Bytes(32, 0xEE)}}});
  return cases;
}

class ComposeQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir;
    values_ = new std::map<std::uint64_t, std::vector<Value>>;
    Populate();
  }

  static void TearDownTestSuite() {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
    db_.reset();
    stored_ = {};
    delete values_;
    delete dir_;
  }

  static void Populate() {
    auto db = DB::Open(dir_->File("compose.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    std::vector<types::FieldInfo> fields = {{4, "_id"}};
    for (const IndexedColumn& c : kCols) fields.push_back({c.type, c.name});
    auto t = db_->CreateTable("k", fields);
    ASSERT_TRUE(t) << t.error().message();
    table_ = *t;
    ASSERT_TRUE(table_->CreateIndex("pk_k", page::IndexTypePrimary, {0}));
    for (std::size_t i = 0; i < kNumCols; ++i) {
      ASSERT_TRUE(table_->CreateIndex(std::string("cx_") + kCols[i].name, page::IndexTypeCompose,
                                      {static_cast<std::uint8_t>(i + 1)}));
    }
    std::mt19937 gen(977);
    for (std::uint64_t id = 1; id <= kRows; ++id) {
      std::vector<Value> v = MakeValues(id, gen);
      std::vector<types::FieldValue> row = {{"_id", id}};
      for (std::size_t i = 0; i < kNumCols; ++i) row.push_back({kCols[i].name, v[i]});
      auto pk = table_->InsertRow(row);
      ASSERT_TRUE(pk) << pk.error().message();
      (*values_)[id] = std::move(v);
    }
    stored_ = StoredRows(*table_);
  }

  static void Check(const Case& c) {
    SCOPED_TRACE(Describe(c));
    const IndexedColumn& ic = kCols[c.col];
    std::vector<ConditionPtr> conds;
    for (const Term& t : c.terms) conds.push_back(MakeCondition(ic, t));
    const ConditionPtr cond = conds.size() == 1 ? conds[0] : And(conds);

    Query q(*table_);
    q.Where(cond);
    const std::optional<scanPlan> plan = q.buildScanPlan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->meta.Name(), std::string("cx_") + ic.name);
    EXPECT_EQ(plan->meta.IndexType, page::IndexTypeCompose);
    EXPECT_FALSE(plan->isPrimary);

    std::vector<std::uint64_t> want;
    for (const auto& [id, v] : *values_) {
      if (std::all_of(c.terms.begin(), c.terms.end(), [&](const Term& t) {
            return InRange(ic.type, v[c.col], t.value, t.op);
          })) {
        want.push_back(id);
      }
    }

    const std::vector<std::uint64_t> planned = U64Column(FindRows(q), "_id");
    std::vector<std::uint64_t> sorted = planned;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(SameSequence(sorted, want)) << "planned rows";
    EXPECT_TRUE(SameSequence(MatchingPKs(stored_, cond, *table_), want)) << "full scan";

    // Index order: ascending values, whichever chain page a key stands on.
    auto value = [&](std::uint64_t id) -> const Value& { return values_->at(id)[c.col]; };
    EXPECT_TRUE(std::is_sorted(planned.begin(), planned.end(), [&](std::uint64_t x, std::uint64_t y) {
      return ModelCompare(ic.type, value(x), value(y)) < 0;
    }));

    // An OrderBy on the planned column sorts in memory: signed numbers by value, ties in
    // scan order. Descending for upper bounds, ascending otherwise; skipped for broad
    // ranges, whose hits cost most to resolve and take the same paths.
    if (want.size() > kRows / 3) return;
    const bool descending = c.terms.back().op == Op::kLe || c.terms.back().op == Op::kLt;
    std::vector<std::uint64_t> byValue = planned;
    std::stable_sort(byValue.begin(), byValue.end(), [&](std::uint64_t x, std::uint64_t y) {
      const int cmp = compareFieldValues(values_->at(x)[c.col], values_->at(y)[c.col]);
      return descending ? cmp > 0 : cmp < 0;
    });
    EXPECT_TRUE(SameSequence(
        U64Column(FindRows(Query(*table_).Where(cond).OrderBy(ic.name, descending)), "_id"),
        byValue))
        << (descending ? "descending" : "ascending") << " OrderBy";
  }

  static inline testing::ScratchDir* dir_ = nullptr;
  static inline std::map<std::uint64_t, std::vector<Value>>* values_ = nullptr;
  static inline std::unique_ptr<DB> db_;
  static inline Table* table_ = nullptr;
  // The stored rows a full scan reads, read once; each case filters them.
  static inline std::vector<Bytes> stored_;
};

TEST_F(ComposeQueryTest, EveryChainSpansSeveralPages) {
  ASSERT_NE(table_, nullptr);
  for (const IndexMeta& m : table_->indexMeta().metas()) {
    if (m.IndexType != page::IndexTypeCompose) continue;
    SCOPED_TRACE(m.Name());
    const Result<std::vector<index::ChainPage>> read =
        index::readIndexChain(table_->handle(), m.EntryPage, 0);
    ASSERT_TRUE(read);
    const std::vector<index::ChainPage>& chain = *read;
    EXPECT_GE(chain.size(), 3u);
    std::uint64_t entries = 0;
    for (const index::ChainPage& p : chain) entries += p.count;
    EXPECT_EQ(entries, kRows);
  }
}

TEST_F(ComposeQueryTest, PlannedRangesMatchFullScans) {
  ASSERT_NE(table_, nullptr);
  for (const Case& c : MakeCases()) Check(c);
}

}  // namespace
}  // namespace kyvo::core
