// What the libFuzzer entry points share: a target's harness failure or broken invariant
// ends the process with its message, so that libFuzzer reports the input as a crash and
// keeps it.
#ifndef KYVO_FUZZ_ENTRY_ENTRY_H_
#define KYVO_FUZZ_ENTRY_ENTRY_H_

#include <cstdio>
#include <cstdlib>

#include "kyvo/common/error.h"

namespace kyvo::fuzz {

// Aborts with `target`'s error when `r` failed.
template <class T>
void RequireOk(const char* target, const Result<T>& r) {
  if (r) return;
  std::fprintf(stderr, "%s: %s\n", target, r.error().message().c_str());
  std::abort();
}

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_ENTRY_ENTRY_H_
