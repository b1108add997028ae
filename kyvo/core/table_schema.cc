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

types::FieldType WithoutDroppedBit(types::FieldType t) {
  return static_cast<types::FieldType>(t & ~types::kDroppedBit);
}

// Whether the column at `position` keys a live index that stores rows (the primary-key
// or time index): such an index stores a row only through its key.
bool KeysPrimaryIndex(const IndexMetaPage& catalog, std::uint8_t position) {
  return std::any_of(catalog.metas().begin(), catalog.metas().end(), [&](const IndexMeta& m) {
    return !m.IsDeleted() &&
           index::StoresRows(m.IndexType) &&
           m.FieldCnt > 0 && m.FieldIDs[0] == position;
  });
}

}  // namespace

const SchemaVersion* Table::getVersion(std::uint8_t number) const {
  const versionLayout* l = layoutOf(number);
  return l != nullptr ? l->version : nullptr;
}

const Table::versionLayout* Table::layoutOf(std::uint8_t number) const {
  if (!layoutsValid_) {
    layouts_.clear();
    layoutIndex_.fill(-1);
    layouts_.reserve(versions_.size());
    for (const SchemaVersion& v : versions_) {
      // The first version of a number wins, as FindVersion has it.
      if (layoutIndex_[v.Version] >= 0) continue;
      versionLayout l;
      l.version = &v;
      l.offsets.assign(Field_.size(), 0);
      std::size_t offset = 1;
      for (std::uint8_t pos : v.FieldIndices) {
        // The first occurrence of a column in a version is where readers find it.
        if (pos < Field_.size() && l.offsets[pos] == 0 && offset <= 0xFFFF) {
          l.offsets[pos] = static_cast<std::uint16_t>(offset);
        }
        offset += getFieldSize(pos);
      }
      layoutIndex_[v.Version] = static_cast<std::int16_t>(layouts_.size());
      layouts_.push_back(std::move(l));
    }
    layoutsValid_ = true;
  }
  const std::int16_t at = layoutIndex_[number];
  return at < 0 ? nullptr : &layouts_[static_cast<std::size_t>(at)];
}

std::vector<std::string> Table::GetActiveFieldNames() const {
  auto latch = handle_.Lock();  // a schema change or a rollback rewrites the lists
  std::vector<std::string> names;
  const SchemaVersion* v = getVersion(activeVersion_);
  if (v == nullptr) return names;
  for (std::uint8_t pos : v->FieldIndices) {
    if (pos < Field_.size() && !util::IsHighBitSet(Field_[pos].FieldType)) {
      names.push_back(Field_[pos].FieldName);
    }
  }
  return names;
}

std::optional<types::FieldType> Table::GetActiveFieldType(std::string_view name) const {
  auto latch = handle_.Lock();  // as in GetActiveFieldNames
  for (const types::FieldInfo& f : Field_) {
    if (f.FieldName == name && !util::IsHighBitSet(f.FieldType)) return f.FieldType;
  }
  return std::nullopt;
}

int Table::findFieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < Field_.size(); ++i) {
    if (Field_[i].FieldName == name) return static_cast<int>(i);
  }
  return -1;
}

const types::FieldInfo* Table::findFieldByName(std::string_view name) const {
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string wanted = util::BytesToString(bytes(name));
  for (const types::FieldInfo& f : Field_) {
    if (util::BytesToString(bytes(f.FieldName)) == wanted) return &f;
  }
  return nullptr;
}

void Table::appendVersion(std::vector<std::uint8_t> columns) {
  activeVersion_ = static_cast<std::uint8_t>(activeVersion_ + 1);
  versions_.push_back(SchemaVersion{activeVersion_, std::move(columns)});
  layoutsValid_ = false;
  ++schemaGeneration_;
}

namespace {

// Whether another version can be made: its number must not wrap to 0 and the version
// count must still fit its byte.
bool VersionsFull(std::size_t count, std::uint8_t active) {
  return count >= kMaxVersions || active == 0xFF;
}

}  // namespace

Status Table::AddField(types::FieldType type, std::string_view name) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return st;
  const types::FieldInfo* found = findFieldByName(name);
  if (found != nullptr && !util::IsHighBitSet(found->FieldType)) return Fail(ErrFieldExists);
  if (found == nullptr) {
    if (name.size() > kMaxFieldNameLen) return Fail(ErrFieldNameTooLong);
    if (Field_.size() >= kMaxTableFields) return Fail(ErrTooManyFields);
  }
  if (VersionsFull(versions_.size(), activeVersion_)) return Fail(ErrTooManyVersions);

  // A revived column keeps its old type; a new one never starts out dropped.
  const std::size_t position =
      found != nullptr ? static_cast<std::size_t>(found - Field_.data()) : Field_.size();
  const types::FieldType newType = WithoutDroppedBit(found != nullptr ? found->FieldType : type);
  if (kPKSize + calcRowDataSize() + types::GetSize(newType) > kMaxStoredRowSize) {
    return Fail(ErrRowTooLarge);
  }

  if (found != nullptr) {
    Field_[position].FieldType = newType;
  } else {
    Field_.push_back(types::FieldInfo{newType, std::string(name)});
    info_.FieldCount = static_cast<std::uint8_t>(Field_.size());
  }
  ++info_.ActiveFieldCount;

  const SchemaVersion* active = getVersion(activeVersion_);
  std::vector<std::uint8_t> columns = active ? active->FieldIndices : std::vector<std::uint8_t>{};
  columns.push_back(static_cast<std::uint8_t>(position));
  appendVersion(std::move(columns));

  if (Status st = writeSchema(); !st) return st;
  return saveTableInfo();
}

Status Table::DropField(std::string_view name) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return st;
  auto it = std::find_if(Field_.begin(), Field_.end(), [&](const types::FieldInfo& f) {
    return !util::IsHighBitSet(f.FieldType) && f.FieldName == name;
  });
  if (it == Field_.end()) return Fail(ErrFieldNotFound);
  const auto position = static_cast<std::uint8_t>(it - Field_.begin());
  if (KeysPrimaryIndex(indexMeta_, position)) return Fail(ErrDropKeyColumn);
  if (VersionsFull(versions_.size(), activeVersion_)) return Fail(ErrTooManyVersions);

  it->FieldType = static_cast<types::FieldType>(it->FieldType | types::kDroppedBit);
  if (info_.ActiveFieldCount > 0) --info_.ActiveFieldCount;

  const SchemaVersion* active = getVersion(activeVersion_);
  std::vector<std::uint8_t> columns = active ? active->FieldIndices : std::vector<std::uint8_t>{};
  std::erase(columns, position);
  appendVersion(std::move(columns));

  if (Status st = writeSchema(); !st) return st;
  return saveTableInfo();
}

Bytes Table::serializeSchema() const { return EncodeSchemaText(activeVersion_, Field_, versions_); }

Status Table::writeSchema() {
  using namespace schema_chunk;
  const Bytes text = serializeSchema();
  const std::size_t allocSize = info_.FieldAllocateSize;
  if (allocSize <= kTrailerSize) return Fail(ErrSchemaAreaTooSmall);

  // The overflow pages written before, in chain order, to be reused before new ones are
  // taken. The walk follows the slot trailers from FirstOverflow to LastOverflow.
  std::vector<page::PageID> chain;
  {
    // The directory page is never part of the chain, even in a damaged file.
    std::unordered_set<page::PageID> seen{tablePageID_};
    for (page::PageID id = info_.FirstOverflow;
         id != 0 && chain.size() < kMaxChunks && seen.insert(id).second;) {
      chain.push_back(id);
      if (id == info_.LastOverflow) break;
      Result<HeapPage> p = LoadHeapPage(handle_, id);
      if (!p) break;
      const std::int64_t end = SlotTextEnd(kOverflowStart, allocSize);
      if (end < 0 || end + kTrailerSize > page::kPageSize) break;
      id = LoadLE32(p->Get().data() + end + kNextPage);
    }
  }

  page::PageID pageID = tablePageID_;
  std::size_t start = tableStartOffset_ + table_info::kSize;
  std::size_t written = 0;
  auto buf = page::NewPageBuf();
  for (std::size_t slot = 0; slot < kMaxChunks; ++slot) {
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
    const std::size_t n = std::min(slotEnd - start, text.size() - written);
    std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(written), n, buf->begin() + start);
    std::fill(buf->begin() + start + n, buf->begin() + slotEnd, std::uint8_t{0});
    written += n;
    curOffset_ = FieldOffset{pageID, static_cast<std::uint16_t>(start),
                             static_cast<std::uint16_t>(start + n)};

    page::PageID next = 0;
    if (written < text.size()) {
      if (slot < chain.size()) {
        next = chain[slot];
      } else {
        HeapPage fresh = NewHeapPage(handle_, page::PageTypeOverflow);
        if (Status st = fresh.Save(); !st) return st;
        next = fresh.ID();
        chain.push_back(next);
        if (info_.FirstOverflow == 0) info_.FirstOverflow = next;
        info_.LastOverflow = next;
      }
    }
    StoreLE32(buf->data() + slotEnd + kNextPage, next);
    StoreLE16(buf->data() + slotEnd + kNextStart,
              next == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(kOverflowStart));
    if (Status st = handle_.SavePage(pageID, *buf); !st) return st;
    if (next == 0) return {};
    pageID = next;
    start = kOverflowStart;
  }
  return Fail(ErrSchemaAreaTooSmall);
}

}  // namespace kyvo::core
