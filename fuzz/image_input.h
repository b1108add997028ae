// The input form of the database image target: a database file written sparsely, so
// that corpora stay small (a file of a few dozen 16 KiB pages is mostly zero bytes, and
// libFuzzer keeps its whole corpus in memory) while every input still stands for one
// whole file, independent of any base image or engine version.
//
// An input that starts with the file magic "KYVO" is a file as it is. Any other input is
// a sparse file: a sequence of runs
//   skip  LEB128 unsigned   zero bytes to write
//   len   LEB128 unsigned   literal bytes to write, which follow
//   len bytes
// until the input ends; a run cut short writes what it has. The file a run sequence
// makes is capped at kMaxImageBytes, the rest ignored. The encoder never writes a sparse
// file that starts with "KYVO" (it puts an empty run in front when it would), so the two
// forms never meet.
//
// The custom mutator of the target (fuzz/entry/database_image_fuzzer.cc) decodes an
// input, mutates the file with the structure-aware mutations of image_mutator.h and
// encodes it again.
#ifndef KYVO_FUZZ_IMAGE_INPUT_H_
#define KYVO_FUZZ_IMAGE_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/image_mutator.h"
#include "kyvo/common/value.h"

namespace kyvo::fuzz {

// The largest file an input makes: 4 MiB, a header and 255 pages.
inline constexpr std::size_t kMaxImageBytes = std::size_t{4} << 20;

// The file `input` stands for (see above).
Bytes DecodeImageInput(std::span<const std::uint8_t> input);

// The sparse form of `image`. REQUIRES: image.size() <= kMaxImageBytes.
Bytes EncodeSparseImage(std::span<const std::uint8_t> image);

// The target's custom mutation: data[0, size) is decoded, its file mutated by
// MutateImage (or, now and then, the encoded bytes themselves by `generic`), and the
// result encoded back into data, at most `maxSize` bytes; returns its size.
std::size_t MutateImageInput(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                             unsigned int seed, ByteMutator generic);

// The target's cross-over: the files of `a` and `b` crossed page by page
// (CrossOverImages), encoded into `out` (at most `maxOut` bytes); returns its size, 0
// when it does not fit.
std::size_t CrossOverImageInputs(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b,
                                 std::size_t bSize, std::uint8_t* out, std::size_t maxOut,
                                 unsigned int seed);

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_IMAGE_INPUT_H_
