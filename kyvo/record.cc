/*
 * Turns value kinds into printable words and recovers readable C++ type names. The names come from
 * a function signature such as __PRETTY_FUNCTION__, or from the ABI demangler when the signature
 * has no template-argument part. ReadableTypeName finds that part, cuts it at the first closing
 * mark outside brackets, then shortens std::string spellings through ReplaceAll.
 */
#include "kyvo/record.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

namespace kyvo {

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool:
      return "bool";
    case ValueKind::Int:
      return "int";
    case ValueKind::Int8:
      return "int8";
    case ValueKind::Int16:
      return "int16";
    case ValueKind::Int32:
      return "int32";
    case ValueKind::Int64:
      return "int64";
    case ValueKind::Uint:
      return "uint";
    case ValueKind::Uint8:
      return "uint8";
    case ValueKind::Uint16:
      return "uint16";
    case ValueKind::Uint32:
      return "uint32";
    case ValueKind::Uint64:
      return "uint64";
    case ValueKind::Uintptr:
      return "uintptr";
    case ValueKind::Float32:
      return "float32";
    case ValueKind::Float64:
      return "float64";
    case ValueKind::String:
      return "string";
    case ValueKind::Sequence:
      return "sequence";
    case ValueKind::Struct:
      return "struct";
    case ValueKind::Pointer:
      return "pointer";
    case ValueKind::Other:
      return "other";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw number.
  return "other";
}

namespace internal {

namespace {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // On any demangler failure the mangled name is returned as it is; otherwise the malloc'd buffer
  // is copied, then freed.
  if (status != 0 || out == nullptr) return mangled;
  std::string name(out);
  std::free(out);
  return name;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Resuming after the inserted text means replacements are never rescanned, so a `to` containing
  // `from` cannot loop.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string ReadableTypeName(std::string_view signature, const char* mangled) {
  // GCC writes "[with T = X; ...]", clang "[T = X]". X may itself hold "; " only inside
  // brackets, so the name ends at the first ';' or ']' outside any bracket.
  std::size_t start = signature.find("[with T = ");
  if (start != std::string_view::npos) {
    // 10 and 5 are the lengths of the two markers, so start lands on the name's first character.
    start += 10;
  } else if ((start = signature.find("[T = ")) != std::string_view::npos) {
    start += 5;
  } else {
    return Demangle(mangled);
  }
  int depth = 0;
  std::size_t end = start;
  for (; end < signature.size(); ++end) {
    const char c = signature[end];
    if (c == '<' || c == '(' || c == '[') ++depth;
    if (c == '>' || c == ')') --depth;
    // A ']' at depth 0 ends the name; a deeper one closes a '['. For "std::vector<int>]", '<'
    // raises depth to 1, '>' lowers it to 0, and ']' then stops the scan, giving
    // "std::vector<int>".
    if (c == ']' && depth-- == 0) break;
    if (c == ';' && depth == 0) break;
  }
  // Either no terminator was found or the name is empty, so the signature is not in the expected
  // form.
  if (end >= signature.size() || end == start) return Demangle(mangled);
  std::string name(signature.substr(start, end - start));
  ReplaceAll(name, "std::__cxx11::basic_string<char>", "std::string");
  ReplaceAll(name, "std::basic_string<char>", "std::string");
  return name;
}

}  // namespace internal
}  // namespace kyvo
