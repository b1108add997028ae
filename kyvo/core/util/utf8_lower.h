// Lower-casing of UTF-8 text by code point, for case-insensitive pattern matching.
//
// The mapping is Unicode's simple lower-case mapping (one code point to one code point),
// held in a constant table compiled into the library. It never consults the process's
// locale, so results are the same on every machine and no global state is touched.
#ifndef KYVO_CORE_UTIL_UTF8_LOWER_H_
#define KYVO_CORE_UTIL_UTF8_LOWER_H_

#include <string>
#include <string_view>

namespace kyvo::core::util {

// Returns the simple lower-case mapping of `cp`, or `cp` itself when it has none.
char32_t LowerRune(char32_t cp);

// Returns `s` with every well-formed UTF-8 code point replaced by its lower-case mapping.
// Bytes that do not start a well-formed sequence are copied unchanged, so arbitrary
// bytes survive and only real characters change.
std::string LowerUTF8(std::string_view s);

}  // namespace kyvo::core::util

#endif  // KYVO_CORE_UTIL_UTF8_LOWER_H_
