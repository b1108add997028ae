#include "kyvo/table.h"

#include <optional>
#include <utility>

#include "kyvo/core/auto_key.h"
#include "kyvo/core/types/type_ops.h"

namespace kyvo::internal {

TableBase::TableBase(core::DB* db, core::Table* coreTable, ModelInfo model, std::string name)
    : db_(db), coreTable_(coreTable), model_(std::move(model)), name_(std::move(name)) {
  refreshActiveColumns();
  if (model_.PKInStruct && model_.StructType != nullptr && model_.PKIndex >= 0 &&
      static_cast<std::size_t>(model_.PKIndex) < model_.AllFields.size()) {
    keyPath_ = resolveField(model_.AllFields[model_.PKIndex].Name, *model_.StructType);
  }
}

void TableBase::decodeRecord(std::span<const std::uint8_t> image, void* record) const {
  codec_.Decode(*coreTable_, model_, image, record);
}

void TableBase::refreshActiveColumns() {
  ActiveColumns fresh;
  for (std::string& col : coreTable_->GetActiveFieldNames()) fresh.insert(std::move(col));
  activeColumns_ = std::move(fresh);

  insertModel_ = model_;
  for (FieldDef& f : insertModel_.AllFields) {
    if (std::optional<core::types::FieldType> stored = coreTable_->GetActiveFieldType(f.ColName)) {
      f.FieldType = *stored;
    }
  }
}

std::vector<std::string> TableBase::SchemaColumns() const {
  return std::vector<std::string>(activeColumns_.begin(), activeColumns_.end());
}

Status TableBase::CreateIndex(std::string_view indexName, std::string_view columnName,
                              std::uint8_t indexType) {
  const std::string prefix =
      "kyvo: create index " + std::string(indexName) + " on " + std::string(columnName) + ": ";
  auto latch = coreTable_->handle().Lock();  // the column list is shared with other threads
  // The engine's own lookup, so the position is the one the row images are laid out by.
  const int position = coreTable_->findFieldIndex(columnName);
  if (position < 0) return Fail(Error::Wrap(prefix, ErrNoSuchColumn));
  if (!coreTable_->GetActiveFieldType(columnName))
    return Fail(Error::Wrap(prefix, ErrColumnDropped));
  Result<core::IndexMeta> meta = coreTable_->CreateIndex(
      indexName, indexType, std::vector<std::uint8_t>{static_cast<std::uint8_t>(position)});
  if (!meta) return Fail(Error::Wrap(prefix, meta.error()));
  return {};
}

Status TableBase::DropIndex(std::string_view indexName) {
  if (Status st = db_->DropIndex(*coreTable_, indexName); !st) {
    return Fail(Error::Wrap("kyvo: drop index " + std::string(indexName) + ": ", st.error()));
  }
  return {};
}

Status TableBase::insert(const RecordType& type, void* record) {
  auto latch = coreTable_->handle().Lock();
  // One above the greatest non-negative key (core/auto_key.h); a time series (keys not
  // unique, not ordered by key) numbers by row count. Only a record that takes the
  // automatic key fails when none is left.
  const std::uint64_t nextKey = coreTable_->NextAutomaticKey();
  auto exhausted = [&] { return Fail(Error::Wrap("kyvo: insert: ", ErrKeysExhausted)); };
  const bool direct = &type == model_.StructType;
  // Whether the record's key field was given the next number here; a refused write puts
  // the zero back, so a refused record is left as it was.
  bool numbered = false;
  if (model_.PKInStruct) {
    if (direct && keyPath_) {
      const FieldRef key{keyPath_->field, keyPath_->Address(record)};
      if (toUint64(key.type().Load(key.addr)) == 0) {
        if (nextKey == core::kNoAutomaticKey) return exhausted();
        key.type().StoreUint(key.addr, nextKey);
        numbered = true;
      }
    } else if (getPKValue(type, record, model_) == 0) {
      if (nextKey == core::kNoAutomaticKey) return exhausted();
      setPKValue(type, record, model_, nextKey);
      numbered = true;
    }
  } else if (nextKey == core::kNoAutomaticKey) {
    return exhausted();
  }
  auto refused = [&](const Error& err) {
    if (numbered) setPKValue(type, record, model_, 0);
    return Fail(Error::Wrap("kyvo: insert: ", err));
  };
  if (direct) {
    if (Status st =
            codec_.Encode(*coreTable_, model_, insertModel_, activeColumns_, record, nextKey, image_);
        !st) {
      return refused(st.error());
    }
    Result<std::uint64_t> pk = coreTable_->InsertRowImage(image_);
    if (!pk) return Fail(Error::Wrap("kyvo: insert: ", pk.error()));
    return {};
  }
  Result<std::vector<core::types::FieldValue>> values =
      structToFieldValues(type, record, insertModel_, &activeColumns_);
  if (!values) return refused(values.error());
  if (!model_.PKInStruct) {
    // The record does not hold this key; the row carries the number in its place, or
    // every row after the first would repeat key 0. It is converted to the column's type
    // as every other value is, so that this path stores what the record codec stores.
    const FieldDef& key = insertModel_.AllFields[model_.PKIndex];
    const core::types::TypeOps* ops = core::types::OpsFor(key.FieldType);
    for (core::types::FieldValue& v : *values) {
      if (v.FieldName == key.ColName) v.Value = ops ? ops->Normalize(nextKey) : Value(nextKey);
    }
  }
  Result<std::uint64_t> pk = coreTable_->InsertRow(*values);
  if (!pk) return Fail(Error::Wrap("kyvo: insert: ", pk.error()));
  return {};
}

}  // namespace kyvo::internal
