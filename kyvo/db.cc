#include "kyvo/db.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kyvo/core/db.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/table.h"
#include "kyvo/mapping/convert.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/mapping/record_codec.h"

namespace kyvo {
namespace {

// The key columns of the mapping layer's own tables, which synchronisation never touches.
bool IsKeyColumn(std::string_view name) { return name == "_id" || name == "_ts"; }

// The live column that a primary or time index of `coreTable` keys, whatever its name
// (a table the kyvo tool made keys on the column its user named); none without one.
std::optional<std::string> StoredKeyColumn(const core::Table& coreTable) {
  const std::vector<core::types::FieldInfo>& fields = coreTable.Fields();
  for (const core::IndexMeta& m : coreTable.indexMeta().metas()) {
    if (m.IsDeleted() || m.FieldCnt == 0) continue;
    if (!core::index::StoresRows(m.IndexType)) continue;
    const std::uint8_t pos = m.FieldIDs[0];
    if (pos < fields.size() && (fields[pos].FieldType & core::types::kDroppedBit) == 0) {
      return fields[pos].FieldName;
    }
  }
  return std::nullopt;
}

// Maps the record's key column onto the key column `coreTable` has, when that column
// has another name: the record's key field then reads and writes it.
void AdoptKeyColumn(const core::Table& coreTable, ModelInfo& model) {
  if (model.PKIndex < 0 || static_cast<std::size_t>(model.PKIndex) >= model.AllFields.size()) {
    return;
  }
  const std::optional<std::string> stored = StoredKeyColumn(coreTable);
  FieldDef& key = model.AllFields[static_cast<std::size_t>(model.PKIndex)];
  if (!stored || *stored == key.ColName) return;
  key.ColName = *stored;
  if (static_cast<std::size_t>(model.PKIndex) < model.CoreFields.size()) {
    model.CoreFields[static_cast<std::size_t>(model.PKIndex)].FieldName = *stored;
  }
  model.PKField = *stored;
}

// Fails with ErrColumnCannotHold when a stored column of a field's name has a type that
// cannot hold the field's values (a table made by another program or record type).
Status CheckStoredTypes(const core::Table& coreTable, const ModelInfo& model) {
  if (model.StructType == nullptr) return {};
  for (const FieldDef& f : model.Fields) {
    const std::optional<core::types::FieldType> stored = coreTable.GetActiveFieldType(f.ColName);
    if (!stored || *stored == f.FieldType) continue;
    const std::optional<internal::FieldPath> path = internal::resolveField(f.Name, *model.StructType);
    if (!path) continue;
    if (Status st = checkColumnHolds(*path->field, *stored); !st) {
      return Fail(Error::Wrap("kyvo: sync table " + coreTable.Name() + ": ", st.error()));
    }
  }
  return {};
}

}  // namespace

DB::DB(std::unique_ptr<core::DB> coreDB) : coreDB_(std::move(coreDB)) {}
DB::DB(DB&&) noexcept = default;
DB& DB::operator=(DB&&) noexcept = default;
DB::~DB() = default;

namespace internal {
core::DB& CoreDB(DB& db) { return *db.coreDB_; }
}  // namespace internal

Result<DB> Open(const std::string& path, const OpenOptions& options) {
  Result<std::unique_ptr<core::DB>> coreDB = core::DB::Open(path, options);
  if (!coreDB) return Fail(Error::Wrap("kyvo: open " + path + ": ", coreDB.error()));
  return DB(std::move(*coreDB));
}

Status DB::Close() {
  if (coreDB_ == nullptr) return {};
  return coreDB_->Close();
}

Status DB::Vacuum() {
  if (Status st = coreDB_->Vacuum(); !st) return Fail(Error::Wrap("kyvo: vacuum: ", st.error()));
  return {};
}

Status DropTable(DB& db, std::string_view name) {
  if (Status st = internal::CoreDB(db).DropTable(name); !st) {
    return Fail(Error::Wrap("kyvo: drop table " + std::string(name) + ": ", st.error()));
  }
  return {};
}

Status DB::Begin() { return coreDB_->Begin(); }
Status DB::Commit() { return coreDB_->Commit(); }
Status DB::Rollback() { return coreDB_->Rollback(); }

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) {
      IgnoreError(db_->Rollback(), "an assignment has no caller to tell; Rollback reports to its own");
    }
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  if (db_ != nullptr) {
    IgnoreError(db_->Rollback(), "a destructor has no caller; Rollback reports to its own");
  }
}

Status Transaction::Commit() {
  if (db_ == nullptr) return Fail(core::pool::ErrNoTransaction);
  Status st = db_->Commit();
  // A commit that fails after the engine rolled the transaction back ends it too.
  if (st || Is(st.error(), core::pool::ErrTransactionRolledBack)) db_ = nullptr;
  return st;
}

Status Transaction::Rollback() {
  if (db_ == nullptr) return Fail(core::pool::ErrNoTransaction);
  DB* db = std::exchange(db_, nullptr);
  return db->Rollback();
}

Result<Transaction> BeginTransaction(DB& db) {
  if (Status st = db.Begin(); !st) return Fail(st.error());
  return Transaction(&db);
}

Status syncSchema(core::Table& coreTable, const ModelInfo& model) {
  std::unordered_set<std::string> wanted;
  for (const FieldDef& f : model.Fields) wanted.insert(f.ColName);

  // Taken once, before the adds: the drops walk the columns as they were stored.
  const std::vector<std::string> stored = coreTable.GetActiveFieldNames();
  // The table's key column is never dropped, whatever its name.
  const std::optional<std::string> key = StoredKeyColumn(coreTable);
  auto isKey = [&](const std::string& name) { return IsKeyColumn(name) || name == key; };
  std::unordered_set<std::string> storedSet;
  for (const std::string& name : stored) {
    if (!isKey(name)) storedSet.insert(name);
  }

  const std::string prefix = "kyvo: sync table " + coreTable.Name() + ": ";
  for (const FieldDef& f : model.Fields) {
    if (storedSet.contains(f.ColName)) continue;
    if (Status st = coreTable.AddField(f.FieldType, f.ColName); !st) {
      return Fail(Error::Wrap(prefix + "add column " + f.ColName + ": ", st.error()));
    }
  }
  for (const std::string& name : stored) {
    if (isKey(name) || wanted.contains(name)) continue;
    if (Status st = coreTable.DropField(name); !st) {
      return Fail(Error::Wrap(prefix + "drop column " + name + ": ", st.error()));
    }
  }
  return {};
}

namespace internal {

Status createPrimaryIndex(core::Table& coreTable, const ModelInfo& model, std::string_view name) {
  const std::string indexName = "pk_" + std::string(name);
  Result<core::IndexMeta> meta =
      coreTable.CreateIndex(indexName, static_cast<std::uint8_t>(model.GetIndexType()),
                            std::vector<std::uint8_t>{model.CorePKField});
  if (!meta) {
    return Fail(Error::Wrap("kyvo: create index for " + std::string(name) + ": ", meta.error()));
  }
  return {};
}

Result<core::Table*> openTable(DB& db, std::string_view name, ModelInfo& model) {
  // Finding, creating and synchronising the table is one step for other threads.
  auto latch = internal::CoreDB(db).handle().Lock();
  if (core::Table* existing = internal::CoreDB(db).FindTable(name)) {
    AdoptKeyColumn(*existing, model);
    if (Status st = CheckStoredTypes(*existing, model); !st) return Fail(st.error());
    if (Status st = syncSchema(*existing, model); !st) return Fail(st.error());
    return existing;
  }
  Result<core::Table*> created = internal::CoreDB(db).CreateTable(name, model.CoreFields);
  if (!created) {
    return Fail(Error::Wrap("kyvo: create table " + std::string(name) + ": ", created.error()));
  }
  if (Status st = createPrimaryIndex(**created, model, name); !st) return Fail(st.error());
  return *created;
}

}  // namespace internal
}  // namespace kyvo
