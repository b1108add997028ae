#include "kyvo/table_base.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/auto_key.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/util/bytes.h"
#include "kyvo/mapping/convert.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/mapping/model.h"
#include "kyvo/mapping/record_codec.h"

namespace kyvo::internal {

static_assert(kSecondaryIndex == core::page::IndexTypeSecondary);

// The state of a typed table, behind kyvo/table_base.h.
struct TableBase::State {
  // The slots of the active version that the typed table does not write: where they are
  // and which column they hold. Rebuilt when the schema changes.
  struct keptSlot {
    int position = 0;
    std::size_t offset = 0;
    std::size_t width = 0;
    core::types::FieldType type = 0;
  };
  const std::vector<keptSlot>& keptSlots() const;

  core::DB* db_;
  core::Table* coreTable_;
  ModelInfo model_;
  std::string name_;
  ActiveColumns activeColumns_;
  // `model_` with the stored types of the active columns: records are converted to the
  // form the stored column really has, so a field whose kind changed while its column
  // kept its type is still stored (the engine leaves a slot of another value kind zero).
  ModelInfo insertModel_;
  // The key field, located once; none when the record holds no key.
  std::optional<FieldPath> keyPath_;
  // The record codec with its plans, and the image buffer inserts reuse. Used under the
  // engine latch only.
  mutable RecordCodec codec_;
  mutable Bytes image_;
  mutable std::vector<keptSlot> kept_;
  mutable std::optional<std::uint64_t> keptStamp_;  // the schema generation kept_ is for
};

core::Table& CoreTable(const TableBase& table) { return *table.s_->coreTable_; }

TableBase::TableBase(core::DB* db, core::Table* coreTable, ModelInfo model, std::string name)
    : s_(new State{db, coreTable, std::move(model), std::move(name), {}, {}, {}, {}, {}, {}, {}}) {
  refreshActiveColumns();
  if (s_->model_.PKInStruct && s_->model_.StructType != nullptr && s_->model_.PKIndex >= 0 &&
      static_cast<std::size_t>(s_->model_.PKIndex) < s_->model_.AllFields.size()) {
    s_->keyPath_ =
        resolveField(s_->model_.AllFields[s_->model_.PKIndex].Name, *s_->model_.StructType);
  }
}

void TableBase::decodeRecord(std::span<const std::uint8_t> image, void* record) const {
  s_->codec_.Decode(*s_->coreTable_, s_->model_, image, record);
}

void TableBase::refreshActiveColumns() {
  ActiveColumns fresh;
  for (std::string& col : s_->coreTable_->GetActiveFieldNames()) fresh.insert(std::move(col));
  s_->activeColumns_ = std::move(fresh);

  s_->insertModel_ = s_->model_;
  for (FieldDef& f : s_->insertModel_.AllFields) {
    if (std::optional<core::types::FieldType> stored =
            s_->coreTable_->GetActiveFieldType(f.ColName)) {
      f.FieldType = *stored;
    }
  }
}

std::vector<std::string> TableBase::SchemaColumns() const {
  return std::vector<std::string>(s_->activeColumns_.begin(), s_->activeColumns_.end());
}

Status TableBase::CreateIndex(std::string_view indexName, std::string_view columnName,
                              std::uint8_t indexType) {
  const std::string prefix =
      "kyvo: create index " + std::string(indexName) + " on " + std::string(columnName) + ": ";
  auto latch = s_->coreTable_->handle().Lock();  // the column list is shared with other threads
  // The engine's own lookup, so the position is the one the row images are laid out by.
  const int position = s_->coreTable_->findFieldIndex(columnName);
  if (position < 0) return Fail(Error::Wrap(prefix, ErrNoSuchColumn));
  if (!s_->coreTable_->GetActiveFieldType(columnName))
    return Fail(Error::Wrap(prefix, ErrColumnDropped));
  Result<core::IndexMeta> meta = s_->coreTable_->CreateIndex(
      indexName, indexType, std::vector<std::uint8_t>{static_cast<std::uint8_t>(position)});
  if (!meta) return Fail(Error::Wrap(prefix, meta.error()));
  return {};
}

Status TableBase::DropIndex(std::string_view indexName) {
  if (Status st = s_->db_->DropIndex(*s_->coreTable_, indexName); !st) {
    return Fail(Error::Wrap("kyvo: drop index " + std::string(indexName) + ": ", st.error()));
  }
  return {};
}

Status TableBase::insert(const RecordType& type, void* record) {
  auto latch = s_->coreTable_->handle().Lock();
  // One above the greatest non-negative key (core/auto_key.h); a time series (keys not
  // unique, not ordered by key) numbers by row count. Only a record that takes the
  // automatic key fails when none is left.
  const std::uint64_t nextKey = s_->coreTable_->NextAutomaticKey();
  auto exhausted = [&] { return Fail(Error::Wrap("kyvo: insert: ", ErrKeysExhausted)); };
  const bool direct = &type == s_->model_.StructType;
  // Whether the record's key field was given the next number here; a refused write puts
  // the zero back, so a refused record is left as it was.
  bool numbered = false;
  if (s_->model_.PKInStruct) {
    if (direct && s_->keyPath_) {
      const FieldRef key{s_->keyPath_->field, s_->keyPath_->Address(record)};
      if (toUint64(key.type().Load(key.addr)) == 0) {
        if (nextKey == core::kNoAutomaticKey) return exhausted();
        key.type().StoreUint(key.addr, nextKey);
        numbered = true;
      }
    } else if (getPKValue(type, record, s_->model_) == 0) {
      if (nextKey == core::kNoAutomaticKey) return exhausted();
      setPKValue(type, record, s_->model_, nextKey);
      numbered = true;
    }
  } else if (nextKey == core::kNoAutomaticKey) {
    return exhausted();
  }
  auto refused = [&](const Error& err) {
    if (numbered) setPKValue(type, record, s_->model_, 0);
    return Fail(Error::Wrap("kyvo: insert: ", err));
  };
  if (direct) {
    if (Status st = s_->codec_.Encode(*s_->coreTable_, s_->model_, s_->insertModel_,
                                      s_->activeColumns_, record, nextKey, s_->image_);
        !st) {
      return refused(st.error());
    }
    Result<std::uint64_t> pk = s_->coreTable_->InsertRowImage(s_->image_);
    if (!pk) return Fail(Error::Wrap("kyvo: insert: ", pk.error()));
    return {};
  }
  Result<std::vector<core::types::FieldValue>> values =
      structToFieldValues(type, record, s_->insertModel_, &s_->activeColumns_);
  if (!values) return refused(values.error());
  if (!s_->model_.PKInStruct) {
    // The record does not hold this key; the row carries the number in its place, or
    // every row after the first would repeat key 0. It is converted to the column's type
    // as every other value is, so that this path stores what the record codec stores.
    const FieldDef& key = s_->insertModel_.AllFields[s_->model_.PKIndex];
    const core::types::TypeOps* ops = core::types::OpsFor(key.FieldType);
    for (core::types::FieldValue& v : *values) {
      if (v.FieldName == key.ColName) v.Value = ops ? ops->Normalize(nextKey) : Value(nextKey);
    }
  }
  Result<std::uint64_t> pk = s_->coreTable_->InsertRow(*values);
  if (!pk) return Fail(Error::Wrap("kyvo: insert: ", pk.error()));
  return {};
}

namespace {

// The primary-key tree finds a row by the 8 bytes right behind its version byte (the key
// column stands first in every version of such a table).
constexpr std::size_t kKeyOffset = 1;

std::span<const std::uint8_t> KeyOf(std::span<const std::uint8_t> image) {
  return image.size() >= kKeyOffset + core::kPKSize ? image.subspan(kKeyOffset, core::kPKSize)
                                                    : std::span<const std::uint8_t>{};
}


// The stored row (pk + image) under primary key `key`, copied: a change rewrites the page
// a view would point into. None when no row holds the key.
Result<std::optional<Bytes>> StoredCopy(core::Table& table, std::span<const std::uint8_t> key) {
  Result<std::optional<core::index::RowRef>> row = table.FindRowByKey(key);
  if (!row) return Fail(row.error());
  if (!*row || (*row)->stored.size() < core::kPKSize) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes((*row)->stored.begin(), (*row)->stored.end()));
}

}  // namespace

Status TableBase::requireUniqueKey() const {
  // A dropped table (or a read-only database) refuses the change before any lookup.
  if (Status st = s_->coreTable_->writable(); !st) return st;
  const core::IndexMeta* primary = s_->coreTable_->indexMeta().primaryIndex();
  if (primary == nullptr || !core::index::UniqueKeys(primary->IndexType)) {
    return Fail(ErrNoUniqueKey);
  }
  return {};
}

TableBase::TableBase(const TableBase& other) : s_(std::make_unique<State>(*other.s_)) {}
TableBase& TableBase::operator=(const TableBase& other) {
  if (this != &other) s_ = std::make_unique<State>(*other.s_);
  return *this;
}
TableBase::TableBase(TableBase&&) noexcept = default;
TableBase& TableBase::operator=(TableBase&&) noexcept = default;
TableBase::~TableBase() = default;

const ModelInfo& TableBase::model() const { return s_->model_; }
const std::string& TableBase::name() const { return s_->name_; }

const std::vector<TableBase::State::keptSlot>& TableBase::State::keptSlots() const {
  const std::uint64_t stamp = coreTable_->schemaGeneration();
  if (keptStamp_ == stamp) return kept_;
  keptStamp_ = stamp;
  kept_.clear();
  const core::SchemaVersion* v = coreTable_->getVersion(coreTable_->activeVersion());
  if (v == nullptr) return kept_;
  const std::vector<core::types::FieldInfo>& fields = coreTable_->Fields();
  std::size_t offset = 1;
  for (std::uint8_t pos : v->FieldIndices) {
    keptSlot slot{pos, offset, coreTable_->getFieldSize(pos), 0};
    offset += slot.width;
    if (pos >= fields.size() || core::util::IsHighBitSet(fields[pos].FieldType)) continue;
    slot.type = fields[pos].FieldType;
    // A column the record codec writes from a record field, as its encoding plan decides.
    bool written = false;
    for (std::size_t i = 0; i < insertModel_.AllFields.size() && !written; ++i) {
      const FieldDef& def = insertModel_.AllFields[i];
      const bool implicitKey = !model_.PKInStruct && static_cast<std::int64_t>(i) == model_.PKIndex;
      written = !implicitKey && activeColumns_.contains(def.ColName) &&
                coreTable_->findFieldIndex(def.ColName) == static_cast<int>(pos);
    }
    if (!written) kept_.push_back(slot);
  }
  return kept_;
}

Status TableBase::encodeChange(const void* record, std::span<const std::uint8_t> oldImage,
                               Bytes& image) const {
  if (Status st = s_->codec_.Encode(*s_->coreTable_, s_->model_, s_->insertModel_,
                                    s_->activeColumns_, record,
                                    /*implicitKey=*/0, image);
      !st) {
    return st;
  }
  for (const State::keptSlot& k : s_->keptSlots()) {
    if (k.offset + k.width > image.size()) continue;
    const std::span<std::uint8_t> slot(image.data() + k.offset, k.width);
    std::fill(slot.begin(), slot.end(), std::uint8_t{0});
    const core::types::TypeOps* ops = core::types::OpsFor(k.type);
    if (ops == nullptr) continue;
    if (std::optional<Value> v = s_->coreTable_->readColumn(oldImage, k.position)) {
      ops->EncodeSlot(slot, *v);
    }
  }
  return {};
}

Result<std::optional<Bytes>> TableBase::changedImage(std::span<const std::uint8_t> oldImage,
                                                     const void* before,
                                                     const void* after) const {
  Bytes changed;
  if (Status st = encodeChange(after, oldImage, changed); !st) return Fail(st.error());
  // The unchanged record in the active version's form: a row of an older version whose
  // record the change left as it was is left alone too.
  Bytes unchanged;
  if (Status st = encodeChange(before, oldImage, unchanged); st && unchanged == changed) {
    return std::optional<Bytes>{};
  }
  return std::optional<Bytes>{std::move(changed)};
}

Status TableBase::update(const void* record) {
  auto failed = [](const Error& err) { return Fail(Error::Wrap("kyvo: update: ", err)); };
  auto latch = s_->coreTable_->handle().Lock();
  if (Status st = requireUniqueKey(); !st) return failed(st.error());
  if (!s_->keyPath_) return failed(ErrNoKeyField);
  core::Table::Statement statement(*s_->coreTable_);
  Bytes image;
  if (Status st = encodeChange(record, {}, image); !st) return failed(st.error());
  Result<std::optional<Bytes>> row = StoredCopy(*s_->coreTable_, KeyOf(image));
  if (!row) return failed(row.error());
  if (!*row) return failed(ErrNotFound);
  const Bytes& stored = **row;
  const std::span<const std::uint8_t> oldImage = std::span(stored).subspan(core::kPKSize);
  if (Status st = encodeChange(record, oldImage, image); !st) return failed(st.error());
  Result<std::uint64_t> pk = s_->coreTable_->UpdateRow(LoadBE64(stored.data()), oldImage, image);
  if (!pk) return failed(pk.error());
  statement.Keep();
  return {};
}

Result<bool> TableBase::remove(std::uint64_t key) {
  auto failed = [](const Error& err) { return Fail(Error::Wrap("kyvo: delete: ", err)); };
  auto latch = s_->coreTable_->handle().Lock();
  if (Status st = requireUniqueKey(); !st) return failed(st.error());
  std::array<std::uint8_t, core::kPKSize> keyBytes{};
  StoreBE64(keyBytes.data(), key);
  core::Table::Statement statement(*s_->coreTable_);
  Result<std::optional<Bytes>> row = StoredCopy(*s_->coreTable_, keyBytes);
  if (!row) return failed(row.error());
  if (!*row) return false;
  const Bytes& stored = **row;
  if (Status st = s_->coreTable_->DeleteRow(LoadBE64(stored.data()),
                                            std::span(stored).subspan(core::kPKSize));
      !st) {
    return failed(st.error());
  }
  statement.Keep();
  return true;
}

Status TableBase::upsert(void* record) {
  auto failed = [](const Error& err) { return Fail(Error::Wrap("kyvo: upsert: ", err)); };
  auto latch = s_->coreTable_->handle().Lock();
  if (Status st = requireUniqueKey(); !st) return failed(st.error());
  const RecordType& type = *s_->model_.StructType;
  // A record that takes the automatic key names no stored record.
  bool automatic = !s_->keyPath_;
  if (s_->keyPath_) {
    const FieldRef key{s_->keyPath_->field, s_->keyPath_->Address(record)};
    automatic = toUint64(key.type().Load(key.addr)) == 0;
  }
  auto insertIt = [&]() -> Status {
    if (Status st = insert(type, record); !st) {
      return failed(st.error().cause() ? *st.error().cause() : st.error());
    }
    return {};
  };
  if (automatic) return insertIt();
  core::Table::Statement statement(*s_->coreTable_);
  Bytes image;
  if (Status st = encodeChange(record, {}, image); !st) return failed(st.error());
  Result<std::optional<Bytes>> row = StoredCopy(*s_->coreTable_, KeyOf(image));
  if (!row) return failed(row.error());
  if (!*row) {
    if (Status st = insertIt(); !st) return st;
    statement.Keep();
    return {};
  }
  const Bytes& stored = **row;
  const std::span<const std::uint8_t> oldImage = std::span(stored).subspan(core::kPKSize);
  if (Status st = encodeChange(record, oldImage, image); !st) return failed(st.error());
  Result<std::uint64_t> pk = s_->coreTable_->UpdateRow(LoadBE64(stored.data()), oldImage, image);
  if (!pk) return failed(pk.error());
  statement.Keep();
  return {};
}

Result<TableBase> UseTable(DB& db, std::string_view name, const RecordType& type) {
  Result<ModelInfo> model = ParseModel(type);
  if (!model) return Fail(Error::Wrap("kyvo: parse model: ", model.error()));
  core::DB& coreDB = CoreDB(db);
  auto latch = coreDB.handle().Lock();
  Result<core::Table*> coreTable = openTable(db, name, *model);
  if (!coreTable) return Fail(coreTable.error());
  return TableBase(&coreDB, *coreTable, std::move(*model), std::string(name));
}

}  // namespace kyvo::internal
