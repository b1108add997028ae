// Uses installed headers and library symbols (the engine opens a database, which starts
// the buffer pool's thread), so that a missing header, include directory, library or
// link dependency shows up as a build, link or run failure.
#include <iostream>
#include <string>

#include "kyvo/common/error.h"
#include "kyvo/core/db.h"
#include "kyvo/core/types/types.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer DBFILE\n";
    return 2;
  }
  const auto code = kyvo::core::types::TypeByName("32byte");
  if (!code || kyvo::core::types::GetSize(*code) != 32) {
    std::cerr << "unexpected type registry\n";
    return 1;
  }
  auto db = kyvo::core::DB::Open(argv[1]);
  if (!db) {
    std::cerr << db.error().message() << "\n";
    return 1;
  }
  auto table = (*db)->CreateTable("t", {{4, "ID"}, {*code, "Name"}});
  if (!table || (*db)->FindTable("t") == nullptr) {
    std::cerr << "create table failed\n";
    return 1;
  }
  if (!(*db)->Close()) return 1;
  std::cout << "ok\n";
  return 0;
}
