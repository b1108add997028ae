// libFuzzer entry point of the value conversion target (fuzz/value_conversion.cc).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/entry/entry.h"
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kyvo::fuzz::RequireOk("value_conversion", kyvo::fuzz::RunValueConversion(std::span(data, size)));
  return 0;
}
