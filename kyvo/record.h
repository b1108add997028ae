// Record types: the run-time description of application structs that the object-mapping
// layer (model, convert, typed tables and queries) works from.
//
// A record type is a plain C++ struct. Embedded parts are public base classes, so their
// fields are promoted (`p.ID`). The struct is described once, next to its definition and
// in its namespace, with KYVO_RECORD:
//
//   struct PersonV1 : kyvo::BaseModel {
//     std::string Name;
//     std::int64_t Age = 0;
//   };
//   KYVO_RECORD(PersonV1, KYVO_EMBED(kyvo::BaseModel), KYVO_FIELD(Name, "32byte"),
//               KYVO_FIELD(Age));
//
// The description lists the fields in declaration order: KYVO_EMBED(Base) stands for an
// embedded part at its declared place, KYVO_FIELD(member) for an untagged field and
// KYVO_FIELD(member, "tag") for a field with the mapping tag "tag" (a column name and/or
// a type word such as "32byte", read by kyvo/mapping/model.h). Members are reached through
// pointers to members; no code generator or reflection library is involved. Describe a
// struct before any description that uses it as a field or embedded part (its
// description must be visible there).
//
// `TypeOf<T>()` describes any C++ type, `RecordTypeOf<T>()` a described struct (and fails
// to compile for anything else). Each C++ type has exactly one `RecordType` object, so
// types compare by address; it is built on first use (thread-safe) and never changes
// afterwards. Field kinds follow from the C++ types:
//
//   bool -> Bool;  int8_t/int16_t/int32_t -> Int8/Int16/Int32;  int64_t -> Int (the
//   natural signed integer);  another 64-bit signed type such as long long -> Int64;
//   uint8_t..uint64_t (and unsigned long long) -> Uint8..Uint64;  float -> Float32;
//   double -> Float64;  std::string -> String;  std::vector<E> -> Sequence of E (kyvo::Bytes
//   is a Sequence of Uint8);  pointer to an object type -> Pointer;  described struct ->
//   Struct;  anything else (char, enums, maps, arrays, undescribed structs, ...) -> Other.
//
// `Uint` and `Uintptr` belong to the kind vocabulary but no C++ type is given them: the
// fixed-width unsigned types already take Uint8..Uint64 (uintptr_t is one of them).
// Every described field is readable and writable, so `is_public` is always true.
#ifndef KYVO_RECORD_H_
#define KYVO_RECORD_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "kyvo/common/value.h"

namespace kyvo {

// The kinds of record fields the mapping layer tells apart.
enum class ValueKind : std::uint8_t {
  Bool,
  Int,  // the natural signed integer, 64 bits
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // the natural unsigned integer, 64 bits
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  String,
  Sequence,
  Struct,
  Pointer,
  Other,
};

// The printable name of a kind: "bool", "int", "int8", ..., "float64", "string",
// "sequence", "struct", "pointer", "other".
std::string_view KindName(ValueKind kind);

class RecordType;

// One field of a described struct: a data member or an embedded part (base class).
struct RecordField {
  std::string_view name;  // the member's name; for an embedded part its type's name
  ValueKind kind = ValueKind::Other;
  const RecordType* type = nullptr;     // the description of the field's own type
  std::string_view type_name;           // the field type's printable name
  std::optional<std::string_view> tag;  // the mapping tag; none when the field has no tag
  bool embedded = false;                // an embedded part whose fields are promoted
  bool is_public = true;                // always true for described fields
  // Maps the address of a record to the address of this field inside it.
  void* (*address)(void* record) = nullptr;

  // Returns the address of this field inside `record`, which must be a record of the
  // type that lists this field.
  void* Address(void* record) const { return address(record); }
  const void* Address(const void* record) const { return address(const_cast<void*>(record)); }
};

// The description of one C++ type. Only the description facility makes these; each
// C++ type has exactly one, so identity comparison is address comparison.
//
// The access operations take the address of an object of the described type. Stores
// that do not fit the type (a text into a number, a number into a sequence, ...) leave
// the object unchanged; numbers are converted to the object's own width.
class RecordType {
 public:
  // Per-type operations, generated for each C++ type by the description facility.
  struct Ops {
    Value (*load)(const void* obj);
    bool (*store_exact)(void* obj, const Value& v);
    void (*store_int)(void* obj, std::int64_t v);
    void (*store_uint)(void* obj, std::uint64_t v);
    void (*store_float)(void* obj, double v);
    void (*store_bytes)(void* obj, std::span<const std::uint8_t> v);
    void (*store_string)(void* obj, std::string_view v);
    const void* (*deref)(const void* obj);
    std::shared_ptr<void> (*new_zero)();
    void (*print)(std::ostream& os, const void* obj);
  };

  RecordType(ValueKind kind, std::string name, const RecordType& (*elem)(),
             std::vector<RecordField> fields, const Ops& ops)
      : kind_(kind), name_(std::move(name)), elem_(elem), fields_(std::move(fields)), ops_(ops) {}
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  ValueKind kind() const { return kind_; }
  // The type's printable name: the name given to KYVO_RECORD for a described struct, the
  // usual spelling for fixed-width numbers, std::string and kyvo::Bytes, the compiler's
  // readable spelling otherwise (std::vector<int>, std::map<std::string, int>).
  const std::string& name() const { return name_; }
  // The element type of a Sequence or the pointed-to type of a Pointer; nullptr otherwise.
  const RecordType* elem() const { return elem_ ? &elem_() : nullptr; }
  // The fields of a described struct in declaration order; empty for other types.
  std::span<const RecordField> fields() const { return fields_; }

  // Reads `obj` as a dynamically typed value: numbers, bool, text and byte sequences as
  // themselves; every other type as no value.
  Value Load(const void* obj) const { return ops_.load(obj); }
  // Stores `v` if it holds exactly this type; returns whether it did.
  bool StoreExact(void* obj, const Value& v) const { return ops_.store_exact(obj, v); }
  // Stores an integer into a number (cut to its width, or converted for floating types;
  // bool receives v != 0). Other types are left unchanged.
  void StoreInt(void* obj, std::int64_t v) const { ops_.store_int(obj, v); }
  void StoreUint(void* obj, std::uint64_t v) const { ops_.store_uint(obj, v); }
  // Stores a floating value into float or double (out-of-range values become infinite
  // in a float). Other types, integers included, are left unchanged.
  void StoreFloat(void* obj, double v) const { ops_.store_float(obj, v); }
  // Stores bytes into kyvo::Bytes; other types are left unchanged.
  void StoreBytes(void* obj, std::span<const std::uint8_t> v) const { ops_.store_bytes(obj, v); }
  // Stores text into std::string; other types are left unchanged.
  void StoreString(void* obj, std::string_view v) const { ops_.store_string(obj, v); }
  // For a Pointer: the address the pointer `obj` holds (nullptr when null). Otherwise
  // nullptr.
  const void* Deref(const void* obj) const { return ops_.deref(obj); }
  // For a struct: a new value-initialised record (numbers 0, texts and sequences empty).
  // Otherwise nullptr.
  std::shared_ptr<void> NewZero() const { return ops_.new_zero(); }
  // Prints `obj` the way Go's "%+v" verb prints a value of the type.
  void Print(std::ostream& os, const void* obj) const { ops_.print(os, obj); }

 private:
  ValueKind kind_;
  std::string name_;
  const RecordType& (*elem_)();
  std::vector<RecordField> fields_;
  Ops ops_;
};

template <class T>
const RecordType& TypeOf();

namespace internal {

// The ADL key of a described struct: KYVO_RECORD(T, ...) declares a function
// `KyvoDescribe(RecordTag<T>)` whose return type carries the description. The tag's exact
// type keeps a derived struct from passing as its described base.
template <class T>
struct RecordTag {};

template <class T>
concept Described = std::is_class_v<T> && requires {
  KyvoDescribe(RecordTag<T>{});
};

template <class T>
using DescriptionOf = decltype(KyvoDescribe(RecordTag<T>{}));

// The readable name of a type from the signature of a function template instantiated
// for it (__PRETTY_FUNCTION__, "... [with T = std::vector<int>]" or "[T = ...]"), with
// std::string spelled so; the demangled `mangled` name when the signature has no such
// part.
std::string ReadableTypeName(std::string_view signature, const char* mangled);

template <class T>
std::string PrettyTypeName() {
  return ReadableTypeName(__PRETTY_FUNCTION__, typeid(T).name());
}

// Prints a described struct as {Field:value ...}; defined with the record printer.
void PrintStruct(std::ostream& os, const RecordType& type, const void* record);
// Prints a floating value as Go's "%v" does: the shortest digits that read back as the
// same value, in exponent form when the decimal exponent is below -4 or at least 6.
void PrintFloat(std::ostream& os, double v, int bits);

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

// Integer types that map to a numeric kind: not bool, not a character type, at most 64
// bits.
template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !kIsCharType<T> && sizeof(T) <= 8;

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsObjectPointer =
    std::conjunction_v<std::is_pointer<T>, std::is_object<std::remove_pointer_t<T>>>;

// The fixed-width integer a kIsInteger type travels as in a Value.
template <class T>
using FixedInt = std::conditional_t<
    std::is_signed_v<T>,
    std::conditional_t<
        sizeof(T) == 1, std::int8_t,
        std::conditional_t<sizeof(T) == 2, std::int16_t,
                           std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>>>,
    std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>>;

template <class T>
constexpr ValueKind KindOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return ValueKind::Bool;
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return ValueKind::Int8;
    if constexpr (sizeof(T) == 2) return ValueKind::Int16;
    if constexpr (sizeof(T) == 4) return ValueKind::Int32;
    if constexpr (sizeof(T) == 8)
      return std::is_same_v<T, std::int64_t> ? ValueKind::Int : ValueKind::Int64;
  } else if constexpr (kIsInteger<T>) {
    if constexpr (sizeof(T) == 1) return ValueKind::Uint8;
    if constexpr (sizeof(T) == 2) return ValueKind::Uint16;
    if constexpr (sizeof(T) == 4) return ValueKind::Uint32;
    if constexpr (sizeof(T) == 8) return ValueKind::Uint64;
  } else if constexpr (std::is_same_v<T, float>) {
    return ValueKind::Float32;
  } else if constexpr (std::is_same_v<T, double>) {
    return ValueKind::Float64;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ValueKind::String;
  } else if constexpr (IsVector<T>::value) {
    return ValueKind::Sequence;
  } else if constexpr (kIsObjectPointer<T>) {
    return ValueKind::Pointer;
  } else if constexpr (Described<T>) {
    return ValueKind::Struct;
  }
  return ValueKind::Other;
}

template <class T>
std::string TypeNameOf() {
  if constexpr (Described<T>) {
    return std::string(DescriptionOf<T>::kName);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "std::string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "kyvo::Bytes";
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return "int8_t";
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return "int16_t";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32_t";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64_t";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "uint8_t";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "uint16_t";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "uint32_t";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "uint64_t";
  } else if constexpr (std::is_same_v<T, long long>) {
    return "long long";
  } else if constexpr (std::is_same_v<T, unsigned long long>) {
    return "unsigned long long";
  } else {
    return PrettyTypeName<T>();
  }
}

template <class T, class V>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& x) {
  os << x;
};

// The operations of RecordType::Ops for the C++ type T.
template <class T>
struct TypeOps {
  static Value Load(const void* obj) {
    if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T> ||
                  std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
      if constexpr (IsAlternative<T, Value>::value) return *static_cast<const T*>(obj);
    } else if constexpr (kIsInteger<T>) {
      return static_cast<FixedInt<T>>(*static_cast<const T*>(obj));
    }
    return NoValue{};
  }

  static bool StoreExact(void* obj, const Value& v) {
    if constexpr (IsAlternative<T, Value>::value) {
      if (const T* x = std::get_if<T>(&v)) {
        *static_cast<T*>(obj) = *x;
        return true;
      }
    }
    return false;
  }

  static void StoreInt(void* obj, std::int64_t v) {
    if constexpr (std::is_same_v<T, bool>) {
      *static_cast<T*>(obj) = v != 0;
    } else if constexpr (kIsInteger<T> || std::is_same_v<T, float> || std::is_same_v<T, double>) {
      // Integer narrowing is modular; integer to floating conversion always has a value.
      *static_cast<T*>(obj) = static_cast<T>(v);
    }
  }

  static void StoreUint(void* obj, std::uint64_t v) {
    if constexpr (std::is_same_v<T, bool>) {
      *static_cast<T*>(obj) = v != 0;
    } else if constexpr (kIsInteger<T> || std::is_same_v<T, float> || std::is_same_v<T, double>) {
      *static_cast<T*>(obj) = static_cast<T>(v);
    }
  }

  static void StoreFloat(void* obj, double v) {
    if constexpr (std::is_same_v<T, double>) {
      *static_cast<T*>(obj) = v;
    } else if constexpr (std::is_same_v<T, float>) {
      // A finite double beyond float's range has no float value to convert to.
      constexpr double kMax = std::numeric_limits<float>::max();
      if (v > kMax) {
        *static_cast<T*>(obj) = std::numeric_limits<float>::infinity();
      } else if (v < -kMax) {
        *static_cast<T*>(obj) = -std::numeric_limits<float>::infinity();
      } else {
        *static_cast<T*>(obj) = static_cast<float>(v);
      }
    }
  }

  static void StoreBytes(void* obj, std::span<const std::uint8_t> v) {
    if constexpr (std::is_same_v<T, Bytes>) static_cast<T*>(obj)->assign(v.begin(), v.end());
  }

  static void StoreString(void* obj, std::string_view v) {
    if constexpr (std::is_same_v<T, std::string>) static_cast<T*>(obj)->assign(v);
  }

  static const void* Deref(const void* obj) {
    if constexpr (kIsObjectPointer<T>) {
      return static_cast<const void*>(*static_cast<const T*>(obj));
    } else {
      return nullptr;
    }
  }

  static std::shared_ptr<void> NewZero() {
    if constexpr (Described<T> && std::is_default_constructible_v<T>) {
      return std::make_shared<T>();
    } else {
      return nullptr;
    }
  }

  static void PrintAt(std::ostream& os, const void* obj) { Print(os, *static_cast<const T*>(obj)); }

  // Go's "%+v" of one value of type T.
  static void Print(std::ostream& os, const T& x) {
    if constexpr (std::is_same_v<T, bool>) {
      os << (x ? "true" : "false");
    } else if constexpr (kIsInteger<T>) {
      if constexpr (std::is_signed_v<T>) {
        os << static_cast<std::int64_t>(x);
      } else {
        os << static_cast<std::uint64_t>(x);
      }
    } else if constexpr (std::is_floating_point_v<T> && sizeof(T) <= sizeof(double)) {
      PrintFloat(os, static_cast<double>(x), std::is_same_v<T, float> ? 32 : 64);
    } else if constexpr (std::is_same_v<T, std::string>) {
      os << x;
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      os << '[';
      bool first = true;
      for (const E& e : x) {  // vector<bool> yields values, which bind here too
        if (!first) os << ' ';
        first = false;
        TypeOps<std::remove_cv_t<E>>::Print(os, e);
      }
      os << ']';
    } else if constexpr (kIsObjectPointer<T>) {
      if (x == nullptr) {
        os << "<nil>";
      } else {
        os << static_cast<const void*>(x);
      }
    } else if constexpr (Described<T>) {
      PrintStruct(os, TypeOf<T>(), &x);
    } else if constexpr (Streamable<T>) {
      os << x;
    } else {
      os << '?';
    }
  }
};

template <class T>
const RecordType& ElemTypeOf() {
  if constexpr (IsVector<T>::value) {
    return TypeOf<std::remove_cv_t<typename T::value_type>>();
  } else {
    return TypeOf<std::remove_cv_t<std::remove_pointer_t<T>>>();
  }
}

template <class T>
std::vector<RecordField> FieldsOf() {
  if constexpr (Described<T>) {
    return DescriptionOf<T>::Fields();
  } else {
    return {};
  }
}

template <class T>
RecordType MakeType() {
  static constexpr RecordType::Ops kOps = {
      &TypeOps<T>::Load,        &TypeOps<T>::StoreExact, &TypeOps<T>::StoreInt,
      &TypeOps<T>::StoreUint,   &TypeOps<T>::StoreFloat, &TypeOps<T>::StoreBytes,
      &TypeOps<T>::StoreString, &TypeOps<T>::Deref,      &TypeOps<T>::NewZero,
      &TypeOps<T>::PrintAt,
  };
  // The element type is reached lazily so that a struct may hold pointers to itself.
  const RecordType& (*elem)() = nullptr;
  if constexpr (IsVector<T>::value || kIsObjectPointer<T>) elem = &ElemTypeOf<T>;
  return RecordType(KindOf<T>(), TypeNameOf<T>(), elem, FieldsOf<T>(), kOps);
}

template <class C, auto M>
void* MemberAddress(void* record) {
  return &(static_cast<C*>(record)->*M);
}

template <class C, class B>
void* BaseAddress(void* record) {
  return static_cast<B*>(static_cast<C*>(record));
}

// The description of the data member `M` of the struct C (see KYVO_FIELD).
template <class C, auto M>
RecordField MakeField(std::string_view name, std::optional<std::string_view> tag = std::nullopt) {
  static_assert(std::is_member_object_pointer_v<decltype(M)>,
                "KYVO_FIELD must name a data member of the record");
  using Ref = decltype(std::declval<C&>().*M);
  using Member = std::remove_reference_t<Ref>;
  static_assert(!std::is_const_v<Member>, "KYVO_FIELD: a described field must not be const");
  const RecordType& type = TypeOf<std::remove_cv_t<Member>>();
  return RecordField{name, type.kind(), &type, type.name(), tag, false, true, &MemberAddress<C, M>};
}

// The description of the embedded part B of the struct C (see KYVO_EMBED).
template <class C, class B>
RecordField MakeEmbed() {
  static_assert(std::is_base_of_v<B, C> && std::is_convertible_v<C*, B*>,
                "KYVO_EMBED must name a public base class of the record");
  static_assert(Described<B>, "KYVO_EMBED: the embedded struct must be described with KYVO_RECORD");
  const RecordType& type = TypeOf<B>();
  return RecordField{type.name(), ValueKind::Struct, &type, type.name(), std::nullopt, true,
                     true,        &BaseAddress<C, B>};
}

}  // namespace internal

// The description of the C++ type T (any type; see the kind table above).
template <class T>
const RecordType& TypeOf() {
  static_assert(std::is_same_v<T, std::remove_cvref_t<T>>, "TypeOf takes an unqualified type");
  static const RecordType type = internal::MakeType<T>();
  return type;
}

// The description of the described struct T.
template <class T>
const RecordType& RecordTypeOf() {
  static_assert(internal::Described<T>,
                "kyvo: the type is not a described record: declare KYVO_RECORD(Type, ...) next "
                "to its definition, in its namespace");
  return TypeOf<T>();
}

// The embeddable base that makes `ID` the primary key, stored in column "_id" and numbered
// automatically on insert.
struct BaseModel {
  std::uint64_t ID = 0;
};

// The embeddable base that makes a table a time series keyed by `TS`, stored in column
// "_ts".
struct TimeSeriesModel {
  std::uint64_t TS = 0;
};

}  // namespace kyvo

// Describes the struct `Type` (an unqualified name, used in Type's own namespace) by the
// list of its fields in declaration order, each KYVO_FIELD or KYVO_EMBED. Write a
// semicolon after it.
#define KYVO_RECORD(Type, ...)                                                 \
  struct KyvoRecordDescription_##Type {                                        \
    using KyvoSelf = Type;                                                     \
    static constexpr std::string_view kName = #Type;                           \
    static std::vector<::kyvo::RecordField> Fields() { return {__VA_ARGS__}; } \
  };                                                                           \
  [[maybe_unused]] inline KyvoRecordDescription_##Type KyvoDescribe(           \
      ::kyvo::internal::RecordTag<Type>) {                                     \
    return {};                                                                 \
  }                                                                            \
  static_assert(true)

// A data member, with an optional mapping tag: KYVO_FIELD(Name) or KYVO_FIELD(Name, "32byte").
#define KYVO_FIELD(member, ...) \
  ::kyvo::internal::MakeField<KyvoSelf, &KyvoSelf::member>(#member __VA_OPT__(, ) __VA_ARGS__)

// An embedded part: a public base class of the record, itself described.
#define KYVO_EMBED(Base) ::kyvo::internal::MakeEmbed<KyvoSelf, Base>()

namespace kyvo {
KYVO_RECORD(BaseModel, KYVO_FIELD(ID, "_id"));
KYVO_RECORD(TimeSeriesModel, KYVO_FIELD(TS, "_ts"));
}  // namespace kyvo

#endif  // KYVO_RECORD_H_
