/*
 * Turns a Value into text for people. KindName indexes a fixed name table by the variant's
 * alternative index. PrintValue visits the held alternative and prints it in a form chosen per
 * kind. ValueToString collects that output into a string.
 */
#include "kyvo/common/value.h"

#include <sstream>
#include <type_traits>

namespace kyvo {

std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "nil",    "bool",   "int8",   "int16",   "int32",   "int64",  "uint8",
      "uint16", "uint32", "uint64", "float32", "float64", "string", "bytes"};
  // The table's length must equal the variant's count of alternatives, so a kind added without a
  // name fails to compile; the names must stay in the variant's order.
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[v.index()];
}

void PrintValue(std::ostream& os, const Value& v) {
  std::visit(
      [&os](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoValue>) {
          os << "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          os << (x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          // Streams print int8_t and uint8_t as characters, so they are widened to int first:
          // uint8_t 65 prints 65, not A.
          os << static_cast<int>(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          os << '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) os << ' ';
            os << static_cast<int>(x[i]);
          }
          os << ']';
        } else if constexpr (std::is_floating_point_v<T>) {
          std::ostringstream tmp;
          // Seven significant digits for float, fifteen for double, in default notation: 0.1f
          // prints as 0.1.
          tmp.precision(std::is_same_v<T, float> ? 7 : 15);
          tmp << x;
          os << tmp.str();
        } else {
          os << x;
        }
      },
      v);
}

std::string ValueToString(const Value& v) {
  std::ostringstream os;
  PrintValue(os, v);
  return os.str();
}

}  // namespace kyvo
