// The column locator of a query against locating afresh for every row: one query's rows
// span schema versions in which a column sits at different offsets (a column before it
// dropped), is missing (added later), or comes back after a drop.
#include "kyvo/core/query/column_locator.h"

#include <gtest/gtest.h>

#include <random>

#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core {
namespace {

TEST(ColumnLocatorTest, OneLocatorAgreesWithPerRowLookupsAcrossVersions) {
  testing::MemoryPages mem;
  TablePage dir(mem.Handle());
  auto made = dir.Create("v", {{4, "_id"}, {3, "A"}, {6, "B"}, {3, "C"}});
  ASSERT_TRUE(made);
  Table& t = **made;
  ASSERT_TRUE(t.CreateIndex("pk_v", 2, {0}));
  std::mt19937 rng(5);
  std::uint64_t id = 0;
  auto insert = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const auto v = [&] { return static_cast<std::int32_t>(rng() % 21) - 10; };
      ASSERT_TRUE(t.InsertRow({{"_id", ++id},
                               {"A", v()},
                               {"B", ToBytes(rng() % 2 ? "x" : "y")},
                               {"C", v()},
                               {"D", v()}}));
    }
  };
  insert(40);                     // v1: _id A B C
  ASSERT_TRUE(t.DropField("B"));  // v2: _id A C (C moves forward)
  insert(40);
  ASSERT_TRUE(t.AddField(3, "D"));  // v3: _id A C D
  insert(40);
  ASSERT_TRUE(t.DropField("A"));  // v4: _id C D (C moves again)
  insert(40);
  ASSERT_TRUE(t.AddField(3, "A"));  // v5: A comes back, behind D
  insert(40);

  std::vector<Bytes> images;
  ASSERT_TRUE(Query(t).ScanImages([&](std::span<const std::uint8_t> image) {
    images.emplace_back(image.begin(), image.end());
    return true;
  }));
  ASSERT_EQ(images.size(), 200u);
  for (int step = 0; step < 200; ++step) {
    const std::int32_t k = static_cast<std::int32_t>(rng() % 21) - 10;
    const char* cols[] = {"A", "C", "D"};
    ConditionPtr cond;
    switch (rng() % 3) {
      case 0:
        cond = Ge(cols[rng() % 3], k, 3);
        break;
      case 1:
        cond = Or(Lt(cols[rng() % 3], k, 3), Eq(cols[rng() % 3], k, 3));
        break;
      default:
        cond = And(Not(Le("C", k, 3)), Gt(cols[rng() % 3], -k, 3));
        break;
    }
    ColumnLocator shared(t);
    std::uint64_t want = 0;
    for (const Bytes& image : images) {
      const bool alone = cond->Match(image, t);
      ASSERT_EQ(cond->MatchWith(image, shared), alone) << "step " << step;
      want += alone ? 1 : 0;
    }
    Result<std::uint64_t> n = Query(t).Where(cond).Count();
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, want) << "step " << step;
  }
}

}  // namespace
}  // namespace kyvo::core
