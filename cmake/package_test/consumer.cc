// Uses a few installed headers and library symbols, so that a missing header, include
// directory or library shows up as a build or link failure.
#include <iostream>

#include "kyvo/common/error.h"
#include "kyvo/core/types/types.h"

int main() {
  const auto code = kyvo::core::types::TypeByName("32byte");
  if (!code || kyvo::core::types::GetSize(*code) != 32) {
    std::cerr << "unexpected type registry\n";
    return 1;
  }
  const kyvo::Error wrapped = kyvo::Error::Wrap("kyvo: test: ", kyvo::ErrEOF);
  if (!kyvo::Is(wrapped, kyvo::ErrEOF)) {
    std::cerr << "unexpected error chain\n";
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}
