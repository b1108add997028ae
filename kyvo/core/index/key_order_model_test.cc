// The engine's indexes under keys in any order, held against a plain in-memory model.
//
// A table with a primary-key B+tree on its int64 key, and a secondary B+tree and a
// compose chain on a signed int32 column and a text column (each kind on each column in
// some runs), takes long random runs of inserts whose keys rise, fall, come shuffled,
// repeat (refused), are negative, or are left to the automatic numbering, inside and
// outside transactions that commit or roll back, with reopens in between. After every
// reopen the file passes the tool's checker, and keys are found by point lookups, by
// ranges and by a full read in key order; the indexed columns answer lookups and ranges
// as the model does. A time-series table takes the same key orders (repeats allowed),
// inside and outside transactions, and must return every row once from a full read and
// answer every comparison, each matching row once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kyvo/core/auto_key.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/core/util/bytes.h"
#include "kyvo/testing/query_rows.h"
#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::core {
namespace {

using testing::FindRows;
using testing::SameSequence;
using testing::ScratchDir;
using testing::U64Column;

// How a run chooses its explicit keys.
enum class KeyOrder { kRising, kFalling, kShuffled, kMixed };

const char* Name(KeyOrder k) {
  switch (k) {
    case KeyOrder::kRising:
      return "rising";
    case KeyOrder::kFalling:
      return "falling";
    case KeyOrder::kShuffled:
      return "shuffled";
    case KeyOrder::kMixed:
      return "mixed";
  }
  return "?";
}

// The value of integer alternative of `v` as a signed 64-bit number.
std::int64_t AsI64(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T>) {
          return static_cast<std::int64_t>(x);
        } else {
          ADD_FAILURE() << "not an integer value";
          return 0;
        }
      },
      v);
}

// The text stored in a 16-byte column for a row of value `v`.
std::string TextOf(std::int32_t v) { return "s" + std::to_string(v % 97); }

struct ModelRow {
  std::int32_t v = 0;
  std::string s;
};
using Model = std::map<std::uint64_t, ModelRow>;  // by key bits: the index's order

class KeyOrderModelTest : public ::testing::Test {
 protected:
  void Open() {
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void Close() {
    ASSERT_TRUE(db_->Close());
    db_.reset();
  }
  // Closes, checks the file with the tool's checker, opens again.
  void Reopen() {
    Close();
    ExpectSoundFile();
    Open();
  }
  void ExpectSoundFile() {
    Result<std::vector<std::string>> problems = cli::check::CheckDatabase(path_);
    ASSERT_TRUE(problems) << problems.error().message();
    for (const std::string& p : *problems) ADD_FAILURE() << "check: " << p;
    ASSERT_TRUE(problems->empty());
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("model.db");
  std::unique_ptr<DB> db_;
};

// Builds the indexed table "t": ID int64 key, V int32, S 16byte; V gets a secondary
// B+tree and S a compose chain, or the other way round when `swap`.
Table* MakeIndexedTable(DB& db, bool swap) {
  auto t = db.CreateTable("t", {{4, "ID"}, {3, "V"}, {5, "S"}});
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return nullptr;
  EXPECT_TRUE((*t)->CreateIndex("pk_t", page::IndexTypePrimary, {0}));
  EXPECT_TRUE(
      (*t)->CreateIndex("by_v", swap ? page::IndexTypeCompose : page::IndexTypeSecondary, {1}));
  EXPECT_TRUE(
      (*t)->CreateIndex("by_s", swap ? page::IndexTypeSecondary : page::IndexTypeCompose, {2}));
  return *t;
}

// The keys of `rows` as unsigned bits.
std::vector<std::uint64_t> Keys(const std::vector<ResultRow>& rows) {
  return U64Column(rows, "ID");
}

// The model's keys whose rows satisfy `keep`, in key order.
template <typename Pred>
std::vector<std::uint64_t> ModelKeys(const Model& m, Pred keep) {
  std::vector<std::uint64_t> out;
  for (const auto& [k, r] : m) {
    if (keep(k, r)) out.push_back(k);
  }
  return out;
}

// Holds every answer of table `t` against `model`: the full read in key order with every
// column, point lookups (of every key when `everyKey`, else of every seventh, and a few
// absent ones), key ranges both ways, and lookups and ranges on the two indexed columns
// (compared as sets: a secondary index orders by its own column).
void ExpectAgrees(Table& t, const Model& model, std::mt19937_64& rng, bool everyKey) {
  const std::vector<ResultRow> all = FindRows(Query(t));
  ASSERT_EQ(all.size(), model.size());
  auto it = model.begin();
  for (const ResultRow& row : all) {
    const Value* id = findFieldValue(row, "ID");
    const Value* v = findFieldValue(row, "V");
    const Value* s = findFieldValue(row, "S");
    ASSERT_TRUE(id && v && s);
    ASSERT_EQ(static_cast<std::uint64_t>(AsI64(*id)), it->first) << "full read out of key order";
    EXPECT_EQ(AsI64(*v), it->second.v) << it->first;
    EXPECT_EQ(util::BytesToString(std::get<Bytes>(*s)), it->second.s) << it->first;
    ++it;
  }
  EXPECT_EQ(t.TotalRows(), model.size());

  std::size_t n = 0;
  for (const auto& [k, r] : model) {
    if (!everyKey && n++ % 7 != 0) continue;
    const std::vector<ResultRow> one = FindRows(Query(t).Where(Eq("ID", k, 4)));
    ASSERT_EQ(one.size(), 1u) << "key " << static_cast<std::int64_t>(k) << " not found";
    EXPECT_EQ(AsI64(*findFieldValue(one[0], "V")), r.v);
  }
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t k = rng() % 4000 - 2000;
    EXPECT_EQ(FindRows(Query(t).Where(Eq("ID", k, 4))).size(), model.count(k)) << k;
  }

  // Key ranges in both readings of the key (unsigned: the index's own order; signed:
  // two runs of keys), ascending and descending.
  for (int i = 0; i < 10; ++i) {
    std::int64_t lo = static_cast<std::int64_t>(rng() % 3000) - 1500;
    std::int64_t hi = lo + static_cast<std::int64_t>(rng() % 800);
    const auto signedOrder = types::NumberOrder::kSigned;
    ConditionPtr cond =
        And(Comparison(ConditionKind::kGe, "ID", Value(lo), 4, signedOrder),
            Comparison(ConditionKind::kLt, "ID", Value(hi), 4, signedOrder));
    std::vector<std::uint64_t> want = ModelKeys(model, [&](std::uint64_t k, const ModelRow&) {
      const auto sk = static_cast<std::int64_t>(k);
      return sk >= lo && sk < hi;
    });
    std::sort(want.begin(), want.end(), [](std::uint64_t a, std::uint64_t b) {
      return static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b);
    });
    EXPECT_TRUE(SameSequence(
        Keys(FindRows(Query(t).Where(cond).OrderBy(SortField{"ID", false, signedOrder}))), want))
        << "signed range [" << lo << ", " << hi << ")";
    std::reverse(want.begin(), want.end());
    EXPECT_TRUE(SameSequence(
        Keys(FindRows(Query(t).Where(cond).OrderBy(SortField{"ID", true, signedOrder}))), want))
        << "signed range [" << lo << ", " << hi << ") descending";

    const auto ulo = static_cast<std::uint64_t>(lo < 0 ? 0 : lo);
    const auto uhi = static_cast<std::uint64_t>(hi < 0 ? 0 : hi);
    EXPECT_TRUE(SameSequence(
        Keys(FindRows(Query(t).Where(And(Ge("ID", ulo, 4), Le("ID", uhi, 4))))),
        ModelKeys(model, [&](std::uint64_t k, const ModelRow&) { return k >= ulo && k <= uhi; })))
        << "range [" << ulo << ", " << uhi << "]";
  }

  auto sorted = [](std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (int i = 0; i < 8; ++i) {
    const auto v = static_cast<std::int32_t>(rng() % 201) - 100;
    EXPECT_TRUE(
        SameSequence(sorted(Keys(FindRows(Query(t).Where(Eq("V", v, 3))))),
                     ModelKeys(model, [&](std::uint64_t, const ModelRow& r) { return r.v == v; })))
        << "V = " << v;
    const std::int32_t w = v + static_cast<std::int32_t>(rng() % 60);
    EXPECT_TRUE(SameSequence(
        sorted(Keys(FindRows(Query(t).Where(And(Gt("V", v, 3), Le("V", w, 3)))))),
        ModelKeys(model, [&](std::uint64_t, const ModelRow& r) { return r.v > v && r.v <= w; })))
        << "V in (" << v << ", " << w << "]";
    const std::string s = TextOf(v);
    EXPECT_TRUE(
        SameSequence(sorted(Keys(FindRows(Query(t).Where(Eq("S", ToBytes(s), 5))))),
                     ModelKeys(model, [&](std::uint64_t, const ModelRow& r) { return r.s == s; })))
        << "S = " << s;
  }
}

// The explicit key of step `i` of a run of `n` steps in order `order`: distinct for
// rising and falling runs (with a negative key now and then), drawn from a small range
// for shuffled ones (so repeats are refused). nullopt asks for the automatic key.
std::optional<std::uint64_t> KeyFor(KeyOrder order, int i, int n,
                                    const std::vector<std::int64_t>& shuffled,
                                    std::mt19937_64& rng) {
  if (rng() % 17 == 0)
    return static_cast<std::uint64_t>(-1 - static_cast<std::int64_t>(rng() % 50));
  switch (order) {
    case KeyOrder::kRising:
      return static_cast<std::uint64_t>(3 * i + 1);
    case KeyOrder::kFalling:
      return static_cast<std::uint64_t>(3 * (n - i));
    case KeyOrder::kShuffled:
      return static_cast<std::uint64_t>(shuffled[static_cast<std::size_t>(i)]);
    case KeyOrder::kMixed:
      if (rng() % 3 == 0) return std::nullopt;
      return static_cast<std::uint64_t>(shuffled[static_cast<std::size_t>(i)]);
  }
  return std::nullopt;
}

TEST_F(KeyOrderModelTest, IndexedTableMatchesModelUnderAnyKeyOrder) {
  constexpr int kSteps = 2000;
  for (KeyOrder order :
       {KeyOrder::kRising, KeyOrder::kFalling, KeyOrder::kShuffled, KeyOrder::kMixed}) {
    SCOPED_TRACE(Name(order));
    std::mt19937_64 rng(static_cast<std::uint64_t>(order) * 7919 + 11);
    std::vector<std::int64_t> shuffled;
    for (int i = 0; i < kSteps; ++i) shuffled.push_back(i % 3 == 0 ? i / 3 : i);  // repeats
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    std::filesystem::remove(path_);
    Open();
    Table* t =
        MakeIndexedTable(*db_, /*swap=*/order == KeyOrder::kFalling || order == KeyOrder::kMixed);
    ASSERT_NE(t, nullptr);
    Model model, committed;
    bool inTx = false;
    for (int i = 0; i < kSteps; ++i) {
      const std::uint32_t op = rng() % 1000;
      if (op < 8 && !inTx) {
        ASSERT_TRUE(db_->Begin());
        inTx = true;
        committed = model;
      } else if (op < 14 && inTx) {
        ASSERT_TRUE(db_->Commit());
        inTx = false;
      } else if (op < 20 && inTx) {
        ASSERT_TRUE(db_->Rollback());
        inTx = false;
        model = committed;
      } else if (op < 23) {
        if (inTx) {
          ASSERT_TRUE(db_->Commit());
        }
        inTx = false;
        Reopen();
        t = db_->FindTable("t");
        ASSERT_NE(t, nullptr);
        ExpectAgrees(*t, model, rng, /*everyKey=*/false);
      }
      const std::optional<std::uint64_t> given = KeyFor(order, i, kSteps, shuffled, rng);
      std::uint64_t key = given.value_or(0);
      if (!given) {
        // The rule: one above the greatest non-negative key, negatives never count.
        const auto atOrBelow = model.upper_bound(kGreatestNonNegativeKey);
        const std::uint64_t want = atOrBelow == model.begin() ? 1 : std::prev(atOrBelow)->first + 1;
        key = t->NextAutomaticKey();
        ASSERT_EQ(key, want) << "step " << i;
      }
      const auto v = static_cast<std::int32_t>(rng() % 201) - 100;
      Result<std::uint64_t> pk = t->InsertRow({{"ID", key}, {"V", v}, {"S", ToBytes(TextOf(v))}});
      if (model.contains(key)) {
        ASSERT_FALSE(pk) << "repeated key " << static_cast<std::int64_t>(key) << " stored";
        EXPECT_TRUE(Is(pk.error(), index::btree::ErrDuplicateKey)) << pk.error().message();
      } else {
        ASSERT_TRUE(pk) << "key " << static_cast<std::int64_t>(key) << ": " << pk.error().message();
        model[key] = ModelRow{v, TextOf(v)};
      }
    }
    if (inTx) {
      ASSERT_TRUE(db_->Commit());
    }
    ExpectAgrees(*t, model, rng, /*everyKey=*/true);
    Reopen();
    t = db_->FindTable("t");
    ASSERT_NE(t, nullptr);
    ExpectAgrees(*t, model, rng, /*everyKey=*/true);
    Close();
    if (HasFatalFailure()) return;
  }
}

// A time-series table: keys repeat and arrive in any order, some in rolled-back
// transactions; a full read returns every row once, and every comparison on the key,
// in either reading of the int64 column, and their conjunctions and disjunctions return
// each matching row once.
// The (key, pk) entries of a secondary or compose index, read from the leaves and chain
// pages its handler lists.
std::vector<std::pair<Bytes, std::uint64_t>> IndexEntries(const page::HandleDb& h,
                                                          const IndexMeta& meta) {
  std::vector<std::pair<Bytes, std::uint64_t>> out;
  index::IndexHandler* kind = index::Compose().GetHandler(meta.IndexType);
  Result<std::vector<page::PageID>> pages = kind->Pages(h, meta.EntryPage);
  EXPECT_TRUE(pages) << pages.error().message();
  if (!pages) return out;
  for (page::PageID id : *pages) {
    Result<page::PageRef> img = h.Fetch(id);
    EXPECT_TRUE(img);
    if (!img) return out;
    const page::IndexHead hd = page::IndexHead::Decode(**img);
    if (hd.IsLeaf != 1) continue;
    for (std::uint32_t i = 0; i < hd.Count; ++i) {
      const std::uint8_t* e = (*img)->data() + page::kIndexHeadSize + std::size_t{i} * hd.EntryLen;
      out.push_back({Bytes(e, e + hd.EntryLen - 8), LoadBE64(e + hd.EntryLen - 8)});
    }
  }
  return out;
}

// Entries leave a real file's secondary and compose indexes through their handlers: rows
// entered in shuffled key order, one more secondary index filled from the rows when it
// is created, then the entries of every row of two adjacent values (so whole leaves
// empty and are freed) and of a random half of the others leave every such index.
// The tool's checker passes on the file, and after a reopen each index yields exactly
// the rows whose entries stayed.
TEST_F(KeyOrderModelTest, RemovedIndexEntriesLeaveTheFileSound) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    std::filesystem::remove(path_);
    Open();
    Table* t = MakeIndexedTable(*db_, swap);
    ASSERT_NE(t, nullptr);
    std::mt19937_64 rng(swap ? 3 : 4);
    std::vector<std::int64_t> keys(4000);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::int64_t>(i) - 1000;
    std::shuffle(keys.begin(), keys.end(), rng);
    std::map<std::uint64_t, std::int32_t> valueOf;  // pk -> V
    for (std::int64_t k : keys) {
      const auto v = static_cast<std::int32_t>(((k % 5) + 5) % 5) - 2;
      Result<std::uint64_t> pk = t->InsertRow(
          {{"ID", static_cast<std::uint64_t>(k)}, {"V", v}, {"S", ToBytes(TextOf(v))}});
      ASSERT_TRUE(pk) << pk.error().message();
      valueOf[*pk] = v;
    }
    ASSERT_TRUE(t->CreateIndex("by_v2", page::IndexTypeBTree, {1}));

    std::set<std::uint64_t> gone;
    for (const auto& [pk, v] : valueOf) {
      if (v == 0 || v == 1 || rng() % 2 == 0) gone.insert(pk);
    }
    const std::uint32_t freeBefore = db_->header().FreePageCount;
    {
      const page::HandleDb& h = t->handle();
      auto lock = h.Lock();
      for (const IndexMeta& meta : t->indexMeta().metas()) {
        if (meta.IndexType == page::IndexTypePrimary) continue;
        index::IndexHandler* kind = index::Compose().GetHandler(meta.IndexType);
        page::PageID entry = meta.EntryPage;
        for (const auto& [key, pk] : IndexEntries(h, meta)) {
          if (!gone.contains(pk)) continue;
          ASSERT_TRUE(kind->Remove(h, entry, key, pk));
        }
        // The catalog is not told of a new entry page here: the first page stays.
        ASSERT_EQ(entry, meta.EntryPage);
      }
    }
    EXPECT_GT(db_->header().FreePageCount, freeBefore) << "no emptied leaf was freed";
    Close();
    ExpectSoundFile();
    Open();
    t = db_->FindTable("t");
    ASSERT_NE(t, nullptr);
    std::vector<std::uint64_t> kept;
    for (const auto& [pk, v] : valueOf) {
      if (!gone.contains(pk)) kept.push_back(pk);
    }
    for (const IndexMeta& meta : t->indexMeta().metas()) {
      if (meta.IndexType == page::IndexTypePrimary) continue;
      std::vector<std::uint64_t> got;
      ASSERT_TRUE(index::Compose().GetHandler(meta.IndexType)->RangeScan(
          t->handle(), meta.EntryPage, std::nullopt, std::nullopt, true, true, false,
          [&](index::ByteView pk) {
            got.push_back(LoadBE64(pk.data()));
            return true;
          }));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, kept) << "index type " << int{meta.IndexType};
    }
    Close();
  }
}

TEST_F(KeyOrderModelTest, TimeSeriesComparisonsReturnEachRowOnce) {
  for (KeyOrder order : {KeyOrder::kRising, KeyOrder::kFalling, KeyOrder::kShuffled}) {
    SCOPED_TRACE(Name(order));
    std::filesystem::remove(path_);
    Open();
    auto made = db_->CreateTable("ts", {{4, "ID"}, {2, "A"}});
    ASSERT_TRUE(made);
    Table* t = *made;
    ASSERT_TRUE(t->CreateIndex("pk_ts", page::IndexTypeTime, {0}));
    std::mt19937_64 rng(static_cast<std::uint64_t>(order) + 5);
    // The model: each stored row's key and A, as a multiset; transactions commit or roll
    // back now and then.
    std::vector<std::pair<std::int64_t, std::int16_t>> rows, committed;
    bool inTx = false;
    constexpr int kRows = 1500;
    for (int i = 0; i < kRows; ++i) {
      const std::uint32_t op = rng() % 100;
      if (op < 2 && !inTx) {
        ASSERT_TRUE(db_->Begin());
        inTx = true;
        committed = rows;
      } else if (op < 4 && inTx) {
        ASSERT_TRUE(db_->Commit());
        inTx = false;
      } else if (op < 6 && inTx) {
        ASSERT_TRUE(db_->Rollback());
        inTx = false;
        rows = committed;
      }
      std::int64_t k = order == KeyOrder::kRising    ? i / 2
                       : order == KeyOrder::kFalling ? kRows - i / 2
                                                     : static_cast<std::int64_t>(rng() % 700);
      if (rng() % 13 == 0) k = -k - 1;
      const auto a = static_cast<std::int16_t>(i % 100);
      ASSERT_TRUE(t->InsertRow({{"ID", static_cast<std::uint64_t>(k)}, {"A", a}}));
      rows.emplace_back(k, a);
    }
    if (inTx) {
      ASSERT_TRUE(db_->Commit());
    }
    Reopen();
    t = db_->FindTable("ts");
    ASSERT_NE(t, nullptr);

    // A full read returns every row once (rows as key * 128 + A, sorted).
    std::vector<std::int64_t> read, want;
    for (const ResultRow& r : FindRows(Query(*t))) {
      read.push_back(AsI64(*findFieldValue(r, "ID")) * 128 + AsI64(*findFieldValue(r, "A")));
    }
    for (const auto& [k, a] : rows) want.push_back(k * 128 + a);
    std::sort(read.begin(), read.end());
    std::sort(want.begin(), want.end());
    ASSERT_TRUE(SameSequence(read, want));
    std::vector<std::int64_t> keys;
    for (const auto& r : rows) keys.push_back(r.first);

    const ConditionKind kinds[] = {ConditionKind::kEq, ConditionKind::kGe, ConditionKind::kGt,
                                   ConditionKind::kLe, ConditionKind::kLt};
    auto holds = [](ConditionKind kind, auto a, auto b) {
      switch (kind) {
        case ConditionKind::kEq:
          return a == b;
        case ConditionKind::kGe:
          return a >= b;
        case ConditionKind::kGt:
          return a > b;
        case ConditionKind::kLe:
          return a <= b;
        case ConditionKind::kLt:
          return a < b;
        default:
          return false;
      }
    };
    // The model's answer to one comparison, in either reading.
    auto match = [&](ConditionKind kind, std::int64_t key, std::int64_t lit, types::NumberOrder o) {
      return o == types::NumberOrder::kSigned
                 ? holds(kind, key, lit)
                 : holds(kind, static_cast<std::uint64_t>(key), static_cast<std::uint64_t>(lit));
    };
    // Literals compare by their value: the same bits as a signed number in the signed
    // reading, as an unsigned one in the unsigned reading.
    auto literal = [](std::int64_t v, types::NumberOrder o) {
      return o == types::NumberOrder::kSigned ? Value(v) : Value(static_cast<std::uint64_t>(v));
    };
    auto count = [&](auto pred) {
      return static_cast<std::size_t>(std::count_if(keys.begin(), keys.end(), pred));
    };
    for (types::NumberOrder o : {types::NumberOrder::kOfType, types::NumberOrder::kSigned}) {
      for (int i = 0; i < 6; ++i) {
        const std::int64_t a = static_cast<std::int64_t>(rng() % 900) - 100;
        const std::int64_t b = a + static_cast<std::int64_t>(rng() % 300);
        for (ConditionKind k1 : kinds) {
          ConditionPtr c1 = Comparison(k1, "ID", literal(a, o), 4, o);
          EXPECT_EQ(FindRows(Query(*t).Where(c1)).size(),
                    count([&](std::int64_t k) { return match(k1, k, a, o); }))
              << static_cast<int>(k1) << " " << a << " order " << static_cast<int>(o);
          for (ConditionKind k2 : kinds) {
            ConditionPtr c2 = Comparison(k2, "ID", literal(b, o), 4, o);
            EXPECT_EQ(FindRows(Query(*t).Where(And(c1, c2))).size(), count([&](std::int64_t k) {
                        return match(k1, k, a, o) && match(k2, k, b, o);
                      }))
                << "and " << static_cast<int>(k1) << " " << a << ", " << static_cast<int>(k2) << " "
                << b;
            EXPECT_EQ(FindRows(Query(*t).Where(Or(c1, c2))).size(), count([&](std::int64_t k) {
                        return match(k1, k, a, o) || match(k2, k, b, o);
                      }))
                << "or " << static_cast<int>(k1) << " " << a << ", " << static_cast<int>(k2) << " "
                << b;
          }
        }
      }
    }
    Close();
    ExpectSoundFile();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kyvo::core
