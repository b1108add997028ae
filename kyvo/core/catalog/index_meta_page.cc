/*
 * Encodes and decodes the 60-byte index records and keeps a table's index catalog in memory as
 * `metas_`, loaded from a chain of catalog pages. `Init` walks the chain, keeps the records not
 * marked deleted and then opens the primary access path. `CreateIndex` checks the name and column
 * count in `newRecord`, optionally fills the new index from the primary index in `backfill`, and
 * has `appendRecord` write the record to the last page. `InsertRow`, `RemoveRow` and `RekeyRow` go
 * through `metas_` in order, cut each index's key with `extractIndexKey` and report moved entry
 * pages through the callback instead of changing this catalog. `saveMeta` and `dropRecord` walk
 * the chain again and match live records by their stored name.
 */
#include "kyvo/core/catalog/index_meta_page.h"

#include <algorithm>
#include <unordered_set>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/rows/data_page.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

using page::kPageSize;
using page::PageBuf;
using page::PageHdr;
using page::PageID;

// Bytes are copied field by field, and the three page numbers are read as little-endian 32-bit
// values; the reserved bytes are never read.
IndexMeta IndexMeta::Decode(std::span<const std::uint8_t> b) {
  using namespace index_meta;
  IndexMeta m;
  std::copy_n(b.begin() + kIndexName, kNameLen, m.IndexName.begin());
  m.IndexType = b[kIndexType];
  m.FieldCnt = b[kFieldCnt];
  std::copy_n(b.begin() + kFieldIDs, kMaxFields, m.FieldIDs.begin());
  m.EntryPage = LoadLE32(&b[kEntryPage]);
  m.PrevMetaID = LoadLE32(&b[kPrevMetaID]);
  m.NextMetaID = LoadLE32(&b[kNextMetaID]);
  m.Flag = b[kFlag];
  return m;
}

void IndexMeta::Encode(std::span<std::uint8_t> b) const {
  using namespace index_meta;
  // Zeroing all 60 bytes first is what keeps the reserved bytes 42-43 and 57-59 zero, since no
  // field below writes them.
  std::fill_n(b.begin(), kSize, std::uint8_t{0});
  std::copy(IndexName.begin(), IndexName.end(), b.begin() + kIndexName);
  b[kIndexType] = IndexType;
  b[kFieldCnt] = FieldCnt;
  std::copy(FieldIDs.begin(), FieldIDs.end(), b.begin() + kFieldIDs);
  StoreLE32(&b[kEntryPage], EntryPage);
  StoreLE32(&b[kPrevMetaID], PrevMetaID);
  StoreLE32(&b[kNextMetaID], NextMetaID);
  b[kFlag] = Flag;
}

std::string IndexMeta::Name() const { return util::BytesToString(IndexName); }

bool IndexMeta::IsDeleted() const { return util::IsHighBitSet(Flag); }

namespace {

// UseSize of a catalog page, limited to the page so record walks stay inside it.
std::uint32_t UsedBytes(const PageBuf& buf) {
  // Without the clamp, a damaged UseSize larger than the page would let the record loops below
  // step past the end of the buffer.
  return std::min<std::uint32_t>(PageHdr::Decode(buf).UseSize, kPageSize);
}

// The name field `name` would be stored as: its first 24 bytes, zero-filled.
std::array<std::uint8_t, index_meta::kNameLen> StoredNameField(std::string_view name) {
  // A name longer than 24 bytes is cut, so two names that share their first 24 bytes collide, and
  // `newRecord` reports ErrIndexExists for the second.
  std::array<std::uint8_t, index_meta::kNameLen> field{};
  std::copy_n(name.begin(), std::min(name.size(), field.size()), field.begin());
  return field;
}

}  // namespace

Status IndexMetaPage::Init(PageID first) {
  // Everything is reset first, so a catalog that is loaded again keeps nothing of an earlier
  // chain; with `first` 0 it stays pageless with no primary path.
  metas_.clear();
  primary_.reset();
  hdr_ = PageHdr{.Type = page::PageTypeIndexMeta, .PageID = first};
  hdrSize_ = static_cast<std::uint32_t>(index_meta::kFirstRecord);
  metaSize_ = static_cast<std::uint32_t>(index_meta::kSize);
  lastPageID_ = first;
  if (first == 0) return {};

  // A damaged chain may loop back on itself; every page is visited at most once.
  std::unordered_set<PageID> seen;
  auto buf = page::NewPageBuf();
  for (PageID id = first; id != 0 && seen.insert(id).second;) {
    lastPageID_ = id;
    // The reused buffer is cleared before each read, so no bytes of the previous page can be
    // decoded as records of this one.
    buf->fill(0);
    if (Status st = handle_.ReadPage(id, *buf); !st) return st;
    const std::uint32_t used = UsedBytes(*buf);
    // Example: with UseSize 200 (three records), records are decoded at offsets 20, 80 and 140; at
    // 200 the loop stops, because 200 + 60 > 200.
    for (std::uint32_t off = hdrSize_; off + metaSize_ <= used; off += metaSize_) {
      IndexMeta m = IndexMeta::Decode(std::span(*buf).subspan(off, metaSize_));
      if (!m.IsDeleted()) metas_.push_back(m);
    }
    // A NextPage of 0 ends the chain; a page already in `seen` ends it as well.
    id = PageHdr::Decode(*buf).NextPage;
  }
  // This runs only after the whole chain is loaded, so the primary index is the first live
  // row-storing record across every page.
  openPrimary();
  return {};
}

void IndexMetaPage::openPrimary() {
  const IndexMeta* primary = primaryIndex();
  if (primary == nullptr) {
    primary_.reset();
    return;
  }
  // An existing path is kept as it is; copies of the catalog share it through the shared_ptr.
  if (primary_) return;
  // The path comes from the handler registered for the type code; when there is none, `primary_`
  // stays empty and primaryAccess() returns nullptr.
  if (index::IndexHandler* handler = index::Compose().GetHandler(primary->IndexType)) {
    primary_ = handler->OpenPrimary(handle_);
  }
}

Result<std::pair<std::unique_ptr<PageBuf>, PageHdr>> IndexMetaPage::InitHeader(PageID id) {
  auto buf = page::NewPageBuf();
  // A UseSize equal to the header size marks a page with no records yet.
  PageHdr h{.Type = page::PageTypeIndexMeta, .PageID = id, .UseSize = hdrSize_};
  h.Encode(*buf);
  if (Status st = handle_.SavePage(id, *buf); !st) return Fail(st.error());
  return std::pair{std::move(buf), h};
}

Result<IndexMeta> IndexMetaPage::newRecord(std::string_view name, std::uint8_t indexType,
                                           std::span<const std::uint8_t> fieldIDs) const {
  // The count is stored in one byte; a list of 256 columns would read as 0.
  const auto count = static_cast<std::uint8_t>(fieldIDs.size());
  // Example: 17 columns, or 256 columns cast down to 0, both fail here before any lookup.
  if (count == 0 || count > index_meta::kMaxFields) return Fail(ErrIndexFieldCount);

  IndexMeta m;
  m.IndexName = StoredNameField(name);
  // The comparison uses the name as it reads back from the stored field, not the caller's full
  // string.
  const std::string stored = m.Name();
  for (const IndexMeta& other : metas_) {
    if (!other.IsDeleted() && other.Name() == stored) return Fail(ErrIndexExists);
  }
  m.IndexType = indexType;
  m.FieldCnt = count;
  // Only `count` ids are copied; the rest of FieldIDs stays zero.
  std::copy_n(fieldIDs.begin(), count, m.FieldIDs.begin());
  return m;
}

Result<IndexMeta> IndexMetaPage::appendRecord(const IndexMeta& m) {
  std::unique_ptr<PageBuf> buf;
  PageID pageID = 0;
  // A catalog with no first page makes its first page here and sets it as the chain's head;
  // otherwise the record goes on the last page, read fresh from disk.
  if (hdr_.PageID != 0) {
    buf = page::NewPageBuf();
    Status st = handle_.ReadPage(lastPageID_, *buf);
    if (!st) return Fail(st.error());
    pageID = lastPageID_;
  } else {
    pageID = handle_.NewPage();
    Result<std::pair<std::unique_ptr<PageBuf>, PageHdr>> made = InitHeader(pageID);
    if (!made) return Fail(made.error());
    buf = std::move(made->first);
    hdr_.PageID = pageID;
    lastPageID_ = pageID;
  }

  PageHdr h = PageHdr::Decode(*buf);
  // UseSize comes from the file: widened, so that a value near 2^32 cannot wrap past the
  // check and place the record far outside the page.
  if (h.UseSize < hdrSize_ || std::uint64_t{h.UseSize} + metaSize_ > kPageSize) {
    // The new page is linked through the full page's NextPage, and the full page is saved before
    // the record goes onto the new page, so a record never spans two pages.
    const PageID next = handle_.NewPage();
    Result<std::pair<std::unique_ptr<PageBuf>, PageHdr>> fresh = InitHeader(next);
    if (!fresh) return Fail(fresh.error());
    h.NextPage = next;
    h.Encode(*buf);
    if (Status st = handle_.SavePage(pageID, *buf); !st) return Fail(st.error());
    buf = std::move(fresh->first);
    h = fresh->second;
    pageID = next;
    lastPageID_ = next;
  }

  // Example: with UseSize 80, the record fills bytes 80 to 139 and UseSize becomes 140.
  m.Encode(std::span(*buf).subspan(h.UseSize, metaSize_));
  h.UseSize += metaSize_;
  h.Encode(*buf);
  if (Status st = handle_.SavePage(pageID, *buf); !st) return Fail(st.error());
  // Memory is changed only after the save succeeded, so a failed write leaves `metas_` as it was.
  metas_.push_back(m);
  // The first row-storing index declared opens the primary path here.
  openPrimary();
  return m;
}

Result<IndexMeta> IndexMetaPage::CreateIndex(std::string_view name, std::uint8_t indexType,
                                             std::span<const std::uint8_t> fieldIDs) {
  Result<IndexMeta> m = newRecord(name, indexType, fieldIDs);
  if (!m) return m;
  return appendRecord(*m);
}

Result<IndexMeta> IndexMetaPage::CreateIndex(std::string_view name, std::uint8_t indexType,
                                             std::span<const std::uint8_t> fieldIDs,
                                             const std::vector<types::FieldInfo>& fields,
                                             const std::vector<SchemaVersion>& versions) {
  Result<IndexMeta> m = newRecord(name, indexType, fieldIDs);
  if (!m) return m;
  // The fill runs before anything is written, so the record is stored with its final entry page,
  // and a failed fill declares nothing.
  Result<PageID> entry = backfill(*m, fields, versions);
  if (!entry) return Fail(entry.error());
  m->EntryPage = *entry;
  return appendRecord(*m);
}

const IndexMeta* IndexMetaPage::primaryIndex() const {
  for (const IndexMeta& m : metas_) {
    if (m.IsDeleted()) continue;
    // Only the first live row-storing record counts; any later one is handled by `InsertRow`
    // through its handler like an ordinary index.
    if (index::StoresRows(m.IndexType)) return &m;
  }
  return nullptr;
}

Result<PageID> IndexMetaPage::backfill(const IndexMeta& meta,
                                       const std::vector<types::FieldInfo>& fields,
                                       const std::vector<SchemaVersion>& versions) {
  // The entry page starts as the new record's own (0 as built by `newRecord`) and is returned in
  // the state the scan leaves it.
  PageID entry = meta.EntryPage;
  // Primary and time indexes store the rows themselves; a second one cannot be filled
  // without copying every row, so the table refuses it on a table with rows.
  if (index::StoresRows(meta.IndexType)) return entry;
  index::IndexHandler* handler = index::Compose().GetHandler(meta.IndexType);
  // A type code with no handler is declared without a fill.
  if (handler == nullptr) return entry;
  const IndexMeta* source = primaryIndex();
  index::PrimaryAccess* access = primaryAccess();
  // Without a primary index or access path, there are no stored rows to enter.
  if (source == nullptr || access == nullptr) return entry;

  // Rows go in in the source index's order.
  Status failed;
  Status scanned = access->Scan(
      source->EntryPage, std::nullopt, true, std::nullopt, true, false, [&](index::ByteView stored) {
        // A stored row is an 8-byte big-endian pk followed by the row image; anything shorter is
        // passed over.
        if (stored.size() < index::datapage::layout::kPKSize) return true;
        const std::uint64_t pk = LoadBE64(stored.data());
        const index::ByteView image = stored.subspan(index::datapage::layout::kPKSize);
        std::optional<Bytes> key = extractIndexKey(image, meta, fields, 0, versions);
        if (!key) return true;
        Result<PageID> res = handler->Insert(handle_, entry, *key, pk, image, key->size());
        if (!res) {
          failed = Fail(res.error());
          return false;
        }
        return true;
      });
  // A scan error is returned ahead of an insert error.
  if (!scanned) return Fail(scanned.error());
  if (!failed) return Fail(failed.error());
  return entry;
}

std::optional<index::RowRef> IndexMetaPage::FindRowByPK(std::uint64_t pk) const {
  const IndexMeta* primary = primaryIndex();
  index::PrimaryAccess* access = primaryAccess();
  if (primary == nullptr || access == nullptr) return std::nullopt;
  // The primary record's entry page is where the access path starts its search.
  return access->FindByPK(primary->EntryPage, pk);
}

std::optional<Bytes> IndexMetaPage::ResolveByPK(std::uint64_t pk,
                                                const std::vector<types::FieldInfo>& /*fields*/) const {
  std::optional<index::RowRef> row = FindRowByPK(pk);
  if (!row) return std::nullopt;
  // Copying the bytes lets the result outlive the view into the page.
  return Bytes(row->stored.begin(), row->stored.end());
}

Status IndexMetaPage::setEntryPage(std::size_t at, PageID entry) {
  // Memory is changed before the page write, so a failed save still leaves the new entry page in
  // this copy. No bounds check is made on `at`.
  metas_[at].EntryPage = entry;
  return saveMeta(metas_[at]);
}

Status IndexMetaPage::saveMeta(const IndexMeta& meta) const {
  const std::string name = meta.Name();
  std::unordered_set<PageID> seen;
  auto buf = page::NewPageBuf();
  for (PageID id = hdr_.PageID; id != 0 && seen.insert(id).second;) {
    if (Status st = handle_.ReadPage(id, *buf); !st) return st;
    const std::uint32_t used = UsedBytes(*buf);
    for (std::uint32_t off = hdrSize_; off + metaSize_ <= used; off += metaSize_) {
      auto rec = std::span(*buf).subspan(off, metaSize_);
      if (!IndexMeta::Decode(rec).IsDeleted() &&
          util::BytesToString(rec.first(index_meta::kNameLen)) == name) {
        meta.Encode(rec);
        return handle_.SavePage(id, *buf);
      }
    }
    id = PageHdr::Decode(*buf).NextPage;
  }
  // No matching record is a success that writes nothing.
  return {};
}

const IndexMeta* IndexMetaPage::findIndex(std::string_view name) const {
  // The name is cut to 24 bytes so that a longer name finds the record it was stored as.
  const std::string stored(name.substr(0, index_meta::kNameLen));
  for (const IndexMeta& m : metas_) {
    if (!m.IsDeleted() && m.Name() == stored) return &m;
  }
  return nullptr;
}

Status IndexMetaPage::dropRecord(const IndexMeta& meta) {
  const std::string name = meta.Name();
  std::unordered_set<PageID> seen;
  for (PageID id = hdr_.PageID; id != 0 && seen.insert(id).second;) {
    // The page buffer comes from `Modify` and is changed in place; the deleted bit set below goes
    // into that buffer.
    Result<page::PageBuf*> buf = handle_.Modify(id, /*fresh=*/false);
    if (!buf) return Fail(buf.error());
    const std::uint32_t used = UsedBytes(**buf);
    for (std::uint32_t off = hdrSize_; off + metaSize_ <= used; off += metaSize_) {
      auto rec = std::span(**buf).subspan(off, metaSize_);
      if (!IndexMeta::Decode(rec).IsDeleted() &&
          util::BytesToString(rec.first(index_meta::kNameLen)) == name) {
        rec[index_meta::kFlag] |= 0x80;
        // The position is taken from the address, so `meta` must point into `metas_`. The name was
        // copied at the top because `meta` no longer refers to this record after the erase.
        const auto at = static_cast<std::size_t>(&meta - metas_.data());
        metas_.erase(metas_.begin() + static_cast<std::ptrdiff_t>(at));
        // Dropping the primary index clears the path, or opens one for the next row-storing
        // record.
        openPrimary();
        return {};
      }
    }
    id = PageHdr::Decode(**buf).NextPage;
  }
  return Fail(ErrIndexNotFound);
}

Status IndexMetaPage::InsertRow(const std::vector<types::FieldInfo>& fields, std::uint64_t pk,
                                std::span<const std::uint8_t> row, std::uint8_t activeVersion,
                                const std::vector<SchemaVersion>& versions,
                                const EntryMoved& moved) const {
  index::PrimaryAccess* access = primaryAccess();
  // Without an access path, `primary` stays nullptr, and a row-storing index then goes through its
  // handler in the loop below.
  const IndexMeta* primary = access != nullptr ? primaryIndex() : nullptr;
  std::optional<Bytes> primaryKey;
  if (primary != nullptr) {
    primaryKey = extractIndexKey(row, *primary, fields, activeVersion, versions);
    // The primary access path refuses a repeated key before it stores anything. When an
    // index stands before it in the catalog, that index would already hold the row, so
    // the key is looked up first (the usual catalog has the primary index first and
    // pays for one descent only).
    const IndexMeta* first = metas_.data();
    // Example: with `metas_` = [secondary, primary], primaryFirst is false, so the key is looked
    // up before the secondary index stores the row.
    const bool primaryFirst = std::all_of(first, primary, [](const IndexMeta& m) {
      return m.IsDeleted() || index::Compose().GetHandler(m.IndexType) == nullptr;
    });
    if (primaryKey && !primaryFirst && index::UniqueKeys(primary->IndexType)) {
      Result<std::optional<index::RowRef>> held = access->FindByKey(primary->EntryPage, *primaryKey);
      if (!held) return Fail(held.error());
      // A duplicate fails here, before any index has been changed.
      if (*held) return Fail(index::btree::ErrDuplicateKey);
    }
  }
  for (std::size_t at = 0; at < metas_.size(); ++at) {
    const IndexMeta& m = metas_[at];
    if (m.IsDeleted()) continue;
    PageID entry = m.EntryPage;
    if (&m == primary) {
      if (!primaryKey) continue;
      if (Status st = access->Insert(entry, *primaryKey, pk, row); !st) return st;
    } else {
      index::IndexHandler* handler = index::Compose().GetHandler(m.IndexType);
      if (handler == nullptr) continue;
      std::optional<Bytes> key = extractIndexKey(row, m, fields, activeVersion, versions);
      if (!key) continue;
      Result<PageID> res = handler->Insert(handle_, entry, *key, pk, row, key->size());
      if (!res) return Fail(res.error());
    }
    // A changed first page is reported with the record's position; this catalog is const and keeps
    // the old page.
    if (entry != m.EntryPage) {
      if (Status st = moved(at, entry); !st) return st;
    }
  }
  return {};
}

Status IndexMetaPage::RemoveRow(const std::vector<types::FieldInfo>& fields, std::uint64_t pk,
                                std::span<const std::uint8_t> row,
                                const std::vector<SchemaVersion>& versions,
                                const EntryMoved& moved) const {
  index::PrimaryAccess* access = primaryAccess();
  const IndexMeta* primary = access != nullptr ? primaryIndex() : nullptr;
  for (std::size_t at = 0; at < metas_.size(); ++at) {
    const IndexMeta& m = metas_[at];
    if (m.IsDeleted()) continue;
    index::IndexHandler* handler = index::Compose().GetHandler(m.IndexType);
    if (handler == nullptr) continue;
    // Keys are cut as `InsertRow` cut them, so the same bytes are removed; the version argument 0
    // has no effect.
    std::optional<Bytes> key = extractIndexKey(row, m, fields, 0, versions);
    if (!key) continue;
    PageID entry = m.EntryPage;
    // The primary index is changed through its access path, and every other index through its
    // handler.
    Status st = &m == primary ? access->Remove(entry, *key, pk)
                              : handler->Remove(handle_, entry, *key, pk);
    if (!st) return st;
    if (entry != m.EntryPage) {
      if (Status st = moved(at, entry); !st) return st;
    }
  }
  return {};
}

Status IndexMetaPage::RekeyRow(const std::vector<types::FieldInfo>& fields, std::uint64_t pk,
                               std::span<const std::uint8_t> oldRow,
                               std::span<const std::uint8_t> newRow,
                               const std::vector<SchemaVersion>& versions,
                               const EntryMoved& moved) const {
  const IndexMeta* primary = primaryIndex();
  for (std::size_t at = 0; at < metas_.size(); ++at) {
    const IndexMeta& m = metas_[at];
    // The primary index is left untouched by a rekey.
    if (m.IsDeleted() || &m == primary) continue;
    index::IndexHandler* handler = index::Compose().GetHandler(m.IndexType);
    if (handler == nullptr) continue;
    const std::optional<Bytes> oldKey = extractIndexKey(oldRow, m, fields, 0, versions);
    const std::optional<Bytes> newKey = extractIndexKey(newRow, m, fields, 0, versions);
    // Equal keys (both none, or the same bytes) need no change, as when an update touches only
    // other columns.
    if (oldKey == newKey) continue;
    PageID entry = m.EntryPage;
    // The old entry is removed before the new one is inserted, both at the same entry page.
    if (oldKey) {
      if (Status st = handler->Remove(handle_, entry, *oldKey, pk); !st) return st;
    }
    if (newKey) {
      Result<PageID> res = handler->Insert(handle_, entry, *newKey, pk, newRow, newKey->size());
      if (!res) return Fail(res.error());
    }
    if (entry != m.EntryPage) {
      if (Status st = moved(at, entry); !st) return st;
    }
  }
  return {};
}

std::size_t IndexMetaPage::ActiveIndexCount() const {
  return static_cast<std::size_t>(std::count_if(metas_.begin(), metas_.end(), [](const IndexMeta& m) {
    return !m.IsDeleted() && index::Compose().GetHandler(m.IndexType) != nullptr;
  }));
}

std::optional<Bytes> IndexMetaPage::extractIndexKey(
    std::span<const std::uint8_t> row, const IndexMeta& meta,
    const std::vector<types::FieldInfo>& fields, std::uint8_t /*activeVersion*/,
    const std::vector<SchemaVersion>& versions) const {
  if (meta.FieldCnt == 0 || row.empty()) return std::nullopt;
  // The row's first byte selects the schema version whose column order lays out the rest of the
  // row.
  const SchemaVersion* v = FindVersion(versions, row[0]);
  if (v == nullptr) return std::nullopt;
  const std::uint8_t keyColumn = meta.FieldIDs[0];
  std::size_t offset = 1;
  // Widths are summed in the version's column order; the dropped bit is cleared, so a dropped
  // column still takes up its width, and a position outside `fields` counts as width 0.
  for (std::uint8_t pos : v->FieldIndices) {
    const std::size_t width = pos < fields.size()
                                  ? types::GetSize(static_cast<types::FieldType>(
                                        fields[pos].FieldType & ~types::kDroppedBit))
                                  : 0;
    if (pos == keyColumn) {
      // Example: with columns of widths 8 and 4 before the key column, and a key column 2 bytes
      // wide, the key is bytes 13 and 14 (1 + 8 + 4 = 13).
      if (offset + width > row.size()) return std::nullopt;
      return Bytes(row.begin() + offset, row.begin() + offset + width);
    }
    offset += width;
  }
  // Reached when the row's version does not list the key column.
  return std::nullopt;
}

}  // namespace kyvo::core
