/*
 * Tests several behaviours: compareComposeKey's ordering over whole words, trailing bytes and
 * width mismatches; ComposeEntryPage::Insert's placement, byte layout and room check; its refusal
 * to create data pages; and the sharing of one page object by every ComposeEntry. Entry areas are
 * built with Area and 8-byte keys with BE8, both big-endian, so numeric order equals byte order.
 */
#include "kyvo/core/index/composepage/compose_entry_page.h"

#include <gtest/gtest.h>

#include "kyvo/common/endian.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index::composepage {
namespace {

// Reduces a comparison result to -1, 0 or 1, since compareComposeKey only fixes the sign of its
// result.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CompareComposeKey, OrdersKeysBytewiseByWordsThenTrailingBytes) {
  struct Case {
    const char* name;
    Bytes entryKey;
    Bytes key;
    int want;
  };
  Bytes w32a(32, 0), w32b(32, 0);
  w32a[31] = 1;  // only the fourth word differs
  w32b[31] = 2;
  Bytes w32c = w32b;
  w32c[0] = 1;  // the first word decides before the fourth
  const std::vector<Case> cases = {
      {"equal words", {0, 0, 0, 0, 0, 0, 0, 5}, {0, 0, 0, 0, 0, 0, 0, 5}, 0},
      {"first word", {1, 0, 0, 0, 0, 0, 0, 0}, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
      {"high bit is large", {0x80, 0, 0, 0, 0, 0, 0, 0}, {0x7F, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"fourth word", w32a, w32b, -1},
      {"first word before fourth", w32b, w32c, -1},
      {"narrow key", {0x00, 0x02}, {0x00, 0x01}, 1},
      {"narrow key, signed -1 after max", {0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF}, 1},
      {"trailing bytes decide",
       {0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4},
       {0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 5},
       -1},
      {"word beats trailing bytes",
       {0, 0, 0, 0, 0, 0, 0, 8, 9, 9},
       {0, 0, 0, 0, 0, 0, 0, 9, 0, 0},
       -1},
      {"short key reads as zero-padded", {0, 0, 1}, {0, 0}, 1},
      {"longer key compared over entry width", {0, 1}, {0, 1, 7}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(compareComposeKey(c.entryKey, c.key)), c.want) << c.name;
    // The swap is checked only for equal widths, because unequal ones change the compared width
    // and padding: {0,1} against {0,1,7} is 0, but swapped it compares {0,1,7} with {0,1,0} and
    // gives 1.
    if (c.entryKey.size() == c.key.size()) {
      EXPECT_EQ(Sign(compareComposeKey(c.key, c.entryKey)), -c.want) << c.name << " (swapped)";
    }
  }
}

// An entry area of `n` 16-byte entries with room for one more.
Bytes Area(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& keyPK) {
  // One spare 16-byte slot stands behind the entries, since Insert needs room for count + 1.
  Bytes a((keyPK.size() + 1) * 16, 0);
  for (std::size_t i = 0; i < keyPK.size(); ++i) {
    StoreBE64(a.data() + 16 * i, keyPK[i].first);
    StoreBE64(a.data() + 16 * i + 8, keyPK[i].second);
  }
  return a;
}

Bytes BE8(std::uint64_t v) {
  Bytes b(8);
  StoreBE64(b.data(), v);
  return b;
}

TEST(ComposeEntryPage, InsertKeepsThePageSortedAndEqualKeysFirst) {
  kyvo::testing::MemoryPages mem;
  ComposeEntryPage p;
  struct Case {
    std::uint64_t key;
    std::size_t at;
  };
  // Each case starts from keys 10, 20, 30, and `at` is the lower bound. So 20 lands before the
  // existing 20 at index 1, and 40 is appended at index 3.
  for (const Case c : {Case{1, 0}, Case{15, 1}, Case{20, 1}, Case{40, 3}}) {
    Bytes a = Area({{10, 1}, {20, 2}, {30, 3}});
    ASSERT_TRUE(p.Insert(mem.Handle(), a, 16, 3, BE8(c.key), 99, Bytes{1, 2, 3}));
    EXPECT_EQ(LoadBE64(a.data() + 16 * c.at), c.key);
    EXPECT_EQ(LoadBE64(a.data() + 16 * c.at + 8), 99u);
    for (std::size_t i = 0; i + 1 < 4; ++i) {
      EXPECT_LE(LoadBE64(a.data() + 16 * i), LoadBE64(a.data() + 16 * (i + 1)));
    }
  }
  EXPECT_EQ(mem.PageCount(), 0u);  // entries only: no page is touched
}

TEST(ComposeEntryPage, InsertWritesKeyPartAndBigEndianPK) {
  ComposeEntryPage p;
  kyvo::testing::MemoryPages mem;
  // The bytes start as 0xEE, so the expected image shows that Insert zeroes the key bytes that
  // {0xAB} does not cover.
  Bytes a(2 * 11, 0xEE);  // entry length 11: 3-byte key + pk, room for two
  ASSERT_TRUE(p.Insert(mem.Handle(), a, 11, 0, Bytes{0xAB}, 0x0102030405060708, {}));
  const Bytes want = {0xAB, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 11), want);
}

TEST(ComposeEntryPage, InsertRejectsAnAreaWithoutRoom) {
  ComposeEntryPage p;
  kyvo::testing::MemoryPages mem;
  Bytes full = Area({{10, 1}});
  // 31 bytes hold one 16-byte entry but not a second, so count 1 fails the count + 1 check.
  full.resize(16 + 15);
  auto st = p.Insert(mem.Handle(), full, 16, 1, BE8(5), 2, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrEntryArea));
  Bytes shortEntries(14, 0);
  // Entry length 7 is below the 8-byte pk, so this fails although 14 bytes would hold two such
  // entries.
  EXPECT_FALSE(p.Insert(mem.Handle(), shortEntries, 7, 0, BE8(5), 2, {}));
}

TEST(ComposeEntryPage, CreatesNoDataPages) {
  ComposeEntryPage p;
  kyvo::testing::MemoryPages mem;
  auto id = p.CreateDataPage(mem.Handle(), BE8(1), 1, Bytes{1});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "compose index does not create data pages");
  EXPECT_EQ(mem.PageCount(), 0u);
}

TEST(ComposeEntry, DataEntryIsTheSharedComposeEntryPage) {
  ComposeEntry a, b;
  auto pa = a.DataEntry();
  EXPECT_NE(dynamic_cast<ComposeEntryPage*>(pa.get()), nullptr);
  // Equal shared_ptrs from two distinct ComposeEntry objects show that both return the same
  // function-local static.
  EXPECT_EQ(pa, b.DataEntry());
}

}  // namespace
}  // namespace kyvo::core::index::composepage
