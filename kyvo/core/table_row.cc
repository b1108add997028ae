// Row images of a table: encoding under the active version, decoding under the row's own
// version, slot lookup, in-place comparison of slots with values, and row insertion.
#include <algorithm>

#include "kyvo/common/endian.h"
#include "kyvo/core/table.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

namespace {

using Row = std::span<const std::uint8_t>;

types::FieldType WithoutDroppedBit(types::FieldType t) {
  return static_cast<types::FieldType>(t & ~types::kDroppedBit);
}

bool IsIntegerType(types::FieldType t) { return t >= 1 && t <= 4; }

// The bit pattern of an integer value at the width of integer type `t`; none when the
// value is not of the type's value kind.
std::optional<std::uint64_t> ValueBits(types::FieldType t, const Value& v) {
  switch (t) {
    case 1:
      if (auto* x = std::get_if<std::uint8_t>(&v)) return *x;
      break;
    case 2:
      if (auto* x = std::get_if<std::int16_t>(&v)) return static_cast<std::uint16_t>(*x);
      break;
    case 3:
      if (auto* x = std::get_if<std::int32_t>(&v)) return static_cast<std::uint32_t>(*x);
      break;
    case 4:
      if (auto* x = std::get_if<std::uint64_t>(&v)) return *x;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The big-endian integer stored in the slot of integer type `t` at `offset`; none when
// the image is too short.
std::optional<std::uint64_t> StoredBits(Row row, std::size_t offset, types::FieldType t) {
  const std::size_t width = types::GetSize(t);
  if (offset > row.size() || row.size() - offset < width) return std::nullopt;
  const std::uint8_t* p = row.data() + offset;
  switch (t) {
    case 1:
      return p[0];
    case 2:
      return LoadBE16(p);
    case 3:
      return LoadBE32(p);
    case 4:
      return LoadBE64(p);
    default:
      return std::nullopt;
  }
}

// `b` without its trailing zero bytes.
std::span<const std::uint8_t> TrimZeros(std::span<const std::uint8_t> b) {
  std::size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) --n;
  return b.first(n);
}

// Compares two integer slots with `order` (-1: less, 1: greater); none when either side
// is unusable.
std::optional<bool> StrictOrder(Row row, std::size_t offset, types::FieldType t, const Value& v,
                                int order) {
  if (t < 2 || t > 4) return std::nullopt;
  const std::optional<std::uint64_t> stored = StoredBits(row, offset, t);
  const std::optional<std::uint64_t> given = ValueBits(t, v);
  if (!stored || !given) return std::nullopt;
  return order > 0 ? *stored > *given : *stored < *given;
}

// Writes `v` into `slot` as a value of type `t` (bit 7 cleared). A value of another kind
// leaves the slot zero.
void WriteSlot(std::span<std::uint8_t> slot, types::FieldType t, const Value& v) {
  if (IsIntegerType(t)) {
    const std::optional<std::uint64_t> bits = ValueBits(t, v);
    if (!bits || slot.size() < types::GetSize(t)) return;
    switch (t) {
      case 1:
        slot[0] = static_cast<std::uint8_t>(*bits);
        break;
      case 2:
        StoreBE16(slot.data(), static_cast<std::uint16_t>(*bits));
        break;
      case 3:
        StoreBE32(slot.data(), static_cast<std::uint32_t>(*bits));
        break;
      default:
        StoreBE64(slot.data(), *bits);
        break;
    }
    return;
  }
  if (const Bytes* b = std::get_if<Bytes>(&v)) {
    std::copy_n(b->begin(), std::min(b->size(), slot.size()), slot.begin());
  }
}

// Decodes a slot of type `t` (bit 7 clear).
Value ReadSlot(std::span<const std::uint8_t> slot, types::FieldType t) {
  switch (t) {
    case 1:
      return slot[0];
    case 2:
      return static_cast<std::int16_t>(LoadBE16(slot.data()));
    case 3:
      return static_cast<std::int32_t>(LoadBE32(slot.data()));
    case 4:
      return LoadBE64(slot.data());
    default:
      return Bytes(slot.begin(), slot.end());
  }
}

}  // namespace

std::size_t Table::getFieldSize(std::size_t position) const {
  if (position >= Field_.size()) return 0;
  return types::GetSize(WithoutDroppedBit(Field_[position].FieldType));
}

std::size_t Table::calcRowDataSize() const {
  std::size_t size = 1;
  if (const SchemaVersion* v = getVersion(activeVersion_)) {
    for (std::uint8_t pos : v->FieldIndices) size += getFieldSize(pos);
  }
  return size;
}

Bytes Table::serializeRow(const std::vector<types::FieldValue>& values) const {
  Bytes image(calcRowDataSize(), 0);
  image[0] = activeVersion_;
  const SchemaVersion* v = getVersion(activeVersion_);
  if (v == nullptr) return image;

  std::vector<int> positions;
  positions.reserve(values.size());
  for (const types::FieldValue& fv : values) positions.push_back(findFieldIndex(fv.FieldName));

  std::size_t offset = 1;
  for (std::uint8_t pos : v->FieldIndices) {
    const std::size_t width = getFieldSize(pos);
    auto it = std::ranges::find(positions, static_cast<int>(pos));
    if (it != positions.end()) {
      const types::FieldValue& fv = values[static_cast<std::size_t>(it - positions.begin())];
      WriteSlot(std::span(image).subspan(offset, width), WithoutDroppedBit(Field_[pos].FieldType),
                fv.Value);
    }
    offset += width;
  }
  return image;
}

std::vector<types::FieldValue> Table::deserializeRow(std::span<const std::uint8_t> row) const {
  std::vector<types::FieldValue> out;
  if (row.empty()) return out;
  const SchemaVersion* v = getVersion(row[0]);
  if (v == nullptr) return out;
  std::size_t offset = 1;
  for (std::uint8_t pos : v->FieldIndices) {
    const std::size_t width = getFieldSize(pos);
    if (pos < Field_.size() && !util::IsHighBitSet(Field_[pos].FieldType) &&
        offset + width <= row.size()) {
      out.push_back(types::FieldValue{Field_[pos].FieldName,
                                      ReadSlot(row.subspan(offset, width), Field_[pos].FieldType)});
    }
    offset += width;
  }
  return out;
}

std::optional<std::uint16_t> Table::getVersionedOffset(std::span<const std::uint8_t> row,
                                                       int position) const {
  if (row.empty() || position < 0) return std::nullopt;
  const versionLayout* l = layoutOf(row[0]);
  if (l == nullptr || static_cast<std::size_t>(position) >= l->offsets.size()) return std::nullopt;
  const std::uint16_t offset = l->offsets[static_cast<std::size_t>(position)];
  if (offset == 0) return std::nullopt;
  return offset;
}

std::optional<Value> Table::readColumn(std::span<const std::uint8_t> row, int position) const {
  const std::optional<std::uint16_t> offset = getVersionedOffset(row, position);
  if (!offset) return std::nullopt;
  const auto pos = static_cast<std::size_t>(position);
  if (util::IsHighBitSet(Field_[pos].FieldType)) return std::nullopt;
  const std::size_t width = getFieldSize(pos);
  if (std::size_t{*offset} + width > row.size()) return std::nullopt;
  return ReadSlot(row.subspan(*offset, width), Field_[pos].FieldType);
}

bool Table::compareValue(std::span<const std::uint8_t> row, std::size_t offset,
                         types::FieldType type, const Value& value) {
  if (IsIntegerType(type)) {
    const std::optional<std::uint64_t> stored = StoredBits(row, offset, type);
    const std::optional<std::uint64_t> given = ValueBits(type, value);
    return stored && given && *stored == *given;
  }
  const std::size_t width = types::GetSize(type);
  if (width == 0 || offset > row.size() || row.size() - offset < width) return false;
  const auto stored = TrimZeros(row.subspan(offset, width));
  std::span<const std::uint8_t> given;
  if (const Bytes* b = std::get_if<Bytes>(&value)) {
    given = TrimZeros(*b);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    given = std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  } else {
    return false;
  }
  return std::ranges::equal(stored, given);
}

bool Table::compareGreaterOrEqual(std::span<const std::uint8_t> row, std::size_t offset,
                                  types::FieldType type, const Value& value) {
  return StrictOrder(row, offset, type, value, 1).value_or(false) ||
         compareValue(row, offset, type, value);
}

bool Table::compareLessOrEqual(std::span<const std::uint8_t> row, std::size_t offset,
                               types::FieldType type, const Value& value) {
  return StrictOrder(row, offset, type, value, -1).value_or(false) ||
         compareValue(row, offset, type, value);
}

bool Table::compareGreater(std::span<const std::uint8_t> row, std::size_t offset,
                           types::FieldType type, const Value& value) {
  return StrictOrder(row, offset, type, value, 1).value_or(false);
}

bool Table::compareLess(std::span<const std::uint8_t> row, std::size_t offset,
                        types::FieldType type, const Value& value) {
  return StrictOrder(row, offset, type, value, -1).value_or(false);
}

Result<std::uint64_t> Table::InsertRow(const std::vector<types::FieldValue>& values) {
  auto latch = handle_.Lock();
  const Bytes image = serializeRow(values);
  return storeRow(image);
}

Result<std::uint64_t> Table::InsertRowImage(std::span<const std::uint8_t> image) {
  auto latch = handle_.Lock();
  if (image.empty() || image[0] != activeVersion_ || image.size() != calcRowDataSize()) {
    return Fail(ErrRowImage);
  }
  return storeRow(image);
}

Result<std::uint64_t> Table::storeRow(std::span<const std::uint8_t> image) {
  const std::uint64_t pk = info_.TotalRows + 1;
  bool stored = false;
  Status st = indexMeta_.InsertRow(Field_, pk, image, activeVersion_, versions_, &stored);
  if (!st && !stored) return Fail(st.error());
  // A row the primary index holds is counted even when a later index refused it:
  // otherwise the next pk would repeat this one and every later insert would fail.
  ++info_.TotalRows;
  recordChanged_ = true;
  if (!st) return Fail(st.error());
  return pk;
}
}  // namespace kyvo::core
