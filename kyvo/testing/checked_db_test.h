// A test fixture for engine tests that close and reopen one database file often: Open
// opens it (on `fs_` when set, else on the operating system's file system), Cycle
// closes it, runs the file checker of `kyvo check` over it and opens it again, so that
// every reopen also shows the file sound.
#ifndef KYVO_TESTING_CHECKED_DB_TEST_H_
#define KYVO_TESTING_CHECKED_DB_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kyvo/core/db.h"
#include "kyvo/testing/memory_fs.h"
#include "kyvo/testing/scratch_dir.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::testing {

class CheckedDbTest : public ::testing::Test {
 protected:
  void Open() {
    OpenOptions options;
    options.fileSystem = fs_;
    auto opened = core::DB::Open(path_, options);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }

  // Closes, checks the file and opens it again.
  void Cycle() {
    ASSERT_TRUE(db_->Close());
    db_.reset();
    auto report =
        cli::check::CheckFile(path_, fs_ != nullptr ? *fs_ : core::DefaultFileSystem());
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(report->problems.empty()) << report->problems.front();
    Open();
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("t.db");
  // The file system the database lives on; the operating system's when null. Declared
  // before the database, which must close first.
  std::unique_ptr<MemoryFileSystem> memory_;
  core::FileSystem* fs_ = nullptr;
  std::unique_ptr<core::DB> db_;
};

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_CHECKED_DB_TEST_H_
