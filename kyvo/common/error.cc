#include "kyvo/common/error.h"

#include <cstring>

namespace kyvo {

Error Error::FromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer; it may not use buf at all.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return Define("errno." + std::to_string(errnum), msg);
}

bool Is(const Error& err, const Error& target) {
  if (target.id().empty()) return false;
  // Wrap chains are built by hand in code and are short; bound the walk anyway.
  const Error* e = &err;
  for (int depth = 0; e != nullptr && depth < 1000; ++depth, e = e->cause()) {
    if (e->id() == target.id()) return true;
  }
  return false;
}

}  // namespace kyvo
