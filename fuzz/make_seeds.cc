// kyvo_fuzz_seeds: writes the seed corpus of every fuzz target (seed_corpus.h) into
// OUTDIR/<target>/, one file per seed, making the directories as needed. Existing files
// of the same names are replaced; others are left alone.
//
// usage: kyvo_fuzz_seeds OUTDIR
// Exit status 0 on success, 1 when a seed cannot be made or written, 2 on bad usage.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/image_input.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/seed_corpus.h"

namespace {

bool WriteSeeds(const std::filesystem::path& dir, const std::vector<kyvo::fuzz::Seed>& seeds) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "kyvo_fuzz_seeds: " << dir.string() << ": " << ec.message() << "\n";
    return false;
  }
  for (const kyvo::fuzz::Seed& s : seeds) {
    std::ofstream f(dir / s.name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(s.bytes.data()),
            static_cast<std::streamsize>(s.bytes.size()));
    if (!f) {
      std::cerr << "kyvo_fuzz_seeds: cannot write " << (dir / s.name).string() << "\n";
      return false;
    }
  }
  std::cout << seeds.size() << " seeds in " << dir.string() << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kyvo_fuzz_seeds OUTDIR\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  kyvo::Result<kyvo::fuzz::ScratchDir*> scratch = kyvo::fuzz::ScratchDir::ForProcess();
  if (!scratch) {
    std::cerr << "kyvo_fuzz_seeds: " << scratch.error().message() << "\n";
    return 1;
  }
  kyvo::Result<std::vector<kyvo::fuzz::Seed>> databases =
      kyvo::fuzz::DatabaseSeeds((*scratch)->path().string());
  if (!databases) {
    std::cerr << "kyvo_fuzz_seeds: " << databases.error().message() << "\n";
    return 1;
  }
  // Database images go into the corpus written sparsely, as the target's mutator writes
  // them.
  for (kyvo::fuzz::Seed& s : *databases) {
    s.bytes = kyvo::fuzz::EncodeSparseImage(s.bytes);
    s.name += ".sparse";
  }
  const bool ok = WriteSeeds(out / "database_image", *databases) &&
                  WriteSeeds(out / "where_expr", kyvo::fuzz::WhereSeeds()) &&
                  WriteSeeds(out / "json_lines", kyvo::fuzz::JsonLinesSeeds()) &&
                  WriteSeeds(out / "csv", kyvo::fuzz::CsvSeeds()) &&
                  WriteSeeds(out / "value_conversion", kyvo::fuzz::ValueConversionSeeds()) &&
                  WriteSeeds(out / "operations", kyvo::fuzz::OperationsSeeds());
  return ok ? 0 : 1;
}
