// The object-mapping layer end to end on a time-series record type: a record type that
// embeds TimeSeriesModel gets a table whose primary index is the time index, and records
// inserted with times that repeat and arrive late, over many data pages, come back from
// FindAll, from Where clauses on "_ts" ranges, from lookups by time and in time order
// from OrderBy, also after the database is reopened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kyvo/core/index/handler.h"
#include "kyvo/db.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/table.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo {
namespace {

struct Sample : TimeSeriesModel {
  std::string Sensor;
  std::int32_t Level = 0;
  std::string Blob;  // wide: a data page holds about fifty rows
};
KYVO_RECORD(Sample, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(Sensor, "32byte"), KYVO_FIELD(Level),
            KYVO_FIELD(Blob, "256byte"));

constexpr int kSamples = 600;

// Sample i: times rise by 10, but every seventh arrives 3000 late and every eleventh
// repeats the time before it.
std::vector<Sample> MakeSamples() {
  std::vector<Sample> out;
  for (int i = 0; i < kSamples; ++i) {
    Sample s;
    s.TS = 10000 + 10 * static_cast<std::uint64_t>(i);
    if (i % 7 == 3) s.TS -= 3000;
    if (i % 11 == 5) s.TS = out.back().TS;
    s.Sensor = std::to_string(i % 5);
    s.Sensor.insert(0, 1, 's');
    s.Level = i - 300;  // gives the arrival order back
    s.Blob = std::string(200, static_cast<char>('a' + i % 26));
    out.push_back(std::move(s));
  }
  return out;
}

using Key = std::tuple<std::uint64_t, std::string, std::int32_t, std::string>;
Key KeyOf(const Sample& s) { return {s.TS, s.Sensor, s.Level, s.Blob}; }

// The records as sorted keys, so results compare as multisets.
std::vector<Key> Keys(const std::vector<Sample>& samples) {
  std::vector<Key> keys;
  for (const Sample& s : samples) keys.push_back(KeyOf(s));
  std::sort(keys.begin(), keys.end());
  return keys;
}

class TimeSeriesTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    samples_ = MakeSamples();
    OpenDB();
    Result<Table<Sample>> t = UseTable<Sample>(*db_, "samples");
    ASSERT_TRUE(t) << t.error().message();
    for (Sample s : samples_) ASSERT_TRUE(t->Insert(&s));
  }

  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }

  void OpenDB() {
    Result<DB> db = Open(dir_.File("series.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }

  Table<Sample> Samples() {
    Result<Table<Sample>> t = UseTable<Sample>(*db_, "samples");
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }

  static std::vector<Sample> Run(const Query<Sample>& q) {
    Result<std::vector<Sample>> got = q.Find();
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : std::vector<Sample>{};
  }

  // The inserted samples whose time lies in [lo, hi] (either bound left out when none).
  std::vector<Sample> Between(std::optional<std::uint64_t> lo, std::optional<std::uint64_t> hi) {
    std::vector<Sample> out;
    for (const Sample& s : samples_) {
      if ((!lo || s.TS >= *lo) && (!hi || s.TS <= *hi)) out.push_back(s);
    }
    return out;
  }

  // The range and lookup queries, each held against the inserted samples.
  void CheckQueries() {
    Table<Sample> t = Samples();
    struct Case {
      const char* name;
      Query<Sample> q;
      std::optional<std::uint64_t> lo, hi;
    };
    const Case cases[] = {
        {"inclusive range",
         t.Where("_ts", ">=", std::uint64_t{11000}).Where("_ts", "<=", std::uint64_t{13000}), 11000,
         13000},
        {"exclusive range", t.Where("_ts", "gt", 11000).Where("_ts", "lt", 13000), 11001, 12999},
        {"from a time on", t.Where("_ts", "gte", 15500), 15500, std::nullopt},
        {"up to a time", t.Where("_ts", "<", 10100), std::nullopt, 10099},
        {"lookup of a repeated time", t.Where("_ts", "=", 10040), 10040, 10040},
        {"lookup of a late time", t.Where("_ts", "=", 7030), 7030, 7030},
        {"lookup of a time no sample has", t.Where("_ts", "=", 10005), 10005, 10005},
        {"crossing bounds", t.Where("_ts", ">", 13000).Where("_ts", "<", 11000), 1, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Keys(Run(c.q)), Keys(Between(c.lo, c.hi)));
    }
    // The lookups above find something: 10040 is held by three samples (one of them late).
    EXPECT_EQ(Run(t.Where("_ts", "=", 10040)).size(), 3u);
    EXPECT_EQ(Run(t.Where("_ts", "=", 7030)).size(), 1u);

    // A condition on another column together with a time range.
    std::vector<Sample> want;
    for (const Sample& s : Between(12000, 14000)) {
      if (s.Sensor == "s3") want.push_back(s);
    }
    EXPECT_EQ(
        Keys(Run(t.Where("_ts", ">=", 12000).Where("_ts", "<=", 14000).Where("Sensor", "=", "s3"))),
        Keys(want));

    // OrderBy sorts by time: the latest five, and a range in ascending time.
    std::vector<Sample> byTime = samples_;
    std::stable_sort(byTime.begin(), byTime.end(),
                     [](const Sample& a, const Sample& b) { return a.TS > b.TS; });
    std::vector<std::uint64_t> latest;
    for (const Sample& s : Run(t.Query().OrderBy("_ts", true).Limit(5))) latest.push_back(s.TS);
    EXPECT_EQ(latest, (std::vector<std::uint64_t>{byTime[0].TS, byTime[1].TS, byTime[2].TS,
                                                  byTime[3].TS, byTime[4].TS}));
    const std::vector<Sample> ranged =
        Run(t.Where("_ts", ">=", 10000).Where("_ts", "<", 12000).OrderBy("_ts"));
    EXPECT_EQ(ranged.size(), Between(10000, 11999).size());
    EXPECT_TRUE(std::is_sorted(ranged.begin(), ranged.end(),
                               [](const Sample& a, const Sample& b) { return a.TS < b.TS; }));
  }

  testing::ScratchDir dir_;
  std::optional<DB> db_;
  std::vector<Sample> samples_;
};

TEST_F(TimeSeriesTableTest, RowsLiveOnTheTimeIndexOverManyDataPages) {
  core::Table* c = kyvo::internal::CoreDB(*db_).FindTable("samples");
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->indexMeta().metas().empty());
  const core::IndexMeta& pk = c->indexMeta().metas()[0];
  EXPECT_EQ(pk.IndexType, core::page::IndexTypeTime);
  core::index::IndexHandler* h = core::index::Compose().GetHandler(pk.IndexType);
  ASSERT_NE(h, nullptr);
  EXPECT_GT(h->GetDataPageIDs(c->handle(), pk.EntryPage).value().size(), 10u);
}

TEST_F(TimeSeriesTableTest, FindAllReturnsEveryRecordByTime) {
  Result<std::vector<Sample>> all = Samples().FindAll();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Keys(*all), Keys(samples_));
  // Samples that arrived in time order come back in time order; a late one is stored
  // with the earlier times it belongs to, ahead of samples that arrived before it.
  std::vector<bool> late;
  std::uint64_t newest = 0;
  for (const Sample& s : samples_) {
    late.push_back(s.TS < newest);
    newest = std::max(newest, s.TS);
  }
  std::vector<std::uint64_t> onTime;
  bool lateAhead = false;
  int latestArrival = -1;
  for (const Sample& s : *all) {
    const int i = s.Level + 300;
    if (!late[i]) onTime.push_back(s.TS);
    if (late[i] && i < latestArrival) lateAhead = true;
    latestArrival = std::max(latestArrival, i);
  }
  EXPECT_TRUE(std::is_sorted(onTime.begin(), onTime.end()));
  EXPECT_TRUE(lateAhead);
}

TEST_F(TimeSeriesTableTest, WhereOnTimeRangesAndLookups) { CheckQueries(); }

// Every comparison operator on the time, alone and as a range, returns each matching
// record once, whatever the literal's kind.
TEST_F(TimeSeriesTableTest, EveryOperatorReturnsEachMatchingRecordOnce) {
  Table<Sample> t = Samples();
  auto holds = [](const std::string& op, std::uint64_t a, std::uint64_t b) {
    if (op == "=") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    return a >= b;
  };
  const std::string ops[] = {"=", "!=", "<", "<=", ">", ">="};
  for (const std::string& op : ops) {
    for (std::uint64_t lit : {std::uint64_t{0}, std::uint64_t{7030}, std::uint64_t{10040},
                              std::uint64_t{12345}, std::uint64_t{99999}}) {
      std::vector<Sample> want;
      for (const Sample& s : samples_) {
        if (holds(op, s.TS, lit)) want.push_back(s);
      }
      EXPECT_EQ(Keys(Run(t.Where("_ts", op, lit))), Keys(want)) << op << " " << lit;
      EXPECT_EQ(Keys(Run(t.Where("_ts", op, static_cast<std::int64_t>(lit)))), Keys(want))
          << op << " " << lit << " as int64";
      for (const std::string& op2 : ops) {
        std::vector<Sample> both;
        for (const Sample& s : want) {
          if (holds(op2, s.TS, lit + 2000)) both.push_back(s);
        }
        EXPECT_EQ(Keys(Run(t.Where("_ts", op, lit).Where("_ts", op2, lit + 2000))), Keys(both))
            << op << " " << lit << " and " << op2 << " " << lit + 2000;
      }
    }
  }
}

TEST_F(TimeSeriesTableTest, ReopenedDatabaseServesTheSameRecords) {
  ASSERT_TRUE(db_->Close());
  db_.reset();
  OpenDB();
  Result<std::vector<Sample>> all = Samples().FindAll();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Keys(*all), Keys(samples_));
  CheckQueries();
}

}  // namespace
}  // namespace kyvo
