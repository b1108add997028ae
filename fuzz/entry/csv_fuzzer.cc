// libFuzzer entry point of the CSV target (fuzz/csv.cc).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/entry/entry.h"
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kyvo::fuzz::RequireOk(
      "csv", kyvo::fuzz::RunCsv(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
