#include "kyvo/db.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kyvo {
namespace {

// The key columns, which synchronisation never touches.
bool IsKeyColumn(std::string_view name) { return name == "_id" || name == "_ts"; }

}  // namespace

Result<DB> Open(const std::string& path, const OpenOptions& options) {
  Result<std::unique_ptr<core::DB>> coreDB = core::DB::Open(path, options);
  if (!coreDB) return Fail(Error::Wrap("kyvo: open " + path + ": ", coreDB.error()));
  return DB(std::move(*coreDB));
}

Status DB::Close() {
  if (coreDB_ == nullptr) return {};
  return coreDB_->Close();
}

Status DB::Begin() { return coreDB_->Begin(); }
Status DB::Commit() { return coreDB_->Commit(); }
Status DB::Rollback() { return coreDB_->Rollback(); }

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) (void)db_->Rollback();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->Rollback();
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
  std::unordered_set<std::string> storedSet;
  for (const std::string& name : stored) {
    if (!IsKeyColumn(name)) storedSet.insert(name);
  }

  const std::string prefix = "kyvo: sync table " + coreTable.Name() + ": ";
  for (const FieldDef& f : model.Fields) {
    if (storedSet.contains(f.ColName)) continue;
    if (Status st = coreTable.AddField(f.FieldType, f.ColName); !st) {
      return Fail(Error::Wrap(prefix + "add column " + f.ColName + ": ", st.error()));
    }
  }
  for (const std::string& name : stored) {
    if (IsKeyColumn(name) || wanted.contains(name)) continue;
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

Result<core::Table*> openTable(DB& db, std::string_view name, const ModelInfo& model) {
  // Finding, creating and synchronising the table is one step for other threads.
  auto latch = db.coreDB().handle().Lock();
  if (core::Table* existing = db.coreDB().FindTable(name)) {
    if (Status st = syncSchema(*existing, model); !st) return Fail(st.error());
    return existing;
  }
  Result<core::Table*> created = db.coreDB().CreateTable(name, model.CoreFields);
  if (!created) {
    return Fail(Error::Wrap("kyvo: create table " + std::string(name) + ": ", created.error()));
  }
  if (Status st = createPrimaryIndex(**created, model, name); !st) return Fail(st.error());
  return *created;
}

}  // namespace internal
}  // namespace kyvo
