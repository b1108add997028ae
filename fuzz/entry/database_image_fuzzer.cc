// libFuzzer entry point of the database image target (fuzz/database_image.cc), with the
// structure-aware mutator and cross-over of fuzz/image_input.h, which work on the file an
// input stands for.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/entry/entry.h"
#include "fuzz/image_input.h"
#include "fuzz/targets.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kyvo::fuzz::RequireOk("database_image", kyvo::fuzz::RunDatabaseImage(std::span(data, size)));
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  return kyvo::fuzz::MutateImageInput(data, size, maxSize, seed, LLVMFuzzerMutate);
}

extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t* a, std::size_t aSize,
                                                 const std::uint8_t* b, std::size_t bSize,
                                                 std::uint8_t* out, std::size_t maxOut,
                                                 unsigned int seed) {
  return kyvo::fuzz::CrossOverImageInputs(a, aSize, b, bSize, out, maxOut, seed);
}
