// The kyvo side of the benchmarks: the mapping layer used as an application uses it.
// Rows are `PersonV3` records (the demo program's record type) inserted one by one with
// automatic keys; reads are typed queries whose results are records. A column is added
// or dropped the way the mapping layer does it: by using the table under a record type
// that has one more field, or under the original one again.
// Updates are typed queries whose `Update` sets Score in each record they yield; a row
// is deleted by its key (`Table<T>::Delete`), a key range by a typed query's `Delete`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/side.h"
#include "kyvo/db.h"
#include "kyvo/query.h"
#include "kyvo/record.h"
#include "kyvo/table.h"

namespace kyvo::bench {
namespace {

constexpr std::string_view kTable = "person";

struct PersonV3 : kyvo::BaseModel {
  std::string Name;
  std::string City;
  std::int32_t Score = 0;
};
KYVO_RECORD(PersonV3, KYVO_EMBED(kyvo::BaseModel), KYVO_FIELD(Name, "32byte"),
            KYVO_FIELD(City, "32byte"), KYVO_FIELD(Score));

// PersonV3 with one more field: using the table under it adds the column "Email".
struct PersonV3Email : kyvo::BaseModel {
  std::string Name;
  std::string City;
  std::int32_t Score = 0;
  std::string Email;
};
KYVO_RECORD(PersonV3Email, KYVO_EMBED(kyvo::BaseModel), KYVO_FIELD(Name, "32byte"),
            KYVO_FIELD(City, "32byte"), KYVO_FIELD(Score), KYVO_FIELD(Email, "32byte"));

// The number of records of a query result, or its error as text.
template <class T>
BenchCount Count(const Result<std::vector<T>>& records) {
  if (!records) return std::unexpected(records.error().message());
  benchmark::DoNotOptimize(records->data());
  return records->size();
}

// A count, or its error as text.
BenchCount Counted(const Result<std::uint64_t>& n) {
  if (!n) return std::unexpected(n.error().message());
  return *n;
}

BenchStatus Done(const Status& st) {
  if (!st) return std::unexpected(st.error().message());
  return {};
}

class KyvoSide : public Side {
 public:
  ~KyvoSide() override { (void)Close(); }

  std::string_view Name() const override { return "kyvo"; }

  BenchStatus Open(const std::string& path, bool cityIndex, Durability) override {
    const bool fresh = !std::filesystem::exists(path);
    Result<DB> db = kyvo::Open(path);
    if (!db) return std::unexpected(db.error().message());
    db_.emplace(std::move(*db));
    Result<Table<PersonV3>> table = UseTable<PersonV3>(*db_, kTable);
    if (!table) return std::unexpected(table.error().message());
    table_.emplace(std::move(*table));
    emailTable_.reset();
    // Declared once, on a new file; a reopened file already holds it.
    if (fresh && cityIndex) {
      if (Status st = table_->CreateIndex("idx_city", "City"); !st) {
        return std::unexpected(st.error().message());
      }
    }
    return {};
  }

  BenchStatus Close() override {
    emailTable_.reset();
    table_.reset();
    if (!db_) return {};
    Status st = db_->Close();
    db_.reset();
    if (!st) return std::unexpected(st.error().message());
    return {};
  }

  BenchStatus BeginBulk() override { return {}; }
  BenchStatus EndBulk() override { return {}; }
  BenchStatus Begin() override { return Done(db_->Begin()); }
  BenchStatus Commit() override { return Done(db_->Commit()); }

  BenchStatus Insert(const PersonRow& row) override {
    record_.ID = 0;  // automatic key: one above the greatest key
    record_.Name.assign(row.Name());
    record_.City.assign(row.City());
    record_.Score = row.score;
    if (Status st = table_->Insert(&record_); !st) return std::unexpected(st.error().message());
    return {};
  }

  BenchStatus InsertWithKey(const PersonRow& row, std::uint64_t key) override {
    record_.ID = key;
    record_.Name.assign(row.Name());
    record_.City.assign(row.City());
    record_.Score = row.score;
    if (Status st = table_->Insert(&record_); !st) return std::unexpected(st.error().message());
    return {};
  }

  BenchCount FindAll() override { return Count(table_->FindAll()); }

  std::expected<std::vector<std::uint64_t>, std::string> ReadKeys() override {
    Result<std::vector<PersonV3>> all = table_->FindAll();
    if (!all) return std::unexpected(all.error().message());
    std::vector<std::uint64_t> keys;
    keys.reserve(all->size());
    for (const PersonV3& p : *all) keys.push_back(p.ID);
    return keys;
  }

  BenchCount FindByKey(std::uint64_t key) override {
    if (emailTable_) return Count(emailTable_->Where("_id", "=", key).Find());
    return Count(table_->Where("_id", "=", key).Find());
  }

  BenchCount FindKeyRange(std::uint64_t first, std::uint64_t end) override {
    return Count(table_->Where("_id", ">=", first).Where("_id", "<", end).Find());
  }

  BenchCount FindScoreAtLeast(std::int32_t min) override {
    return Count(table_->Where("Score", ">=", min).Find());
  }

  BenchCount CountAll() override { return Counted(kyvo::Query<PersonV3>(*table_).Count()); }

  BenchCount CountScoreAtLeast(std::int32_t min) override {
    return Counted(table_->Where("Score", ">=", min).Count());
  }

  BenchCount FindCity(const std::string& city) override {
    return Count(table_->Where("City", "=", city).Find());
  }

  BenchCount UpdateScoreByKey(std::uint64_t key, std::int32_t score) override {
    return Counted(table_->Where("_id", "=", key).Update([score](PersonV3& p) {
      p.Score = score;
    }));
  }

  BenchCount UpdateScoreByCity(const std::string& city, std::int32_t score) override {
    return Counted(table_->Where("City", "=", city).Update([score](PersonV3& p) {
      p.Score = score;
    }));
  }

  BenchCount DeleteByKey(std::uint64_t key) override {
    Result<bool> deleted = table_->Delete(key);
    if (!deleted) return std::unexpected(deleted.error().message());
    return *deleted ? 1 : 0;
  }

  BenchCount DeleteKeyRange(std::uint64_t first, std::uint64_t end) override {
    return Counted(table_->Where("_id", ">=", first).Where("_id", "<", end).Delete());
  }

  BenchStatus AddColumn() override {
    Result<Table<PersonV3Email>> t = UseTable<PersonV3Email>(*db_, kTable);
    if (!t) return std::unexpected(t.error().message());
    emailTable_.emplace(std::move(*t));
    return {};
  }

  BenchStatus DropColumn() override {
    Result<Table<PersonV3>> t = UseTable<PersonV3>(*db_, kTable);
    if (!t) return std::unexpected(t.error().message());
    emailTable_.reset();
    table_.emplace(std::move(*t));
    return {};
  }

  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-journal"};
  }

 private:
  std::optional<DB> db_;
  std::optional<Table<PersonV3>> table_;
  std::optional<Table<PersonV3Email>> emailTable_;  // set while "Email" exists
  PersonV3 record_;                                 // reused by Insert
};

}  // namespace

std::unique_ptr<Side> MakeKyvoSide() { return std::make_unique<KyvoSide>(); }

}  // namespace kyvo::bench
