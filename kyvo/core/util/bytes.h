// Small byte functions used when reading fixed-width records.
#ifndef KYVO_CORE_UTIL_BYTES_H_
#define KYVO_CORE_UTIL_BYTES_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

namespace kyvo::core::util {

// Returns the bytes before the first zero byte, or all bytes when there is none. Reads
// the zero-padded 24-byte name fields, which have no terminator when full.
inline std::string BytesToString(std::span<const std::uint8_t> b) {
  auto end = std::find(b.begin(), b.end(), std::uint8_t{0});
  return std::string(b.begin(), end);
}

// Returns whether bit 7 (value 128) is set: the deleted flag of records and the dropped
// mark of column type codes.
inline bool IsHighBitSet(std::uint8_t b) { return (b & 0x80) != 0; }

}  // namespace kyvo::core::util

#endif  // KYVO_CORE_UTIL_BYTES_H_
