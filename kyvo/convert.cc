#include "kyvo/convert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <variant>

#include "kyvo/common/endian.h"

namespace kyvo {
namespace {

using core::types::FieldType;
using core::types::FieldValue;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
constexpr bool kIsSigned = std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                           std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>;
template <class T>
constexpr bool kIsUnsigned = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

bool IsSignedKind(ValueKind k) {
  return k == ValueKind::Int || k == ValueKind::Int8 || k == ValueKind::Int16 ||
         k == ValueKind::Int32 || k == ValueKind::Int64;
}
bool IsUnsignedKind(ValueKind k) {
  return k == ValueKind::Uint || k == ValueKind::Uint8 || k == ValueKind::Uint16 ||
         k == ValueKind::Uint32 || k == ValueKind::Uint64;
}
bool IsFloatKind(ValueKind k) { return k == ValueKind::Float32 || k == ValueKind::Float64; }

// Truncates toward zero into 64 bits. Values from 2^63 up convert as unsigned, smaller
// ones through int64; the cases C++ leaves undefined are pinned down here.
std::uint64_t FloatToUint64(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  if (v >= kTwo63) return static_cast<std::uint64_t>(v);
  if (v < -kTwo63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// The record an object of `type` at `obj` is, or reaches through one pointer.
struct Reached {
  const RecordType* type;
  const void* obj;
};
Reached Reach(const RecordType& type, const void* obj) {
  if (type.kind() == ValueKind::Pointer && type.elem() != nullptr) {
    return {type.elem(), obj != nullptr ? type.Deref(obj) : nullptr};
  }
  return {&type, obj};
}

// Whether entry `i` of AllFields is the key column the record does not hold.
bool IsImplicitKey(const ModelInfo& model, std::size_t i) {
  return !model.PKInStruct && static_cast<std::int64_t>(i) == model.PKIndex;
}

}  // namespace

std::uint64_t toUint64(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (kIsSigned<T>) {
          return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
        } else if constexpr (kIsUnsigned<T>) {
          return x;
        } else if constexpr (std::is_floating_point_v<T>) {
          return FloatToUint64(static_cast<double>(x));
        } else {
          return 0;
        }
      },
      v);
}

std::int16_t toInt16(const Value& v) { return static_cast<std::int16_t>(toUint64(v)); }
std::int32_t toInt32(const Value& v) { return static_cast<std::int32_t>(toUint64(v)); }

Bytes toBytes(const Value& v) {
  if (const Bytes* b = std::get_if<Bytes>(&v)) return *b;
  if (const std::string* s = std::get_if<std::string>(&v)) return ToBytes(*s);
  return {};
}

Bytes toFixedBytes(const Value& v, std::size_t size) {
  Bytes out(size, 0);
  auto copy = [&](const auto& seq) {
    std::copy_n(seq.begin(), std::min(seq.size(), size), out.begin());
  };
  auto put_int = [&](std::uint64_t bits) {
    std::uint8_t be[8];
    StoreBE64(be, bits);
    std::copy_n(be, std::min<std::size_t>(8, size), out.begin());
  };
  std::visit(Overloaded{
                 [&](const std::string& s) { copy(s); },
                 [&](const Bytes& b) { copy(b); },
                 [&](const auto& x) {
                   using T = std::decay_t<decltype(x)>;
                   if constexpr (kIsSigned<T> || kIsUnsigned<T>) put_int(toUint64(x));
                 },
             },
             v);
  return out;
}

Value zeroValue(FieldType code) {
  switch (code) {
    case 1:
      return std::uint8_t{0};
    case 2:
      return std::int16_t{0};
    case 3:
      return std::int32_t{0};
    case 4:
      return std::uint64_t{0};
    default: {
      const std::uint16_t size = core::types::GetSize(code);
      return Bytes(size != 0 ? size : 12, 0);
    }
  }
}

Value normalizeValue(const FieldRef& field, const FieldDef& def) {
  Value v = field.type().Load(field.addr);
  switch (def.FieldType) {
    case 1:
      return static_cast<std::uint8_t>(toUint64(v));
    case 2:
      return toInt16(v);
    case 3:
      return toInt32(v);
    case 4:
      return toUint64(v);
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return toFixedBytes(v, core::types::GetSize(def.FieldType));
    case 10:
      return toBytes(v);
    default:
      return v;
  }
}

void setIntField(const FieldRef& field, std::int64_t v) {
  const ValueKind k = field.field->kind;
  if (IsSignedKind(k) || IsFloatKind(k) || k == ValueKind::Bool) {
    field.type().StoreInt(field.addr, v);
  } else if (IsUnsignedKind(k)) {
    field.type().StoreUint(field.addr, static_cast<std::uint64_t>(v));
  }
}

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
  if (k == ValueKind::Sequence && t.elem() != nullptr && t.elem()->kind() == ValueKind::Uint8) {
    t.StoreBytes(field.addr, bytes);
  } else if (k == ValueKind::String) {
    auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    t.StoreString(field.addr, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::size_t>(end - bytes.begin())));
  } else if ((IsSignedKind(k) || IsUnsignedKind(k)) && bytes.size() >= 8) {
    setIntField(field, static_cast<std::int64_t>(LoadBE64(bytes.data())));
  }
}

Status setFieldFromValue(const FieldRef& field, const Value& value, const FieldDef& /*def*/) {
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
        if (f.embedded && f.type != nullptr && f.type->kind() == ValueKind::Struct) {
          next.push_back({f.type, f.Address(p.addr)});
        }
      }
    }
    level.swap(next);
  }
  return std::nullopt;
}

std::optional<FieldRef> findSettableField(void* record, std::string_view name,
                                          const RecordType& type) {
  std::optional<FieldRef> f = findField(record, name, type);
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
    if (active != nullptr && !active->contains(def.ColName)) continue;
    std::optional<FieldRef> f;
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
  std::unordered_map<std::string_view, const Value*> by_name;
  by_name.reserve(values.size());
  for (const FieldValue& fv : values) by_name[fv.FieldName] = &fv.Value;

  for (std::size_t i = 0; i < model.AllFields.size(); ++i) {
    const FieldDef& def = model.AllFields[i];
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
  if (obj == nullptr || type.kind() != ValueKind::Struct) return;
  std::optional<FieldRef> f = findSettableField(obj, model.AllFields[model.PKIndex].Name, type);
  if (f) f->type().StoreUint(f->addr, key);
}

}  // namespace kyvo
