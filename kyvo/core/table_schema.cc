// Schema versions of a table and their evolution: column lookups, adding, dropping and
// reviving columns, and writing the schema text back to the schema area and its chain
// of overflow pages.
#include <algorithm>
#include <unordered_set>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/schema_overflow_page.h"
#include "kyvo/core/catalog/schema_text.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/table.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

namespace {

// Clears the dropped bit so a dropped column keeps its type's width; fieldSize relies on this to
// leave older versions' offsets unchanged after a drop.
types::FieldType WithoutDroppedBit(types::FieldType t) {
  return static_cast<types::FieldType>(t & ~types::kDroppedBit);
}

// Whether the column at `position` keys a live index that stores rows (the primary-key
// or time index): such an index stores a row only through its key.
bool KeysPrimaryIndex(const IndexMetaPage& catalog, std::uint8_t position) {
  // Only the first key column of such an index counts, and deleted declarations are ignored. A
  // column that is only a later key column of a row-storing index is not caught here.
  return std::any_of(catalog.metas().begin(), catalog.metas().end(), [&](const IndexMeta& m) {
    return !m.IsDeleted() &&
           index::StoresRows(m.IndexType) &&
           m.FieldCnt > 0 && m.FieldIDs[0] == position;
  });
}

}  // namespace

// Builds one layout per distinct version number. layoutIndex_ maps the version byte to a layout,
// or -1 for none. Each layout maps a column position to its slot offset, with 0 meaning the
// version lacks that column. Offsets start at 1, after the version byte; for _id, Name and Age (8,
// 32, 8 bytes) they are 1, 9 and 41.
TableSchema::TableSchema(std::vector<types::FieldInfo> fields, std::uint8_t activeVersion,
                         std::vector<SchemaVersion> versions)
    : fields_(std::move(fields)), activeVersion_(activeVersion), versions_(std::move(versions)) {
  layoutIndex_.fill(-1);
  layouts_.reserve(versions_.size());
  for (std::size_t i = 0; i < versions_.size(); ++i) {
    const SchemaVersion& v = versions_[i];
    // The first version of a number wins, as FindVersion has it.
    if (layoutIndex_[v.Version] >= 0) continue;
    versionLayout l;
    l.version = i;
    l.offsets.assign(fields_.size(), 0);
    std::size_t offset = 1;
    for (std::uint8_t pos : v.FieldIndices) {
      // The first occurrence of a column in a version is where readers find it.
      if (pos < fields_.size() && l.offsets[pos] == 0 && offset <= 0xFFFF) {
        l.offsets[pos] = static_cast<std::uint16_t>(offset);
      }
      // fieldSize is 0 for an unknown position, so such an entry adds nothing to later offsets.
      offset += fieldSize(pos);
    }
    layoutIndex_[v.Version] = static_cast<std::int16_t>(layouts_.size());
    layouts_.push_back(std::move(l));
  }
}

// Out-of-range positions are 0 wide.
std::size_t TableSchema::fieldSize(std::size_t position) const {
  if (position >= fields_.size()) return 0;
  return types::GetSize(WithoutDroppedBit(fields_[position].FieldType));
}

const SchemaVersion* TableSchema::version(std::uint8_t number) const {
  const std::int16_t at = layoutIndex_[number];
  return at < 0 ? nullptr : &versions_[layouts_[static_cast<std::size_t>(at)].version];
}

// Gives nothing for an unknown version, a negative position, a position beyond the columns the
// layout was built with, or a column that version does not list.
std::optional<std::uint16_t> TableSchema::offsetOf(std::uint8_t number, int position) const {
  const std::int16_t at = layoutIndex_[number];
  if (at < 0 || position < 0) return std::nullopt;
  const versionLayout& l = layouts_[static_cast<std::size_t>(at)];
  if (static_cast<std::size_t>(position) >= l.offsets.size()) return std::nullopt;
  const std::uint16_t offset = l.offsets[static_cast<std::size_t>(position)];
  if (offset == 0) return std::nullopt;
  return offset;
}

const SchemaVersion* Table::getVersion(std::uint8_t number) const {
  return state_->schema->version(number);
}

std::vector<std::string> Table::GetActiveFieldNames() const {
  auto latch = handle_.Lock();  // the published state is replaced by a schema change
  std::vector<std::string> names;
  const TableSchema& schema = *state_->schema;
  const std::vector<types::FieldInfo>& fields = schema.fields();
  const SchemaVersion* v = schema.version(schema.activeVersion());
  if (v == nullptr) return names;
  // Only the active version's columns, in its order, that are live; a revived column appears where
  // it was appended.
  for (std::uint8_t pos : v->FieldIndices) {
    if (pos < fields.size() && !util::IsHighBitSet(fields[pos].FieldType)) {
      names.push_back(fields[pos].FieldName);
    }
  }
  return names;
}

std::optional<types::FieldType> Table::GetActiveFieldType(std::string_view name) const {
  auto latch = handle_.Lock();  // as in GetActiveFieldNames
  // Searches all columns, not just the active version's, passing over dropped ones; the first live
  // match wins.
  for (const types::FieldInfo& f : Fields()) {
    if (f.FieldName == name && !util::IsHighBitSet(f.FieldType)) return f.FieldType;
  }
  return std::nullopt;
}

// Dropped columns are included, so callers such as serializeRow test the dropped bit themselves;
// the first column with the name wins.
int Table::findFieldIndex(std::string_view name) const {
  const std::vector<types::FieldInfo>& fields = Fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].FieldName == name) return static_cast<int>(i);
  }
  return -1;
}

const types::FieldInfo* Table::findFieldByName(std::string_view name) const {
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Both sides pass through util::BytesToString before comparing, so the match is on the converted
  // forms. Dropped columns match too, which AddField relies on to revive them.
  const std::string wanted = util::BytesToString(bytes(name));
  for (const types::FieldInfo& f : Fields()) {
    if (util::BytesToString(bytes(f.FieldName)) == wanted) return &f;
  }
  return nullptr;
}

Status Table::publishSchema(std::vector<types::FieldInfo> fields,
                            std::vector<std::uint8_t> columns, std::uint8_t fieldCount,
                            std::uint8_t activeFieldCount) {
  // The new version number is the active one plus one, and the callers' VersionsFull check keeps
  // it from wrapping to 0. All old versions are carried over so existing rows still decode.
  std::shared_ptr<TableState> next = draft();
  const TableSchema& old = *state_->schema;
  const auto active = static_cast<std::uint8_t>(old.activeVersion() + 1);
  std::vector<SchemaVersion> versions = old.versions();
  versions.push_back(SchemaVersion{active, std::move(columns)});
  next->schema = std::make_shared<const TableSchema>(std::move(fields), active, std::move(versions));
  next->info.FieldCount = fieldCount;
  next->info.ActiveFieldCount = activeFieldCount;
  // The text is written from the new state, which then records where it went; it is
  // published whether or not the writes succeed (see AddField).
  Status written = writeSchema(*next);
  publish(std::move(next));
  ++schemaGeneration_;
  if (!written) return written;
  // The table record is saved only once the text is in place, because writeSchema may have changed
  // the overflow page fields of the new state's info.
  return saveTableInfo();
}

namespace {

// Whether another version can be made: its number must not wrap to 0 and the version
// count must still fit its byte.
bool VersionsFull(std::size_t count, std::uint8_t active) {
  return count >= kMaxVersions || active == 0xFF;
}

}  // namespace

// Adds a column, or revives a dropped one of the same name, by publishing a new version that lists
// the active columns plus this one at the end. Reviving skips the name-length and column-count
// limits because no new position is taken, and keeps the old type instead of `type`.
Status Table::AddField(types::FieldType type, std::string_view name) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return st;
  const std::shared_ptr<const TableState> cur = state_;
  const TableSchema& schema = *cur->schema;
  const std::vector<types::FieldInfo>& fields = schema.fields();
  const types::FieldInfo* found = findFieldByName(name);
  if (found != nullptr && !util::IsHighBitSet(found->FieldType)) return Fail(ErrFieldExists);
  if (found == nullptr) {
    if (name.size() > kMaxFieldNameLen) return Fail(ErrFieldNameTooLong);
    if (fields.size() >= kMaxTableFields) return Fail(ErrTooManyFields);
  }
  if (VersionsFull(schema.versions().size(), schema.activeVersion())) {
    return Fail(ErrTooManyVersions);
  }

  // A revived column keeps its old type; a new one never starts out dropped.
  const std::size_t position =
      found != nullptr ? static_cast<std::size_t>(found - fields.data()) : fields.size();
  const types::FieldType newType = WithoutDroppedBit(found != nullptr ? found->FieldType : type);
  // Adds the key size, the active version's image size and the new slot width. For example, the
  // 49-byte person image plus a 32-byte column is checked as kPKSize + 81.
  if (kPKSize + calcRowDataSize() + types::GetSize(newType) > kMaxStoredRowSize) {
    return Fail(ErrRowTooLarge);
  }

  std::vector<types::FieldInfo> next = fields;
  if (found != nullptr) {
    next[position].FieldType = newType;
  } else {
    next.push_back(types::FieldInfo{newType, std::string(name)});
  }
  const SchemaVersion* active = schema.version(schema.activeVersion());
  std::vector<std::uint8_t> columns = active ? active->FieldIndices : std::vector<std::uint8_t>{};
  columns.push_back(static_cast<std::uint8_t>(position));
  // A revived column already counts in FieldCount, while ActiveFieldCount grows either way.
  const auto fieldCount =
      found != nullptr ? cur->info.FieldCount : static_cast<std::uint8_t>(next.size());
  return publishSchema(std::move(next), std::move(columns), fieldCount,
                       static_cast<std::uint8_t>(cur->info.ActiveFieldCount + 1));
}

// Marks the column dropped instead of removing it, so its position, type and width stay and rows
// of older versions still decode. Only the new version leaves it out.
Status Table::DropField(std::string_view name) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return st;
  const std::shared_ptr<const TableState> cur = state_;
  const TableSchema& schema = *cur->schema;
  const std::vector<types::FieldInfo>& fields = schema.fields();
  auto it = std::find_if(fields.begin(), fields.end(), [&](const types::FieldInfo& f) {
    return !util::IsHighBitSet(f.FieldType) && f.FieldName == name;
  });
  if (it == fields.end()) return Fail(ErrFieldNotFound);
  const auto position = static_cast<std::uint8_t>(it - fields.begin());
  // A key column of a primary-key or time index is refused, since that index reaches rows only
  // through it.
  if (KeysPrimaryIndex(*cur->catalog, position)) return Fail(ErrDropKeyColumn);
  if (VersionsFull(schema.versions().size(), schema.activeVersion())) {
    return Fail(ErrTooManyVersions);
  }

  std::vector<types::FieldInfo> next = fields;
  next[position].FieldType =
      static_cast<types::FieldType>(next[position].FieldType | types::kDroppedBit);
  const std::uint8_t activeCount = cur->info.ActiveFieldCount;

  const SchemaVersion* active = schema.version(schema.activeVersion());
  std::vector<std::uint8_t> columns = active ? active->FieldIndices : std::vector<std::uint8_t>{};
  // std::erase removes every occurrence of the position from the copied list.
  std::erase(columns, position);
  return publishSchema(std::move(next), std::move(columns), cur->info.FieldCount,
                       activeCount > 0 ? static_cast<std::uint8_t>(activeCount - 1) : activeCount);
}

// Gives this table the source's schema object, column counts and row counters, then writes the
// schema text into this table's own area and publishes, in the same order as publishSchema. No new
// version is made.
Status Table::CopySchemaFrom(const Table& src) {
  auto latch = handle_.Lock();
  // Pin takes one snapshot of the source, so schema, counts and rows all come from the same state.
  const TableSnapshot from = src.Pin();
  std::shared_ptr<TableState> next = draft();
  next->schema = from.state->schema;
  next->info.FieldCount = from.state->info.FieldCount;
  next->info.ActiveFieldCount = from.state->info.ActiveFieldCount;
  rows_ = from.rows;
  Status written = writeSchema(*next);
  publish(std::move(next));
  ++schemaGeneration_;
  if (!written) return written;
  return saveTableInfo();
}

namespace {

// The one encoding used both by serializeSchema and for the text writeSchema stores.
Bytes SchemaTextOf(const TableSchema& schema) {
  return EncodeSchemaText(schema.activeVersion(), schema.fields(), schema.versions());
}

}  // namespace

Bytes Table::serializeSchema() const { return SchemaTextOf(*state_->schema); }

// Writes the schema text in slots. The first slot is in the directory page right after the table
// record; each later one starts at kOverflowStart of an overflow page. Each slot ends in a trailer
// giving the next page and its start offset, both 0 for the last slot. It updates s.curOffset and
// may set FirstOverflow and LastOverflow in s.info.
Status Table::writeSchema(TableState& s) const {
  using namespace schema_chunk;
  const Bytes text = SchemaTextOf(*s.schema);
  TableInfo& info = s.info;
  const std::size_t allocSize = info.FieldAllocateSize;
  // A slot no larger than its trailer could hold no text.
  if (allocSize <= kTrailerSize) return Fail(ErrSchemaAreaTooSmall);

  // The overflow pages written before, in chain order, to be reused before new ones are
  // taken. The walk follows the slot trailers from FirstOverflow to LastOverflow.
  std::vector<page::PageID> chain;
  {
    // The directory page is never part of the chain, even in a damaged file.
    std::unordered_set<page::PageID> seen{s.tablePageID};
    // The walk stops at a zero link, after kMaxChunks pages, at a page seen before, after
    // LastOverflow, at an unreadable page, or where the trailer would fall outside the page.
    for (page::PageID id = info.FirstOverflow;
         id != 0 && chain.size() < kMaxChunks && seen.insert(id).second;) {
      chain.push_back(id);
      if (id == info.LastOverflow) break;
      Result<HeapPage> p = LoadHeapPage(handle_, id);
      if (!p) break;
      // Every overflow slot starts at kOverflowStart, so the trailer sits at the same position on
      // each page of the chain.
      const std::int64_t end = SlotTextEnd(kOverflowStart, allocSize);
      if (end < 0 || end + kTrailerSize > page::kPageSize) break;
      id = LoadLE32(p->Get().data() + end + kNextPage);
    }
  }

  page::PageID pageID = s.tablePageID;
  std::size_t start = s.tableStartOffset + table_info::kSize;
  std::size_t written = 0;
  auto buf = page::NewPageBuf();
  for (std::size_t slot = 0; slot < kMaxChunks; ++slot) {
    // Slot 0 lives in the directory page and is read raw; later slots are overflow pages read as
    // heap pages.
    if (slot == 0) {
      if (Status st = handle_.ReadPage(pageID, *buf); !st) return st;
    } else {
      Result<HeapPage> p = LoadHeapPage(handle_, pageID);
      if (!p) return Fail(p.error());
      std::ranges::copy(p->Get(), buf->begin());
    }
    const std::int64_t end = SlotTextEnd(start, allocSize);
    if (end <= static_cast<std::int64_t>(start) || end + kTrailerSize > page::kPageSize) {
      return Fail(ErrSchemaAreaTooSmall);
    }
    const auto slotEnd = static_cast<std::size_t>(end);
    // For example, if SlotTextEnd leaves 200 bytes per slot, a 300-byte text puts 200 bytes in the
    // first slot and 100 in the second.
    const std::size_t n = std::min(slotEnd - start, text.size() - written);
    std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(written), n, buf->begin() + start);
    // Zeroing the rest of the slot clears what a longer earlier text left there.
    std::fill(buf->begin() + start + n, buf->begin() + slotEnd, std::uint8_t{0});
    written += n;
    // Overwritten on every slot, so it ends up naming the slot that holds the end of the text.
    s.curOffset = FieldOffset{pageID, static_cast<std::uint16_t>(start),
                             static_cast<std::uint16_t>(start + n)};

    page::PageID next = 0;
    if (written < text.size()) {
      // chain[slot] is the page after slot `slot`, since chain[0] follows the directory slot;
      // pages already linked are reused before any new one is taken.
      if (slot < chain.size()) {
        next = chain[slot];
      } else {
        HeapPage fresh = NewHeapPage(handle_, page::PageTypeOverflow);
        // The new page is saved before any trailer is made to point at it.
        if (Status st = fresh.Save(); !st) return st;
        next = fresh.ID();
        chain.push_back(next);
        if (info.FirstOverflow == 0) info.FirstOverflow = next;
        info.LastOverflow = next;
      }
    }
    // When the text ends in this slot the link is 0, so any further pages of the old chain are no
    // longer reached from this trailer.
    StoreLE32(buf->data() + slotEnd + kNextPage, next);
    StoreLE16(buf->data() + slotEnd + kNextStart,
              next == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(kOverflowStart));
    if (Status st = handle_.SavePage(pageID, *buf); !st) return st;
    if (next == 0) return {};
    pageID = next;
    start = kOverflowStart;
  }
  // Reached only when the text needs more than kMaxChunks slots.
  return Fail(ErrSchemaAreaTooSmall);
}

}  // namespace kyvo::core
