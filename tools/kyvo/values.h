// Conversion of the values a user types (`insert COL=VALUE`, `import` JSON values,
// `dump --where` values) into the values the engine stores and compares for a column.
//
// Insert and import are strict, since a wrong value would be stored for good:
// - int8 (type 1) takes -128..255 and int64 (type 4) takes -2^63..2^64-1: the engine
//   holds both as unsigned numbers, so the signed and the unsigned reading are both
//   accepted and stored as the same bit pattern; int16 and int32 take their signed range.
// - Text columns take at most the column's width in bytes; a longer value is refused
//   rather than cut.
//
// `--where` follows the typed query layer instead, so that the tool answers as an
// application would: an integer column's value must parse as a number (an integer, or a
// decimal that is truncated toward zero) and is then converted by the typed query
// layer's own `normalizeCondValue` (kyvo/query.h): reduced to the column's width (the
// low bits of its 64-bit pattern, so it may wrap); a text column's value becomes a
// zero-filled byte sequence of the column's width, cut to that width.
#ifndef KYVO_TOOLS_KYVO_VALUES_H_
#define KYVO_TOOLS_KYVO_VALUES_H_

#include <string>
#include <string_view>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/types/types.h"
#include "tools/kyvo/jsonl.h"

namespace kyvo::cli {

// Parses a column type given as a registry name ("int8" ... "dynamic") or its code
// ("1" ... "10").
Result<core::types::FieldType> ParseColumnType(std::string_view text);

// The registry name of a type code with its dropped bit cleared, or "type N" for a code
// the registry does not hold.
std::string TypeName(core::types::FieldType type);

// Whether `type` (dropped bit cleared) is one of the integer types 1 to 4.
bool IsIntegerType(core::types::FieldType type);

// The value to store for `text` typed by a user into column `column` of `type`.
Result<Value> ValueFromText(std::string_view text, core::types::FieldType type,
                            std::string_view column);

// The value to store for a JSON value in column `column` of `type`. JSON null gives
// NoValue (the column stays zero); true and false count as 1 and 0 for integer columns.
Result<Value> ValueFromJson(const JsonScalar& v, core::types::FieldType type,
                            std::string_view column);

// The comparison value of `--where` for `text` on column `column` of `type`.
Result<Value> CondValueFromText(std::string_view text, core::types::FieldType type,
                                std::string_view column);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_VALUES_H_
