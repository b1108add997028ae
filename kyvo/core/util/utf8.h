// Encoding and decoding of single UTF-8 code points, shared by the lower-casing used in
// pattern matching and by the command-line tool's JSON reader and text output.
#ifndef KYVO_CORE_UTIL_UTF8_H_
#define KYVO_CORE_UTIL_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kyvo::core::util {

// Decodes one well-formed UTF-8 sequence at the start of the non-empty `s`. Returns the
// number of bytes used and stores the code point in `*out`, or returns 0 when `s` does
// not start with a well-formed sequence (overlong forms, surrogates and values past
// U+10FFFF are not well-formed).
std::size_t DecodeUtf8(std::string_view s, char32_t* out);

// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`. Surrogate code points are
// written in the three-byte form like any other value below U+10000.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace kyvo::core::util

#endif  // KYVO_CORE_UTIL_UTF8_H_
