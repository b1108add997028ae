// Seed inputs for the fuzz targets, made with the engine itself so that they are real:
// databases written through the engine and the mapping layer, expressions and JSON lines
// that the tool accepts, and value conversion inputs for typical and odd schemas.
//
// `kyvo_fuzz_seeds` (make_seeds.cc) writes them into one directory per target for a
// fuzzing run; the regression test runs the smaller ones through the targets too, so a
// harness that stopped reaching the engine would be noticed. The where_expr and
// json_lines targets query and import into `MakeSampleDatabase`'s file.
//
// Database seeds, kept small (a few to a few dozen pages) so that mutations stay cheap:
//   empty        a new database without tables
//   one_row      one table, one row
//   sample       every column type and every index kind: primary (2), secondary (3, 5)
//                and compose (4) on table "t", a time index (1) on table "ts"; a column
//                added and one dropped between rows
//   versions     twenty schema versions with long column names, so the schema text runs
//                onto overflow pages; dropped and revived columns with rows between
//   many_pages   1400 rows: a primary-key tree with an inner node, a secondary tree of
//                several leaves, a compose chain
//   tables       three tables whose schema areas spread the directory over two pages
//   demo         the demo's table "person" under its three record types, and a time
//                series table, made through the mapping layer
#ifndef KYVO_FUZZ_SEED_CORPUS_H_
#define KYVO_FUZZ_SEED_CORPUS_H_

#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"

namespace kyvo::fuzz {

// Table "t" of the sample database and its columns: the key, then one column of each
// type 1 to 10 in code order.
inline constexpr std::string_view kSampleTable = "t";
inline constexpr std::string_view kSampleTimeTable = "ts";

// Writes the sample database (see above) to `path`, which must not exist or be empty.
Status MakeSampleDatabase(const std::string& path);

// One named seed input.
struct Seed {
  std::string name;
  Bytes bytes;
};

// The database seeds above, made in the scratch directory `dir` (their files are left
// there).
Result<std::vector<Seed>> DatabaseSeeds(const std::string& dir);

// `--where` expressions: every operator, keyword, quoting form and column type of the
// sample table, and some with syntax errors.
std::vector<Seed> WhereSeeds();

// Blocks of JSON lines for table "t": every value form, escapes, and faulty lines.
std::vector<Seed> JsonLinesSeeds();

// CSV texts for table "t": a header and records of every column type, quoting, hex
// bytes, empty fields and lines, and faulty records.
std::vector<Seed> CsvSeeds();

// Value conversion inputs (value_input.h): the record types' own schemas, schemas of
// other, dropped and unknown types, several versions, edge values of every kind.
std::vector<Seed> ValueConversionSeeds();

// Operations inputs (operations.h): choice bytes from a seeded generator, short and
// long, so that the corpus starts from runs that insert, query and reopen.
std::vector<Seed> OperationsSeeds();

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_SEED_CORPUS_H_
