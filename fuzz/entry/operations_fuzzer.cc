// libFuzzer entry point of the operations target (fuzz/operations.h): the input's bytes
// are the choices of one run of operations against the model.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/entry/entry.h"
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kyvo::fuzz::RequireOk("operations", kyvo::fuzz::RunOperationsInput(std::span(data, size)));
  return 0;
}
