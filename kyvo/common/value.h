// The dynamically typed value that travels between the layers of kyvo.
//
// The engine puts and expects `uint8_t`, `int16_t`, `int32_t`, `uint64_t` and `Bytes` in
// the values of column types 1, 2, 3, 4 and 5-10; the object-mapping layer also uses the
// other kinds for record fields. Text (`std::string`) and byte sequences (`Bytes`) are
// distinct kinds: several rules (equality of byte columns, value conversion) treat them
// differently.
#ifndef KYVO_COMMON_VALUE_H_
#define KYVO_COMMON_VALUE_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kyvo {

using Bytes = std::vector<std::uint8_t>;

// "No value": a column without a value, a missing field.
using NoValue = std::monostate;

using Value = std::variant<NoValue, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                           std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float,
                           double, std::string, Bytes>;

// Builds a byte sequence holding the bytes of `s`.
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns a readable name of the value's kind ("uint64", "string", "bytes", "nil", ...).
std::string_view KindName(const Value& v);

// Prints a value for people: numbers in decimal (8-bit ones as numbers, never as
// characters), text as is, byte sequences as "[1 2 3]", no value as "<nil>".
void PrintValue(std::ostream& os, const Value& v);
std::string ValueToString(const Value& v);

}  // namespace kyvo

#endif  // KYVO_COMMON_VALUE_H_
