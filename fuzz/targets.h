// The bodies of kyvo's fuzz targets, one plain function per target, so that the
// libFuzzer entry points (fuzz/entry/, built with clang only) and the ordinary test that
// replays the kept inputs (fuzz/regressions_test.cc, built with every compiler) run the
// same code.
//
// Each target takes one input of any bytes and must never crash, hang, read out of
// bounds, leak or allocate without bound on it; what the engine or a parser refuses is
// an ordinary outcome, counted in the target's report. A target fails (returns an error)
// only when the harness itself cannot work (no scratch directory) or when an invariant
// that must hold for every input is broken; the entry points abort then, so libFuzzer
// keeps the input as a crash.
//
//   target            input                          exercises
//   database_image    a database file, as it is or   DB::Open, the table directory, schema
//                     written sparsely               texts, catalogs, every index kind's
//                                                    scans, queries, insert, schema change,
//                                                    index creation, Close, the tool's
//                                                    read-only commands and the checker
//   where_expr        one `--where` expression       ParseWhere, and `kyvo dump --where`
//                                                    on a small database of every column
//                                                    type and index kind
//   json_lines        lines of `kyvo import` input   ParseJsonLine, the tool's conversion
//                                                    of JSON values for every column type,
//                                                    checked to come back the same from
//                                                    what dump prints of them, and
//                                                    `kyvo import` of the lines
//   csv               `kyvo import --format csv`     CsvReader, checked against the CSV
//                     input                          writer both ways, and the import of
//                                                    the text
//   operations        the choices of one run of      inserts (keys in every order),
//                     operations (operations.h),     transactions, reopen with the
//                     one or two bytes each          checker, column add/drop/revival,
//                                                    indexes of every kind, typed and
//                                                    engine queries, all compared with
//                                                    an in-memory model
//   value_conversion  a compact encoding of record   the mapping layer's conversions
//                     values, a stored schema and    (kyvo/mapping/convert.h) against every
//                     row images (value_input.h)     column type, checked against the record
//                                                    codec (kyvo/mapping/record_codec.h)
//                                                    both ways
#ifndef KYVO_FUZZ_TARGETS_H_
#define KYVO_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/operations.h"
#include "kyvo/common/error.h"

namespace kyvo::fuzz {

// What one database image led to.
struct ImageReport {
  bool opened = false;         // the engine opened the image
  std::size_t tables = 0;      // tables visited
  std::size_t rows = 0;        // rows returned by queries and index scans
  std::size_t indexScans = 0;  // index scans run, by query plan or by handler
  std::size_t refused = 0;     // engine operations that failed (normal for damage)
  std::size_t inserted = 0;    // rows inserted
  bool closed = false;         // Close succeeded
  bool checked = false;        // the checker read the file
  std::size_t problems = 0;    // problems the checker reported
  std::size_t toolErrors = 0;  // tool commands that ended with an error status
};

// Writes the file `input` stands for (a file as it is, or written sparsely:
// image_input.h) to a scratch file and runs the engine, the tool and the checker on it.
Result<ImageReport> RunDatabaseImage(std::span<const std::uint8_t> input);

// What one `--where` expression led to.
struct WhereReport {
  bool parsed = false;          // ParseWhere accepted it
  std::size_t comparisons = 0;  // comparisons in the parsed tree
  int dumpStatus = -1;          // exit status of `kyvo dump --where` on the sample database
                                // (-1: not run, the expression did not parse)
};

// Parses `text` as a `--where` expression and runs `kyvo dump` with it.
Result<WhereReport> RunWhereExpr(std::string_view text);

// What one block of JSON lines led to.
struct JsonLinesReport {
  std::size_t lines = 0;      // lines read (at most kMaxJsonLines)
  std::size_t objects = 0;    // lines ParseJsonLine accepted
  std::size_t converted = 0;  // member values ValueFromJson accepted, over all types
  int importStatus = -1;      // exit status of `kyvo import` of the block (-1: not run)
};

// Parses each line of `text`, converts every member value for every column type, checks
// that each accepted value imports back the same from what dump prints of it, and imports
// the block into a scratch copy of the sample database. Fails when a value does not.
Result<JsonLinesReport> RunJsonLines(std::string_view text);

// What one CSV text led to.
struct CsvReport {
  std::size_t records = 0;  // records read (at most kMaxCsvRecords)
  bool malformed = false;   // the reader refused a record
  int importStatus = -1;    // exit status of `kyvo import --format csv` (-1: not run)
};

// Reads the records of `text`, checks that each comes back the same from what the CSV
// writer makes of it, and imports the text into a scratch copy of the sample database.
// Fails when a record does not.
Result<CsvReport> RunCsv(std::string_view text);

// What one value-conversion input led to.
struct ConversionReport {
  std::size_t conversions = 0;  // value conversions made
  std::size_t encodes = 0;      // records encoded and compared with the value path
  std::size_t decodes = 0;      // images decoded and compared with the value path
};

// Decodes `input` (value_input.h), converts its values against every column type and
// checks that the record codec and the value conversions agree. Fails with a
// description when they do not.
Result<ConversionReport> RunValueConversion(std::span<const std::uint8_t> input);

// Runs the operations `input` decodes to (at most kMaxInputOperations) against the model;
// fails with the step and the difference when the database answers otherwise.
inline constexpr std::size_t kMaxInputOperations = 2000;
Result<OperationsReport> RunOperationsInput(std::span<const std::uint8_t> input);

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_TARGETS_H_
