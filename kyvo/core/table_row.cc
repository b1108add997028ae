// Row images of a table: encoding under the active version, decoding under the row's own
// version, slot lookup, in-place comparison of slots with values, and row insertion. How
// each column type fills, reads and orders its slot is types::TypeOps's.
#include <algorithm>

#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

namespace {

using Row = std::span<const std::uint8_t>;

// Writes `v` into `slot` as a value of type `t` (bit 7 cleared); a value the type does
// not store leaves the slot zero.
void WriteSlot(std::span<std::uint8_t> slot, types::FieldType t, const Value& v) {
  if (const types::TypeOps* ops = types::OpsFor(t)) ops->EncodeSlot(slot, v);
}

// Decodes a slot of type `t` (bit 7 clear); a code the registry does not hold has an
// empty slot and decodes to empty bytes.
Value ReadSlot(std::span<const std::uint8_t> slot, types::FieldType t) {
  if (const types::TypeOps* ops = types::OpsFor(t)) return ops->DecodeSlot(slot);
  return Bytes(slot.begin(), slot.end());
}

// The slot of type `type` at `offset` compared with `value` in the type's own order;
// none for an unknown type, a short image or a value the type does not compare with.
std::optional<int> CompareStored(Row row, std::size_t offset, types::FieldType type,
                                 const Value& value) {
  const types::TypeOps* ops = types::OpsFor(type);
  return ops ? ops->CompareAt(row, offset, value) : std::nullopt;
}

}  // namespace

std::size_t Table::getFieldSize(std::size_t position) const {
  return state_->schema->fieldSize(position);
}

std::size_t Table::calcRowDataSize() const {
  const TableSchema& schema = *state_->schema;
  std::size_t size = 1;
  if (const SchemaVersion* v = schema.version(schema.activeVersion())) {
    for (std::uint8_t pos : v->FieldIndices) size += schema.fieldSize(pos);
  }
  return size;
}

Bytes Table::serializeRow(const std::vector<types::FieldValue>& values) const {
  const TableSchema& schema = *state_->schema;
  const std::vector<types::FieldInfo>& fields = schema.fields();
  Bytes image(calcRowDataSize(), 0);
  image[0] = schema.activeVersion();
  const SchemaVersion* v = schema.version(schema.activeVersion());
  if (v == nullptr) return image;

  std::vector<int> positions;
  positions.reserve(values.size());
  for (const types::FieldValue& fv : values) positions.push_back(findFieldIndex(fv.FieldName));

  std::size_t offset = 1;
  for (std::uint8_t pos : v->FieldIndices) {
    const std::size_t width = schema.fieldSize(pos);
    // A dropped column takes no value, even where a damaged version still lists it.
    auto it = std::ranges::find(positions, static_cast<int>(pos));
    if (it != positions.end() && !util::IsHighBitSet(fields[pos].FieldType)) {
      const types::FieldValue& fv = values[static_cast<std::size_t>(it - positions.begin())];
      WriteSlot(std::span(image).subspan(offset, width), fields[pos].FieldType, fv.Value);
    }
    offset += width;
  }
  return image;
}

std::vector<types::FieldValue> Table::deserializeRow(std::span<const std::uint8_t> row) const {
  std::vector<types::FieldValue> out;
  if (row.empty()) return out;
  const TableSchema& schema = *state_->schema;
  const std::vector<types::FieldInfo>& fields = schema.fields();
  const SchemaVersion* v = schema.version(row[0]);
  if (v == nullptr) return out;
  std::size_t offset = 1;
  for (std::uint8_t pos : v->FieldIndices) {
    const std::size_t width = schema.fieldSize(pos);
    if (pos < fields.size() && !util::IsHighBitSet(fields[pos].FieldType) &&
        offset + width <= row.size()) {
      out.push_back(types::FieldValue{fields[pos].FieldName,
                                      ReadSlot(row.subspan(offset, width), fields[pos].FieldType)});
    }
    offset += width;
  }
  return out;
}

std::optional<std::uint16_t> Table::getVersionedOffset(std::span<const std::uint8_t> row,
                                                       int position) const {
  if (row.empty()) return std::nullopt;
  return state_->schema->offsetOf(row[0], position);
}

std::optional<Value> Table::readColumn(std::span<const std::uint8_t> row, int position) const {
  const std::optional<std::uint16_t> offset = getVersionedOffset(row, position);
  if (!offset) return std::nullopt;
  const auto pos = static_cast<std::size_t>(position);
  const types::FieldInfo& field = Fields()[pos];
  if (util::IsHighBitSet(field.FieldType)) return std::nullopt;
  const std::size_t width = getFieldSize(pos);
  if (std::size_t{*offset} + width > row.size()) return std::nullopt;
  return ReadSlot(row.subspan(*offset, width), field.FieldType);
}

bool Table::compareValue(std::span<const std::uint8_t> row, std::size_t offset,
                         types::FieldType type, const Value& value) {
  return CompareStored(row, offset, type, value) == 0;
}

bool Table::compareGreaterOrEqual(std::span<const std::uint8_t> row, std::size_t offset,
                                  types::FieldType type, const Value& value) {
  const std::optional<int> c = CompareStored(row, offset, type, value);
  return c && *c >= 0;
}

bool Table::compareLessOrEqual(std::span<const std::uint8_t> row, std::size_t offset,
                               types::FieldType type, const Value& value) {
  const std::optional<int> c = CompareStored(row, offset, type, value);
  return c && *c <= 0;
}

bool Table::compareGreater(std::span<const std::uint8_t> row, std::size_t offset,
                           types::FieldType type, const Value& value) {
  const std::optional<int> c = CompareStored(row, offset, type, value);
  return c && *c > 0;
}

bool Table::compareLess(std::span<const std::uint8_t> row, std::size_t offset,
                        types::FieldType type, const Value& value) {
  const std::optional<int> c = CompareStored(row, offset, type, value);
  return c && *c < 0;
}

Result<std::uint64_t> Table::InsertRow(const std::vector<types::FieldValue>& values) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return Fail(st.error());
  const Bytes image = serializeRow(values);
  return storeRow(image);
}

Result<std::uint64_t> Table::InsertRowImage(std::span<const std::uint8_t> image) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return Fail(st.error());
  if (image.empty() || image[0] != activeVersion() || image.size() != calcRowDataSize()) {
    return Fail(ErrRowImage);
  }
  return storeRow(image);
}

Status Table::enterRow(std::uint64_t pk, std::span<const std::uint8_t> image) {
  // Pinned for the call: a moved entry page publishes a new state while the catalog
  // walks the indexes of this one.
  const std::shared_ptr<const TableState> cur = state_;
  const TableSchema& schema = *cur->schema;
  return cur->catalog->InsertRow(schema.fields(), pk, image, schema.activeVersion(),
                                 schema.versions(), entryMoved());
}

Result<std::uint64_t> Table::storeRow(std::span<const std::uint8_t> image) {
  const std::uint64_t pk = rows_.TotalRows + 1;
  // With one index there is nothing to undo: it stores the row or nothing. With more, a
  // later index failing must take the row out of the earlier ones too.
  std::optional<Statement> statement;
  if (state_->catalog->ActiveIndexCount() > 1) statement.emplace(*this);
  if (Status st = enterRow(pk, image); !st) return Fail(st.error());
  ++rows_.TotalRows;
  recordChanged_ = true;
  if (statement) statement->Keep();
  return pk;
}

Status Table::StoreNumberedRow(std::uint64_t pk, std::span<const std::uint8_t> image) {
  auto latch = handle_.Lock();
  return enterRow(pk, image);
}
}  // namespace kyvo::core
