// The scratch directory of a fuzzing process: the database image target writes each
// input to a file here, and the parser targets keep the small databases they query here.
//
// One directory per process, made with mkdtemp under $TMPDIR (else /tmp) on first use
// and removed with everything in it when the process exits normally. A database open
// may leave files beside the database (a journal named "<db>-journal"), so each input
// clears the whole directory rather than removing one file. A process that crashes
// leaves its directory behind; its name starts with "kyvo_fuzz_".
#ifndef KYVO_FUZZ_SCRATCH_DIR_H_
#define KYVO_FUZZ_SCRATCH_DIR_H_

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kyvo/common/error.h"

namespace kyvo::fuzz {

class ScratchDir {
 public:
  // The process's scratch directory, made on first use. Fails when it cannot be made.
  static Result<ScratchDir*> ForProcess();

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  // The path of `name` inside the directory.
  std::string File(std::string_view name) const;

  // Removes every entry of the directory whose name starts with `stem` (a database and
  // whatever an open left beside it).
  Status Clear(std::string_view stem) const;

  // Writes `bytes` to the file `name` inside the directory, replacing it.
  Result<std::string> Write(std::string_view name, std::span<const std::uint8_t> bytes) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  friend struct ScratchDirOwner;

  std::filesystem::path path_;
};

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_SCRATCH_DIR_H_
