// A fresh, uniquely named directory for tests that need files, removed with everything
// in it when the object goes away.
#ifndef KYVO_TESTING_SCRATCH_DIR_H_
#define KYVO_TESTING_SCRATCH_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kyvo::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = ::testing::TempDir() + "kyvo_XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << templ;
    path_ = templ;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_SCRATCH_DIR_H_
