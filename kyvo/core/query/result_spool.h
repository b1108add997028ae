// The rows of a query's answer held for reading later, at the reader's own pace: what a
// typed cursor (kyvo/query.h, Query<T>::OpenCursor) reads from while the database is free
// for other work.
//
// The query's scan appends its row images in order. Up to the memory budget they are
// kept in memory; each time the budget is full, the rows held are appended to a
// temporary file (sort_spill.h, one run per budget's worth) and memory is freed. Reading
// returns the runs in the order they were written, then the rows still in memory: the
// answer's order. Memory therefore holds at most one budget of rows while the answer is
// gathered, and one read buffer while it is read back, whatever the number of rows; the
// temporary file is removed with the spool.
//
// Decisions: the answer is gathered whole when the spool is filled, so the rows read are
// those the table held then (later changes are not seen, and none is seen twice); a
// reader that wants the first row before the scan ends walks the rows in place instead
// (Query<T>::ForEach).
#ifndef KYVO_CORE_QUERY_RESULT_SPOOL_H_
#define KYVO_CORE_QUERY_RESULT_SPOOL_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/query/sort_spill.h"

namespace kyvo::core {

class ResultSpool {
 public:
  // An empty spool that holds up to `memoryBytes` of row images in memory (at least one
  // row, whatever its size).
  explicit ResultSpool(std::size_t memoryBytes) : budget_(memoryBytes) {}

  // Appends the next row. Fails with ErrSortSpill when the temporary file fails.
  // REQUIRES: Next was not called yet.
  Status Append(std::span<const std::uint8_t> image);

  // The next row, in the order appended, into `out`: true, or false after the last.
  // Fails with ErrSortSpill when the temporary file cannot be read back.
  Result<bool> Next(Bytes* out);

  // Rows appended.
  std::uint64_t Rows() const { return rows_; }

 private:
  std::size_t budget_;
  std::size_t held_ = 0;              // bytes of `memory_`, with a per-row allowance
  std::vector<Bytes> memory_;         // the rows after the last run written
  std::unique_ptr<SpillFile> file_;   // the runs written, none until the budget is full
  std::optional<SpillFile::Reader> reader_;  // of run `run_`, while reading the file
  std::size_t run_ = 0;               // the run read next (or being read)
  std::size_t next_ = 0;              // the next row of `memory_` to read
  std::uint64_t rows_ = 0;
};

}  // namespace kyvo::core

#endif  // KYVO_CORE_QUERY_RESULT_SPOOL_H_
