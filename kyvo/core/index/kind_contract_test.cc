// Every registered index kind driven through the `IndexHandler` contract alone, against a
// plain in-memory model: long random runs of inserts and removals with keys rising,
// falling and shuffled. After every step the kind's scans, data pages and page list are
// compared with the model, and the kind's stated facts (`Kind`) with what it does: a
// repeated key is refused exactly when keys are unique, a bounded scan stays within its
// bounds exactly when the kind says so, and only kinds that store rows hand out rows.
// The page store holds nothing but the index, so `Pages` must name every page it holds:
// a page a removal forgets to free, or one `Pages` leaves out, shows at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index {
namespace {

constexpr std::size_t kKeyLen = 8;

Bytes Key(std::uint64_t v) {
  Bytes b(kKeyLen);
  StoreBE64(b.data(), v);
  return b;
}

// A row image as the table stores it: schema version 1, the key as first column, then a
// payload that differs per pk.
Bytes Row(const Bytes& key, std::uint64_t pk) {
  constexpr std::size_t kPayload = 12;
  Bytes row(1 + key.size() + kPayload);
  row[0] = 1;
  std::copy(key.begin(), key.end(), row.begin() + 1);
  for (std::size_t i = 0; i < kPayload; ++i) {
    row[1 + key.size() + i] = static_cast<std::uint8_t>(pk * 7 + i);
  }
  return row;
}

enum class Order { kRising, kFalling, kShuffled };

struct Case {
  std::uint8_t code;
  Order order;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
  static const char* kOrders[] = {"Rising", "Falling", "Shuffled"};
  return "Code" + std::to_string(info.param.code) + kOrders[static_cast<int>(info.param.order)];
}

class KindContractTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    handler_ = Compose().GetHandler(GetParam().code);
    ASSERT_NE(handler_, nullptr);
    ASSERT_EQ(KindOf(GetParam().code), &handler_->Kind());
  }

  const IndexKind& kind() const { return handler_->Kind(); }

  // The pk a scan hit names: its first 8 bytes either way (a stored row starts with it).
  static std::uint64_t PKOf(ByteView hit) { return LoadBE64(hit.data()); }

  // Scans between the bounds and returns the pks in scan order, checking what each hit
  // is: a stored row (pk, then the row image) for kinds that store rows, a pk otherwise.
  std::vector<std::uint64_t> Scan(KeyBound lo, KeyBound hi, bool reverse) {
    std::vector<std::uint64_t> pks;
    Status st = handler_->RangeScan(h_, entry_, lo, hi, true, true, reverse, [&](ByteView hit) {
      if (kind().storesRows) {
        EXPECT_GT(hit.size(), 8u);
        if (hit.size() > 8) {
          const std::uint64_t pk = PKOf(hit);
          auto it = rows_.find(pk);
          EXPECT_TRUE(it != rows_.end() && Bytes(hit.begin() + 8, hit.end()) ==
                                               Row(it->second, pk))
              << "pk " << pk;
        }
      } else {
        EXPECT_EQ(hit.size(), 8u);
      }
      if (hit.size() >= 8) pks.push_back(PKOf(hit));
      return true;
    });
    EXPECT_TRUE(st) << st.error().message();
    return pks;
  }

  // Compares everything the kind can say about its contents with the model.
  void CheckAgainstModel(std::mt19937_64& rng) {
    // A whole scan hands out every row once; kinds that keep key order do so in order,
    // and backwards the reverse way.
    std::vector<std::uint64_t> forward = Scan(std::nullopt, std::nullopt, false);
    std::vector<std::uint64_t> sorted = forward;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint64_t> want;
    for (const auto& [pk, key] : rows_) want.push_back(pk);
    ASSERT_EQ(sorted, want);
    if (handler_->KeepsKeyOrder()) {
      for (std::size_t i = 1; i < forward.size(); ++i) {
        ASSERT_LE(rows_[forward[i - 1]], rows_[forward[i]]) << "at " << i;
      }
      std::vector<std::uint64_t> backward = Scan(std::nullopt, std::nullopt, true);
      std::vector<Bytes> keysBack, keysFwd;
      for (std::uint64_t pk : backward) keysBack.push_back(rows_[pk]);
      for (std::uint64_t pk : forward) keysFwd.push_back(rows_[pk]);
      std::reverse(keysFwd.begin(), keysFwd.end());
      ASSERT_EQ(keysBack, keysFwd);
    }

    // A bounded scan: exactly the rows in range when the kind keeps scans within bounds,
    // at least them otherwise.
    std::uint64_t a = rng() % (kKeySpace + 2);
    std::uint64_t b = rng() % (kKeySpace + 2);
    if (a > b) std::swap(a, b);
    const Bytes lo = Key(a), hi = Key(b);
    std::vector<std::uint64_t> got = Scan(ByteView(lo), ByteView(hi), false);
    std::sort(got.begin(), got.end());
    std::vector<std::uint64_t> inRange;
    for (const auto& [pk, key] : rows_) {
      if (key >= lo && key <= hi) inRange.push_back(pk);
    }
    if (kind().scanWithinBounds) {
      ASSERT_EQ(got, inRange) << "bounds " << a << ".." << b;
    } else {
      ASSERT_TRUE(std::includes(got.begin(), got.end(), inRange.begin(), inRange.end()))
          << "bounds " << a << ".." << b;
    }

    // Data pages: the rows of a kind that stores them, none otherwise.
    std::vector<std::uint64_t> stored;
    Result<std::vector<PageID>> dataPages = handler_->GetDataPageIDs(h_, entry_);
    ASSERT_TRUE(dataPages) << dataPages.error().message();
    for (PageID dp : *dataPages) {
      for (const Bytes& row : handler_->ReadDataPageRows(h_, dp)) stored.push_back(PKOf(row));
    }
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(stored, kind().storesRows ? want : std::vector<std::uint64_t>{});

    // The page list names each page once, and every page the store holds: the store
    // holds nothing else.
    Result<std::vector<PageID>> pages = handler_->Pages(h_, entry_);
    ASSERT_TRUE(pages) << pages.error().message();
    std::set<PageID> listed(pages->begin(), pages->end());
    ASSERT_EQ(listed.size(), pages->size()) << "a page listed twice";
    ASSERT_EQ(listed, mem_.PageIDs());
    ASSERT_EQ(entry_ == 0, rows_.empty());
  }

  static constexpr std::uint64_t kKeySpace = 400;

  IndexHandler* handler_ = nullptr;
  kyvo::testing::MemoryPages mem_;
  HandleDb h_ = mem_.Handle();
  PageID entry_ = 0;
  std::map<std::uint64_t, Bytes> rows_;  // pk -> key
};

TEST_P(KindContractTest, RandomInsertsAndRemovalsMatchModel) {
  std::mt19937_64 rng(GetParam().code * 31 + static_cast<int>(GetParam().order));
  constexpr int kSteps = 900;
  // Keys in the run's order: a rising or falling walk through the key space (each key
  // twice, so kinds whose keys may repeat see repeats), or random draws.
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 0; i < kKeySpace; ++i) keys.insert(keys.end(), {i, i});
  if (GetParam().order == Order::kFalling) std::reverse(keys.begin(), keys.end());
  if (GetParam().order == Order::kShuffled) std::shuffle(keys.begin(), keys.end(), rng);
  std::size_t nextKey = 0;
  std::uint64_t nextPK = 1;

  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned pick = rng() % 10;
    if (pick < 6 && nextKey < keys.size()) {
      const Bytes key = Key(keys[nextKey++]);
      const bool repeated = std::any_of(rows_.begin(), rows_.end(),
                                        [&](const auto& r) { return r.second == key; });
      const std::uint64_t pk = nextPK++;
      const PageID before = entry_;
      Result<PageID> r = handler_->Insert(h_, entry_, key, pk, Row(key, pk), key.size());
      if (repeated && kind().uniqueKeys) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), btree::ErrDuplicateKey)) << r.error().message();
        EXPECT_EQ(entry_, before);
      } else {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, entry_);
        rows_[pk] = key;
      }
    } else if (pick < 9 && !rows_.empty()) {
      auto it = rows_.begin();
      std::advance(it, static_cast<long>(rng() % rows_.size()));
      Status st = handler_->Remove(h_, entry_, it->second, it->first);
      ASSERT_TRUE(st) << st.error().message();
      rows_.erase(it);
    } else {
      // An entry the index does not hold: a removed or never given pk, or a held pk under
      // another key. Nothing changes.
      const std::uint64_t pk = rows_.empty() || rng() % 2 ? nextPK + 5 : rows_.begin()->first;
      const Bytes key = Key(kKeySpace + 1);
      const std::set<PageID> pagesBefore = mem_.PageIDs();
      const PageID before = entry_;
      Status st = handler_->Remove(h_, entry_, key, pk);
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrEntryNotFound)) << st.error().message();
      EXPECT_EQ(entry_, before);
      EXPECT_EQ(mem_.PageIDs(), pagesBefore);
    }
    CheckAgainstModel(rng);
    if (HasFatalFailure()) return;
  }
  // Emptied through the contract, the index gives every page back.
  while (!rows_.empty()) {
    auto it = rows_.begin();
    ASSERT_TRUE(handler_->Remove(h_, entry_, it->second, it->first));
    rows_.erase(it);
  }
  CheckAgainstModel(rng);
  EXPECT_EQ(entry_, 0u);
  EXPECT_EQ(mem_.PageCount(), 0u);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (std::uint8_t code : {page::IndexTypeTime, page::IndexTypePrimary, page::IndexTypeBTree,
                            page::IndexTypeCompose, page::IndexTypeSecondary}) {
    for (Order o : {Order::kRising, Order::kFalling, Order::kShuffled}) cases.push_back({code, o});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindContractTest, ::testing::ValuesIn(AllCases()), Name);

// Codes with no kind: nothing answers for them, and the shorthands say no.
TEST(KindOfTest, UnregisteredCodesHaveNoKind) {
  for (int code : {0, 6, 99, 255}) {
    const auto c = static_cast<std::uint8_t>(code);
    EXPECT_EQ(KindOf(c), nullptr) << code;
    EXPECT_FALSE(StoresRows(c)) << code;
    EXPECT_FALSE(UniqueKeys(c)) << code;
  }
}

}  // namespace
}  // namespace kyvo::core::index
