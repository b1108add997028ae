#include "kyvo/core/types/types.h"

#include <array>

namespace kyvo::core::types {
namespace {

// Indexed by code; entry 0 is unused. A constant table is filled before any code runs,
// so the registry is complete and read-only from program start.
constexpr std::array<TypeInfo, 11> kRegistry = {{
    {},
    {"int8", 1, false},
    {"int16", 2, false},
    {"int32", 4, false},
    {"int64", 8, false},
    {"16byte", 16, false},
    {"32byte", 32, false},
    {"64byte", 64, false},
    {"128byte", 128, false},
    {"256byte", 256, false},
    {"dynamic", 12, true},
}};

}  // namespace

const TypeInfo* LookupType(FieldType code) {
  if (code == 0 || code >= kRegistry.size()) return nullptr;
  return &kRegistry[code];
}

std::optional<FieldType> TypeByName(std::string_view name) {
  for (std::size_t c = 1; c < kRegistry.size(); ++c) {
    if (kRegistry[c].Name == name) return static_cast<FieldType>(c);
  }
  return std::nullopt;
}

std::uint16_t GetSize(FieldType code) {
  const TypeInfo* t = LookupType(code);
  return t ? t->Size : 0;
}

bool IsDynamic(FieldType code) {
  const TypeInfo* t = LookupType(code);
  return t && t->IsDynamic;
}

std::uint16_t CalcRowSize(const std::vector<FieldInfo>& fields) {
  std::uint32_t total = 0;
  for (const FieldInfo& f : fields) total += IsDynamic(f.FieldType) ? 12 : GetSize(f.FieldType);
  return static_cast<std::uint16_t>(total);
}

}  // namespace kyvo::core::types
