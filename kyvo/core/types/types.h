// Column types: the registry of the ten type codes, and the records through which
// columns (`FieldInfo`) and named values (`FieldValue`) travel between the layers.
//
// Every width in the engine comes from this registry: the row layout, index keys,
// conditions and the value conversion of the object-mapping layer.
//
//   code  name      size  dynamic  value kind in a FieldValue
//   1     int8      1     no       uint8_t
//   2     int16     2     no       int16_t
//   3     int32     4     no       int32_t
//   4     int64     8     no       uint64_t
//   5     16byte    16    no       Bytes
//   6     32byte    32    no       Bytes
//   7     64byte    64    no       Bytes
//   8     128byte   128   no       Bytes
//   9     256byte   256   no       Bytes
//   10    dynamic   12    yes      Bytes
//
// Bit 7 of a FieldType is not part of the type: in a column list it marks a dropped
// column.
#ifndef KYVO_CORE_TYPES_TYPES_H_
#define KYVO_CORE_TYPES_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/value.h"

namespace kyvo::core::types {

using FieldType = std::uint8_t;

inline constexpr FieldType kDroppedBit = 0x80;

struct TypeInfo {
  std::string_view Name;
  std::uint16_t Size = 0;
  bool IsDynamic = false;
};

// The registry entry for `code`, or nullptr when the registry does not hold it (any
// code outside 1..10, dropped codes with bit 7 set included).
const TypeInfo* LookupType(FieldType code);

// The code whose registry name is `name` ("int8" ... "dynamic"), if any.
std::optional<FieldType> TypeByName(std::string_view name);

// The registry's slot width for `code`; 0 for a code the registry does not hold.
std::uint16_t GetSize(FieldType code);

// Whether `code` is the dynamic type; false for a code the registry does not hold.
bool IsDynamic(FieldType code);

// A column: its type code (bit 7 set when dropped) and its name bytes.
struct FieldInfo {
  types::FieldType FieldType = 0;
  std::string FieldName;
};

// A named value, of the value kind of its column's type.
struct FieldValue {
  std::string FieldName;
  kyvo::Value Value;
};

// The nominal row size of a column list: 12 for a dynamic column, GetSize otherwise
// (0 for unknown codes). Does not count the version byte of a row image.
std::uint16_t CalcRowSize(const std::vector<FieldInfo>& fields);

}  // namespace kyvo::core::types

#endif  // KYVO_CORE_TYPES_TYPES_H_
