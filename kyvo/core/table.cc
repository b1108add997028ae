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
    : handle_(std::move(handle)), rows_{info.TotalRows, info.DeletedRows} {
  auto s = std::make_shared<TableState>();
  s->info = info;
  s->schema = std::make_shared<const TableSchema>(std::move(fields), activeVersion,
                                                  std::move(versions));
  s->catalog = std::make_shared<const IndexMetaPage>(std::move(indexMeta));
  s->tablePageID = tablePageID;
  s->tableStartOffset = tableStartOffset;
  state_ = std::move(s);
}

std::string Table::Name() const { return util::BytesToString(state_->info.Name); }

TableInfo Table::info() const {
  TableInfo i = state_->info;
  i.TotalRows = rows_.TotalRows;
  i.DeletedRows = rows_.DeletedRows;
  return i;
}

TableSnapshot Table::Pin() const { return TableSnapshot{state_, rows_}; }

std::shared_ptr<TableState> Table::draft() const {
  auto next = std::make_shared<TableState>(*state_);
  next->info.TotalRows = rows_.TotalRows;
  next->info.DeletedRows = rows_.DeletedRows;
  return next;
}

void Table::rollBackTo(const Mark& m, bool transaction) {
  publish(m.snapshot.state);
  rows_ = m.snapshot.rows;
  recordChanged_ = m.recordChanged;
  // The pages went back under the access path.
  m.snapshot.catalog().ForgetLearnt();
  if (transaction) {
    retired_.reset();
    ++schemaGeneration_;
  }
}

void Table::Retire(const Error& reason) {
  retired_ = reason;
  if (Is(reason, ErrTableDropped)) {
    // Its pages are on the free list now (or will be reused): an empty catalog reads no
    // rows from them. A rollback publishes the pinned state, catalog included, again.
    std::shared_ptr<TableState> next = draft();
    next->catalog = std::make_shared<const IndexMetaPage>(handle_);
    publish(std::move(next));
    ++schemaGeneration_;
  }
}

void Table::Adopt(const Table& fresh) {
  publish(fresh.state_);
  rows_ = fresh.rows_;
  recordChanged_ = false;
  ++schemaGeneration_;
}

IndexMetaPage::EntryMoved Table::entryMoved() {
  return [this](std::size_t at, page::PageID entry) -> Status {
    auto catalog = std::make_shared<IndexMetaPage>(*state_->catalog);
    // Recorded in memory even when the catalog page cannot be written, as the statement
    // that fails then publishes its pinned state again.
    Status st = catalog->setEntryPage(at, entry);
    std::shared_ptr<TableState> next = draft();
    next->catalog = std::move(catalog);
    publish(std::move(next));
    return st;
  };
}

Status Table::writable() const {
  if (retired_) return Fail(*retired_);
  return handle_.CanWrite();
}

Status Table::DropIndex(std::string_view name) {
  if (Status st = writable(); !st) return st;
  const std::shared_ptr<const TableState> cur = state_;
  const IndexMeta* m = cur->catalog->findIndex(name);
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
  auto catalog = std::make_shared<IndexMetaPage>(*cur->catalog);
  if (Status st = catalog->dropRecord(catalog->metas()[static_cast<std::size_t>(
          m - cur->catalog->metas().data())]);
      !st) {
    return st;
  }
  std::shared_ptr<TableState> next = draft();
  next->catalog = std::move(catalog);
  publish(std::move(next));
  for (page::PageID id : pages) handle_.FreePage(id);
  ++schemaGeneration_;
  return {};
}

Result<std::vector<page::PageID>> Table::OwnPages() const {
  const std::shared_ptr<const TableState> cur = state_;
  const TableInfo& info = cur->info;
  std::set<page::PageID> pages;
  auto add = [&pages](page::PageID id) {
    if (id >= kFirstTablePage) pages.insert(id);
  };
  for (const IndexMeta& m : cur->catalog->metas()) {
    index::IndexHandler* handler = index::Compose().GetHandler(m.IndexType);
    if (m.IsDeleted() || handler == nullptr || m.EntryPage == 0) continue;
    Result<std::vector<page::PageID>> listed = handler->Pages(handle_, m.EntryPage);
    if (!listed) return Fail(listed.error());
    for (page::PageID id : *listed) add(id);
  }
  // The catalog chain, each page once.
  std::array<std::uint8_t, page::kPageHdrSize> head{};
  for (page::PageID id = info.FirstIndexID; id != 0 && !pages.contains(id);) {
    add(id);
    if (Status st = handle_.ReadHead(id, head); !st) return Fail(st.error());
    id = page::PageHdr::Decode(head).NextPage;
  }
  // The schema overflow chain, followed from the trailer of the schema area.
  auto buf = page::NewPageBuf();
  page::PageID at = cur->tablePageID;
  std::size_t start = cur->tableStartOffset + table_info::kSize;
  const std::size_t alloc = info.FieldAllocateSize;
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
  add(info.FirstData);
  add(info.FirstHeap);
  pages.erase(cur->tablePageID);
  return std::vector<page::PageID>(pages.begin(), pages.end());
}

Result<IndexMeta> Table::CreateIndex(std::string_view name, std::uint8_t indexType,
                                     const std::vector<std::uint8_t>& positions) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return Fail(st.error());
  // Column counts the catalog refuses are left to it, so its error wins.
  const bool countOK = !positions.empty() && positions.size() <= index_meta::kMaxFields;
  const index::IndexKind* kind = index::KindOf(indexType);
  const std::shared_ptr<const TableState> cur = state_;
  const TableSchema& schema = *cur->schema;
  if (kind != nullptr && kind->keyStandsFirst && countOK &&
      !KeyStandsFirst(schema.fields(), schema.versions(), positions[0])) {
    return Fail(ErrPrimaryKeyColumn);
  }
  const bool storesRows = kind != nullptr && kind->storesRows;
  if (storesRows && countOK && rows_.TotalRows > 0) return Fail(ErrIndexNeedsEmptyTable);
  auto catalog = std::make_shared<IndexMetaPage>(*cur->catalog);
  Result<IndexMeta> made =
      catalog->CreateIndex(name, indexType, positions, schema.fields(), schema.versions());
  publishCatalog(std::move(catalog), static_cast<bool>(made));
  return made;
}

Result<IndexMeta> Table::DeclareIndex(std::string_view name, std::uint8_t indexType,
                                      std::span<const std::uint8_t> positions) {
  auto catalog = std::make_shared<IndexMetaPage>(*state_->catalog);
  Result<IndexMeta> made = catalog->CreateIndex(name, indexType, positions);
  publishCatalog(std::move(catalog), static_cast<bool>(made));
  return made;
}

void Table::publishCatalog(std::shared_ptr<const IndexMetaPage> catalog, bool declared) {
  // A declaration that failed after it opened a catalog page keeps the page as the end
  // of the chain, which the page writes already name: a retry writes there.
  const IndexMetaPage& cur = *state_->catalog;
  if (!declared && catalog->hdr().PageID == cur.hdr().PageID &&
      catalog->lastPageID() == cur.lastPageID()) {
    return;
  }
  std::shared_ptr<TableState> next = draft();
  next->catalog = std::move(catalog);
  publish(std::move(next));
}

std::uint64_t Table::NextAutomaticKey() {
  auto latch = handle_.Lock();
  const std::shared_ptr<const TableState> cur = state_;
  const IndexMeta* primary = cur->catalog->primaryIndex();
  index::PrimaryAccess* access = cur->catalog->primaryAccess();
  if (primary == nullptr || access == nullptr || !index::UniqueKeys(primary->IndexType)) {
    return rows_.TotalRows + 1;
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
  const TableState& s = *state_;
  if (s.tablePageID == 0 || s.tableStartOffset + kSize > page::kPageSize) {
    recordChanged_ = false;
    return {};
  }
  // Changed in place: every insert rewrites the row count.
  Result<page::PageBuf*> buf = handle_.Modify(s.tablePageID, /*fresh=*/false);
  if (!buf) return Fail(buf.error());
  recordChanged_ = false;
  std::uint8_t* rec = (*buf)->data() + s.tableStartOffset;
  rec[kFieldCount] = s.info.FieldCount;
  rec[kActiveFieldCount] = s.info.ActiveFieldCount;
  TableInfo::StoreDeletedRows(rec + kDeletedRows, rows_.DeletedRows);
  StoreLE64(rec + kTotalRows, rows_.TotalRows);
  StoreLE32(rec + kFirstOverflow, s.info.FirstOverflow);
  StoreLE32(rec + kLastOverflow, s.info.LastOverflow);
  return {};
}

}  // namespace kyvo::core
