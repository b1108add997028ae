// libFuzzer entry point of the `--where` expression target (fuzz/where_expr.cc).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/entry/entry.h"
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kyvo::fuzz::RequireOk("where_expr", kyvo::fuzz::RunWhereExpr(std::string_view(
                                          reinterpret_cast<const char*>(data), size)));
  return 0;
}
