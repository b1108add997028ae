#include "kyvo/core/catalog/table_page.h"

#include <algorithm>
#include <unordered_set>

#include "kyvo/core/catalog/schema_text.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

using page::kPageSize;
using page::PageBuf;
using page::PageHdr;
using page::PageID;

Status TablePage::Init(PageID first) {
  tables_.clear();
  hdrSize_ = static_cast<std::uint32_t>(table_info::kFirstRecord);
  tableInfoSize_ = static_cast<std::uint32_t>(table_info::kSize);
  hdr_ = PageHdr{.Type = page::PageTypeTable, .PageID = first};
  lastPageID_ = 0;
  if (first == 0) return {};

  // A damaged chain may loop back on itself; every page is visited at most once.
  std::unordered_set<PageID> seen;
  auto buf = page::NewPageBuf();
  for (PageID id = first; id != 0 && seen.insert(id).second;) {
    lastPageID_ = id;
    buf->fill(0);
    if (Status st = handle_.ReadPage(id, *buf); !st) return st;
    const std::size_t used = std::min<std::size_t>(PageHdr::Decode(*buf).UseSize, kPageSize);
    for (std::size_t o = hdrSize_; o + tableInfoSize_ <= used;) {
      const TableInfo info = TableInfo::Decode(std::span(*buf).subspan(o, tableInfoSize_));
      if (!util::IsHighBitSet(info.Flag)) {
        Result<SchemaText> schema =
            readSchema(handle_, id, o + tableInfoSize_, info.FieldAllocateSize);
        if (!schema) return Fail(schema.error());
        IndexMetaPage meta(handle_);
        if (Status st = meta.Init(info.FirstIndexID); !st) return st;
        tables_.push_back(std::make_unique<Table>(
            handle_, info, std::move(schema->fields), schema->activeVersion,
            std::move(schema->versions), id, static_cast<std::uint16_t>(o), std::move(meta)));
      }
      o += tableInfoSize_ + info.FieldAllocateSize;
    }
    id = PageHdr::Decode(*buf).NextPage;
  }
  return {};
}

Result<std::unique_ptr<PageBuf>> TablePage::InitHeader(PageID id) {
  auto buf = page::NewPageBuf();
  PageHdr{.Type = page::PageTypeTable, .PageID = id, .UseSize = hdrSize_}.Encode(*buf);
  if (Status st = handle_.SavePage(id, *buf); !st) return Fail(st.error());
  return buf;
}

Table* TablePage::Find(std::string_view name) const {
  for (const auto& t : tables_) {
    if (!util::IsHighBitSet(t->info().Flag) && t->Name() == name) return t.get();
  }
  return nullptr;
}

namespace {

// Saves an empty page of type `type` under `id`: the table's first data page and its
// heap page start out this way.
Status SaveEmptyPage(const page::HandleDb& handle, PageID id, std::uint8_t type) {
  auto buf = page::NewPageBuf();
  PageHdr{.Type = type, .PageID = id, .UseSize = page::kPageHdrSize}.Encode(*buf);
  return handle.SavePage(id, *buf);
}

// The first error among the checks that follow the four basic ones, if any.
std::optional<Error> CheckColumns(const std::vector<types::FieldInfo>& columns) {
  for (const types::FieldInfo& c : columns) {
    if (c.FieldName.size() > kMaxFieldNameLen) return ErrFieldNameTooLong;
  }
  std::unordered_set<std::string_view> names;
  for (const types::FieldInfo& c : columns) {
    if (!names.insert(c.FieldName).second) return ErrFieldExists;
  }
  std::size_t image = 1;
  for (const types::FieldInfo& c : columns) {
    image += types::GetSize(static_cast<types::FieldType>(c.FieldType & ~types::kDroppedBit));
  }
  if (kPKSize + image > kMaxStoredRowSize) return ErrRowTooLarge;
  return std::nullopt;
}

}  // namespace

Result<Table*> TablePage::Create(std::string_view name,
                                 const std::vector<types::FieldInfo>& columns) {
  if (name.size() > kMaxTableNameLen) return Fail(ErrTableNameTooLong);
  if (Find(name) != nullptr) return Fail(ErrTableExists);
  if (columns.empty() || columns.size() > kMaxCreateFields) return Fail(ErrInvalidFieldCount);
  std::size_t r = 1;
  for (const types::FieldInfo& c : columns) r += c.FieldName.size() + 2;
  const std::size_t allocSize = std::max(2 * r, table_info::kMinAllocateSize);
  // Beyond the area size itself, the area must fit an empty directory page together with
  // the page header and its record.
  if (allocSize > kPageSize || allocSize > table_info::kMaxAllocateSize) {
    return Fail(ErrFieldAllocateTooLarge);
  }
  if (std::optional<Error> err = CheckColumns(columns)) return Fail(*err);

  // A new column is never dropped.
  std::vector<types::FieldInfo> fields = columns;
  for (types::FieldInfo& f : fields) {
    f.FieldType = static_cast<types::FieldType>(f.FieldType & ~types::kDroppedBit);
  }

  std::unique_ptr<PageBuf> buf;
  if (hdr_.PageID == 0) {
    const PageID id = handle_.NewPage();
    Result<std::unique_ptr<PageBuf>> made = InitHeader(id);
    if (!made) return Fail(made.error());
    buf = std::move(*made);
    hdr_.PageID = id;
    lastPageID_ = id;
  } else {
    buf = page::NewPageBuf();
    if (Status st = handle_.ReadPage(lastPageID_, *buf); !st) return Fail(st.error());
  }
  std::size_t o = PageHdr::Decode(*buf).UseSize;
  if (o < hdrSize_ || o + tableInfoSize_ + allocSize > kPageSize) {
    const PageID next = handle_.NewPage();
    Result<std::unique_ptr<PageBuf>> fresh = InitHeader(next);
    if (!fresh) return Fail(fresh.error());
    PageHdr old = PageHdr::Decode(*buf);
    old.NextPage = next;
    old.Encode(*buf);
    if (Status st = handle_.SavePage(lastPageID_, *buf); !st) return Fail(st.error());
    buf = std::move(*fresh);
    lastPageID_ = next;
    o = hdrSize_;
  }

  TableInfo info;
  std::copy_n(name.begin(), name.size(), info.Name.begin());
  info.FieldCount = static_cast<std::uint8_t>(fields.size());
  info.ActiveFieldCount = static_cast<std::uint8_t>(fields.size());
  info.RowSize = types::CalcRowSize(fields);
  info.FieldAllocateSize = static_cast<std::uint16_t>(allocSize);

  info.FirstData = info.LastData = handle_.NewPage();
  if (Status st = SaveEmptyPage(handle_, info.FirstData, page::PageTypeData); !st) {
    return Fail(st.error());
  }
  info.FirstHeap = info.LastHeap = handle_.NewPage();
  if (Status st = SaveEmptyPage(handle_, info.FirstHeap, page::PageTypeHeap); !st) {
    return Fail(st.error());
  }
  info.FirstIndexID = info.LastIndexID = handle_.NewPage();
  IndexMetaPage meta(handle_);
  // The empty catalog page is written first, so that loading it finds it.
  if (Result<std::pair<std::unique_ptr<PageBuf>, PageHdr>> made =
          meta.InitHeader(info.FirstIndexID);
      !made) {
    return Fail(made.error());
  }
  if (Status st = meta.Init(info.FirstIndexID); !st) return Fail(st.error());

  SchemaVersion first{1, {}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    first.FieldIndices.push_back(static_cast<std::uint8_t>(i));
  }
  std::vector<SchemaVersion> versions{first};
  const Bytes text = EncodeSchemaText(1, fields, versions);

  info.Encode(std::span(*buf).subspan(o, tableInfoSize_));
  // The text of a new table always fits its area: the area is twice the column part.
  const std::size_t area = o + tableInfoSize_;
  std::fill_n(buf->begin() + area, allocSize, std::uint8_t{0});
  std::copy_n(text.begin(), std::min(text.size(), allocSize - schema_chunk::kTrailerSize),
              buf->begin() + area);
  PageHdr h = PageHdr::Decode(*buf);
  h.UseSize = static_cast<std::uint32_t>(area + allocSize);
  h.Encode(*buf);
  if (Status st = handle_.SavePage(lastPageID_, *buf); !st) return Fail(st.error());

  tables_.push_back(std::make_unique<Table>(handle_, info, std::move(fields), 1,
                                            std::move(versions), lastPageID_,
                                            static_cast<std::uint16_t>(o), std::move(meta)));
  return tables_.back().get();
}

Status TablePage::SaveChangedRecords() {
  for (const std::unique_ptr<Table>& t : tables_) {
    if (Status st = t->saveChangedRecord(); !st) return st;
  }
  return {};
}

TablePage::State TablePage::SaveState() const {
  State s;
  s.hdr = hdr_;
  s.lastPageID = lastPageID_;
  for (const std::unique_ptr<Table>& t : tables_) {
    s.tables.push_back(t.get());
    s.tableStates.push_back(t->SaveState());
  }
  return s;
}

void TablePage::RestoreState(const State& state) {
  hdr_ = state.hdr;
  lastPageID_ = state.lastPageID;
  // Every table of the state comes back at its place, from the directory or, when it was
  // dropped since, from the retired ones; the tables left over were made since.
  auto take = [](std::vector<std::unique_ptr<Table>>& from, Table* t) {
    auto it = std::find_if(from.begin(), from.end(),
                           [t](const std::unique_ptr<Table>& p) { return p.get() == t; });
    if (it == from.end()) return std::unique_ptr<Table>();
    std::unique_ptr<Table> owned = std::move(*it);
    from.erase(it);
    return owned;
  };
  std::vector<std::unique_ptr<Table>> kept;
  for (std::size_t i = 0; i < state.tables.size(); ++i) {
    std::unique_ptr<Table> t = take(tables_, state.tables[i]);
    if (!t) t = take(retired_, state.tables[i]);
    if (!t) continue;
    t->RestoreState(state.tableStates[i]);
    kept.push_back(std::move(t));
  }
  for (std::unique_ptr<Table>& t : tables_) {
    t->Retire(ErrTableRolledBack);
    retired_.push_back(std::move(t));
  }
  tables_ = std::move(kept);
}

Status TablePage::Drop(Table* t) {
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [t](const std::unique_ptr<Table>& p) { return p.get() == t; });
  if (it == tables_.end()) return Fail(ErrTableDropped);
  Result<std::vector<PageID>> pages = t->OwnPages();
  if (!pages) return Fail(pages.error());
  if (t->tablePageID() == 0 || t->tableStartOffset() + table_info::kSize > kPageSize) {
    return Fail(ErrTableDropped);
  }
  Result<PageBuf*> dir = handle_.Modify(t->tablePageID(), /*fresh=*/false);
  if (!dir) return Fail(dir.error());
  (**dir)[t->tableStartOffset() + table_info::kFlag] |= 0x80;
  for (PageID id : *pages) handle_.FreePage(id);
  std::unique_ptr<Table> owned = std::move(*it);
  tables_.erase(it);
  owned->Retire(ErrTableDropped);
  retired_.push_back(std::move(owned));
  return {};
}

Status TablePage::Reload(PageID first) {
  std::vector<std::unique_ptr<Table>> old = std::move(tables_);
  Status loaded = Init(first);
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (i < tables_.size()) {
      old[i]->Adopt(*tables_[i]);
      tables_[i] = std::move(old[i]);
    } else {
      // Not expected of a sound rewrite; the object stays valid, out of use.
      old[i]->Retire(ErrTableDropped);
      retired_.push_back(std::move(old[i]));
    }
  }
  return loaded;
}

}  // namespace kyvo::core
