// The open database file: positional page and header transfers over one `FileIO`
// (vfs.h).
//
// The pager (pager/pager.h) owns the `File` of an open database; every page transfer of
// the engine goes through the pager's cache, which reads misses and writes dirty pages
// back through the transfers here. Tools and tests may read and write pages directly.
//
// File layout:
//   offset 0                          width 4096   header page (page/header_page.h)
//   offset 4096 + (N - 1) * 16384     width 16384  page N, for N = 1, 2, 3, ...
// N - 1 is taken as an unsigned 32-bit number and widened to 64 bits before the
// multiplication. Page 1's slot is never used. There is no trailer.
//
// Errors of the operating system come back as `Error::FromErrno` values, unwrapped; a
// read that cannot fill its buffer fails with `kyvo::ErrEOF`. Page id 0 names no page:
// transfers of page 0 fail with `ErrPageZero` instead of touching an offset near 2^46.
#ifndef KYVO_CORE_FILE_FILE_H_
#define KYVO_CORE_FILE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kyvo/common/error.h"
#include "kyvo/core/file/vfs.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core {

// Returned by every transfer of page id 0, which names no page.
inline const Error ErrPageZero = Error::Define("kyvo.core.ErrPageZero", "page id 0 names no page");

// The file offset of page `id` (REQUIRES: id != 0).
constexpr std::uint64_t PageOffset(page::PageID id) {
  return kHeaderPageSize + static_cast<std::uint64_t>(static_cast<std::uint32_t>(id - 1)) *
                               static_cast<std::uint64_t>(page::kPageSize);
}

// An open database file. Not copyable or movable: the pager's cache calls back into it.
// Transfers may run on several threads at once (positional I/O has no shared offset).
class File {
 public:
  explicit File(std::unique_ptr<FileIO> io) : io_(std::move(io)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if `Close` was never called, ignoring the result.
  ~File();

  // Reads page `id` straight from the file into `buf`, looping over short reads.
  // Fails with ErrEOF when the file does not hold all of buf.size() bytes there.
  Status readPageDisk(page::PageID id, std::span<std::uint8_t> buf);
  // Writes `buf` straight to the file as page `id`, looping over short writes.
  Status writePageDisk(page::PageID id, std::span<const std::uint8_t> buf);

  // Writes the pages of `pages` (page id, whole image), which must be in ascending page
  // id order, coalescing runs of consecutive pages into single writes. Stops at and
  // returns the first failure; `*written` (when given) then counts the pages before it.
  Status writePagesDisk(std::span<const std::pair<page::PageID, const std::uint8_t*>> pages,
                        std::size_t* written = nullptr);

  // Reads the 4096-byte header at offset 0. Fails with ErrEOF for a file shorter than
  // that (an empty file included); the header is not validated.
  Result<HeaderPage> ReadHeader();
  // Writes the header's image at offset 0, straight to the file, before returning.
  Status WriteHeader(const HeaderPage& h);
  // Writes a 4096-byte header image at offset 0.
  Status writeHeaderImage(std::span<const std::uint8_t, kHeaderPageSize> image);

  // The file's current size in bytes.
  Result<std::uint64_t> Size() const;

  // Makes everything written durable; cuts or extends the file; locks it (see FileIO).
  Status Sync() { return io_->Sync(); }
  Status Truncate(std::uint64_t size) { return io_->Truncate(size); }
  Status Lock(LockMode mode, std::chrono::milliseconds wait) { return io_->Lock(mode, wait); }

  // The file underneath, for transfers of other sizes (the journal's playback).
  FileIO& io() { return *io_; }

  // Closes the file and returns the result of the close. A second call returns success
  // at once and does nothing. Afterwards every transfer fails with the bad-descriptor
  // error.
  Status Close();

 private:
  std::unique_ptr<FileIO> io_;
  bool closed_ = false;
};

// Opens `path` through `fs` as `mode` says (for kReadWriteCreate: creating it with mode
// 0644, less the umask, when missing); never truncates.
Result<std::unique_ptr<File>> OpenFile(FileSystem& fs, const std::string& path, OpenMode mode);

// Opens `path` for reading and writing with the operating system's files, creating it
// when missing.
Result<std::unique_ptr<File>> OpenFile(const std::string& path);

}  // namespace kyvo::core

#endif  // KYVO_CORE_FILE_FILE_H_
