/*
 * Builds the sample database once per process in the scratch directory and caches its path and
 * bytes in a function-local static. Later calls return the cached object. A failed build stores
 * nothing, so the next call tries again.
 */
#include "fuzz/sample_database.h"

#include <fstream>
#include <iterator>
#include <memory>

#include "fuzz/scratch_dir.h"
#include "fuzz/seed_corpus.h"

namespace kyvo::fuzz {

Result<const SampleDatabase*> Sample() {
  static std::unique_ptr<SampleDatabase> sample;
  if (sample) return sample.get();
  Result<ScratchDir*> scratch = ScratchDir::ForProcess();
  if (!scratch) return Fail(scratch.error());
  auto made = std::make_unique<SampleDatabase>();
  made->path = (*scratch)->File("sample.db");
  if (Status st = MakeSampleDatabase(made->path); !st) return Fail(st.error());
  std::ifstream f(made->path, std::ios::binary);
  made->bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // Reading to the end sets eof along with fail, so only a failure before the end counts as an
  // error.
  if (!f.good() && !f.eof()) return Fail("cannot read " + made->path);
  sample = std::move(made);
  return sample.get();
}

}  // namespace kyvo::fuzz
