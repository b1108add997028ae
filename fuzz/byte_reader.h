// Reads a fuzz input as a stream of small fields: the compact inputs of the value
// conversion target (value_input.h) and the choices a target makes from its input.
//
// Reading past the end is not an error: a reader that has run out gives zeros and empty
// byte runs, so every input, however short, decodes to something.
#ifndef KYVO_FUZZ_BYTE_READER_H_
#define KYVO_FUZZ_BYTE_READER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kyvo/common/value.h"

namespace kyvo::fuzz {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t U8() {
    if (pos_ >= data_.size()) return 0;
    return data_[pos_++];
  }
  // Little-endian fields of 2, 4 and 8 bytes.
  std::uint16_t U16() { return static_cast<std::uint16_t>(Unsigned(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Unsigned(4)); }
  std::uint64_t U64() { return Unsigned(8); }

  // The next `n` bytes, fewer when the input ends first.
  Bytes Take(std::size_t n) {
    const std::size_t k = std::min(n, Remaining());
    Bytes b(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
            data_.begin() + static_cast<std::ptrdiff_t>(pos_ + k));
    pos_ += k;
    return b;
  }
  // A byte run preceded by its one-byte length.
  Bytes Sized() { return Take(U8()); }

  std::size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return Remaining() == 0; }

 private:
  std::uint64_t Unsigned(std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{U8()} << (8 * i);
    return v;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_BYTE_READER_H_
