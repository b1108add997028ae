// The rows every benchmark workload stores, made the same way for kyvo and for SQLite.
// Row i (1-based, which is also the key both sides give it) is generated on the fly, so
// neither side pays for a data set held in memory (the peak-memory run counts only the
// engine) and both see byte-identical values.
//
//   Name  "name-<i>"                       unique
//   City  "city-<i mod cities>"            cities = max(1, rows / 100): ~100 rows per city
//   Score (i * 7919) mod 100               every block of 100 keys holds each score once,
//                                          so `Score >= 90` matches 10% of the rows
#ifndef KYVO_BENCH_DATASET_H_
#define KYVO_BENCH_DATASET_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kyvo::bench {

// One generated row; the texts live in the object (no allocation per row).
struct PersonRow {
  char name[32];  // "name-" and up to 20 digits
  char city[32];
  std::int32_t score = 0;
  std::string_view Name() const { return name; }
  std::string_view City() const { return city; }
};

// The shape of the data set: how many rows and how many distinct cities.
struct Dataset {
  std::uint64_t rows = 0;
  std::uint64_t cities = 1;

  explicit Dataset(std::uint64_t n) : rows(n), cities(n / 100 > 0 ? n / 100 : 1) {}

  // Fills `row` with row number `i` (1-based).
  void Make(std::uint64_t i, PersonRow* row) const {
    std::snprintf(row->name, sizeof(row->name), "name-%llu", static_cast<unsigned long long>(i));
    std::snprintf(row->city, sizeof(row->city), "city-%llu",
                  static_cast<unsigned long long>(i % cities));
    row->score = static_cast<std::int32_t>((i * 7919) % 100);
  }

  // The name of city number `c` (0 <= c < cities).
  std::string CityName(std::uint64_t c) const { return "city-" + std::to_string(c); }

  // How many rows carry city number `c`.
  std::uint64_t CityCount(std::uint64_t c) const {
    // Keys 1..rows with key mod cities == c.
    const std::uint64_t first = c == 0 ? cities : c;
    return first > rows ? 0 : (rows - first) / cities + 1;
  }

  // How many rows have Score >= `min`.
  std::uint64_t ScoreAtLeast(std::int32_t min) const {
    std::uint64_t n = 0;
    for (std::uint64_t i = 1; i <= rows; ++i)
      n += static_cast<std::int32_t>((i * 7919) % 100) >= min;
    return n;
  }
};

}  // namespace kyvo::bench

#endif  // KYVO_BENCH_DATASET_H_
