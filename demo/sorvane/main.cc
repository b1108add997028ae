// sorvane: shows the mapping layer's automatic schema synchronisation. It recreates
// "sorvane.db" in the working directory, uses the table "person" under three successive
// record types (and then the first again), and after each change prints the table's
// columns and every stored record, so that rows written under older schemas are seen
// next to new ones.
//
// When the database cannot be opened, or a table cannot be used, the program prints one
// error line and exits with status 1 (the database, if open, is still closed).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/db.h"
#include "kyvo/query.h"
#include "kyvo/record.h"
#include "kyvo/record_format.h"
#include "kyvo/table.h"

namespace {

constexpr const char* kDBPath = "sorvane.db";
constexpr std::string_view kTable = "person";

struct PersonV1 : kyvo::BaseModel {
  std::string Name;
  std::int64_t Age = 0;
};
KYVO_RECORD(PersonV1, KYVO_EMBED(kyvo::BaseModel), KYVO_FIELD(Name, "32byte"), KYVO_FIELD(Age));

struct PersonV2 : kyvo::BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string City;
};
KYVO_RECORD(PersonV2, KYVO_EMBED(kyvo::BaseModel), KYVO_FIELD(Name, "32byte"), KYVO_FIELD(Age),
            KYVO_FIELD(City, "32byte"));

struct PersonV3 : kyvo::BaseModel {
  std::string Name;
  std::string City;
  std::int32_t Score = 0;
};
KYVO_RECORD(PersonV3, KYVO_EMBED(kyvo::BaseModel), KYVO_FIELD(Name, "32byte"),
            KYVO_FIELD(City, "32byte"), KYVO_FIELD(Score));

// Closes the database when main returns, however it returns; the result is not looked at.
// Whether an insert succeeded; prints its error when not.
bool Inserted(const kyvo::Status& st) {
  if (!st) std::cout << "Insert error: " << st.error().message() << "\n";
  return static_cast<bool>(st);
}

class CloseAtExit {
 public:
  explicit CloseAtExit(kyvo::DB& db) : db_(db) {}
  CloseAtExit(const CloseAtExit&) = delete;
  CloseAtExit& operator=(const CloseAtExit&) = delete;
  ~CloseAtExit() {
    if (kyvo::Status st = db_.Close(); !st) {
      std::cout << "Close DB error: " << st.error().message() << "\n";
    }
  }

 private:
  kyvo::DB& db_;
};

template <class T>
void PrintSchema(const kyvo::Table<T>& table) {
  std::cout << "DB Schema: [";
  std::string_view sep;
  for (const std::string& name : table.SchemaColumns()) {
    std::cout << sep << name;
    sep = " ";
  }
  std::cout << "]\n";
}

// Prints each record of a query result; an error prints nothing.
template <class T>
void PrintRecords(const kyvo::Result<std::vector<T>>& records) {
  if (!records) return;
  for (const T& r : *records) std::cout << "  " << kyvo::FormatRecord(r) << "\n";
}

// Uses the table under record type T, or prints why it cannot.
template <class T>
kyvo::Result<kyvo::Table<T>> Use(kyvo::DB& db) {
  kyvo::Result<kyvo::Table<T>> table = kyvo::UseTable<T>(db, kTable);
  if (!table) std::cout << "UseTable error: " << table.error().message() << "\n";
  return table;
}

PersonV1 V1(std::string name, std::int64_t age) {
  PersonV1 p;
  p.Name = std::move(name);
  p.Age = age;
  return p;
}

PersonV2 V2(std::string name, std::int64_t age, std::string city) {
  PersonV2 p;
  p.Name = std::move(name);
  p.Age = age;
  p.City = std::move(city);
  return p;
}

PersonV3 V3(std::string name, std::string city, std::int32_t score) {
  PersonV3 p;
  p.Name = std::move(name);
  p.City = std::move(city);
  p.Score = score;
  return p;
}

}  // namespace

int main() {
  (void)std::remove(kDBPath);

  kyvo::Result<kyvo::DB> db = kyvo::Open(kDBPath);
  if (!db) {
    std::cout << "Open DB error: " << db.error().message() << "\n";
    return 1;
  }
  CloseAtExit closer(*db);

  // Phase 1: the table is created from the first record type.
  std::cout << "========== 阶段1: V1 struct (Name, Age) ==========\n";
  auto v1 = Use<PersonV1>(*db);
  if (!v1) return 1;
  for (PersonV1 p : {V1("Alice", 25), V1("Bob", 30), V1("Charlie", 28)}) {
    if (!Inserted(v1->Insert(&p))) return 1;
  }
  std::cout << "插入 3 条: Alice(25), Bob(30), Charlie(28)\n";
  PrintSchema(*v1);
  auto all1 = v1->FindAll();
  std::cout << "--- 查询 ---\n";
  PrintRecords(all1);

  // Phase 2: a record type with one more field adds its column.
  std::cout << "\n========== 阶段2: UseTable[V2] → 自动添加 City ==========\n";
  auto v2 = Use<PersonV2>(*db);
  if (!v2) return 1;
  PrintSchema(*v2);
  std::cout << "(City 自动添加, 无需手动 AddColumn)\n";
  for (PersonV2 p : {V2("Diana", 22, "Beijing"), V2("Eve", 35, "Shanghai")}) {
    if (!Inserted(v2->Insert(&p))) return 1;
  }
  std::cout << "V2 插入: Diana(22,Beijing), Eve(35,Shanghai)\n";
  auto all2 = v2->FindAll();
  std::cout << "--- 查询 (5条, v1+v2 共存) ---\n";
  PrintRecords(all2);

  // Phase 3: a record type that gains Score and loses Age.
  std::cout << "\n========== 阶段3: UseTable[V3] → 自动添加 Score + 删除 Age ==========\n";
  auto v3 = Use<PersonV3>(*db);
  if (!v3) return 1;
  PrintSchema(*v3);
  std::cout << "(Score 自动添加, Age 自动删除, 无需手动操作)\n";
  for (PersonV3 p : {V3("Frank", "Guangzhou", 95), V3("Grace", "Shenzhen", 88)}) {
    if (!Inserted(v3->Insert(&p))) return 1;
  }
  std::cout << "V3 插入: Frank(Guangzhou,95), Grace(Shenzhen,88)\n";
  auto all3 = v3->FindAll();
  std::cout << "--- 查询 (7条, 多版本共存) ---\n";
  PrintRecords(all3);

  std::cout << "\n--- WHERE Score>=90 ---\n";
  PrintRecords(v3->Where("Score", ">=", std::int32_t{90}).Find());
  std::cout << "\n--- WHERE City=Beijing ---\n";
  PrintRecords(v3->Where("City", "=", std::string("Beijing")).Find());

  // Phase 4: back to the first record type; Age returns with its old values.
  std::cout << "\n========== 阶段4: UseTable[V1] → 自动删除 City, Score ==========\n";
  auto v1again = Use<PersonV1>(*db);
  if (!v1again) return 1;
  PrintSchema(*v1again);
  std::cout << "(City, Score 自动删除, Age 自动添加回来)\n";
  PersonV1 henry = V1("Henry", 50);
  if (!Inserted(v1again->Insert(&henry))) return 1;
  std::cout << "V1 插入: Henry(50)\n";
  auto all4 = v1again->FindAll();
  std::cout << "--- 查询 (8条) ---\n";
  PrintRecords(all4);

  std::cout << "\n========== ORM 自动 Schema 同步测试完成 ==========\n";
  std::cout << "总结: UseTable 时 struct 多的字段自动添加, 少的字段自动删除\n";
  return 0;
}
