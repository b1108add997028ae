/*
 * Builds the fuzz targets' starting inputs. The database seeds each open a fresh database, let a
 * fill function create tables, indexes and rows (with columns added and dropped between inserts),
 * close it, and read back the file's bytes. The rest are fixed lists of where expressions, JSON
 * lines and CSV texts, encoded value-conversion inputs, and pseudo-random operation bytes. The
 * demo seed instead goes through the mapping layer's Open and UseTable across three versions of
 * one record type. Seeds are named by file, or by kind and position, so a failing one can be found
 * from the trace.
 */
#include "fuzz/seed_corpus.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "fuzz/value_input.h"
#include "kyvo/core/db.h"
#include "kyvo/core/table.h"
#include "kyvo/db.h"
#include "kyvo/record.h"
#include "kyvo/table.h"
#include "kyvo/testing/person_records.h"

namespace kyvo::fuzz {

// The demo's record types (demo/sorvane/main.cc) and a time series.
using testing::PersonV1;
using testing::PersonV2;
using testing::PersonV3;

// The demo seed's time-series record; TS comes from the embedded TimeSeriesModel and is set in
// MakeDemo, and Sensor carries the "16byte" option in its mapping.
struct SeedReading : TimeSeriesModel {
  std::int32_t Value = 0;
  std::string Sensor;
};
KYVO_RECORD(SeedReading, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(Value),
            KYVO_FIELD(Sensor, "16byte"));

namespace {

using core::types::FieldInfo;
using core::types::FieldValue;

// The sample table gets 24 rows, so the column added at row 12 (24 / 2) and the column dropped at
// row 18 (24 * 3 / 4) fall between its inserts.
constexpr std::size_t kSampleRows = 24;
// The time-series table of the sample seed gets 16 rows.
constexpr std::size_t kSampleTimeRows = 16;
constexpr std::size_t kManyPagesRows = 1400;
// Ten add-column rounds for the versions seed. Each name is "long_", one digit and 200 c's, for
// 206 characters.
constexpr std::size_t kVersionCycles = 10;
constexpr std::size_t kLongNameLen = 200;

// Copies the characters of `s` byte for byte, with no terminator.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fails only when the file cannot be opened; otherwise it returns whatever bytes the stream
// yields.
Result<Bytes> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Opens a new database at `path`, lets `fill` make its tables, closes it and returns
// the file's bytes.
template <class Fill>
Result<Bytes> MakeDatabase(const std::string& path, Fill&& fill) {
  (void)std::remove(path.c_str());
  // Any earlier file at this path was removed just above, with that removal's failure ignored, so
  // Open does not reopen a previous seed's file.
  Result<std::unique_ptr<core::DB>> db = core::DB::Open(path);
  if (!db) return Fail(db.error());
  // A failing fill stops the build here and returns its error unchanged.
  if (Status st = fill(**db); !st) return Fail(st.error());
  // Close comes before the read, so the bytes are the file as the closed database left it.
  if (Status st = (*db)->Close(); !st) return Fail(st.error());
  return ReadFile(path);
}

// Passes the column list on unchanged. In every seed table, column 0 is the one the primary or
// time index is built on.
Result<core::Table*> Create(core::DB& db, std::string_view name, std::vector<FieldInfo> columns) {
  return db.CreateTable(name, columns);
}

// Builds a one-column index over the column at `position`, counted from 0 in the creation list.
// Only success or the error is kept; the returned metadata is dropped.
Status Index(core::Table& t, std::string_view name, std::uint8_t type, std::uint8_t position) {
  Result<core::IndexMeta> m = t.CreateIndex(name, type, {position});
  if (!m) return Fail(m.error());
  return {};
}

// Inserts one row given by column names and discards the number InsertRow returns.
Status Insert(core::Table& t, std::vector<FieldValue> values) {
  Result<std::uint64_t> pk = t.InsertRow(values);
  if (!pk) return Fail(pk.error());
  return {};
}

// A byte value holding `s`, zero-padded to `width`.
Bytes Padded(std::string_view s, std::size_t width) {
  // Example: Padded("Alice", 32) gives 5 letters then 27 zero bytes. A string longer than `width`
  // is cut to its first `width` bytes.
  Bytes b(width, 0);
  std::copy_n(s.begin(), std::min(s.size(), width), b.begin());
  return b;
}

// Makes two tables. The first has ten columns, one per type code 1 to 10, and five indexes of four
// kinds. The second has three columns and a time index on its first. In the first table a column
// is added and another dropped partway through the inserts, so rows are written under each of
// these changes.
Status FillSample(core::DB& db) {
  Result<core::Table*> t = Create(db, kSampleTable,
                                  {{4, "ID"},
                                   {1, "i8"},
                                   {2, "i16"},
                                   {3, "i32"},
                                   {5, "b16"},
                                   {6, "b32"},
                                   {7, "b64"},
                                   {8, "b128"},
                                   {9, "b256"},
                                   {10, "dyn"}});
  if (!t) return Fail(t.error());
  core::Table& s = **t;
  // Positions count from 0 in the creation list: 0 is ID, 3 is i32, 5 is b32, 2 is i16 and 4 is
  // b16.
  if (Status st = Index(s, "pk_t", core::page::IndexTypePrimary, 0); !st) return st;
  if (Status st = Index(s, "ix_i32", core::page::IndexTypeSecondary, 3); !st) return st;
  if (Status st = Index(s, "ix_b32", core::page::IndexTypeBTree, 5); !st) return st;
  if (Status st = Index(s, "cx_i16", core::page::IndexTypeCompose, 2); !st) return st;
  if (Status st = Index(s, "cx_b16", core::page::IndexTypeCompose, 4); !st) return st;
  for (std::size_t i = 1; i <= kSampleRows; ++i) {
    // At i = 12 the column extra is added, so it exists for rows 12 to 24.
    if (i == kSampleRows / 2) {
      if (Status st = s.AddField(3, "extra"); !st) return st;
    }
    // At i = 18, b64 is dropped before row 18 is inserted, so rows 18 to 24 are written without
    // it.
    if (i == kSampleRows * 3 / 4) {
      if (Status st = s.DropField("b64"); !st) return st;
    }
    const auto n = static_cast<std::int64_t>(i);
    const std::string name = "name-" + std::to_string(i);
    // Every third row gets "New York" and the rest get city-0 to city-4 from i % 5; for example, i
    // = 7 gives city-2 and i = 9 gives New York.
    const std::string city = i % 3 == 0 ? "New York" : "city-" + std::to_string(i % 5);
    // Every row names all eleven columns the table ever has, extra and b64 included, whatever the
    // current schema. Example values: i16 alternates sign, so i = 3 gives -3000 and i = 4 gives
    // 4000; i32 is i * i - 100, so i = 10 gives 0; i8 keeps the low byte of i * 37, so i = 7 gives
    // 3.
    std::vector<FieldValue> row = {
        {"ID", std::uint64_t{i}},
        {"i8", static_cast<std::uint8_t>(i * 37)},
        {"i16", static_cast<std::int16_t>(i % 2 ? -n * 1000 : n * 1000)},
        {"i32", static_cast<std::int32_t>(n * n - 100)},
        {"b16", Padded(name, 16)},
        {"b32", Padded(city, 32)},
        {"b64", Padded("O'Brien " + name, 64)},
        {"b128", Padded(std::string(i, 'x'), 128)},
        {"b256", Padded("日本語 " + name, 256)},
        {"dyn", Padded(name, 12)},
        {"extra", static_cast<std::int32_t>(n - 7)},
    };
    if (Status st = Insert(s, std::move(row)); !st) return st;
  }

  // The time-series table: _ts gets the time index and tag gets a compose index.
  Result<core::Table*> ts = Create(db, kSampleTimeTable, {{4, "_ts"}, {3, "v"}, {5, "tag"}});
  if (!ts) return Fail(ts.error());
  if (Status st = Index(**ts, "pk_ts", core::page::IndexTypeTime, 0); !st) return st;
  if (Status st = Index(**ts, "cx_tag", core::page::IndexTypeCompose, 2); !st) return st;
  for (std::size_t i = 1; i <= kSampleTimeRows; ++i) {
    // Times mostly rise, repeat once and arrive late once.
    std::uint64_t time = 1'000'000 + 10 * i;
    // Row 5 would be 1,000,050 but becomes 999,950, below row 1's 1,000,010, so it arrives late.
    if (i == 5) time -= 100;
    // Row 9 takes 1,000,080, the time of row 8, so one time repeats.
    if (i == 9) time = 1'000'000 + 10 * 8;
    // v alternates sign, so row 3 has -3 and row 4 has 4, and tag cycles through s0 to s3 by i %
    // 4.
    const auto v = static_cast<std::int32_t>(i % 2 ? -static_cast<int>(i) : static_cast<int>(i));
    std::vector<FieldValue> row = {
        {"_ts", time}, {"v", v}, {"tag", Padded("s" + std::to_string(i % 4), 16)}};
    if (Status st = Insert(**ts, std::move(row)); !st) return st;
  }
  return {};
}

// One two-column table with a primary index and a single row: ID 1 and Name "Alice" padded to 32
// bytes.
Status FillOneRow(core::DB& db) {
  Result<core::Table*> t = Create(db, "one", {{4, "ID"}, {6, "Name"}});
  if (!t) return Fail(t.error());
  if (Status st = Index(**t, "pk_one", core::page::IndexTypePrimary, 0); !st) return st;
  return Insert(**t, {{"ID", std::uint64_t{1}}, {"Name", Padded("Alice", 32)}});
}

// Adds ten long-named columns one at a time and inserts a row after each. It drops three of them,
// each followed by another row, then brings the first dropped name back, so the table passes
// through many schemas with long names.
Status FillVersions(core::DB& db) {
  Result<core::Table*> t = Create(db, "versions", {{4, "ID"}, {3, "Score"}});
  if (!t) return Fail(t.error());
  core::Table& v = **t;
  if (Status st = Index(v, "pk_versions", core::page::IndexTypePrimary, 0); !st) return st;
  std::uint64_t key = 0;
  // Each call takes the next key (1, 2, ...) with Score three times it. Every active column whose
  // name starts with long_ gets the name's first 12 characters padded to 16 bytes, for example
  // "long_0cccccc".
  auto insert = [&]() {
    std::vector<FieldValue> row{{"ID", ++key}, {"Score", static_cast<std::int32_t>(key * 3)}};
    for (const std::string& name : v.GetActiveFieldNames()) {
      if (name.starts_with("long_")) row.push_back({name, Padded(name.substr(0, 12), 16)});
    }
    return Insert(v, std::move(row));
  };
  for (std::size_t i = 0; i < kVersionCycles; ++i) {
    const std::string name = "long_" + std::to_string(i) + std::string(kLongNameLen, 'c');
    if (Status st = v.AddField(5, name); !st) return st;
    if (Status st = insert(); !st) return st;
    // i % 3 == 1 picks i = 1, 4 and 7, so three columns are dropped, each followed by a row
    // written without it.
    if (i % 3 == 1) {
      if (Status st = v.DropField(name); !st) return st;
      if (Status st = insert(); !st) return st;
    }
  }
  // Bring the first dropped column back: its old rows show their values again.
  if (Status st = v.AddField(5, "long_1" + std::string(kLongNameLen, 'c')); !st) return st;
  // This is the 14th insert: ten after adds, three after drops, and this one.
  return insert();
}

// One table of 1400 rows with a primary, a secondary and a compose index.
Status FillManyPages(core::DB& db) {
  Result<core::Table*> t = Create(db, "many", {{4, "ID"}, {3, "v"}, {5, "name"}});
  if (!t) return Fail(t.error());
  core::Table& m = **t;
  if (Status st = Index(m, "pk_many", core::page::IndexTypePrimary, 0); !st) return st;
  if (Status st = Index(m, "ix_name", core::page::IndexTypeSecondary, 2); !st) return st;
  if (Status st = Index(m, "cx_v", core::page::IndexTypeCompose, 1); !st) return st;
  for (std::size_t i = 1; i <= kManyPagesRows; ++i) {
    // v = (i * 7919) % 1000 - 500 scatters values over -500 to 499 out of key order; for example,
    // i = 1 gives 419 and i = 2 gives 338.
    const auto v = static_cast<std::int32_t>((i * 7919) % 1000) - 500;
    // The name uses i * 31 % 997, which repeats every 997 rows, so rows 1 and 998 are both name-31
    // and the secondary index gets repeated keys.
    std::vector<FieldValue> row = {{"ID", std::uint64_t{i}},
                                   {"v", v},
                                   {"name", Padded("name-" + std::to_string(i * 31 % 997), 16)}};
    if (Status st = Insert(m, std::move(row)); !st) return st;
  }
  return {};
}

Status FillTables(core::DB& db) {
  // Schema areas of about 10 and 5 KiB: the second table opens a second directory page.
  for (const auto& [name, columns] : {std::pair{"wide", 120}, std::pair{"half", 60}}) {
    // Column 0 is ID. The rest are named "column_<i>" plus 32 n's, with type codes cycling 2, 3,
    // 4, 1 from 1 + i % 4, so "wide" has 120 columns and "half" has 60.
    std::vector<FieldInfo> cols{{4, "ID"}};
    for (int i = 1; i < columns; ++i) {
      cols.push_back({static_cast<core::types::FieldType>(1 + i % 4),
                      "column_" + std::to_string(i) + std::string(32, 'n')});
    }
    Result<core::Table*> t = Create(db, name, cols);
    if (!t) return Fail(t.error());
    if (Status st = Index(**t, std::string("pk_") + name, core::page::IndexTypePrimary, 0); !st) {
      return st;
    }
    // Each of the two tables gets one row that names only ID.
    if (Status st = Insert(**t, {{"ID", std::uint64_t{1}}}); !st) return st;
  }
  // A small two-column table with one row, ID 7 and flag 1.
  Result<core::Table*> small = Create(db, "small", {{4, "ID"}, {1, "flag"}});
  if (!small) return Fail(small.error());
  if (Status st = Index(**small, "pk_small", core::page::IndexTypePrimary, 0); !st) return st;
  return Insert(**small, {{"ID", std::uint64_t{7}}, {"flag", std::uint8_t{1}}});
}

// Inserts the records in order through the mapping layer and stops at the first failure, leaving
// later records uninserted.
template <class T>
Status InsertAll(Table<T>& table, std::vector<T> records) {
  for (T& r : records) {
    if (Status st = table.Insert(&r); !st) return st;
  }
  return {};
}

// The demo's sequence through the mapping layer, then a time series.
Result<Bytes> MakeDemo(const std::string& path) {
  (void)std::remove(path.c_str());
  // Uses the mapping layer's Open rather than core::DB::Open. The same table, person, is then used
  // through three record versions in turn.
  Result<DB> db = Open(path);
  if (!db) return Fail(db.error());
  {
    // Each version works in its own block, so its Table handle is gone before UseTable is called
    // with the next version.
    Result<Table<PersonV1>> v1 = UseTable<PersonV1>(*db, "person");
    if (!v1) return Fail(v1.error());
    std::vector<PersonV1> rows(3);
    rows[0].Name = "Alice", rows[0].Age = 25;
    rows[1].Name = "Bob", rows[1].Age = 30;
    rows[2].Name = "Charlie", rows[2].Age = 28;
    if (Status st = InsertAll(*v1, std::move(rows)); !st) return Fail(st.error());
  }
  {
    Result<Table<PersonV2>> v2 = UseTable<PersonV2>(*db, "person");
    if (!v2) return Fail(v2.error());
    std::vector<PersonV2> rows(2);
    rows[0].Name = "Diana", rows[0].Age = 22, rows[0].City = "Beijing";
    rows[1].Name = "Eve", rows[1].Age = 35, rows[1].City = "Shanghai";
    if (Status st = InsertAll(*v2, std::move(rows)); !st) return Fail(st.error());
  }
  {
    Result<Table<PersonV3>> v3 = UseTable<PersonV3>(*db, "person");
    if (!v3) return Fail(v3.error());
    std::vector<PersonV3> rows(2);
    rows[0].Name = "Frank", rows[0].City = "Guangzhou", rows[0].Score = 95;
    rows[1].Name = "Grace", rows[1].City = "Shenzhen", rows[1].Score = 88;
    if (Status st = InsertAll(*v3, std::move(rows)); !st) return Fail(st.error());
    // The index on City is made through the third version, after all seven person rows (3 + 2 + 2)
    // are in.
    if (Status st = v3->CreateIndex("idx_city", "City"); !st) return Fail(st.error());
  }
  {
    Result<Table<SeedReading>> r = UseTable<SeedReading>(*db, "reading");
    if (!r) return Fail(r.error());
    std::vector<SeedReading> rows(6);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Times are one minute apart from 1,700,000,000. For example, row 3 has 1,700,000,180, Value
      // 10 (30 - 20) and Sensor north; odd rows are north, even rows south.
      rows[i].TS = 1'700'000'000 + 60 * i;
      rows[i].Value = static_cast<std::int32_t>(i * 10) - 20;
      rows[i].Sensor = i % 2 ? "north" : "south";
    }
    if (Status st = InsertAll(*r, std::move(rows)); !st) return Fail(st.error());
  }
  // Closed before the read, so the bytes are the file as it was left.
  if (Status st = db->Close(); !st) return Fail(st.error());
  return ReadFile(path);
}

// A value conversion input over the record type's own columns at their natural types.
ConversionInput NaturalSchema(bool keyed) {
  ConversionInput in;
  in.keyed = keyed;
  in.id = 42;
  in.implicitKey = 7;
  in.columns = {{4, "_id"}, {1, "B"},   {1, "I8"},  {2, "small"}, {3, "I32"},
                {4, "I"},   {4, "I64"}, {1, "U8"},  {2, "U16"},   {3, "U32"},
                {4, "U64"}, {3, "F32"}, {4, "F64"}, {6, "S"},     {10, "Y"}};
  core::SchemaVersion v{1, {}};
  // A uint8_t counter is enough for fifteen columns.
  for (std::uint8_t i = 0; i < in.columns.size(); ++i) v.FieldIndices.push_back(i);
  in.versions = {v};
  in.activeVersion = 1;
  AllKinds& r = in.record;
  // Values sit near type limits: I64 is 2^40, U32 is 4,000,000,000 and U64 is all ones.
  r.B = true, r.I8 = -5, r.I16 = -300, r.I32 = 70000, r.I = -7, r.I64 = 1LL << 40;
  r.U8 = 200, r.U16 = 60000, r.U32 = 4000000000u, r.U64 = ~std::uint64_t{0};
  r.F32 = 1.5f, r.F64 = -2.75, r.S = "Alice", r.Y = {0, 1, 2, 0xff};
  return in;
}

}  // namespace

// Builds the sample file at `path` and drops its bytes; Sample reads the file itself.
Status MakeSampleDatabase(const std::string& path) {
  Result<Bytes> b = MakeDatabase(path, FillSample);
  if (!b) return Fail(b.error());
  return {};
}

// Writes seven seed files named seed_<name> in `dir` and returns them in a fixed order, from
// empty.db first to demo.db last. The first failing seed ends the call, and its error names that
// seed.
Result<std::vector<Seed>> DatabaseSeeds(const std::string& dir) {
  std::vector<Seed> seeds;
  // Receives the maker's result already built, so failure checks happen here; an error gets the
  // seed's name as a prefix.
  auto add = [&](std::string name, Result<Bytes> bytes) -> Status {
    if (!bytes) return Fail(Error::Wrap("seed " + name + ": ", bytes.error()));
    seeds.push_back({std::move(name), std::move(*bytes)});
    return {};
  };
  const std::string base = dir + "/seed_";
  // An empty fill gives a file with no tables, just what opening and closing a new database
  // leaves.
  if (Status st =
          add("empty.db", MakeDatabase(base + "empty.db", [](core::DB&) { return Status{}; }));
      !st) {
    return Fail(st.error());
  }
  if (Status st = add("one_row.db", MakeDatabase(base + "one_row.db", FillOneRow)); !st) {
    return Fail(st.error());
  }
  if (Status st = add("sample.db", MakeDatabase(base + "sample.db", FillSample)); !st) {
    return Fail(st.error());
  }
  if (Status st = add("versions.db", MakeDatabase(base + "versions.db", FillVersions)); !st) {
    return Fail(st.error());
  }
  if (Status st = add("many_pages.db", MakeDatabase(base + "many_pages.db", FillManyPages)); !st) {
    return Fail(st.error());
  }
  if (Status st = add("tables.db", MakeDatabase(base + "tables.db", FillTables)); !st) {
    return Fail(st.error());
  }
  if (Status st = add("demo.db", MakeDemo(base + "demo.db")); !st) return Fail(st.error());
  return seeds;
}

// Expressions for the where target over the sample table's columns. Sound ones are mixed with a
// column the table lacks, literals out of range or of the wrong kind, text that does not parse,
// and the empty string.
std::vector<Seed> WhereSeeds() {
  const std::vector<std::string_view> exprs = {
      "ID = 3",
      "ID>=5 and ID<9",
      "ID between",
      "i8 > 100",
      "i16 < -2000 or i16 >= 4000",
      "i32 != 44",
      "i32 <> -99 and not i32 lte 0",
      "b16 = name-4",
      "b32 = 'New York'",
      "b32 == \"city-1\" or (b16 like 'name-1%' and not ID gt 20)",
      "b64 like 'O''Brien%'",
      "b128 like %xxx%",
      "b256 ge '日本語'",
      "dyn eq name-2",
      "extra lt 3",
      "ID GE 1 AND (i8 LE 200 OR NOT (i16 = 0))",
      "((ID = 1))",
      "not not ID = 2",
      "Score>=90",
      "ID = 18446744073709551615",
      "ID = -1",
      "i32 = 1.5e3",
      "i32 = ''",
      "A = 'x",
      "A ! B",
      "and = 1",
      "ID =",
      "(ID = 1",
      "ID = 1)",
      "",
  };
  std::vector<Seed> seeds;
  // Seeds are named where_0, where_1 and so on by position, so inserting one in the middle renames
  // every later seed.
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    seeds.push_back({"where_" + std::to_string(i), Text(exprs[i])});
  }
  return seeds;
}

// Each block is one input and may hold several lines. The second block holds two objects, and the
// seventh holds one object between blank, tab and carriage-return lines. Later blocks repeat a
// key, name an unknown column, or break the syntax or escapes.
std::vector<Seed> JsonLinesSeeds() {
  const std::vector<std::string_view> blocks = {
      R"({"ID": 100, "i8": 255, "i16": -32768, "i32": 2147483647, "b16": "x"})",
      R"({"i8": -128, "i16": 32767, "i32": -2147483648, "b32": "New York", "dyn": "abc"})"
      "\n"
      R"({"b64": {"hex": "00ff10"}, "b128": "caf\u00e9 \ud83d\ude00", "extra": null})",
      R"({"ID": 1.5})",
      R"({"i32": 1e3, "i16": true, "i8": false})",
      R"({"b16": "0123456789abcdefXX"})",
      R"({"b256": "tab\tnew\nquote\"back\\slash\/"})",
      "\n   \n\t\r\n"
      R"({"ID": 101})"
      "\r",
      R"({"ID": 102, "ID": 103})",
      R"({"nope": 1})",
      R"({"i32": 12,})",
      R"({"b16": "\ud800"})",
      R"({"i8": 01})",
      R"([1, 2])",
      R"({"b32": {"hex": "zz"}})",
      R"({"i16": -0.0e-0, "i32": 123456789012345678901234567890})",
  };
  std::vector<Seed> seeds;
  // Named json_0 onward by position in the list.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    seeds.push_back({"json_" + std::to_string(i), Text(blocks[i])});
  }
  return seeds;
}

std::vector<Seed> CsvSeeds() {
  // Texts of the CSV target, in the order the regression test indexes by number: 0 and 1 import, 2
  // holds a quoted value across two lines and imports, and 3 to 10 are refused.
  const std::vector<std::string_view> texts = {
      "ID,i8,i16,i32,b16\r\n100,255,-32768,2147483647,x\r\n",
      "i8,b32,b128\r\n200,\"New York, NY\",0xff0010\r\n\r\n1,\"say \"\"hi\"\"\",\r\n",
      "b128,b256\n\"two\nlines\",\"caf\u00e9\"\n,0x41",
      "ID\r\n1.5\r\n",
      "nope\r\n1\r\n",
      "i8,i8\r\n1,2\r\n",
      "i32,b16\r\n1\r\n",
      "b16\r\n\"open",
      "b16\r\na\"b\r\n",
      "b16\r\n\"a\"b\r\n",
      "ID,b16\r\n7,x\r\n7,y\r\n",
  };
  std::vector<Seed> seeds;
  // Named csv_0 onward, so the test's numbers match positions in this list.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    seeds.push_back({"csv_" + std::to_string(i), Text(texts[i])});
  }
  return seeds;
}

std::vector<Seed> ValueConversionSeeds() {
  // Eight inputs: three for each keyed setting (natural, retyped, two versions), then one of edge
  // values and one with an orphan active version. Each is encoded by EncodeConversionInput into
  // its seed's bytes.
  std::vector<ConversionInput> inputs;
  for (const bool keyed : {false, true}) {
    inputs.push_back(NaturalSchema(keyed));

    // Every column a type of another width or kind, one dropped, one unknown.
    ConversionInput other = NaturalSchema(keyed);
    for (std::size_t i = 0; i < other.columns.size(); ++i) {
      // Type codes come from 1 + (i * 3) % 10, so columns 0 to 4 get 1, 4, 7, 10 and 3.
      other.columns[i].FieldType = static_cast<core::types::FieldType>(1 + (i * 3) % 10);
    }
    // Column 4 (I32) is then marked dropped, and column 5 (I) gets code 11, outside the 1 to 10
    // used elsewhere.
    other.columns[4].FieldType |= core::types::kDroppedBit;
    other.columns[5].FieldType = 11;
    inputs.push_back(other);

    // Two versions, the older one with fewer columns; images of both.
    ConversionInput versions = NaturalSchema(keyed);
    // An older version 1 over columns 0, 2 and 13 goes ahead of the natural one, which is
    // renumbered 2 and made active.
    versions.versions.insert(versions.versions.begin(), core::SchemaVersion{1, {0, 2, 13}});
    versions.versions.back().Version = 2;
    versions.activeVersion = 2;
    // Four raw images, one of them empty, for the target to decode against these versions.
    versions.images = {{1, 0, 0, 0, 0, 0, 0, 0, 9, 0xfb}, {2, 1, 2, 3}, {}, {7}};
    inputs.push_back(versions);
  }

  // Edge values of every kind, through a schema that repeats names and lists positions
  // past the column list.
  ConversionInput edges = NaturalSchema(true);
  // Adds a second column named S. The version gains position 40, past the sixteen columns, and
  // position 15, the new S.
  edges.columns.push_back({6, "S"});
  edges.versions[0].FieldIndices.push_back(40);
  edges.versions[0].FieldIndices.push_back(15);
  AllKinds& r = edges.record;
  r.F32 = std::numeric_limits<float>::quiet_NaN();
  r.F64 = std::numeric_limits<double>::infinity();
  r.S = std::string(40, 'z');
  // One value of each kind at an extreme. The string holds an embedded zero and is built from an
  // explicit length of 14; the byte value is 300 bytes.
  edges.values = {NoValue{},
                  true,
                  std::int8_t{-128},
                  std::int16_t{-1},
                  std::int32_t{std::numeric_limits<std::int32_t>::min()},
                  std::int64_t{std::numeric_limits<std::int64_t>::min()},
                  std::uint8_t{255},
                  std::uint16_t{65535},
                  std::uint32_t{4294967295u},
                  std::uint64_t{1} << 63,
                  -std::numeric_limits<float>::infinity(),
                  1e300,
                  std::string("text\0with zero", 14),
                  Bytes(300, 0xab)};
  // Two raw images, 120 bytes of 0xff and a single byte.
  edges.images = {Bytes(120, 0xff), Bytes(1, 1)};
  inputs.push_back(edges);

  // No version carries the active number.
  ConversionInput orphan = NaturalSchema(false);
  orphan.activeVersion = 9;
  inputs.push_back(orphan);

  std::vector<Seed> seeds;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    seeds.push_back({"conversion_" + std::to_string(i), EncodeConversionInput(inputs[i])});
  }
  return seeds;
}

// Four random byte strings of 64 to 6000 bytes from a generator seeded with 20, so the corpus is
// the same on every run.
std::vector<Seed> OperationsSeeds() {
  std::vector<Seed> seeds;
  std::mt19937_64 rng(20);
  for (const std::size_t size : {64, 512, 2048, 6000}) {
    Bytes bytes(size);
    // Each byte keeps the low 8 bits of one 64-bit draw.
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    seeds.push_back(Seed{"random-" + std::to_string(size), std::move(bytes)});
  }
  return seeds;
}

}  // namespace kyvo::fuzz
