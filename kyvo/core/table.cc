// The table object itself: construction, its record and its index catalog. Schema
// evolution lives in table_schema.cc, the row codec in table_row.cc.
#include "kyvo/core/table.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/auto_key.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

namespace {

// The first page id a table's structures can use (pages 0 and 1 are never handed out).
constexpr page::PageID kFirstTablePage = 2;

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
  retired_.reset();
  layoutsValid_ = false;
  ++schemaGeneration_;
}

void Table::Retire(const Error& reason) {
  retired_ = reason;
  if (Is(reason, ErrTableDropped)) {
    // Its pages are on the free list now (or will be reused): an empty catalog reads no
    // rows from them. A rollback brings the catalog back with the rest of the state.
    indexMeta_.RestoreState(IndexMetaPage::State{});
    ++schemaGeneration_;
  }
}

void Table::Adopt(Table& fresh) {
  info_ = fresh.info_;
  Field_ = fresh.Field_;
  activeVersion_ = fresh.activeVersion_;
  versions_ = fresh.versions_;
  curOffset_ = fresh.curOffset_;
  indexMeta_ = std::move(fresh.indexMeta_);
  tablePageID_ = fresh.tablePageID_;
  tableStartOffset_ = fresh.tableStartOffset_;
  recordChanged_ = false;
  layoutsValid_ = false;
  ++schemaGeneration_;
}

Status Table::writable() const {
  if (retired_) return Fail(*retired_);
  return handle_.CanWrite();
}

Status Table::DropIndex(std::string_view name) {
  if (Status st = writable(); !st) return st;
  const IndexMeta* m = indexMeta_.findIndex(name);
  if (m == nullptr) return Fail(ErrIndexNotFound);
  if (index::StoresRows(m->IndexType)) return Fail(ErrDropPrimaryIndex);
  // The pages are listed before anything changes, so a structure that cannot be read
  // leaves the index as it was.
  std::vector<page::PageID> pages;
  if (index::IndexHandler* handler = index::Compose().GetHandler(m->IndexType);
      handler != nullptr && m->EntryPage != 0) {
    Result<std::vector<page::PageID>> listed = handler->Pages(handle_, m->EntryPage);
    if (!listed) return Fail(listed.error());
    pages = std::move(*listed);
  }
  if (Status st = indexMeta_.dropRecord(*m); !st) return st;
  for (page::PageID id : pages) handle_.FreePage(id);
  ++schemaGeneration_;
  return {};
}

Result<std::vector<page::PageID>> Table::OwnPages() const {
  std::set<page::PageID> pages;
  auto add = [&pages](page::PageID id) {
    if (id >= kFirstTablePage) pages.insert(id);
  };
  for (const IndexMeta& m : indexMeta_.metas()) {
    index::IndexHandler* handler = index::Compose().GetHandler(m.IndexType);
    if (m.IsDeleted() || handler == nullptr || m.EntryPage == 0) continue;
    Result<std::vector<page::PageID>> listed = handler->Pages(handle_, m.EntryPage);
    if (!listed) return Fail(listed.error());
    for (page::PageID id : *listed) add(id);
  }
  // The catalog chain, each page once.
  std::array<std::uint8_t, page::kPageHdrSize> head{};
  for (page::PageID id = info_.FirstIndexID; id != 0 && !pages.contains(id);) {
    add(id);
    if (Status st = handle_.ReadHead(id, head); !st) return Fail(st.error());
    id = page::PageHdr::Decode(head).NextPage;
  }
  // The schema overflow chain, followed from the trailer of the schema area.
  auto buf = page::NewPageBuf();
  page::PageID at = tablePageID_;
  std::size_t start = tableStartOffset_ + table_info::kSize;
  const std::size_t alloc = info_.FieldAllocateSize;
  for (std::size_t chunks = 0; at != 0 && chunks < schema_chunk::kMaxChunks; ++chunks) {
    if (Status st = handle_.ReadPage(at, *buf); !st) return Fail(st.error());
    const std::int64_t end = schema_chunk::SlotTextEnd(start, alloc);
    if (end <= static_cast<std::int64_t>(start) ||
        end + static_cast<std::int64_t>(schema_chunk::kTrailerSize) >
            static_cast<std::int64_t>(page::kPageSize)) {
      break;
    }
    const std::uint8_t* trailer = buf->data() + end;
    at = LoadLE32(trailer + schema_chunk::kNextPage);
    start = LoadLE16(trailer + schema_chunk::kNextStart);
    if (at == 0 || pages.contains(at)) break;
    add(at);
  }
  add(info_.FirstData);
  add(info_.FirstHeap);
  pages.erase(tablePageID_);
  return std::vector<page::PageID>(pages.begin(), pages.end());
}

Result<IndexMeta> Table::CreateIndex(std::string_view name, std::uint8_t indexType,
                                     const std::vector<std::uint8_t>& positions) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return Fail(st.error());
  // Column counts the catalog refuses are left to it, so its error wins.
  const bool countOK = !positions.empty() && positions.size() <= index_meta::kMaxFields;
  const index::IndexKind* kind = index::KindOf(indexType);
  if (kind != nullptr && kind->keyStandsFirst && countOK &&
      !KeyStandsFirst(Field_, versions_, positions[0])) {
    return Fail(ErrPrimaryKeyColumn);
  }
  const bool storesRows = kind != nullptr && kind->storesRows;
  if (storesRows && countOK && info_.TotalRows > 0) return Fail(ErrIndexNeedsEmptyTable);
  return indexMeta_.CreateIndex(name, indexType, positions, Field_, versions_);
}

std::uint64_t Table::NextAutomaticKey() {
  auto latch = handle_.Lock();
  const IndexMeta* primary = indexMeta_.primaryIndex();
  index::PrimaryAccess* access = indexMeta_.primaryAccess();
  if (primary == nullptr || access == nullptr || !index::UniqueKeys(primary->IndexType)) {
    return info_.TotalRows + 1;
  }
  std::array<std::uint8_t, kPKSize> limit;
  StoreBE64(limit.data(), kGreatestNonNegativeKey);
  const std::optional<Bytes> key = access->LastKey(primary->EntryPage, limit);
  std::optional<std::uint64_t> greatest;
  if (key.has_value() && key->size() == kPKSize) greatest = LoadBE64(key->data());
  return AutomaticKeyAfter(greatest);
}

Status Table::saveChangedRecord() {
  if (recordChanged_) return saveTableInfo();
  return {};
}

Status Table::saveTableInfo() {
  using namespace table_info;
  // The record must lie wholly on the page; a table loaded from a damaged page may not.
  if (tablePageID_ == 0 || tableStartOffset_ + kSize > page::kPageSize) {
    recordChanged_ = false;
    return {};
  }
  // Changed in place: every insert rewrites the row count.
  Result<page::PageBuf*> buf = handle_.Modify(tablePageID_, /*fresh=*/false);
  if (!buf) return Fail(buf.error());
  recordChanged_ = false;
  std::uint8_t* rec = (*buf)->data() + tableStartOffset_;
  rec[kFieldCount] = info_.FieldCount;
  rec[kActiveFieldCount] = info_.ActiveFieldCount;
  TableInfo::StoreDeletedRows(rec + kDeletedRows, info_.DeletedRows);
  StoreLE64(rec + kTotalRows, info_.TotalRows);
  StoreLE32(rec + kFirstOverflow, info_.FirstOverflow);
  StoreLE32(rec + kLastOverflow, info_.LastOverflow);
  return {};
}

}  // namespace kyvo::core
