// The table object itself: construction, its record and its index catalog. Schema
// evolution lives in table_schema.cc, the row codec in table_row.cc.
#include "kyvo/core/table.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/auto_key.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

namespace {

// Whether the column at `position` can key a primary-key index: a live 8-byte column
// that every schema version lays out first, right behind the version byte.
bool KeyStandsFirst(const std::vector<types::FieldInfo>& fields,
                    const std::vector<SchemaVersion>& versions, std::uint8_t position) {
  if (position >= fields.size()) return false;
  const types::FieldType type = fields[position].FieldType;
  if (util::IsHighBitSet(type) || types::GetSize(type) != kPKSize) return false;
  return std::all_of(versions.begin(), versions.end(), [&](const SchemaVersion& v) {
    return !v.FieldIndices.empty() && v.FieldIndices[0] == position;
  });
}

}  // namespace

Table::Table(page::HandleDb handle, TableInfo info, std::vector<types::FieldInfo> fields,
             std::uint8_t activeVersion, std::vector<SchemaVersion> versions,
             page::PageID tablePageID, std::uint16_t tableStartOffset, IndexMetaPage indexMeta)
    : handle_(std::move(handle)),
      info_(info),
      Field_(std::move(fields)),
      indexMeta_(std::move(indexMeta)),
      tablePageID_(tablePageID),
      tableStartOffset_(tableStartOffset),
      activeVersion_(activeVersion),
      versions_(std::move(versions)) {}

std::string Table::Name() const { return util::BytesToString(info_.Name); }

Table::State Table::SaveState() const {
  return State{info_, Field_, activeVersion_, versions_, curOffset_, indexMeta_.SaveState(),
               recordChanged_};
}

void Table::RestoreState(const State& s) {
  info_ = s.info;
  Field_ = s.fields;
  activeVersion_ = s.activeVersion;
  versions_ = s.versions;
  curOffset_ = s.curOffset;
  indexMeta_.RestoreState(s.catalog);
  recordChanged_ = s.recordChanged;
  layoutsValid_ = false;
  ++schemaGeneration_;
}

Status Table::writable() const {
  if (retired_) return Fail(ErrTableRolledBack);
  return handle_.CanWrite();
}

Result<IndexMeta> Table::CreateIndex(std::string_view name, std::uint8_t indexType,
                                     const std::vector<std::uint8_t>& positions) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return Fail(st.error());
  // Column counts the catalog refuses are left to it, so its error wins.
  const bool countOK = !positions.empty() && positions.size() <= index_meta::kMaxFields;
  if (indexType == page::IndexTypePrimary && countOK &&
      !KeyStandsFirst(Field_, versions_, positions[0])) {
    return Fail(ErrPrimaryKeyColumn);
  }
  const bool storesRows = indexType == page::IndexTypePrimary || indexType == page::IndexTypeTime;
  if (storesRows && countOK && info_.TotalRows > 0) return Fail(ErrIndexNeedsEmptyTable);
  return indexMeta_.CreateIndex(name, indexType, positions, Field_, versions_);
}

std::uint64_t Table::NextAutomaticKey() {
  auto latch = handle_.Lock();
  const IndexMeta* primary = indexMeta_.primaryIndex();
  index::PrimaryAccess* access = indexMeta_.primaryAccess();
  if (primary == nullptr || access == nullptr || primary->IndexType != page::IndexTypePrimary) {
    return info_.TotalRows + 1;
  }
  std::array<std::uint8_t, kPKSize> limit;
  StoreBE64(limit.data(), kGreatestNonNegativeKey);
  const std::optional<Bytes> key = access->LastKey(primary->EntryPage, limit);
  std::optional<std::uint64_t> greatest;
  if (key.has_value() && key->size() == kPKSize) greatest = LoadBE64(key->data());
  return AutomaticKeyAfter(greatest);
}

void Table::saveChangedRecord() {
  if (recordChanged_) saveTableInfo();
}

void Table::saveTableInfo() {
  using namespace table_info;
  recordChanged_ = false;
  // The record must lie wholly on the page; a table loaded from a damaged page may not.
  if (tablePageID_ == 0 || tableStartOffset_ + kSize > page::kPageSize) return;
  // Changed in place: every insert rewrites the row count.
  Result<page::PageBuf*> buf = handle_.Modify(tablePageID_, /*fresh=*/false);
  if (!buf) return;
  std::uint8_t* rec = (*buf)->data() + tableStartOffset_;
  rec[kFieldCount] = info_.FieldCount;
  rec[kActiveFieldCount] = info_.ActiveFieldCount;
  TableInfo::StoreDeletedRows(rec + kDeletedRows, info_.DeletedRows);
  StoreLE64(rec + kTotalRows, info_.TotalRows);
  StoreLE32(rec + kFirstOverflow, info_.FirstOverflow);
  StoreLE32(rec + kLastOverflow, info_.LastOverflow);
}

}  // namespace kyvo::core
