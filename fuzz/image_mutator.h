// Structure-aware mutation of database images, for the database image target's custom
// libFuzzer mutator and cross-over (image_input.h applies them to the file an input
// stands for).
//
// Inputs of that target are whole files: a 4096-byte header and 16384-byte pages. A
// generic mutator spends most of its effort on bytes no reader looks at, and its
// insertions and erasures shift every later page off its boundary. These mutations keep
// pages in place and aim where the readers look:
//   - a header field, a page header or index header field, a field of a table record on
//     a directory page, or of an index record on a catalog page, set to an interesting
//     value: 0, 1, a page id of the file or just past it, the field's value plus or
//     minus one, the largest values of its width;
//   - a short window of bytes inside one page (its start more often than not, where
//     headers, records and the schema text lie) handed to the generic mutator, which
//     brings libFuzzer's dictionary and comparison hints in;
//   - a big-endian page id or pk written into a page (index entries hold both so);
//   - one page copied over another, a page appended, the file cut short;
//   - rarely, a generic mutation of the whole input.
// Inputs shorter than a header get generic mutations only.
#ifndef KYVO_FUZZ_IMAGE_MUTATOR_H_
#define KYVO_FUZZ_IMAGE_MUTATOR_H_

#include <cstddef>
#include <cstdint>

namespace kyvo::fuzz {

// A generic byte mutator with libFuzzer's LLVMFuzzerMutate contract: mutates
// data[0, size) in place, may grow it up to `maxSize`, and returns the new size.
using ByteMutator = std::size_t (*)(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Mutates the image data[0, size) in place and returns its new size (at most
// `maxSize`). `seed` drives every choice, so one seed repeats one mutation.
std::size_t MutateImage(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                        unsigned int seed, ByteMutator generic);

// Makes an image of the header and pages of `a`, each page taken from `a` or, at the
// same place, from `b`, into `out` (at most `maxOut` bytes); returns its size.
std::size_t CrossOverImages(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b,
                            std::size_t bSize, std::uint8_t* out, std::size_t maxOut,
                            unsigned int seed);

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_IMAGE_MUTATOR_H_
