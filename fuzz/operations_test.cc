// The operations test: seeded random runs of the model-checked engine (operations.h),
// each run a long sequence of inserts with keys in every order, deletes and updates (by
// key and through queries, key changes, rows that move), transactions, reopens with the
// checker, column changes, indexes and queries, every answer compared with the
// in-memory model. The ordinary run is bounded (a few seconds); KYVO_OPS_SEEDS and
// KYVO_OPS_STEPS (seed count, operations per seed) make longer runs:
//
//   KYVO_OPS_SEEDS=200 KYVO_OPS_STEPS=20000 ctest --test-dir build -R Operations
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fuzz/operations.h"
#include "fuzz/targets.h"

namespace kyvo::fuzz {
namespace {

std::size_t EnvCount(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

TEST(OperationsTest, RandomRunsMatchTheModel) {
  const std::size_t seeds = EnvCount("KYVO_OPS_SEEDS", 6);
  const std::size_t steps = EnvCount("KYVO_OPS_STEPS", 1500);
  OperationsReport total;
  for (std::size_t seed = 1; seed <= seeds; ++seed) {
    RandomChoices choices(seed);
    Result<OperationsReport> r = RunOperations(choices, steps);
    ASSERT_TRUE(r) << "seed " << seed << ": " << r.error().message();
    total.inserted += r->inserted;
    total.refused += r->refused;
    total.queries += r->queries;
    total.reopens += r->reopens;
    total.rollbacks += r->rollbacks;
    total.deleted += r->deleted;
    total.updated += r->updated;
    total.moved += r->moved;
  }
  // The runs must reach every kind of step, or they prove little.
  EXPECT_GT(total.inserted, 1000u);
  EXPECT_GT(total.refused, 0u);
  EXPECT_GT(total.queries, 500u);
  EXPECT_GT(total.reopens, 10u);
  EXPECT_GT(total.rollbacks, 10u);
  EXPECT_GT(total.deleted, 300u);
  EXPECT_GT(total.updated, 300u);
  EXPECT_GT(total.moved, 20u);
}

// The fuzz target's decoding: every input, however short or odd, is a valid run.
TEST(OperationsTest, AnyBytesDecodeToARun) {
  for (const Bytes& input : {Bytes{}, Bytes{0}, Bytes(300, 0xff), Bytes(3000, 0x00)}) {
    Result<OperationsReport> r = RunOperationsInput(input);
    ASSERT_TRUE(r) << r.error().message();
  }
}

}  // namespace
}  // namespace kyvo::fuzz
