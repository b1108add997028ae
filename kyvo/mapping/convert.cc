/*
 * Converts between described records and the engine's rows, with all column behaviour taken from
 * core::types::TypeOps. On a write, structToFieldValues walks model.AllFields in order, locates
 * each field with findField (breadth first through embedded parts), checks it with columnHolds and
 * WhyNotStored, and emits normalizeValue or zeroValue. On a read, fieldValuesToStruct indexes the
 * row by column name and hands each value to setFieldFromValue, which dispatches on the value's
 * alternative to setIntField, setFloatField or setBytesField. The implicit key column
 * (IsImplicitKey) is zero-filled on write and skipped on read; getPKValue and setPKValue reach the
 * key field directly.
 */
#include "kyvo/mapping/convert.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <variant>

#include "kyvo/common/endian.h"
#include "kyvo/common/shortened.h"
#include "kyvo/core/types/type_ops.h"

namespace kyvo {
namespace {

using core::types::FieldType;
using core::types::FieldValue;

// Merges several lambdas into one visitor so setFieldFromValue can pass a single callable to
// std::visit; the guide below lets Overloaded{...} deduce its bases from the lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Plain Int counts as signed alongside the sized kinds, and Uintptr counts as unsigned, so both
// choose the same store paths as their sized peers.
bool IsSignedKind(ValueKind k) {
  return k == ValueKind::Int || k == ValueKind::Int8 || k == ValueKind::Int16 ||
         k == ValueKind::Int32 || k == ValueKind::Int64;
}
bool IsUnsignedKind(ValueKind k) {
  return k == ValueKind::Uint || k == ValueKind::Uint8 || k == ValueKind::Uint16 ||
         k == ValueKind::Uint32 || k == ValueKind::Uint64 || k == ValueKind::Uintptr;
}
bool IsFloatKind(ValueKind k) { return k == ValueKind::Float32 || k == ValueKind::Float64; }

// Truncates toward zero into 64 bits, as the column types convert numbers.
std::uint64_t FloatToUint64(double v) { return core::types::IntegerBits(v); }

// What a field holds, as far as the columns that may store it are concerned.
enum class FieldClass : std::uint8_t { kBool, kInteger, kFloat, kText, kBytes, kOther };

// Bool is tested before the integer kinds. A sequence counts as bytes only when its element is
// Uint8. Pointers, structs and other sequences fall to kOther, which columnHolds accepts for no
// column type.
FieldClass ClassOf(ValueKind kind, ValueKind elem) {
  if (kind == ValueKind::Bool) return FieldClass::kBool;
  if (IsSignedKind(kind) || IsUnsignedKind(kind)) return FieldClass::kInteger;
  if (IsFloatKind(kind)) return FieldClass::kFloat;
  if (kind == ValueKind::String) return FieldClass::kText;
  if (kind == ValueKind::Sequence && elem == ValueKind::Uint8) return FieldClass::kBytes;
  return FieldClass::kOther;
}

// Yields Other when the field has no type or no element type, so a non-sequence field can never
// classify as kBytes.
ValueKind ElemKind(const RecordField& f) {
  return f.type != nullptr && f.type->elem() != nullptr ? f.type->elem()->kind()
                                                        : ValueKind::Other;
}

// An unregistered code is shown by number, e.g. code 99 gives "type 99".
std::string ColumnTypeName(FieldType code) {
  if (const core::types::TypeInfo* info = core::types::LookupType(code)) {
    return std::string(info->Name);
  }
  return "type " + std::to_string(code);
}

// A field's value as a message shows it: numbers in decimal, text and bytes shortened.
std::string Shown(const Value& v) {
  if (const std::string* text = std::get_if<std::string>(&v)) return "\"" + Shortened(*text) + "\"";
  // Hex digits are lowercase, high nibble first, two per byte: {0x0a, 0xff} becomes "0aff".
  // Shortening is applied to the hex text, not to the raw bytes.
  if (const Bytes* b = std::get_if<Bytes>(&v)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : *b) {
      hex.push_back(kHex[byte >> 4]);
      hex.push_back(kHex[byte & 15]);
    }
    return "0x" + Shortened(hex);
  }
  return ValueToString(v);
}

// The numbers an integer reading holds, as a message says them.
std::string RangeText(const core::types::TypeOps& ops) {
  // The width is in bytes. Signed width 2 gives bits 16, half 32768 and "-32768..32767"; width 8
  // gives half 2^63, which still fits in uint64_t.
  const unsigned bits = static_cast<unsigned>(ops.width() * 8);
  if (ops.IsSigned()) {
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    return "-" + std::to_string(half) + ".." + std::to_string(half - 1);
  }
  // 64 bits is special-cased because shifting a 64-bit value by 64 is undefined; unsigned width 1
  // gives "0..255".
  const std::uint64_t most = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  return "0.." + std::to_string(most);
}

// Why the value `v` of a field of class `c` would not read back unchanged from a column
// read through `ops`; empty when it would. REQUIRES: columnHolds for the pair.
std::string WhyNotStored(FieldClass c, const Value& v, const core::types::TypeOps& ops) {
  // A bool always fits an integer column, since it is stored as 1 or 0. For any other value, Place
  // classifies it against the column's range in the signedness ops was looked up with: kExact
  // fits, kBetween has a fraction, and anything else lies outside the range.
  if (ops.IsInteger()) {
    if (c == FieldClass::kBool) return {};
    const std::optional<core::types::NumberPlace> place = ops.Place(v);
    if (!place) return "not a number";
    using Where = core::types::NumberPlace::Where;
    if (place->where == Where::kExact) return {};
    if (place->where == Where::kBetween) return "not a whole number";
    return "out of range " + RangeText(ops);
  }
  // columnHolds has already kept integer fields out of "dynamic" columns, so here the column is a
  // fixed byte column.
  if (c == FieldClass::kInteger) return {};  // 8 big-endian bytes, read back whole
  // Stays empty for a value that is neither text nor bytes, so such a value passes every check
  // below.
  std::span<const std::uint8_t> bytes;
  if (const std::string* text = std::get_if<std::string>(&v)) {
    bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  } else if (const Bytes* b = std::get_if<Bytes>(&v)) {
    bytes = *b;
  }
  // Example: a 40-byte text in a 32-byte column gives "40 bytes, at most 32".
  if (bytes.size() > ops.width()) {
    return std::to_string(bytes.size()) + " bytes, at most " + std::to_string(ops.width());
  }
  // Any zero byte is refused because setBytesField cuts a text at its first zero byte when it is
  // read back.
  if (c == FieldClass::kText && std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
    return "a zero byte inside the text, which ends the text when it is read";
  }
  // Only a trailing zero is refused, because setBytesField strips trailing zeros. Interior zeros
  // and the empty sequence read back unchanged.
  if (c == FieldClass::kBytes && !bytes.empty() && bytes.back() == 0) {
    return "ends in a zero byte, which the column does not keep";
  }
  return {};
}

// The record an object of `type` at `obj` is, or reaches through one pointer.
struct Reached {
  const RecordType* type;
  const void* obj;
};
// Follows at most one pointer. A null pointer yields the pointee type with a null obj, which
// callers report as "nil pointer".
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
  // PKIndex is compared as a signed value, so a negative PKIndex never marks any entry as the key.
  return !model.PKInStruct && static_cast<std::int64_t>(i) == model.PKIndex;
}

}  // namespace

// The conversions of values into column values are the column types' own
// (core::types::TypeOps), so the engine's conditions and these agree.

std::uint64_t toUint64(const Value& v) { return core::types::IntegerBits(v); }

// Keeps the low 16 or 32 bits: 70000 (0x11170) gives 0x1170, that is 4464, as int16_t.
std::int16_t toInt16(const Value& v) { return static_cast<std::int16_t>(toUint64(v)); }
std::int32_t toInt32(const Value& v) { return static_cast<std::int32_t>(toUint64(v)); }

Bytes toBytes(const Value& v) { return core::types::VariableBytes(v); }

Bytes toFixedBytes(const Value& v, std::size_t size) { return core::types::FixedBytes(v, size); }

// A registered type supplies its own zero; an unknown code gets kUnknownTypeZeroSize zero bytes.
Value zeroValue(FieldType code) {
  if (const core::types::TypeOps* ops = core::types::OpsFor(code)) return ops->Zero();
  return Bytes(kUnknownTypeZeroSize, 0);
}

// Reads the field's current value. When the code is not registered, the loaded value is returned
// without conversion.
Value normalizeValue(const FieldRef& field, const FieldDef& def) {
  Value v = field.type().Load(field.addr);
  if (const core::types::TypeOps* ops = core::types::OpsFor(def.FieldType)) {
    return ops->Normalize(v);
  }
  return v;
}

// An unregistered code holds nothing, so checkColumnHolds refuses it. Integer columns refuse text
// and byte fields. Byte columns refuse floats and bools, and they take integer fields only when
// the column is not "dynamic".
bool columnHolds(ValueKind kind, ValueKind elem, FieldType code) {
  const core::types::TypeOps* ops = core::types::OpsFor(code);
  if (ops == nullptr) return false;
  const FieldClass c = ClassOf(kind, elem);
  if (ops->IsInteger()) {
    return c == FieldClass::kBool || c == FieldClass::kInteger || c == FieldClass::kFloat;
  }
  if (c == FieldClass::kText || c == FieldClass::kBytes) return true;
  return c == FieldClass::kInteger && !core::types::IsDynamic(code);
}

Status checkColumnHolds(const RecordField& field, FieldType code) {
  if (columnHolds(field.kind, ElemKind(field), code)) return {};
  return Fail(Error::Wrap(ErrColumnCannotHold,
                          Error("field " + std::string(field.name) + " (" +
                                std::string(field.type_name) + "), column type " +
                                ColumnTypeName(code))));
}

// The ops are looked up in the field's NumberOrderOf, so range checks and widening use the field's
// signedness rather than the column's.
const core::types::TypeOps* storingOps(const RecordField& field, FieldType code) {
  if (!columnHolds(field.kind, ElemKind(field), code)) return nullptr;
  return core::types::OpsFor(code, NumberOrderOf(field.kind));
}

// checkColumnHolds has already succeeded, so storingOps cannot return null at the dereference.
Status checkStorable(const FieldRef& field, FieldType code) {
  if (Status st = checkColumnHolds(*field.field, code); !st) return st;
  return checkStorable(field, code, *storingOps(*field.field, code));
}

// Loads the value afresh from the field and derives its class from the field's kind, not from the
// loaded value.
Status checkStorable(const FieldRef& field, FieldType code, const core::types::TypeOps& ops) {
  const Value v = field.type().Load(field.addr);
  const std::string why = WhyNotStored(ClassOf(field.field->kind, ElemKind(*field.field)), v, ops);
  if (why.empty()) return {};
  return Fail(Error::Wrap(ErrValueOutOfRange,
                          Error("field " + std::string(field.field->name) + ", value " +
                                Shown(v) + ", column type " + ColumnTypeName(code) + ": " +
                                why)));
}

// Floating kinds order as signed numbers. Text, sequences and other kinds keep the column type's
// own order (kOfType).
core::types::NumberOrder NumberOrderOf(ValueKind kind) {
  if (IsSignedKind(kind) || IsFloatKind(kind)) return core::types::NumberOrder::kSigned;
  if (IsUnsignedKind(kind) || kind == ValueKind::Bool || kind == ValueKind::Uintptr) {
    return core::types::NumberOrder::kUnsigned;
  }
  return core::types::NumberOrder::kOfType;
}

// Bool and floating fields take the signed store. Unsigned fields get v's bits, so -1 arrives as
// all bits set. Text, sequence and other fields are left unchanged.
void setIntField(const FieldRef& field, std::int64_t v) {
  const ValueKind k = field.field->kind;
  if (IsSignedKind(k) || IsFloatKind(k) || k == ValueKind::Bool) {
    field.type().StoreInt(field.addr, v);
  } else if (IsUnsignedKind(k)) {
    field.type().StoreUint(field.addr, static_cast<std::uint64_t>(v));
  }
}

// A signed field gets the truncated bits reinterpreted as int64_t, so -2.7 becomes -2. Bool fields
// are not handled here and are left unchanged.
void setFloatField(const FieldRef& field, double v) {
  const ValueKind k = field.field->kind;
  if (IsSignedKind(k)) {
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
  // Trailing zeros are stripped, so {1, 0, 2, 0, 0} is stored as {1, 0, 2}; this is the
  // counterpart of the trailing-zero refusal in WhyNotStored.
  if (k == ValueKind::Sequence && t.elem() != nullptr && t.elem()->kind() == ValueKind::Uint8) {
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    t.StoreBytes(field.addr, bytes.first(n));
  } else if (k == ValueKind::String) {
    // The text ends at its first zero byte (memchr: the slots are wide and mostly zero).
    const void* zero = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
    const std::size_t n =
        zero == nullptr
            ? bytes.size()
            : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes.data());
    t.StoreString(field.addr, std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  } else if ((IsSignedKind(k) || IsUnsignedKind(k)) && bytes.size() >= 8) {
    setIntField(field, static_cast<std::int64_t>(LoadBE64(bytes.data())));
  }
}

// An integer column's value read in the signedness of a numeric field of `kind`: as a
// 64-bit number (int64_t or uint64_t). `code` is the column type of the value's kind.
std::int64_t ColumnNumber(ValueKind kind, FieldType code, const Value& value) {
  // Widen extends the column value to 64 bits in the field's order. For example, a uint8_t 0xFF
  // read into a signed field becomes -1, while an unsigned field gets 255.
  const core::types::TypeOps* ops = core::types::OpsFor(code, NumberOrderOf(kind));
  return static_cast<std::int64_t>(core::types::IntegerBits(ops->Widen(value)));
}

Status setFieldFromValue(const FieldRef& field, const Value& value, const FieldDef& /*def*/) {
  // The value kinds of the integer column types 1 to 4.
  constexpr FieldType kInt8 = 1, kInt16 = 2, kInt32 = 3, kInt64 = 4;
  const ValueKind kind = field.field->kind;
  // int8_t and int64_t values are stored as they are, while the four column value kinds are first
  // widened in the field's signedness. NoValue leaves the field untouched.
  std::visit(Overloaded{
                 [](NoValue) {},
                 [&](std::int8_t x) { setIntField(field, x); },
                 [&](std::int16_t) { setIntField(field, ColumnNumber(kind, kInt16, value)); },
                 [&](std::int32_t) { setIntField(field, ColumnNumber(kind, kInt32, value)); },
                 [&](std::int64_t x) { setIntField(field, x); },
                 [&](std::uint8_t) { setIntField(field, ColumnNumber(kind, kInt8, value)); },
                 [&](std::uint64_t) { setIntField(field, ColumnNumber(kind, kInt64, value)); },
                 [&](float x) { setFloatField(field, x); },
                 [&](double x) { setFloatField(field, x); },
                 [&](const Bytes& b) { setBytesField(field, b); },
                 // bool, uint16, uint32 and text only go into a field of exactly their type.
                 [&](const auto&) { field.type().StoreExact(field.addr, value); },
             },
             value);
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
  // Each pass checks one depth for the name, then collects the embedded struct parts of that
  // depth. After 64 depths the search gives up and returns nullopt.
  for (int depth = 0; !level.empty() && depth < 64; ++depth) {
    for (const Part& p : level) {
      for (const RecordField& f : p.type->fields()) {
        if (f.name == name) return FieldRef{&f, f.Address(p.addr)};
      }
    }
    next.clear();
    for (const Part& p : level) {
      for (const RecordField& f : p.type->fields()) {
        // Only embedded fields of Struct kind are descended; embedded pointers are not followed.
        if (f.embedded && f.type != nullptr && f.type->kind() == ValueKind::Struct) {
          next.push_back({f.type, f.Address(p.addr)});
        }
      }
    }
    // The next pass reads the collected parts; swapping reuses both buffers, and next is cleared
    // before it is refilled.
    level.swap(next);
  }
  return std::nullopt;
}

std::optional<FieldRef> findSettableField(void* record, std::string_view name,
                                          const RecordType& type) {
  std::optional<FieldRef> f = findField(record, name, type);
  // The shallowest match is final: a non-public field hides any public field of the same name
  // deeper down.
  if (f && !f->field->is_public) return std::nullopt;
  return f;
}

Result<std::vector<FieldValue>> structToFieldValues(const RecordType& type, const void* obj,
                                                    const ModelInfo& model,
                                                    const ActiveColumns* active) {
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
    // Inactive columns are skipped entirely rather than zero-filled, so the result has one entry
    // per active column.
    if (active != nullptr && !active->contains(def.ColName)) continue;
    std::optional<FieldRef> f;
    // The implicit key is never looked up, so it always gets zeroValue even when the record has a
    // field of that name.
    if (!IsImplicitKey(model, i)) f = findField(record, def.Name, *r.type);
    if (f) {
      // The first refused field aborts the conversion, and the values gathered so far are
      // discarded.
      if (Status st = checkStorable(*f, def.FieldType); !st) return Fail(st.error());
    }
    values.push_back({def.ColName, f ? normalizeValue(*f, def) : zeroValue(def.FieldType)});
  }
  return values;
}

Status fieldValuesToStruct(const std::vector<FieldValue>& values, const ModelInfo& model,
                           const RecordType& type, void* obj) {
  if (obj == nullptr || type.kind() != ValueKind::Struct) {
    return Fail("kyvo: obj must be a pointer to struct");
  }
  std::unordered_map<std::string_view, const Value*> by_name;
  by_name.reserve(values.size());
  // With duplicate column names the last value wins. The map holds views into values, which
  // outlive this function's loop.
  for (const FieldValue& fv : values) by_name[fv.FieldName] = &fv.Value;

  for (std::size_t i = 0; i < model.AllFields.size(); ++i) {
    const FieldDef& def = model.AllFields[i];
    // The implicit key column is never written into the record.
    if (IsImplicitKey(model, i)) continue;
    auto it = by_name.find(def.ColName);
    if (it == by_name.end()) continue;
    std::optional<FieldRef> f = findSettableField(obj, def.Name, type);
    // A missing or non-public field is skipped without an error.
    if (!f) continue;
    if (Status st = setFieldFromValue(*f, *it->second, def); !st) {
      return Fail(Error::Wrap("kyvo: set field " + def.Name + ": ", st.error()));
    }
  }
  return {};
}

std::uint64_t getPKValue(const RecordType& type, const void* obj, const ModelInfo& model) {
  // The bounds check comes before AllFields is indexed, so a stale PKIndex yields 0 instead of
  // out-of-range access.
  if (!model.PKInStruct || model.PKIndex < 0 ||
      static_cast<std::size_t>(model.PKIndex) >= model.AllFields.size()) {
    return 0;
  }
  const Reached r = Reach(type, obj);
  if (r.type->kind() != ValueKind::Struct || r.obj == nullptr) return 0;
  std::optional<FieldRef> f =
      findField(const_cast<void*>(r.obj), model.AllFields[model.PKIndex].Name, *r.type);
  // The key is read through toUint64, so a signed key of -1 comes back as all bits set. A missing
  // field also yields 0.
  return f ? toUint64(f->type().Load(f->addr)) : 0;
}

// Unlike getPKValue, this does not follow a pointer: type itself must be the struct.
void setPKValue(const RecordType& type, void* obj, const ModelInfo& model, std::uint64_t key) {
  if (!model.PKInStruct || model.PKIndex < 0 ||
      static_cast<std::size_t>(model.PKIndex) >= model.AllFields.size()) {
    return;
  }
  if (obj == nullptr || type.kind() != ValueKind::Struct) return;
  std::optional<FieldRef> f = findSettableField(obj, model.AllFields[model.PKIndex].Name, type);
  // The key is written with StoreUint whatever the key field's kind.
  if (f) f->type().StoreUint(f->addr, key);
}

}  // namespace kyvo
