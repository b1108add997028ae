#include "kyvo/core/query/result_spool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kyvo::core {
namespace {

// Rows of random sizes (empty ones included) go in and come back in order, whatever the
// budget: none (every row spills), a few rows, or all in memory.
TEST(ResultSpoolTest, RowsComeBackInOrderAcrossTheBudget) {
  std::mt19937_64 rng(7);
  for (std::size_t budget : {std::size_t{0}, std::size_t{300}, std::size_t{5000}, std::size_t{1} << 24}) {
    for (std::size_t count : {0, 1, 2, 777}) {
      std::vector<Bytes> rows;
      ResultSpool spool(budget);
      for (std::size_t i = 0; i < count; ++i) {
        Bytes row(rng() % 200);
        for (auto& b : row) b = static_cast<std::uint8_t>(rng());
        ASSERT_TRUE(spool.Append(row));
        rows.push_back(std::move(row));
      }
      EXPECT_EQ(spool.Rows(), count);
      std::vector<Bytes> back;
      Bytes row;
      for (;;) {
        Result<bool> got = spool.Next(&row);
        ASSERT_TRUE(got) << got.error().message();
        if (!*got) break;
        back.push_back(row);
      }
      EXPECT_EQ(back, rows) << "budget " << budget << ", " << count << " rows";
      // The end stays the end.
      Result<bool> again = spool.Next(&row);
      ASSERT_TRUE(again);
      EXPECT_FALSE(*again);
    }
  }
}

}  // namespace
}  // namespace kyvo::core
