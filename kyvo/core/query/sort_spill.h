// Sorted runs of row images in a temporary file: the spill of a query sort whose rows
// outgrow its memory budget (query_exec.cc gathers rows up to the budget, sorts them,
// appends them here as one run, and at the end merges the runs).
//
// The file lives in the system's temporary directory (TMPDIR, else /tmp) under a name
// starting "kyvo-sort-", and is removed when the SpillFile is destroyed, whether the
// query ran to its end, stopped early or failed. Runs lie one after another; each holds
// its records back to back:
//
//   | offset | width | field                                   |
//   |--------|-------|-----------------------------------------|
//   | 0      | 4     | image length n, big-endian              |
//   | 4      | n     | the row image                           |
//
// Reading a run back is bounded by the run's extent as written: a record whose length
// reaches past it is reported as ErrSortSpill, never read beyond.
#ifndef KYVO_CORE_QUERY_SORT_SPILL_H_
#define KYVO_CORE_QUERY_SORT_SPILL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"

namespace kyvo::core {

// Creating, writing or reading the temporary file of a spilling sort failed (the cause,
// from the operating system, is wrapped).
inline const Error ErrSortSpill =
    Error::Define("kyvo.core.ErrSortSpill", "sorting: the temporary file failed");

class SpillFile {
 public:
  // A new, empty temporary file. Fails with ErrSortSpill.
  static Result<std::unique_ptr<SpillFile>> Create();

  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  // Closes and removes the file.
  ~SpillFile();

  // Appends `images` as the next run, in the order given. Fails with ErrSortSpill.
  Status AppendRun(const std::vector<Bytes>& images);

  std::size_t Runs() const { return runs_.size(); }

  // Reads one run's records in order through a buffer of about `bufferBytes`.
  class Reader {
   public:
    // REQUIRES: run < file.Runs(); `file` outlives the reader.
    Reader(const SpillFile& file, std::size_t run, std::size_t bufferBytes);
    // The next record into `out`: true, or false at the run's end. Fails with
    // ErrSortSpill.
    Result<bool> Next(Bytes* out);

   private:
    // Makes at least `n` unread bytes available in buf_ (fewer at the run's end).
    Status fill(std::size_t n);

    const SpillFile* file_;
    std::uint64_t at_;   // the file offset of the next byte to read into buf_
    std::uint64_t end_;  // the run's end
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;  // the first unread byte of buf_
    std::size_t chunk_;
  };

 private:
  SpillFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  struct run {
    std::uint64_t begin;
    std::uint64_t end;
  };

  int fd_;
  std::string path_;
  std::uint64_t size_ = 0;
  std::vector<run> runs_;
};

}  // namespace kyvo::core

#endif  // KYVO_CORE_QUERY_SORT_SPILL_H_
