#include "kyvo/mapping/record_codec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/util/bytes.h"
#include "kyvo/mapping/convert.h"

namespace kyvo::internal {
namespace {

using core::types::FieldType;

bool IsIntegerType(FieldType t) { return t >= 1 && t <= 4; }
bool IsFixedBytesType(FieldType t) { return t >= 5 && t <= 9; }
bool IsBytesType(FieldType t) { return t >= 5 && t <= 10; }

// Whether entry `i` of AllFields is the key column the record does not hold.
bool IsImplicitKey(const ModelInfo& model, std::size_t i) {
  return !model.PKInStruct && static_cast<std::int64_t>(i) == model.PKIndex;
}

// The bytes a text or byte-sequence field holds, or none for other fields.
std::optional<std::span<const std::uint8_t>> FieldBytes(const RecordField& f, const void* addr) {
  if (f.kind == ValueKind::String) {
    const auto* s = static_cast<const std::string*>(addr);
    return std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  }
  if (f.type == &TypeOf<Bytes>()) {
    const auto* b = static_cast<const Bytes*>(addr);
    return std::span<const std::uint8_t>(*b);
  }
  return std::nullopt;
}

bool IsNumberKind(ValueKind k) {
  switch (k) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Int8:
    case ValueKind::Int16:
    case ValueKind::Int32:
    case ValueKind::Int64:
    case ValueKind::Uint:
    case ValueKind::Uint8:
    case ValueKind::Uint16:
    case ValueKind::Uint32:
    case ValueKind::Uint64:
    case ValueKind::Uintptr:
    case ValueKind::Float32:
    case ValueKind::Float64:
      return true;
    default:
      return false;
  }
}

bool IsIntegerKind(ValueKind k) {
  return IsNumberKind(k) && k != ValueKind::Bool && k != ValueKind::Float32 &&
         k != ValueKind::Float64;
}

// Writes the low `width` bytes of `bits` big-endian into `slot`.
void StoreBits(std::span<std::uint8_t> slot, std::uint64_t bits) {
  for (std::size_t i = slot.size(); i-- > 0;) {
    slot[i] = static_cast<std::uint8_t>(bits);
    bits >>= 8;
  }
}

// Writes the 64-bit pattern `bits` of a number, converted to `valueType`, into a zeroed
// slot of type `slotType`: cut to the width of an integer slot of exactly that type, or
// as 8 big-endian bytes into a fixed-width byte column; nothing otherwise.
void WriteNumber(std::span<std::uint8_t> slot, FieldType slotType, FieldType valueType,
                 std::uint64_t bits) {
  if (IsIntegerType(valueType)) {
    // An integer value fits only a slot of exactly its type.
    if (slotType != valueType || slot.size() != core::types::GetSize(valueType)) return;
    StoreBits(slot, bits);
    return;
  }
  if (!IsFixedBytesType(valueType) || !IsBytesType(slotType)) return;
  std::uint8_t be[8];
  StoreBE64(be, bits);
  std::memcpy(
      slot.data(), be,
      std::min({std::size_t{8}, std::size_t{core::types::GetSize(valueType)}, slot.size()}));
}

// Writes the value of field `f` at `addr`, converted to `valueType`, into a zeroed slot
// of type `slotType`: what normalizeValue followed by the row encoder writes.
void WriteField(std::span<std::uint8_t> slot, FieldType slotType, FieldType valueType,
                const RecordField& f, const void* addr) {
  if (IsIntegerType(valueType)) {
    WriteNumber(slot, slotType, valueType, IsNumberKind(f.kind) ? toUint64(f.type->Load(addr)) : 0);
    return;
  }
  if (!IsBytesType(valueType) || !IsBytesType(slotType)) return;
  const std::size_t valueWidth =
      IsFixedBytesType(valueType) ? core::types::GetSize(valueType) : SIZE_MAX;
  if (std::optional<std::span<const std::uint8_t>> bytes = FieldBytes(f, addr)) {
    const std::size_t n = std::min({bytes->size(), valueWidth, slot.size()});
    if (n > 0) std::memcpy(slot.data(), bytes->data(), n);
    return;
  }
  // A fixed-width byte column takes an integer as its 8 big-endian bytes.
  if (IsIntegerKind(f.kind)) WriteNumber(slot, slotType, valueType, toUint64(f.type->Load(addr)));
}

}  // namespace

std::optional<FieldPath> resolveField(std::string_view name, const RecordType& type) {
  // Breadth first through the embedded parts, as findField searches.
  struct Part {
    const RecordType* type;
    std::vector<const RecordField*> parts;
  };
  std::vector<Part> level{{&type, {}}};
  std::vector<Part> next;
  for (int depth = 0; !level.empty() && depth < 64; ++depth) {
    for (const Part& p : level) {
      for (const RecordField& f : p.type->fields()) {
        if (f.name == name) return FieldPath{p.parts, &f};
      }
    }
    next.clear();
    for (const Part& p : level) {
      for (const RecordField& f : p.type->fields()) {
        if (f.embedded && f.type != nullptr && f.type->kind() == ValueKind::Struct) {
          Part deeper{f.type, p.parts};
          deeper.parts.push_back(&f);
          next.push_back(std::move(deeper));
        }
      }
    }
    level.swap(next);
  }
  return std::nullopt;
}

void RecordCodec::check(const core::Table& table) {
  const std::uint64_t now = table.schemaGeneration();
  if (stamp_ == now) return;
  stamp_ = now;
  encodePlanned_ = false;
  encode_.clear();
  decode_.clear();
}

void RecordCodec::planEncode(const core::Table& table, const ModelInfo& model,
                             const ModelInfo& insertModel,
                             const std::unordered_set<std::string>& active) {
  encodePlanned_ = true;
  encode_.clear();
  imageSize_ = table.calcRowDataSize();
  const core::SchemaVersion* v = table.getVersion(table.activeVersion());
  if (v == nullptr) return;
  const std::vector<core::types::FieldInfo>& fields = table.Fields();
  std::vector<bool> planned(insertModel.AllFields.size(), false);
  std::size_t offset = 1;
  for (std::uint8_t pos : v->FieldIndices) {
    encodeSlot slot;
    slot.offset = offset;
    slot.width = table.getFieldSize(pos);
    offset += slot.width;
    // A dropped column takes no value, as in serializeRow.
    if (pos >= fields.size() || core::util::IsHighBitSet(fields[pos].FieldType)) continue;
    slot.slotType = fields[pos].FieldType;
    // The first value named for this column wins, as in serializeRow.
    for (std::size_t i = 0; i < insertModel.AllFields.size(); ++i) {
      const FieldDef& def = insertModel.AllFields[i];
      if (!active.contains(def.ColName)) continue;
      if (table.findFieldIndex(def.ColName) != static_cast<int>(pos)) continue;
      slot.valueType = def.FieldType;
      planned[i] = true;
      if (IsImplicitKey(model, i)) {
        slot.implicitKey = true;
      } else if (model.StructType != nullptr && i < model.AllFields.size()) {
        slot.path = resolveField(model.AllFields[i].Name, *model.StructType);
        if (slot.path) slot.ops = storingOps(*slot.path->field, slot.valueType);
      }
      encode_.push_back(std::move(slot));
      break;
    }
  }
  for (std::size_t i = 0; i < insertModel.AllFields.size(); ++i) {
    const FieldDef& def = insertModel.AllFields[i];
    if (planned[i] || !active.contains(def.ColName) || IsImplicitKey(model, i)) continue;
    if (model.StructType == nullptr || i >= model.AllFields.size()) continue;
    encodeSlot check;
    check.valueType = def.FieldType;
    check.path = resolveField(model.AllFields[i].Name, *model.StructType);
    check.checkOnly = true;
    if (!check.path) continue;
    check.ops = storingOps(*check.path->field, check.valueType);
    encode_.push_back(std::move(check));
  }
}

Status RecordCodec::Encode(const core::Table& table, const ModelInfo& model,
                         const ModelInfo& insertModel,
                         const std::unordered_set<std::string>& active, const void* record,
                         std::uint64_t implicitKey, Bytes& image) {
  check(table);
  if (!encodePlanned_) planEncode(table, model, insertModel, active);
  image.assign(imageSize_, 0);
  image[0] = table.activeVersion();
  for (const encodeSlot& s : encode_) {
    if (s.offset + s.width > image.size()) continue;
    const std::span<std::uint8_t> slot(image.data() + s.offset, s.width);
    if (s.implicitKey) {
      // The number the table gives the row is stored as a key field holding it would be.
      WriteNumber(slot, s.slotType, s.valueType, implicitKey);
    } else if (s.path) {
      const FieldRef field{s.path->field, s.path->Address(const_cast<void*>(record))};
      // The check of structToFieldValues, against the type the value is converted to.
      const Status st =
          s.ops ? checkStorable(field, s.valueType, *s.ops) : checkStorable(field, s.valueType);
      if (!st) return st;
      if (!s.checkOnly) WriteField(slot, s.slotType, s.valueType, *field.field, field.addr);
    }
  }
  return {};
}

const std::vector<RecordCodec::decodeSlot>& RecordCodec::decodePlan(const core::Table& table,
                                                                    const ModelInfo& model,
                                                                    std::uint8_t version) {
  if (decode_.size() <= version) decode_.resize(std::size_t{version} + 1);
  std::optional<std::vector<decodeSlot>>& plan = decode_[version];
  if (plan) return *plan;
  plan.emplace();
  const core::SchemaVersion* v = table.getVersion(version);
  if (v == nullptr || model.StructType == nullptr) return *plan;
  const std::vector<core::types::FieldInfo>& fields = table.Fields();

  // The live columns of the version and where their slots start; a name given twice
  // reads its last slot the image holds, as a lookup by name among the decoded values
  // would.
  struct Column {
    std::string_view name;
    decodeSlot::slotRef slot;
  };
  std::vector<Column> columns;
  std::size_t offset = 1;
  for (std::uint8_t pos : v->FieldIndices) {
    const std::size_t width = table.getFieldSize(pos);
    if (pos < fields.size() && !core::util::IsHighBitSet(fields[pos].FieldType)) {
      columns.push_back({fields[pos].FieldName, {offset, width, fields[pos].FieldType}});
    }
    offset += width;
  }
  for (std::size_t i = 0; i < model.AllFields.size(); ++i) {
    if (IsImplicitKey(model, i)) continue;
    const FieldDef& def = model.AllFields[i];
    decodeSlot field;
    for (const Column& c : columns) {
      if (c.name == def.ColName) field.slots.push_back(c.slot);
    }
    if (field.slots.empty()) continue;
    std::optional<FieldPath> path = resolveField(def.Name, *model.StructType);
    if (!path) continue;
    field.path = std::move(*path);
    for (decodeSlot::slotRef& s : field.slots) {
      const core::types::TypeOps* ops =
          core::types::OpsFor(s.type, NumberOrderOf(field.path.field->kind));
      if (ops != nullptr && ops->IsInteger() && ops->width() == s.width) s.integer = ops;
    }
    plan->push_back(std::move(field));
  }
  return *plan;
}

void RecordCodec::Decode(const core::Table& table, const ModelInfo& model,
                         std::span<const std::uint8_t> image, void* record) {
  if (image.empty()) return;
  check(table);
  for (const decodeSlot& f : decodePlan(table, model, image[0])) {
    auto held = std::find_if(f.slots.rbegin(), f.slots.rend(), [&](const decodeSlot::slotRef& s) {
      return s.offset + s.width <= image.size();
    });
    if (held == f.slots.rend()) continue;
    const decodeSlot::slotRef& s = *held;
    const std::uint8_t* p = image.data() + s.offset;
    const FieldRef field{f.path.field, f.path.Address(record)};
    if (s.integer) {
      // What setFieldFromValue makes of the slot's value, without making the value.
      setIntField(field, static_cast<std::int64_t>(s.integer->WidenedSlot(std::span(p, s.width))));
    } else {
      setBytesField(field, std::span(p, s.width));
    }
  }
}

}  // namespace kyvo::internal
