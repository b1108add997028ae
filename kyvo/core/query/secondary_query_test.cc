// End-to-end queries through secondary B+tree indexes (types 3 and 5) on a database file.
//
// One table of several thousand rows with an index on every column type, duplicates and
// both signs of numbers. For every comparison on the integer columns and comparisons on
// every other type, the planner's range on the column's index must return exactly the
// rows a full scan with the same condition returns, in index order (ascending values of
// the column, signed numbers negatives first, equal values in insertion order), and
// exactly the reverse for a single descending OrderBy on the column. A model of the
// inserted values says what both must return.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/query_rows.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::core {
namespace {

using testing::FindRows;
using testing::FullScanRows;
using testing::MatchingPKs;
using testing::ModelCompare;
using testing::SameSequence;
using testing::StoredRows;
using testing::U64Column;

constexpr std::uint64_t kRows = 3000;
// Rows 1 to kOldRows are written while column "late" is dropped, so they lack it.
constexpr std::uint64_t kOldRows = 1000;
// Spreads column "b" over most of the int32 range.
constexpr std::int32_t kStep = 10000019;

// The indexed columns, in table and catalog order after "_id"; each has the index
// "by_<name>" of the given type on it.
struct IndexedColumn {
  const char* name;
  types::FieldType type;
  std::uint8_t indexType;
};
constexpr IndexedColumn kCols[] = {
    {"i8", 1, 5},  {"a", 2, 3},    {"b", 3, 5},    {"c", 4, 3},    {"s16", 5, 5},  {"s32", 6, 3},
    {"s64", 7, 5}, {"s128", 8, 3}, {"s256", 9, 5}, {"dyn", 10, 3}, {"late", 3, 5},
};
constexpr std::size_t kNumCols = std::size(kCols);
enum Col : std::size_t { kI8, kA, kB, kC, kS16, kS32, kS64, kS128, kS256, kDyn, kLate };

// What was inserted: the pk (= _id) and one value per indexed column (none where the
// row lacks the column).
struct ModelRow {
  std::uint64_t id = 0;
  std::vector<Value> values;
};

std::vector<ModelRow> MakeRows() {
  std::mt19937 gen(20240611);
  auto pick = [&gen](std::uint32_t n) { return static_cast<std::uint32_t>(gen() % n); };
  // Short names from a small pool (many duplicates), now and then empty or filling the
  // whole column.
  auto name = [&](std::size_t width) {
    const std::uint32_t r = pick(25);
    if (r == 0) return Bytes{};
    if (r == 1) return Bytes(width, 'w');
    Bytes b = {'n'};
    for (char ch : std::to_string(pick(40))) b.push_back(static_cast<std::uint8_t>(ch));
    return b;
  };
  std::vector<ModelRow> rows;
  for (std::uint64_t id = 1; id <= kRows; ++id) {
    ModelRow r{id, std::vector<Value>(kNumCols)};
    r.values[kI8] = static_cast<std::uint8_t>(pick(12) == 0 ? 255 : pick(40));
    r.values[kA] = pick(40) == 0 ? (pick(2) ? std::numeric_limits<std::int16_t>::min()
                                            : std::numeric_limits<std::int16_t>::max())
                                 : static_cast<std::int16_t>(static_cast<int>(pick(601)) - 300);
    r.values[kB] = pick(40) == 0
                       ? (pick(2) ? std::numeric_limits<std::int32_t>::min()
                                  : std::numeric_limits<std::int32_t>::max())
                       : static_cast<std::int32_t>((static_cast<int>(pick(401)) - 200) * kStep);
    switch (pick(7)) {
      case 0:
        r.values[kC] = std::numeric_limits<std::uint64_t>::max();
        break;
      case 1:
      case 2:
      case 3:
        r.values[kC] = std::uint64_t{pick(300)};
        break;
      default:  // the high bit set: a negative number stored in an unsigned column
        r.values[kC] = (std::uint64_t{1} << 63) | pick(300);
    }
    r.values[kS16] = name(16);
    r.values[kS32] = name(32);
    r.values[kS64] = name(64);
    r.values[kS128] = name(128);
    r.values[kS256] = name(256);
    r.values[kDyn] = name(12);
    if (id > kOldRows) r.values[kLate] = static_cast<std::int32_t>(static_cast<int>(pick(21)) - 10);
    rows.push_back(std::move(r));
  }
  return rows;
}

enum class Op { kEq, kGe, kGt, kLe, kLt };

// One comparison of an indexed column with a value.
struct Term {
  std::size_t col;
  Op op;
  Value value;
};

ConditionPtr MakeCondition(const Term& t) {
  const IndexedColumn& c = kCols[t.col];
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

// Whether the model row satisfies the term: it has the column and its value compares
// with the bound's as the operator says, in the model's order of the column type.
bool Holds(const ModelRow& r, const Term& t) {
  const Value& v = r.values[t.col];
  if (std::holds_alternative<NoValue>(v)) return false;
  const int c = ModelCompare(kCols[t.col].type, v, t.value);
  switch (t.op) {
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

// A condition: the conjunction of its terms (just the term when there is one).
struct Case {
  std::vector<Term> terms;
};

std::string Describe(const Case& c) {
  std::string s;
  static constexpr const char* kOps[] = {"=", ">=", ">", "<=", "<"};
  for (const Term& t : c.terms) {
    if (!s.empty()) s += " and ";
    s += std::string(kCols[t.col].name) + kOps[static_cast<int>(t.op)] + ValueToString(t.value);
  }
  return s;
}

// Every comparison on the integer columns of types 2 to 4, at the edge of the sign
// change, at a negative and at a positive value (each probe's five comparisons together
// yield every row twice, and resolving hits is what costs, so there is one probe per
// column); equality at further values (zero, minus one, absent); equality and some
// orderings on every other type (values that fit the column); bounds on both sides, on
// "late" too; conditions the range cannot express.
std::vector<Case> MakeCases() {
  constexpr Op kOps[] = {Op::kEq, Op::kGe, Op::kGt, Op::kLe, Op::kLt};
  const std::uint64_t high = std::uint64_t{1} << 63;
  struct Probes {
    std::size_t col;
    std::vector<Value> everyOp, eqOnly;
  };
  const Probes probes[] = {
      {kA,
       {std::numeric_limits<std::int16_t>::min()},
       {std::int16_t{0}, std::int16_t{-1}, std::int16_t{150}, std::int16_t{-150},
        std::numeric_limits<std::int16_t>::max(), std::int16_t{1000}}},
      {kB,
       {std::int32_t{-50 * kStep}},
       {std::int32_t{0}, std::int32_t{-1}, std::int32_t{50 * kStep},
        std::numeric_limits<std::int32_t>::max(), std::int32_t{7}}},
      {kC,
       {std::uint64_t{150}},
       {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max(), high, high | 150}},
      {kLate, {}, {std::int32_t{0}, std::int32_t{5}, std::int32_t{-5}, std::int32_t{-1}}},
  };
  std::vector<Case> cases;
  for (const Probes& p : probes) {
    for (const Value& v : p.everyOp) {
      for (Op op : kOps) cases.push_back({{{p.col, op, v}}});
    }
    for (const Value& v : p.eqOnly) cases.push_back({{{p.col, Op::kEq, v}}});
  }
  // Equality on the other types: a frequent value and a value filling the column; for
  // some also the empty value and a value no row holds.
  cases.push_back({{{kI8, Op::kEq, std::uint8_t{7}}}});
  cases.push_back({{{kI8, Op::kEq, std::uint8_t{255}}}});
  cases.push_back({{{kI8, Op::kEq, std::uint8_t{200}}}});
  for (Op op : {Op::kGe, Op::kGt, Op::kLe, Op::kLt}) cases.push_back({{{kI8, op, std::uint8_t{30}}}});
  constexpr std::pair<Col, std::size_t> kByteCols[] = {{kS16, 16},   {kS32, 32},   {kS64, 64},
                                                       {kS128, 128}, {kS256, 256}, {kDyn, 12}};
  for (const auto& [col, width] : kByteCols) {
    cases.push_back({{{col, Op::kEq, ToBytes("n7")}}});
    cases.push_back({{{col, Op::kEq, Bytes(width, 'w')}}});
    if (col == kS16 || col == kDyn) {
      cases.push_back({{{col, Op::kEq, Bytes{}}}});
      cases.push_back({{{col, Op::kEq, ToBytes("n99")}}});
    }
  }
  // Byte columns order bytewise: "n3" sorts after "n29" and before "n30".
  cases.push_back({{{kS16, Op::kGt, ToBytes("n3")}}});
  cases.push_back({{{kS16, Op::kLe, ToBytes("n3")}}});
  cases.push_back({{{kS64, Op::kGe, ToBytes("n35")}}});
  cases.push_back({{{kDyn, Op::kLt, ToBytes("n1")}}});
  cases.push_back({{{kS256, Op::kGe, ToBytes("w")}}});
  cases.push_back({{{kS32, Op::kGe, ToBytes("n2")}, {kS32, Op::kLt, ToBytes("n3")}}});
  // Two bounds, across the sign change, crossing, and with a remaining condition on a
  // column later in the catalog (the range still comes from the first index).
  cases.push_back({{{kA, Op::kGe, std::int16_t{250}}, {kA, Op::kLt, std::int16_t{-250}}}});
  cases.push_back({{{kA, Op::kGt, std::int16_t{-100}}, {kA, Op::kLe, std::int16_t{-50}}}});
  cases.push_back({{{kA, Op::kGt, std::int16_t{50}}, {kA, Op::kLt, std::int16_t{20}}}});
  cases.push_back({{{kB, Op::kGe, std::int32_t{0}}, {kB, Op::kLe, std::int32_t{0}}}});
  cases.push_back(
      {{{kC, Op::kGt, std::uint64_t{100}}, {kC, Op::kLe, (std::uint64_t{1} << 63) | 20}}});
  cases.push_back({{{kB, Op::kGe, std::int32_t{-100 * kStep}}, {kLate, Op::kGe, std::int32_t{0}}}});
  cases.push_back({{{kA, Op::kGe, std::int16_t{-20}}, {kS16, Op::kEq, ToBytes("n3")}}});
  cases.push_back({{{kLate, Op::kGt, std::int32_t{-8}}, {kLate, Op::kLe, std::int32_t{-2}}}});
  cases.push_back({{{kLate, Op::kLt, std::int32_t{2}}}});
  cases.push_back({{{kLate, Op::kGe, std::int32_t{0}},
                    {kLate, Op::kLt, std::int32_t{3}},
                    {kC, Op::kLt, std::uint64_t{200}}}});
  return cases;
}

class SecondaryQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir;
    rows_ = new std::vector<ModelRow>(MakeRows());
    Populate();
  }

  static void TearDownTestSuite() {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
    db_.reset();
    stored_ = {};
    delete rows_;
    delete dir_;
  }

  static std::string Path() { return dir_->File("secondary.db"); }

  // Table "s": _id (primary index), the indexed columns, and "gone", dropped before any
  // row was written. "late" is dropped while the first kOldRows rows are written and then
  // added back.
  static void Populate() {
    auto db = DB::Open(Path());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    std::vector<types::FieldInfo> fields = {{4, "_id"}};
    for (const IndexedColumn& c : kCols) fields.push_back({c.type, c.name});
    fields.push_back({3, "gone"});
    auto t = db_->CreateTable("s", fields);
    ASSERT_TRUE(t) << t.error().message();
    Table& table = **t;
    ASSERT_TRUE(table.CreateIndex("pk_s", page::IndexTypePrimary, {0}));
    for (std::size_t i = 0; i < kNumCols; ++i) {
      ASSERT_TRUE(table.CreateIndex(std::string("by_") + kCols[i].name, kCols[i].indexType,
                                    {static_cast<std::uint8_t>(i + 1)}));
    }
    ASSERT_TRUE(table.CreateIndex("by_gone", page::IndexTypeSecondary,
                                  {static_cast<std::uint8_t>(kNumCols + 1)}));
    ASSERT_TRUE(table.DropField("gone"));
    ASSERT_TRUE(table.DropField("late"));
    for (const ModelRow& r : *rows_) {
      if (r.id == kOldRows + 1) {
        ASSERT_TRUE(table.AddField(3, "late"));  // revived
      }
      std::vector<types::FieldValue> values = {{"_id", r.id}};
      for (std::size_t i = 0; i < kNumCols; ++i) {
        if (!std::holds_alternative<NoValue>(r.values[i])) {
          values.push_back({kCols[i].name, r.values[i]});
        }
      }
      auto pk = table.InsertRow(values);
      ASSERT_TRUE(pk) << pk.error().message();
      ASSERT_EQ(*pk, r.id);
    }
  }

  static void Reopen() {
    ASSERT_TRUE(db_->Close());
    db_.reset();
    auto db = DB::Open(Path());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  static Table& T() { return *db_->FindTable("s"); }

  // Runs one case through the planner and a full scan, and, unless the range is broad
  // (broad ones take the same paths; resolving their hits is what costs), a descending
  // OrderBy; holds them all against the model.
  // `realFullScan` runs the engine's full scan for the case; otherwise the stored rows
  // read once by a full scan are filtered by the condition.
  static void Check(const Case& c, bool realFullScan) {
    SCOPED_TRACE(Describe(c));
    std::vector<ConditionPtr> conds;
    for (const Term& t : c.terms) conds.push_back(MakeCondition(t));
    const ConditionPtr cond = conds.size() == 1 ? conds[0] : And(conds);

    // The range comes from the first index in catalog order that a term names.
    std::size_t col = kNumCols;
    for (const Term& t : c.terms) col = std::min(col, t.col);
    const IndexedColumn& ic = kCols[col];

    Query q(T());
    q.Where(cond);
    const std::optional<scanPlan> plan = q.buildScanPlan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->meta.Name(), std::string("by_") + ic.name);
    EXPECT_EQ(plan->meta.IndexType, ic.indexType);
    EXPECT_FALSE(plan->isPrimary);

    std::vector<const ModelRow*> hits;
    for (const ModelRow& r : *rows_) {
      if (std::all_of(c.terms.begin(), c.terms.end(), [&](const Term& t) { return Holds(r, t); })) {
        hits.push_back(&r);
      }
    }
    std::vector<std::uint64_t> byPK;
    for (const ModelRow* r : hits) byPK.push_back(r->id);
    std::stable_sort(hits.begin(), hits.end(), [&](const ModelRow* x, const ModelRow* y) {
      return ModelCompare(ic.type, x->values[col], y->values[col]) < 0;
    });
    std::vector<std::uint64_t> byKey;
    for (const ModelRow* r : hits) byKey.push_back(r->id);

    const std::vector<std::uint64_t> full =
        realFullScan ? U64Column(FullScanRows(q), "_id") : MatchingPKs(stored_, cond, T());
    const std::vector<std::uint64_t> planned = U64Column(FindRows(q), "_id");
    std::vector<std::uint64_t> plannedSorted = planned;
    std::sort(plannedSorted.begin(), plannedSorted.end());
    EXPECT_TRUE(SameSequence(full, byPK)) << "full scan";
    EXPECT_TRUE(SameSequence(plannedSorted, full)) << "planned rows against the full scan";
    EXPECT_TRUE(SameSequence(planned, byKey)) << "index order";

    if (byKey.size() > kRows / 3) return;
    const std::vector<std::uint64_t> reversed =
        U64Column(FindRows(Query(T()).Where(cond).OrderBy(ic.name, true)), "_id");
    std::reverse(byKey.begin(), byKey.end());
    EXPECT_TRUE(SameSequence(reversed, byKey)) << "descending OrderBy";
  }

  // The pks the index named `name` holds, in index order.
  static std::vector<std::uint64_t> IndexPKs(const std::string& name) {
    std::vector<std::uint64_t> pks;
    for (const IndexMeta& m : T().indexMeta().metas()) {
      if (m.Name() != name) continue;
      index::IndexHandler* h = index::Compose().GetHandler(m.IndexType);
      EXPECT_NE(h, nullptr);
      if (h == nullptr) break;
      EXPECT_TRUE(h->RangeScan(T().handle(), m.EntryPage, std::nullopt, std::nullopt, false, false,
                               false, [&](index::ByteView e) {
                                 pks.push_back(LoadBE64(e.data()));
                                 return true;
                               }));
    }
    return pks;
  }

  static void CheckOldRowsAreNotIndexed() {
    std::vector<std::uint64_t> late = IndexPKs("by_late");
    std::sort(late.begin(), late.end());
    std::vector<std::uint64_t> want;
    for (std::uint64_t id = kOldRows + 1; id <= kRows; ++id) want.push_back(id);
    EXPECT_TRUE(SameSequence(late, want));
    for (const IndexMeta& m : T().indexMeta().metas()) {
      if (m.Name() == "by_gone") {
        EXPECT_EQ(m.EntryPage, 0u);
      }
    }
  }

  static inline testing::ScratchDir* dir_ = nullptr;
  static inline std::vector<ModelRow>* rows_ = nullptr;
  static inline std::unique_ptr<DB> db_;
  static inline std::vector<Bytes> stored_;
};

TEST_F(SecondaryQueryTest, PlannedRangesMatchFullScans) {
  ASSERT_NE(db_, nullptr);
  stored_ = StoredRows(T());
  ASSERT_EQ(stored_.size(), kRows);
  for (const Case& c : MakeCases()) Check(c, false);
}

TEST_F(SecondaryQueryTest, IndexOnAColumnOldRowsLackHoldsNoOldRows) {
  ASSERT_NE(db_, nullptr);
  CheckOldRowsAreNotIndexed();
  // The planner never picks the index of a dropped column; a full scan serves it.
  EXPECT_FALSE(Query(T()).Where(Eq("gone", 0, 3)).buildScanPlan());
}

TEST_F(SecondaryQueryTest, ReopenedFileGivesTheSameAnswers) {
  ASSERT_NE(db_, nullptr);
  Reopen();
  ASSERT_NE(db_, nullptr);
  ASSERT_NE(db_->FindTable("s"), nullptr);
  EXPECT_EQ(T().TotalRows(), kRows);
  CheckOldRowsAreNotIndexed();
  const std::vector<Case> cases = MakeCases();
  for (std::size_t i = 0; i < cases.size(); i += 6) Check(cases[i], true);
}

}  // namespace
}  // namespace kyvo::core
