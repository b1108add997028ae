// The sample database of the parser targets, made once per process: `where_expr` runs
// `kyvo dump --where` on it and `json_lines` imports into a fresh copy of it for each
// input (seed_corpus.h describes its tables).
#ifndef KYVO_FUZZ_SAMPLE_DATABASE_H_
#define KYVO_FUZZ_SAMPLE_DATABASE_H_

#include <string>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"

namespace kyvo::fuzz {

struct SampleDatabase {
  std::string path;  // the file in the process's scratch directory; never changed
  Bytes bytes;       // its contents, for making fresh copies
};

// The process's sample database, made on first use.
Result<const SampleDatabase*> Sample();

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_SAMPLE_DATABASE_H_
