// Conversion of the values a user types (`insert COL=VALUE`, `import` JSON values,
// `dump --where` values) into the values the engine stores and compares for a column.
//
// Integer columns as the tool reads them: int16, int32 and int64 columns hold signed
// numbers, int8 columns the numbers 0 to 255. The engine holds "int64" values as unsigned
// 64-bit numbers, while applications mostly fill such columns from signed fields (a
// signed C++ field maps to "int64"); the tool shows, compares and sorts them as signed
// numbers (`ReadingOf`, `Shown`) so that a value a program wrote as -7 reads back as -7,
// not 18446744073709551609. A value from 2^63 up that an unsigned field stored shows as
// the negative number of the same bits.
//
// Insert and import are strict, since a wrong value would be stored for good:
// - int8 (type 1) takes 0..255, the numbers it shows (-1 is refused rather than stored
//   as 255); int16, int32 and int64 take their signed range, so every value reads back
//   as it was written.
// - Text columns take at most the column's width in bytes; a longer value is refused
//   rather than cut. A refused value is echoed shortened (`Shortened`).
//
// `--where` follows the typed query layer instead, so that the tool answers as an
// application would: an integer column's value must parse as a number (an integer of
// any size, or a decimal) and is compared by its mathematical value, as the typed query
// layer's conditions do (kyvo/query.h, kyvo/core/query/condition.h): `Age < 256` holds for
// every int8 value, `Price = 12.9` for none; a text column's value becomes a
// zero-filled byte sequence of the column's width, cut to that width.
#ifndef KYVO_TOOLS_KYVO_VALUES_H_
#define KYVO_TOOLS_KYVO_VALUES_H_

#include <string>
#include <string_view>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/types/type_ops.h"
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

// How the tool reads a column of `type` in comparisons and sorting: int64 as signed
// numbers, every other type in its own order.
core::types::NumberOrder ReadingOf(core::types::FieldType type);

// A value of a column of `type` as the engine returns it, in the form the tool prints:
// integers as 64-bit numbers of the column's reading (an int64 column's bits as a
// signed number), anything else unchanged.
Value Shown(const Value& v, core::types::FieldType type);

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
