/*
 * Moves data between objects described by a RecordType and the named column values of a ModelInfo.
 * structToFieldValues finds each model field in the object with findField, loads it and normalizes
 * it by the column type's ops, and puts in the column's zero value where the record has no such
 * field. fieldValuesToStruct goes the other way: it matches values to model fields by column name
 * and stores them through setFieldFromValue, which picks a store by the value's kind and the
 * field's kind. getPKValue and setPKValue read and write the key field alone.
 */
#include "kyvo/convert.h"

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "kyvo/common/endian.h"
#include "kyvo/core/types/type_ops.h"

namespace kyvo {
namespace {

using core::types::FieldType;
using core::types::FieldValue;

// Merges the lambdas given to std::visit into one callable that carries all their call operators;
// the deduction guide below lets it be built from lambdas without naming their types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Int and Uint without a width count with the sized kinds; NumberOrderOf and the field setters use
// these groups to choose between signed and unsigned handling.
bool IsSignedKind(ValueKind k) {
  return k == ValueKind::Int || k == ValueKind::Int8 || k == ValueKind::Int16 ||
         k == ValueKind::Int32 || k == ValueKind::Int64;
}
bool IsUnsignedKind(ValueKind k) {
  return k == ValueKind::Uint || k == ValueKind::Uint8 || k == ValueKind::Uint16 ||
         k == ValueKind::Uint32 || k == ValueKind::Uint64;
}
bool IsFloatKind(ValueKind k) { return k == ValueKind::Float32 || k == ValueKind::Float64; }

// Truncates toward zero into 64 bits, as the column types convert numbers.
std::uint64_t FloatToUint64(double v) { return core::types::IntegerBits(v); }

// The record an object of `type` at `obj` is, or reaches through one pointer.
struct Reached {
  const RecordType* type;
  const void* obj;
};
// Follows one pointer level when the type is a pointer with a known element type. A null pointer
// yields the element type with a null obj, which callers then reject.
Reached Reach(const RecordType& type, const void* obj) {
  if (type.kind() == ValueKind::Pointer && type.elem() != nullptr) {
    return {type.elem(), obj != nullptr ? type.Deref(obj) : nullptr};
  }
  return {&type, obj};
}

// The zero value of a column whose type code the registry does not hold: as many zero
// bytes as a "dynamic" slot.
constexpr std::size_t kUnknownTypeZeroSize = 12;

// Whether entry `i` of AllFields is the key column the record does not hold.
bool IsImplicitKey(const ModelInfo& model, std::size_t i) {
  // PKIndex is compared as a signed number, so a negative PKIndex matches no entry.
  return !model.PKInStruct && static_cast<std::int64_t>(i) == model.PKIndex;
}

}  // namespace

// The conversions of values into column values are the column types' own
// (core::types::TypeOps), so the engine's conditions and these agree.

std::uint64_t toUint64(const Value& v) { return core::types::IntegerBits(v); }

// Keeps the low bits of toUint64's result: 70000 (0x11170) becomes 0x1170, which is 4464.
std::int16_t toInt16(const Value& v) { return static_cast<std::int16_t>(toUint64(v)); }
std::int32_t toInt32(const Value& v) { return static_cast<std::int32_t>(toUint64(v)); }

Bytes toBytes(const Value& v) { return core::types::VariableBytes(v); }

Bytes toFixedBytes(const Value& v, std::size_t size) { return core::types::FixedBytes(v, size); }

Value zeroValue(FieldType code) {
  if (const core::types::TypeOps* ops = core::types::OpsFor(code)) return ops->Zero();
  return Bytes(kUnknownTypeZeroSize, 0);
}

// Reads the field's current value through its record type. A column type code with no registered
// ops passes the loaded value through unchanged.
Value normalizeValue(const FieldRef& field, const FieldDef& def) {
  Value v = field.type().Load(field.addr);
  if (const core::types::TypeOps* ops = core::types::OpsFor(def.FieldType)) {
    return ops->Normalize(v);
  }
  return v;
}

// Signed and floating kinds order as signed numbers, and unsigned kinds, Bool and Uintptr as
// unsigned. Any other kind, String for one, leaves the order to the column type.
core::types::NumberOrder NumberOrderOf(ValueKind kind) {
  if (IsSignedKind(kind) || IsFloatKind(kind)) return core::types::NumberOrder::kSigned;
  if (IsUnsignedKind(kind) || kind == ValueKind::Bool || kind == ValueKind::Uintptr) {
    return core::types::NumberOrder::kUnsigned;
  }
  return core::types::NumberOrder::kOfType;
}

void setIntField(const FieldRef& field, std::int64_t v) {
  const ValueKind k = field.field->kind;
  // Bool takes the signed store. A kind that is neither a number nor Bool is left untouched, with
  // no error.
  if (IsSignedKind(k) || IsFloatKind(k) || k == ValueKind::Bool) {
    field.type().StoreInt(field.addr, v);
  } else if (IsUnsignedKind(k)) {
    // A negative value passes on its two's-complement bits: -1 becomes 0xFFFFFFFFFFFFFFFF.
    field.type().StoreUint(field.addr, static_cast<std::uint64_t>(v));
  }
}

void setFloatField(const FieldRef& field, double v) {
  const ValueKind k = field.field->kind;
  if (IsSignedKind(k)) {
    // The double is truncated toward zero by the column types' rule, and its 64 bits are read as
    // signed.
    field.type().StoreInt(field.addr, static_cast<std::int64_t>(FloatToUint64(v)));
  } else if (IsUnsignedKind(k)) {
    field.type().StoreUint(field.addr, FloatToUint64(v));
  } else if (IsFloatKind(k)) {
    field.type().StoreFloat(field.addr, v);
  }
}

void setBytesField(const FieldRef& field, std::span<const std::uint8_t> bytes) {
  const ValueKind k = field.field->kind;
  const RecordType& t = field.type();
  // Only a sequence of uint8 elements takes the bytes whole.
  if (k == ValueKind::Sequence && t.elem() != nullptr && t.elem()->kind() == ValueKind::Uint8) {
    t.StoreBytes(field.addr, bytes);
  } else if (k == ValueKind::String) {
    // Text stops at the first zero byte, if there is one: the bytes a, b, 0, c store "ab".
    auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    t.StoreString(field.addr, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::size_t>(end - bytes.begin())));
  } else if ((IsSignedKind(k) || IsUnsignedKind(k)) && bytes.size() >= 8) {
    setIntField(field, static_cast<std::int64_t>(LoadBE64(bytes.data())));
  }
}

Status setFieldFromValue(const FieldRef& field, const Value& value, const FieldDef& /*def*/) {
  // Dispatch is by the value's kind. NoValue leaves the field as it is. uint64 is reinterpreted as
  // int64, and setIntField's unsigned cast gives back the same bits.
  std::visit(Overloaded{
                 [](NoValue) {},
                 [&](std::int8_t x) { setIntField(field, x); },
                 [&](std::int16_t x) { setIntField(field, x); },
                 [&](std::int32_t x) { setIntField(field, x); },
                 [&](std::int64_t x) { setIntField(field, x); },
                 [&](std::uint8_t x) { setIntField(field, x); },
                 [&](std::uint64_t x) { setIntField(field, static_cast<std::int64_t>(x)); },
                 [&](float x) { setFloatField(field, x); },
                 [&](double x) { setFloatField(field, x); },
                 [&](const Bytes& b) { setBytesField(field, b); },
                 // bool, uint16, uint32 and text only go into a field of exactly their type.
                 [&](const auto&) { field.type().StoreExact(field.addr, value); },
             },
             value);
  // The visit reports no error, so this returns success for every value.
  return {};
}

std::optional<FieldRef> findField(void* record, std::string_view name, const RecordType& type) {
  // Breadth first through the embedded parts, so that the shallowest field of that name
  // wins and, within one depth, the first in declaration order. Embedded parts are base
  // classes, so the walk is finite; the depth bound only guards hand-made descriptions.
  struct Part {
    const RecordType* type;
    void* addr;
  };
  std::vector<Part> level{{&type, record}};
  std::vector<Part> next;
  for (int depth = 0; !level.empty() && depth < 64; ++depth) {
    for (const Part& p : level) {
      for (const RecordField& f : p.type->fields()) {
        if (f.name == name) return FieldRef{&f, f.Address(p.addr)};
      }
    }
    next.clear();
    for (const Part& p : level) {
      for (const RecordField& f : p.type->fields()) {
        // Only embedded fields of struct kind are descended into. An embedded field of another
        // kind is searched by its own name but never entered.
        if (f.embedded && f.type != nullptr && f.type->kind() == ValueKind::Struct) {
          next.push_back({f.type, f.Address(p.addr)});
        }
      }
    }
    // The swap reuses the vectors' buffers; next is cleared before the following level is built.
    level.swap(next);
  }
  return std::nullopt;
}

std::optional<FieldRef> findSettableField(void* record, std::string_view name,
                                          const RecordType& type) {
  std::optional<FieldRef> f = findField(record, name, type);
  // A field that is found but not public counts as not found. A shallower non-public field of that
  // name therefore hides deeper public ones, and the search does not fall through to them.
  if (f && !f->field->is_public) return std::nullopt;
  return f;
}

Result<std::vector<FieldValue>> structToFieldValues(const RecordType& type, const void* obj,
                                                    const ModelInfo& model,
                                                    const ActiveColumns* active) {
  // Accepts the struct itself or a pointer to it. A null object makes the error say "nil pointer".
  const Reached r = Reach(type, obj);
  if (r.type->kind() != ValueKind::Struct || r.obj == nullptr) {
    return Fail("kyvo: expected struct, got " +
                std::string(r.obj == nullptr ? "nil pointer" : KindName(r.type->kind())));
  }
  // Only read through the located fields.
  void* record = const_cast<void*>(r.obj);

  std::vector<FieldValue> values;
  values.reserve(model.AllFields.size());
  for (std::size_t i = 0; i < model.AllFields.size(); ++i) {
    const FieldDef& def = model.AllFields[i];
    // With an active set, columns outside it are left out entirely, so the result can be shorter
    // than AllFields.
    if (active != nullptr && !active->contains(def.ColName)) continue;
    std::optional<FieldRef> f;
    // The implicit key, and any field the record lacks, get the column type's zero value rather
    // than an error.
    if (!IsImplicitKey(model, i)) f = findField(record, def.Name, *r.type);
    values.push_back({def.ColName, f ? normalizeValue(*f, def) : zeroValue(def.FieldType)});
  }
  return values;
}

Status fieldValuesToStruct(const std::vector<FieldValue>& values, const ModelInfo& model,
                           const RecordType& type, void* obj) {
  if (obj == nullptr || type.kind() != ValueKind::Struct) {
    return Fail("kyvo: obj must be a pointer to struct");
  }
  // The map holds views into values, which must outlive the loop; when two entries share a column
  // name, the later one wins.
  std::unordered_map<std::string_view, const Value*> by_name;
  by_name.reserve(values.size());
  for (const FieldValue& fv : values) by_name[fv.FieldName] = &fv.Value;

  for (std::size_t i = 0; i < model.AllFields.size(); ++i) {
    const FieldDef& def = model.AllFields[i];
    // The implicit key has no field to set. Columns missing from values, and fields not found or
    // not public, are skipped and keep the object's current contents.
    if (IsImplicitKey(model, i)) continue;
    auto it = by_name.find(def.ColName);
    if (it == by_name.end()) continue;
    std::optional<FieldRef> f = findSettableField(obj, def.Name, type);
    if (!f) continue;
    if (Status st = setFieldFromValue(*f, *it->second, def); !st) {
      return Fail(Error::Wrap("kyvo: set field " + def.Name + ": ", st.error()));
    }
  }
  return {};
}

// Returns 0 when the key is not held in the record, PKIndex is out of range, the object is null or
// not a struct, or the field is missing.
std::uint64_t getPKValue(const RecordType& type, const void* obj, const ModelInfo& model) {
  if (!model.PKInStruct || model.PKIndex < 0 ||
      static_cast<std::size_t>(model.PKIndex) >= model.AllFields.size()) {
    return 0;
  }
  const Reached r = Reach(type, obj);
  if (r.type->kind() != ValueKind::Struct || r.obj == nullptr) return 0;
  std::optional<FieldRef> f =
      findField(const_cast<void*>(r.obj), model.AllFields[model.PKIndex].Name, *r.type);
  return f ? toUint64(f->type().Load(f->addr)) : 0;
}

void setPKValue(const RecordType& type, void* obj, const ModelInfo& model, std::uint64_t key) {
  if (!model.PKInStruct || model.PKIndex < 0 ||
      static_cast<std::size_t>(model.PKIndex) >= model.AllFields.size()) {
    return;
  }
  // Unlike getPKValue, no pointer is followed here: obj must be the struct itself.
  if (obj == nullptr || type.kind() != ValueKind::Struct) return;
  std::optional<FieldRef> f = findSettableField(obj, model.AllFields[model.PKIndex].Name, type);
  // Only a public key field is written; otherwise the object stays unchanged.
  if (f) f->type().StoreUint(f->addr, key);
}

}  // namespace kyvo
