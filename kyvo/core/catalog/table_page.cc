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
  auto dir = std::make_shared<Directory>();
  Status loaded = load(first, *dir);
  dir_ = std::move(dir);
  return loaded;
}

Status TablePage::load(PageID first, Directory& dir) {
  hdrSize_ = static_cast<std::uint32_t>(table_info::kFirstRecord);
  tableInfoSize_ = static_cast<std::uint32_t>(table_info::kSize);
  dir.hdr = PageHdr{.Type = page::PageTypeTable, .PageID = first};
  dir.lastPageID = 0;
  if (first == 0) return {};

  // A damaged chain may loop back on itself; every page is visited at most once.
  std::unordered_set<PageID> seen;
  auto buf = page::NewPageBuf();
  for (PageID id = first; id != 0 && seen.insert(id).second;) {
    dir.lastPageID = id;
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
        owned_.push_back(std::make_unique<Table>(
            handle_, info, std::move(schema->fields), schema->activeVersion,
            std::move(schema->versions), id, static_cast<std::uint16_t>(o), std::move(meta)));
        dir.tables.push_back(owned_.back().get());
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
  for (Table* t : dir_->tables) {
    if (!util::IsHighBitSet(t->info().Flag) && t->Name() == name) return t;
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

  // The directory with the new table, published when the table is made. A move of the
  // chain's ends is published at once, as the pages it names are written at once: a
  // later failure leaves both, for the transaction's rollback to put back.
  auto next = std::make_shared<Directory>(*dir_);
  PageID& lastPageID = next->lastPageID;
  auto publishEnds = [&] {
    auto ends = std::make_shared<Directory>(*dir_);
    ends->hdr = next->hdr;
    ends->lastPageID = next->lastPageID;
    dir_ = std::move(ends);
  };
  std::unique_ptr<PageBuf> buf;
  if (next->hdr.PageID == 0) {
    const PageID id = handle_.NewPage();
    Result<std::unique_ptr<PageBuf>> made = InitHeader(id);
    if (!made) return Fail(made.error());
    buf = std::move(*made);
    next->hdr.PageID = id;
    lastPageID = id;
    publishEnds();
  } else {
    buf = page::NewPageBuf();
    if (Status st = handle_.ReadPage(lastPageID, *buf); !st) return Fail(st.error());
  }
  std::size_t o = PageHdr::Decode(*buf).UseSize;
  if (o < hdrSize_ || o + tableInfoSize_ + allocSize > kPageSize) {
    const PageID nextPage = handle_.NewPage();
    Result<std::unique_ptr<PageBuf>> fresh = InitHeader(nextPage);
    if (!fresh) return Fail(fresh.error());
    PageHdr old = PageHdr::Decode(*buf);
    old.NextPage = nextPage;
    old.Encode(*buf);
    if (Status st = handle_.SavePage(lastPageID, *buf); !st) return Fail(st.error());
    buf = std::move(*fresh);
    lastPageID = nextPage;
    publishEnds();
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
  if (Status st = handle_.SavePage(lastPageID, *buf); !st) return Fail(st.error());

  owned_.push_back(std::make_unique<Table>(handle_, info, std::move(fields), 1,
                                           std::move(versions), lastPageID,
                                           static_cast<std::uint16_t>(o), std::move(meta)));
  next->tables.push_back(owned_.back().get());
  dir_ = std::move(next);
  return owned_.back().get();
}

Status TablePage::SaveChangedRecords() {
  for (Table* t : dir_->tables) {
    if (Status st = t->saveChangedRecord(); !st) return st;
  }
  return {};
}

void TablePage::Begin() {
  Snapshot pin{dir_, {}};
  pin.tables.reserve(dir_->tables.size());
  for (Table* t : dir_->tables) pin.tables.push_back(t->mark());
  atBegin_ = std::move(pin);
}

void TablePage::End(bool rolledBack) {
  if (!atBegin_) return;
  if (rolledBack) {
    const Snapshot& pin = *atBegin_;
    // Tables made since Begin are out; those dropped since come back with the rest.
    for (Table* t : dir_->tables) {
      if (std::find(pin.dir->tables.begin(), pin.dir->tables.end(), t) == pin.dir->tables.end()) {
        t->Retire(ErrTableRolledBack);
      }
    }
    for (std::size_t i = 0; i < pin.tables.size(); ++i) {
      pin.dir->tables[i]->rollBackTo(pin.tables[i], /*transaction=*/true);
    }
    dir_ = pin.dir;
  }
  atBegin_.reset();
}

Status TablePage::Drop(Table* t) {
  const std::vector<Table*>& live = dir_->tables;
  auto it = std::find(live.begin(), live.end(), t);
  if (it == live.end()) return Fail(ErrTableDropped);
  Result<std::vector<PageID>> pages = t->OwnPages();
  if (!pages) return Fail(pages.error());
  if (t->tablePageID() == 0 || t->tableStartOffset() + table_info::kSize > kPageSize) {
    return Fail(ErrTableDropped);
  }
  Result<PageBuf*> dir = handle_.Modify(t->tablePageID(), /*fresh=*/false);
  if (!dir) return Fail(dir.error());
  (**dir)[t->tableStartOffset() + table_info::kFlag] |= 0x80;
  for (PageID id : *pages) handle_.FreePage(id);
  auto next = std::make_shared<Directory>(*dir_);
  std::erase(next->tables, t);
  dir_ = std::move(next);
  t->Retire(ErrTableDropped);
  return {};
}

Status TablePage::Reload(PageID first) {
  const std::size_t made = owned_.size();
  auto next = std::make_shared<Directory>();
  Status loaded = load(first, *next);
  const std::vector<Table*>& old = dir_->tables;
  std::vector<Table*> kept;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (i < next->tables.size()) {
      old[i]->Adopt(*next->tables[i]);
      kept.push_back(old[i]);
    } else {
      // Not expected of a sound rewrite; the object stays valid, out of use.
      old[i]->Retire(ErrTableDropped);
    }
  }
  // Tables beyond the old ones are not expected either; they stay in, as loaded.
  for (std::size_t i = old.size(); i < next->tables.size(); ++i) kept.push_back(next->tables[i]);
  // The loaded tables whose states were adopted are not needed any more.
  std::vector<std::unique_ptr<Table>> loadedTables;
  for (std::size_t i = made; i < owned_.size(); ++i) loadedTables.push_back(std::move(owned_[i]));
  owned_.resize(made);
  for (std::unique_ptr<Table>& t : loadedTables) {
    if (std::find(kept.begin(), kept.end(), t.get()) != kept.end()) owned_.push_back(std::move(t));
  }
  next->tables = std::move(kept);
  dir_ = std::move(next);
  return loaded;
}

}  // namespace kyvo::core
