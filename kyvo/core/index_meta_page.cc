/*
 * Keeps a table's index catalog: fixed-size metadata records stored after a header on a chain of
 * pages linked through `NextPage`. `Init` walks the chain once, keeps the records not flagged as
 * deleted in `metas_`, and remembers the last page reached. `CreateIndex` appends a record to that
 * last page, or links a fresh page when it is full. `InsertRow` passes a row to the handler of
 * each live index. When a handler moves an index's entry page, `saveMeta` rewrites that record on
 * disk, finding it by its stored name. `extractIndexKey` cuts the leading column's bytes out of a
 * row image, using the schema version named by the row's first byte.
 */
#include "kyvo/core/index_meta_page.h"

#include <algorithm>
#include <unordered_set>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

using page::kPageSize;
using page::PageBuf;
using page::PageHdr;
using page::PageID;

// Reads the fields at their fixed `index_meta` offsets, with page ids little-endian; `b` must span
// the whole record.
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
  // The record is zeroed first, so any byte not covered by a field is stored as 0.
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

// A record counts as deleted when the high bit of `Flag` is set.
bool IndexMeta::IsDeleted() const { return util::IsHighBitSet(Flag); }

namespace {

// UseSize of a catalog page, limited to the page so record walks stay inside it.
std::uint32_t UsedBytes(const PageBuf& buf) {
  // Without the clamp, a damaged `UseSize` would let the record loops read past the buffer.
  return std::min<std::uint32_t>(PageHdr::Decode(buf).UseSize, kPageSize);
}

// The name field `name` would be stored as: its first 24 bytes, zero-filled.
std::array<std::uint8_t, index_meta::kNameLen> StoredNameField(std::string_view name) {
  std::array<std::uint8_t, index_meta::kNameLen> field{};
  // Names longer than the field are cut, so two names sharing their first 24 bytes are stored
  // identically.
  std::copy_n(name.begin(), std::min(name.size(), field.size()), field.begin());
  return field;
}

}  // namespace

// All cached state is reset first. With `first` 0 the catalog has no page yet, and `hdr_.PageID` 0
// later tells `CreateIndex` to allocate one.
void IndexMetaPage::Init(PageID first) {
  metas_.clear();
  primaryDPs.reset();
  hdr_ = PageHdr{.Type = page::PageTypeIndexMeta, .PageID = first};
  hdrSize_ = static_cast<std::uint32_t>(index_meta::kFirstRecord);
  metaSize_ = static_cast<std::uint32_t>(index_meta::kSize);
  lastPageID_ = first;
  if (first == 0) return;

  // A damaged chain may loop back on itself; every page is visited at most once.
  std::unordered_set<PageID> seen;
  auto buf = page::NewPageBuf();
  for (PageID id = first; id != 0 && seen.insert(id).second;) {
    lastPageID_ = id;
    buf->fill(0);
    // A failed read ends the walk. Records loaded so far stay in `metas_`, and `lastPageID_` stays
    // on the unreadable page.
    if (!handle_.ReadPage(id, *buf)) return;
    const std::uint32_t used = UsedBytes(*buf);
    // Only whole records between the header and `used` are decoded, and a trailing partial record
    // is ignored. Deleted records still occupy their slots.
    for (std::uint32_t off = hdrSize_; off + metaSize_ <= used; off += metaSize_) {
      IndexMeta m = IndexMeta::Decode(std::span(*buf).subspan(off, metaSize_));
      if (!m.IsDeleted()) metas_.push_back(m);
    }
    id = PageHdr::Decode(*buf).NextPage;
  }
}

std::pair<std::unique_ptr<PageBuf>, PageHdr> IndexMetaPage::InitHeader(PageID id) {
  auto buf = page::NewPageBuf();
  // A `UseSize` equal to the header size marks the page as holding no records. The page is saved
  // at once, and the save's result is not checked.
  PageHdr h{.Type = page::PageTypeIndexMeta, .PageID = id, .UseSize = hdrSize_};
  h.Encode(*buf);
  (void)handle_.SavePage(id, *buf);
  return {std::move(buf), h};
}

Result<IndexMeta> IndexMetaPage::CreateIndex(std::string_view name, std::uint8_t indexType,
                                             std::span<const std::uint8_t> fieldIDs) {
  // The count is stored in one byte; a list of 256 columns would read as 0.
  const auto count = static_cast<std::uint8_t>(fieldIDs.size());
  if (count == 0 || count > index_meta::kMaxFields) return Fail(ErrIndexFieldCount);

  IndexMeta m;
  m.IndexName = StoredNameField(name);
  // Duplicates are detected on the stored, possibly cut, form of the name, which is the form that
  // `saveMeta` later matches.
  const std::string stored = m.Name();
  for (const IndexMeta& other : metas_) {
    if (!other.IsDeleted() && other.Name() == stored) return Fail(ErrIndexExists);
  }
  m.IndexType = indexType;
  m.FieldCnt = count;
  std::copy_n(fieldIDs.begin(), count, m.FieldIDs.begin());

  std::unique_ptr<PageBuf> buf;
  PageID pageID = 0;
  // An existing catalog appends to the last page of the chain; an empty catalog gets its first
  // page here.
  if (hdr_.PageID != 0) {
    buf = page::NewPageBuf();
    Status st = handle_.ReadPage(lastPageID_, *buf);
    if (!st) return Fail(st.error());
    pageID = lastPageID_;
  } else {
    pageID = handle_.NewPage();
    buf = InitHeader(pageID).first;
    hdr_.PageID = pageID;
    lastPageID_ = pageID;
  }

  PageHdr h = PageHdr::Decode(*buf);
  // A page with no room for one more record, or with a `UseSize` below the header, gets a
  // successor. The old page's `NextPage` is set and saved before the new page takes the record.
  if (h.UseSize < hdrSize_ || h.UseSize + metaSize_ > kPageSize) {
    const PageID next = handle_.NewPage();
    auto fresh = InitHeader(next);
    h.NextPage = next;
    h.Encode(*buf);
    (void)handle_.SavePage(pageID, *buf);
    buf = std::move(fresh.first);
    h = fresh.second;
    pageID = next;
    lastPageID_ = next;
  }

  // The record goes at the current end of the used bytes, and `UseSize` then grows by one record.
  m.Encode(std::span(*buf).subspan(h.UseSize, metaSize_));
  h.UseSize += metaSize_;
  h.Encode(*buf);
  (void)handle_.SavePage(pageID, *buf);
  // `metas_` is updated whether or not the page saves succeeded, since their results are not
  // checked.
  metas_.push_back(m);
  return m;
}

void IndexMetaPage::saveMeta(const IndexMeta& meta) {
  const std::string name = meta.Name();
  std::unordered_set<PageID> seen;
  auto buf = page::NewPageBuf();
  // The `seen` set stops the walk at a page already visited, so a chain that loops cannot make it
  // run forever.
  for (PageID id = hdr_.PageID; id != 0 && seen.insert(id).second;) {
    if (!handle_.ReadPage(id, *buf)) return;
    const std::uint32_t used = UsedBytes(*buf);
    for (std::uint32_t off = hdrSize_; off + metaSize_ <= used; off += metaSize_) {
      auto rec = std::span(*buf).subspan(off, metaSize_);
      // The first record in chain order whose stored name equals `name` is overwritten; the
      // record's flag is not consulted.
      if (util::BytesToString(rec.first(index_meta::kNameLen)) == name) {
        meta.Encode(rec);
        (void)handle_.SavePage(id, *buf);
        return;
      }
    }
    id = PageHdr::Decode(*buf).NextPage;
  }
}

Status IndexMetaPage::InsertRow(const std::vector<types::FieldInfo>& fields, std::uint64_t pk,
                                std::span<const std::uint8_t> row, std::uint8_t activeVersion,
                                const std::vector<SchemaVersion>& versions, bool* primaryStored) {
  primaryDPs.reset();
  // The primary index is the first live record of type 1 or 2, as for the lookup by pk.
  const auto primary = std::find_if(metas_.begin(), metas_.end(), [](const IndexMeta& m) {
    return !m.IsDeleted() &&
           (m.IndexType == page::IndexTypePrimary || m.IndexType == page::IndexTypeTime);
  });
  // A key the primary-key tree already holds is refused before any index stores
  // anything, so a refused row leaves no page or entry behind.
  if (primary != metas_.end() && primary->IndexType == page::IndexTypePrimary) {
    if (std::optional<Bytes> key =
            extractIndexKey(row, *primary, fields, activeVersion, versions)) {
      Result<std::optional<PageID>> held =
          index::btree::BTreePKLookup(primary->EntryPage, *key, handle_);
      if (!held) return Fail(held.error());
      // A key already present in the primary tree refuses the row before any handler has run.
      if (*held) return Fail(index::btree::ErrDuplicateKey);
    }
  }
  // Each live index that has a handler and yields a key receives the row. A handler failure
  // returns at once, and the indexes handled earlier keep their entries.
  for (auto it = metas_.begin(); it != metas_.end(); ++it) {
    IndexMeta& m = *it;
    if (m.IsDeleted()) continue;
    index::IndexHandler* handler = index::Compose().GetHandler(m.IndexType);
    if (handler == nullptr) continue;
    std::optional<Bytes> key = extractIndexKey(row, m, fields, activeVersion, versions);
    if (!key) continue;
    PageID entry = m.EntryPage;
    // `entry` may be changed by the handler; the comparison below detects a moved entry page,
    // which is then written back into the catalog.
    Result<PageID> res = handler->Insert(handle_, entry, *key, pk, row, key->size());
    if (!res) return Fail(res.error());
    if (it == primary && primaryStored != nullptr) *primaryStored = true;
    if (entry != m.EntryPage) {
      m.EntryPage = entry;
      saveMeta(m);
    }
  }
  return {};
}

std::optional<Bytes> IndexMetaPage::extractIndexKey(
    std::span<const std::uint8_t> row, const IndexMeta& meta,
    const std::vector<types::FieldInfo>& fields, std::uint8_t /*activeVersion*/,
    const std::vector<SchemaVersion>& versions) const {
  // Only `FieldIDs[0]`, the leading column, forms the key. The row's own version byte chooses the
  // layout, and `activeVersion` is not used.
  if (meta.FieldCnt == 0 || row.empty()) return std::nullopt;
  const SchemaVersion* v = FindVersion(versions, row[0]);
  if (v == nullptr) return std::nullopt;
  const std::uint8_t keyColumn = meta.FieldIDs[0];
  std::size_t offset = 1;
  // Offsets are summed over the version's column order, starting after the version byte. Example:
  // columns [0, 2], where column 0 is 4 bytes wide and key column 2 is 8 bytes wide, give a key
  // from bytes 5 to 12. A position beyond `fields` counts as width 0.
  for (std::uint8_t pos : v->FieldIndices) {
    const std::size_t width = pos < fields.size()
                                  ? types::GetSize(static_cast<types::FieldType>(
                                        fields[pos].FieldType & ~types::kDroppedBit))
                                  : 0;
    if (pos == keyColumn) {
      // A row too short to hold the whole column yields no key, so the index is skipped.
      if (offset + width > row.size()) return std::nullopt;
      return Bytes(row.begin() + offset, row.begin() + offset + width);
    }
    offset += width;
  }
  return std::nullopt;
}

}  // namespace kyvo::core
