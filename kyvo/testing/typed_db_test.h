// A test fixture for the object-mapping layer: a database file in a fresh scratch
// directory, opened before each test and closed after it, and typed tables on it.
#ifndef KYVO_TESTING_TYPED_DB_TEST_H_
#define KYVO_TESTING_TYPED_DB_TEST_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyvo/db.h"
#include "kyvo/table.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::testing {

class TypedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<DB> db = Open(DbPath());
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }

  // The path of the fixture's database file.
  std::string DbPath() const { return dir_.File("typed.db"); }

  // The typed table `name` for record type T; a failure fails the test.
  template <class T>
  Table<T> Use(std::string_view name = "person") {
    Result<Table<T>> t = UseTable<T>(*db_, name);
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }

  ScratchDir dir_;
  std::optional<DB> db_;
};

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_TYPED_DB_TEST_H_
