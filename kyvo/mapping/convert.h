// Value conversion between described records (kyvo/record.h) and the engine's rows,
// lists of `FieldValue` whose values have the kind of their column's type: uint8_t,
// int16_t, int32_t and uint64_t for types 1 to 4, kyvo::Bytes for types 5 to 10. Typed
// tables use it to insert records and to read query results back into records.
//
// Each operation comes in two forms. The typed one takes a described struct and rejects
// anything else at compile time. The type-erased one takes the record's `RecordType` and
// an untyped address of an object of that type, and reports misuse at run time with
// "kyvo: expected struct, got <kind>" or "kyvo: obj must be a pointer to struct".
//
// Decisions this module makes:
// - A Bool field is stored as 1 or 0 (`toUint64` of a bool is 1 or 0) and reads back
//   true from any non-zero integer.
// - A write stores what the record holds or nothing (`checkStorable`): a value that would
//   not read back unchanged from its column fails the write with ErrValueOutOfRange,
//   naming the field, the value (shortened) and the column type. Integer columns take a
//   number that lies in the column's range as the field's signedness reads it
//   (`NumberOrderOf`); a floating value only when it is a whole number. Text and byte
//   sequences take at most the column's slot width (12 bytes for "dynamic"); a text
//   holding a zero byte, or a byte sequence ending in one, would read back shorter and
//   is refused too.
// - A field kind whose values a column type cannot hold at all (`columnHolds`: a number
//   in a "dynamic" column, a text in an integer column, a floating value or a bool in a
//   byte column) is refused when the record type is described (ErrColumnCannotHold).
// - An integer column read into a numeric field is read in the field's signedness, the
//   reading typed queries compare it in, so a value written reads back as it was.
// - A byte-sequence field reads its slot without the trailing zero bytes that fill it.
// - Floating values convert to integers truncated toward zero; NaN gives 0, values at or
//   beyond 2^64 give all bits set, values below -2^63 give the bits of the least int64.
//   (Writes never rely on it: a floating value with a fraction is refused.)
// - An integer field read from a byte column of at least 8 bytes takes the first 8 bytes
//   big-endian, the mirror of how `toFixedBytes` stores it, so such fields round-trip.
// - A byte-sequence field filled from a row holds its own copy of the bytes.
// - The conversions of a value into a column's value kind (`normalizeValue`, `zeroValue`,
//   `toUint64`, `toBytes`, `toFixedBytes`) are the column types' own
//   (core/types/type_ops.h), which the engine's conditions share.
// - When the record holds no key (`PKInStruct` false), the implicit key column is given
//   its zero value here (the typed table numbers it) and never written into the record,
//   even if the record has a field of the key's name.
#ifndef KYVO_MAPPING_CONVERT_H_
#define KYVO_MAPPING_CONVERT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/common/value.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/types/types.h"
#include "kyvo/mapping/model.h"
#include "kyvo/record.h"

namespace kyvo {

// Whether a column of type `code` can hold values of a field of kind `kind` (its element
// kind `elem` for a sequence): integer columns hold bool, integer and floating fields;
// byte columns 5 to 9 hold integer fields (as 8 big-endian bytes), texts and byte
// sequences; "dynamic" holds texts and byte sequences.
bool columnHolds(ValueKind kind, ValueKind elem, core::types::FieldType code);

// Fails with ErrColumnCannotHold ("...: field <name> (<kind>), column type <type>") when
// `columnHolds` is false for `field` and `code`.
Status checkColumnHolds(const RecordField& field, core::types::FieldType code);

// The names of a stored table's active columns.
using ActiveColumns = std::unordered_set<std::string>;

// A field located inside a record: its description and the member's address.
struct FieldRef {
  const RecordField* field = nullptr;
  void* addr = nullptr;

  const RecordType& type() const { return *field->type; }
};

// Fails with ErrValueOutOfRange when the value `field` holds would not read back
// unchanged from a column of type `code` (see the top of this file), or with
// ErrColumnCannotHold. The message names the field, the value (shortened) and the
// column type: "value does not fit its column: field Name, value "..." (40 bytes),
// column type 32byte: at most 32 bytes".
Status checkStorable(const FieldRef& field, core::types::FieldType code);
// The same check with the column's behaviour looked up once by the caller (the record
// codec, per planned slot): `ops` is `storingOps(*field.field, code)`, which is null when
// the column cannot hold the field at all (then only the two-argument form reports it).
const core::types::TypeOps* storingOps(const RecordField& field, core::types::FieldType code);
Status checkStorable(const FieldRef& field, core::types::FieldType code,
                     const core::types::TypeOps& ops);

// Converts the record to the value list of an insert: one value per entry of
// `model.AllFields` whose column is in `active` (every entry when `active` is null), in
// that order. A column whose field the record lacks gets `zeroValue`. A value that
// `checkStorable` refuses for its column fails the whole conversion with its error.
// `obj` addresses an object of `type`: a record, or a pointer to one. Anything else fails
// with "kyvo: expected struct, got <kind>".
Result<std::vector<core::types::FieldValue>> structToFieldValues(const RecordType& type,
                                                                 const void* obj,
                                                                 const ModelInfo& model,
                                                                 const ActiveColumns* active);

template <class T>
Result<std::vector<core::types::FieldValue>> structToFieldValues(
    const T& record, const ModelInfo& model, const ActiveColumns* active = nullptr) {
  static_assert(internal::Described<std::remove_cv_t<std::remove_pointer_t<T>>>,
                "kyvo: expected struct: pass a struct described with KYVO_RECORD, or a "
                "pointer to one");
  return structToFieldValues(TypeOf<T>(), &record, model, active);
}

// Fills the record at `obj` from a row: every entry of `model.AllFields` with a value
// named by its column is written into the record's field of that name. Fields without a
// value and values without a field are left alone. `obj` must address a record of
// `type`, otherwise "kyvo: obj must be a pointer to struct" and nothing is written.
Status fieldValuesToStruct(const std::vector<core::types::FieldValue>& values,
                           const ModelInfo& model, const RecordType& type, void* obj);

template <class T>
Status fieldValuesToStruct(const std::vector<core::types::FieldValue>& values,
                           const ModelInfo& model, T&& obj) {
  using P = std::remove_cvref_t<T>;
  constexpr bool kPointerToRecord = std::is_pointer_v<P> &&
                                    !std::is_const_v<std::remove_pointer_t<P>> &&
                                    internal::Described<std::remove_pointer_t<P>>;
  static_assert(kPointerToRecord,
                "kyvo: obj must be a pointer to struct (a non-const pointer to a struct "
                "described with KYVO_RECORD)");
  if constexpr (kPointerToRecord) {
    if (obj == nullptr) return Fail("kyvo: obj must be a pointer to struct");
    return fieldValuesToStruct(values, model, RecordTypeOf<std::remove_pointer_t<P>>(), obj);
  } else {
    return Fail("kyvo: obj must be a pointer to struct");
  }
}

// The record's key: `toUint64` of its key field; 0 when the record holds no key
// (`PKInStruct` false) or `obj` is not a record or a non-null pointer to one.
std::uint64_t getPKValue(const RecordType& type, const void* obj, const ModelInfo& model);

template <class T>
std::uint64_t getPKValue(const T& record, const ModelInfo& model) {
  static_assert(internal::Described<std::remove_cv_t<std::remove_pointer_t<T>>>,
                "kyvo: expected struct: pass a struct described with KYVO_RECORD, or a "
                "pointer to one");
  return getPKValue(TypeOf<T>(), &record, model);
}

// Stores `key` in the record's key field; does nothing when the record holds no key or
// `obj` does not address a record of `type`.
void setPKValue(const RecordType& type, void* obj, const ModelInfo& model, std::uint64_t key);

template <class T>
void setPKValue(T* record, const ModelInfo& model, std::uint64_t key) {
  static_assert(!std::is_const_v<T> && internal::Described<T>,
                "kyvo: obj must be a pointer to struct (a non-const pointer to a struct "
                "described with KYVO_RECORD)");
  if (record != nullptr) setPKValue(RecordTypeOf<T>(), record, model, key);
}

// Locates the field `name` in the record at `record` of type `type`, looking through
// embedded parts at any depth: the shallowest wins, then the first in declaration order.
// The result is only read from when `record` is const.
std::optional<FieldRef> findField(void* record, std::string_view name, const RecordType& type);

// As `findField`, but only a field that may be written (every described field may).
std::optional<FieldRef> findSettableField(void* record, std::string_view name,
                                          const RecordType& type);

// The column value of the field for the column type `def.FieldType`: numbers cut to the
// column's width (types 1-4), fixed-size bytes (5-9), any-length bytes (10).
Value normalizeValue(const FieldRef& field, const FieldDef& def);

// The column value of a field the record lacks: a zero number of the column's kind, or
// zero bytes of the column's size (12 when the code is not registered).
Value zeroValue(core::types::FieldType code);

// Writes a column value into the field as the value's kind directs; a value that fits no
// rule leaves the field unchanged. A value of an integer column's value kind (uint8_t,
// int16_t, int32_t, uint64_t) is read in the field's signedness (`NumberOrderOf`) before
// it is written. Never fails.
Status setFieldFromValue(const FieldRef& field, const Value& value, const FieldDef& def);

// Writes an integer into a numeric field, cut to its width (bool: v != 0); other fields
// are left unchanged.
void setIntField(const FieldRef& field, std::int64_t v);
// Writes a floating value: truncated into integer fields, as is into floating fields;
// other fields are left unchanged.
void setFloatField(const FieldRef& field, double v);
// Writes bytes: without trailing zero bytes into a byte-sequence field, up to the first
// zero byte into a text field, the first 8 bytes big-endian into an integer field; others unchanged.
void setBytesField(const FieldRef& field, std::span<const std::uint8_t> bytes);

// A value's bits as unsigned 64-bit: signed integers sign-extended, unsigned ones
// zero-extended, floating values truncated (see above), bool 1 or 0, anything else 0.
std::uint64_t toUint64(const Value& v);
// The low 16 or 32 bits of toUint64, as a signed value.
std::int16_t toInt16(const Value& v);
std::int32_t toInt32(const Value& v);
// Byte sequences as they are, text as its bytes, anything else empty.
Bytes toBytes(const Value& v);
// Exactly `size` bytes: text or bytes copied to the start (cut at `size`), integers as
// 8 big-endian bytes at the start (cut when `size` < 8), zero fill elsewhere.
Bytes toFixedBytes(const Value& v, std::size_t size);

// How typed queries read the integer column that a field of `kind` fills: in the field's
// own signedness (signed integer and floating kinds as signed numbers; unsigned kinds,
// bool and Uintptr as unsigned ones), so a signed field stored in an "int64" column
// compares and sorts as signed. Other kinds keep the column type's own order.
core::types::NumberOrder NumberOrderOf(ValueKind kind);

}  // namespace kyvo

#endif  // KYVO_MAPPING_CONVERT_H_
