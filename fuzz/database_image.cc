// The database image target: the input is a whole database file (a 4096-byte header
// followed by 16384-byte pages, or anything else), as it is or written sparsely
// (image_input.h). It is put in an in-memory file system (kyvo/testing/memory_fs.h) and
// used the way applications and the tool use a database:
//
//   1. the engine opens it with a small page cache and, for each table: the table's names
//      and types, a full scan, a sorted scan, and for every index (primary, time,
//      secondary, compose) a key lookup, a range scan and an ordered range scan through
//      queries on the index's leading column, a whole scan forwards and backwards through
//      the index kind's handler with the pks it yields looked up, lookups by pk; then a
//      row insert, a column added and dropped again, and a secondary index declared on a
//      filled table; the first table is then used through the mapping layer (synchronised
//      to a record type, read with typed queries, given a record), a new table with three
//      indexes is created and given rows; then Close;
//   2. the checker (`kyvo check`'s CheckFile) on the changed file in memory;
//   3. one read-only command of the tool on the changed file, written to a scratch file
//      without syncs, since the tool reads real files (`info`, `tables`, `schema` or
//      `dump` of a table, picked by the image's hash: see PickToolCommand).
//
// Work per input is bounded by the caps below, so that a damaged file with thousands of
// tables or indexes still finishes within the per-input time limit; walks inside the
// engine are bounded by the engine itself. The tool runs while the engine's handle is
// closed, so the two never hold the file at once.
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/image_input.h"
#include "fuzz/run_tool.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/targets.h"
#include "kyvo/common/endian.h"
#include "kyvo/common/options.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/db.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/query.h"
#include "kyvo/record.h"
#include "kyvo/table.h"
#include "kyvo/testing/memory_fs.h"
#include "kyvo/testing/person_records.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::fuzz {

// The record type the typed layer reads every image's first table as: the demo's last
// shape, so that the demo's table matches it and other tables are synchronised to it.
using ImageRecord = testing::PersonV3;

namespace {

using core::Table;
using core::types::FieldType;

// Names of the scratch file and of what the engine may add beside it.
constexpr std::string_view kImageStem = "image";
constexpr std::string_view kImageFile = "image.db";
// The engine's page cache while the image is open: small, so that eviction and reading
// pages again are exercised on images of a few dozen pages.
constexpr std::size_t kCachePages = 16;
// Caps on the work one image can ask for.
constexpr std::size_t kMaxTables = 8;        // tables visited by the engine
constexpr std::size_t kMaxToolTables = 4;    // tables `kyvo schema` and `dump` pick from
constexpr std::size_t kMaxIndexes = 8;       // indexes scanned per table
constexpr std::int64_t kMaxQueryRows = 64;   // rows a query returns
constexpr std::size_t kMaxScanVisits = 256;  // entries a handler scan visits
constexpr std::size_t kMaxPKLookups = 4;     // pks from a handler scan looked up
// The added index is filled with every row of the table; only tables of at most this
// many rows get one, so that a large image does not spend its time inserting.
constexpr std::size_t kMaxIndexedRows = 256;
constexpr const char* kDumpLimit = "32";  // rows `kyvo dump` prints
// The names the target gives what it adds to a table.
constexpr std::string_view kAddedColumn = "fuzz_added";
constexpr std::string_view kAddedIndex = "fuzz_ix";
// The table the target creates in each image, and its rows.
constexpr std::string_view kNewTable = "fuzz_new";
constexpr std::uint64_t kNewTableRows = 3;
// The type of the column added to each table (int32).
constexpr FieldType kAddedColumnType = 3;

// Counts a failed operation; a damaged image makes many of them fail.
template <class T>
bool Succeeded(const Result<T>& r, ImageReport& report) {
  if (!r) ++report.refused;
  return r.has_value();
}

// The rows of `q`, decoded and counted; none when it fails.
std::vector<core::ResultRow> Rows(const core::Query& q, ImageReport& report) {
  Result<std::vector<core::ResultRow>> rows = q.Find();
  if (!Succeeded(rows, report)) return {};
  report.rows += rows->size();
  return std::move(*rows);
}

// Runs `q` and counts the row images it yields, without decoding them (the full scans
// decode theirs).
void Count(const core::Query& q, ImageReport& report) {
  Status st = q.ScanImages([&report](std::span<const std::uint8_t>) {
    ++report.rows;
    return true;
  });
  if (!st) ++report.refused;
  ++report.indexScans;
}

// The value of `column` in `row` when it has one of the column type's kind, else the
// type's zero.
Value ProbeValue(const core::types::TypeOps& ops, const core::ResultRow* row,
                 const std::string& column) {
  if (row != nullptr) {
    if (const Value* v = core::findFieldValue(*row, column)) {
      if (v->index() == ops.Zero().index()) return *v;
    }
  }
  return ops.Zero();
}

// Queries planned on the index `meta`'s leading column: a key lookup, a range between
// the values of the first and last rows scanned, and an ordered range.
void QueryIndexColumn(Table& t, const core::IndexMeta& meta,
                      const std::vector<core::ResultRow>& scanned, ImageReport& report) {
  const std::string column = core::fieldNameFromMeta(meta, t.Fields());
  const FieldType type = core::fieldTypeFromMeta(meta, t.Fields());
  const core::types::TypeOps* ops = core::types::OpsFor(type);
  if (column.empty() || ops == nullptr) return;
  const Value lo = ProbeValue(*ops, scanned.empty() ? nullptr : &scanned.front(), column);
  const Value hi = ProbeValue(*ops, scanned.empty() ? nullptr : &scanned.back(), column);

  Count(core::Query(t).Where(core::Eq(column, lo, type)).Limit(kMaxQueryRows), report);
  Count(core::Query(t)
            .Where(core::And(core::Ge(column, lo, type), core::Le(column, hi, type)))
            .Limit(kMaxQueryRows),
        report);
  // The planner forms no range from an Or: every row is tested.
  Count(core::Query(t).Where(core::Or({core::Eq(column, lo, type), core::Eq(column, hi, type)})),
        report);
  Count(core::Query(t)
            .Where(core::Gt(column, lo, type))
            .OrderBy(column, /*descending=*/true)
            .Limit(kMaxQueryRows),
        report);
  if (ops->IsInteger()) {
    // A signed reading of the column makes a range of two runs of keys.
    const core::types::NumberOrder other =
        ops->IsSigned() ? core::types::NumberOrder::kUnsigned : core::types::NumberOrder::kSigned;
    Count(core::Query(t)
              .Where(core::Comparison(core::ConditionKind::kLe, column, hi, type, other))
              .OrderBy(core::SortField{column, false, other})
              .Limit(kMaxQueryRows),
          report);
  }
}

// Scans index `meta` whole through its kind's handler, both ways, and looks up a few of
// the pks a secondary or compose index yields.
void ScanIndex(Table& t, const core::IndexMeta& meta, ImageReport& report) {
  core::index::IndexHandler* handler = core::index::Compose().GetHandler(meta.IndexType);
  if (handler == nullptr) return;
  const bool storesRows = handler->Kind().storesRows;
  auto latch = t.handle().Lock();
  for (const bool reverse : {false, true}) {
    std::vector<std::uint64_t> pks;
    std::size_t visits = 0;
    Status st = handler->RangeScan(
        t.handle(), meta.EntryPage, std::nullopt, std::nullopt, true, true, reverse,
        [&](core::index::ByteView hit) {
          ++visits;
          if (!storesRows && hit.size() >= core::kPKSize && pks.size() < kMaxPKLookups) {
            pks.push_back(LoadBE64(hit.data()));
          }
          return visits < kMaxScanVisits;
        });
    ++report.indexScans;
    if (!st) ++report.refused;
    report.rows += visits;
    for (std::uint64_t pk : pks) {
      if (t.indexMeta().FindRowByPK(pk)) ++report.rows;
    }
  }
  if (!handler->GetDataPageIDs(t.handle(), meta.EntryPage)) ++report.refused;
}

// A row for an insert: each active column takes its value in `like` when it has one of
// the column's kind, else the type's zero; the table's key column takes a key above the
// greatest one.
std::vector<core::types::FieldValue> RowToInsert(Table& t, const core::ResultRow* like) {
  std::vector<core::types::FieldValue> values;
  const core::IndexMeta* primary = t.indexMeta().primaryIndex();
  const std::string keyColumn = primary ? core::fieldNameFromMeta(*primary, t.Fields()) : "";
  const std::uint64_t key = t.NextAutomaticKey();
  for (const std::string& name : t.GetActiveFieldNames()) {
    const core::types::TypeOps* ops = core::types::OpsFor(t.GetActiveFieldType(name).value_or(0));
    if (ops == nullptr) continue;
    Value v = ProbeValue(*ops, like, name);
    if (name == keyColumn && std::holds_alternative<std::uint64_t>(v)) v = key;
    values.push_back({name, std::move(v)});
  }
  return values;
}

// The position of the first active column after the key, for the added index; none when
// the table has no such column.
std::optional<std::uint8_t> SecondColumn(const Table& t) {
  const std::vector<std::string> names = t.GetActiveFieldNames();
  if (names.size() < 2) return std::nullopt;
  const int pos = t.findFieldIndex(names[1]);
  if (pos < 0 || pos > UINT8_MAX) return std::nullopt;
  return static_cast<std::uint8_t>(pos);
}

// A new table in the image's directory, with a primary, a secondary and a compose index,
// given a few rows and queried by key: appends to the directory and the catalog and
// takes pages from the image's allocator and free list.
void CreateTableIn(core::DB& db, ImageReport& report) {
  Result<Table*> t = db.CreateTable(kNewTable, {{4, "ID"}, {3, "v"}, {6, "name"}});
  if (!Succeeded(t, report)) return;
  Table& n = **t;
  (void)Succeeded(n.CreateIndex("pk_fuzz_new", core::page::IndexTypePrimary, {0}), report);
  (void)Succeeded(n.CreateIndex("ix_fuzz_v", core::page::IndexTypeSecondary, {1}), report);
  (void)Succeeded(n.CreateIndex("cx_fuzz_name", core::page::IndexTypeCompose, {2}), report);
  for (std::uint64_t key = 1; key <= kNewTableRows; ++key) {
    Result<std::uint64_t> pk =
        n.InsertRow({{"ID", key},
                     {"v", static_cast<std::int32_t>(key) - 2},
                     {"name", Bytes{'r', static_cast<std::uint8_t>('0' + key)}}});
    if (Succeeded(pk, report)) ++report.inserted;
  }
  Count(core::Query(n).Where(core::Eq("ID", std::uint64_t{2}, 4)), report);
  Count(core::Query(n).Where(core::Ge("v", std::int32_t{0}, 3)), report);
}

// The typed layer on table `name`: synchronised to ImageRecord (columns added and
// dropped), read with typed queries whose rows the record codec decodes, and given a
// record.
void ExerciseTypedTable(DB& db, const std::string& name, ImageReport& report) {
  Result<kyvo::Table<ImageRecord>> t = UseTable<ImageRecord>(db, name);
  if (!Succeeded(t, report)) return;
  auto found = [&report](const Result<std::vector<ImageRecord>>& records) {
    if (Succeeded(records, report)) report.rows += records->size();
  };
  found(t->Query().Limit(kMaxQueryRows).Find());
  found(t->Where("Score", ">=", std::int32_t{0}).OrderBy("Name", true).Limit(kMaxQueryRows).Find());
  found(t->Where("ID", "<=", std::uint64_t{kMaxQueryRows}).Find());
  found(t->Where("City", "like", std::string("%a%")).Limit(kMaxQueryRows).Find());
  (void)Succeeded(t->Where("Name", "!=", std::string("x")).Count(), report);
  ImageRecord r;
  r.Name = "fuzz";
  r.City = "Oslo";
  r.Score = -1;
  if (Succeeded(Result<void>(t->Insert(&r)), report)) ++report.inserted;
}

// The rows a full scan of `t` yields, counted up to `limit` (the table record's row count
// is only what the file claims).
std::size_t RowsUpTo(Table& t, std::size_t limit) {
  std::size_t n = 0;
  Status st = core::Query(t).ScanImages([&](std::span<const std::uint8_t>) { return ++n < limit; });
  return st ? n : limit;
}

// One read-only command of the tool for the image at `path`, whose engine showed the
// tables `names`: info, tables, or the schema or a dump (in one of the three formats)
// of one of the first tables. Every tool run opens the file again, which costs more
// than most of what the engine does with it, so each image gets one command, picked by
// a hash of the input: every command sees a share of the inputs, and an input always
// gets the same one.
std::vector<std::string> PickToolCommand(std::span<const std::uint8_t> input,
                                         const std::string& path,
                                         const std::vector<std::string>& names) {
  static constexpr std::array<const char*, 3> kFormats = {"table", "jsonl", "csv"};
  std::size_t pick = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  const std::size_t tables = std::min(names.size(), kMaxToolTables);
  // info, tables, then per table: schema and a dump in each format.
  const std::size_t choices = 2 + tables * (1 + kFormats.size());
  std::size_t choice = pick % choices;
  if (choice == 0) return {"info", path};
  if (choice == 1) return {"tables", path};
  choice -= 2;
  const std::string& table = names[choice % tables];
  choice /= tables;
  if (choice == 0) return {"schema", path, table};
  return {"dump", path, table, "--limit", kDumpLimit, "--format", kFormats[choice - 1]};
}

void ExerciseTable(Table& t, ImageReport& report) {
  ++report.tables;
  (void)t.Name();
  (void)t.TotalRows();
  for (const std::string& name : t.GetActiveFieldNames()) (void)t.GetActiveFieldType(name);
  (void)t.NextAutomaticKey();

  const std::vector<core::ResultRow> scanned = Rows(core::Query(t).Limit(kMaxQueryRows), report);
  if (const std::vector<std::string> names = t.GetActiveFieldNames(); !names.empty()) {
    Rows(core::Query(t).OrderBy(names.back(), /*descending=*/true).Limit(kMaxQueryRows), report);
  }

  const std::vector<core::IndexMeta> metas = t.indexMeta().metas();
  for (std::size_t i = 0; i < metas.size() && i < kMaxIndexes; ++i) {
    QueryIndexColumn(t, metas[i], scanned, report);
    ScanIndex(t, metas[i], report);
  }
  {
    auto latch = t.handle().Lock();
    for (const std::uint64_t pk : {std::uint64_t{1}, t.TotalRows()}) {
      if (t.indexMeta().ResolveByPK(pk, t.Fields())) ++report.rows;
    }
  }

  Result<std::uint64_t> pk =
      t.InsertRow(RowToInsert(t, scanned.empty() ? nullptr : &scanned.front()));
  if (Succeeded(pk, report)) ++report.inserted;

  if (Succeeded(Status(t.AddField(kAddedColumnType, kAddedColumn)), report)) {
    (void)Succeeded(Status(t.DropField(kAddedColumn)), report);
  }
  if (const std::optional<std::uint8_t> pos = SecondColumn(t);
      pos && RowsUpTo(t, kMaxIndexedRows + 1) <= kMaxIndexedRows) {
    (void)Succeeded(t.CreateIndex(kAddedIndex, core::page::IndexTypeSecondary, {*pos}), report);
  }
}

}  // namespace

Result<ImageReport> RunDatabaseImage(std::span<const std::uint8_t> input) {
  // The engine and the checker work on the image in memory: no disk write and no sync
  // per execution.
  testing::MemoryFileSystem fs;
  const std::string path(kImageFile);
  fs.Put(path, DecodeImageInput(input));

  ImageReport report;
  std::vector<std::string> names;
  OpenOptions options;
  options.cacheBytes = kCachePages * core::page::kPageSize;
  options.fileSystem = &fs;
  Result<DB> db = Open(path, options);
  if (Succeeded(db, report)) {
    report.opened = true;
    std::vector<Table*> tables;
    for (Table* t : kyvo::internal::CoreDB(*db).tables().tables()) {
      if (tables.size() == kMaxTables) break;
      tables.push_back(t);
    }
    for (Table* t : tables) {
      names.push_back(t->Name());
      ExerciseTable(*t, report);
    }
    if (!names.empty()) ExerciseTypedTable(*db, names.front(), report);
    CreateTableIn(kyvo::internal::CoreDB(*db), report);
    report.closed = Succeeded(db->Close(), report);
  }

  Result<cli::check::CheckReport> checked = cli::check::CheckFile(path, fs);
  if (checked) {
    report.checked = true;
    report.problems = checked->problems.size();
  }

  // The tool reads real files: the image (and a journal beside it) are written to the
  // scratch directory, without syncs, for its one read-only command.
  Result<ScratchDir*> scratch = ScratchDir::ForProcess();
  if (!scratch) return Fail(scratch.error());
  if (Status st = (*scratch)->Clear(kImageStem); !st) return Fail(st.error());
  std::string diskPath;
  for (const auto& [name, bytes] : fs.Image()) {
    Result<std::string> written = (*scratch)->Write(name, bytes);
    if (!written) return Fail(written.error());
    if (name == path) diskPath = *written;
  }
  if (!diskPath.empty() && RunTool(PickToolCommand(input, diskPath, names)) != 0) {
    ++report.toolErrors;
  }
  if (Status st = (*scratch)->Clear(kImageStem); !st) return Fail(st.error());
  return report;
}

}  // namespace kyvo::fuzz
