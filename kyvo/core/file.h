// The open database file: positional page and header transfers, and the page handle
// operations bound to it.
//
// The database handle opens one `File`, attaches a buffer pool to it at once, and binds
// the page handle's four operations here (`BindHandleDb`, or `NewPage`/`FreePage` with
// `File::WritePage`/`File::ReadPage`). Page transfers go through the pool; the header is
// always written straight to the file.
//
// File layout:
//   offset 0                          width 4096   header page (header_page.h)
//   offset 4096 + (N - 1) * 16384     width 16384  page N, for N = 1, 2, 3, ...
// N - 1 is taken as an unsigned 32-bit number and widened to 64 bits before the
// multiplication. Page 1's slot is never used. There is no trailer.
//
// Errors of the operating system come back as `Error::FromErrno` values, unwrapped; a
// read that cannot fill its buffer fails with `kyvo::ErrEOF`. Page id 0 names no page:
// transfers of page 0 fail with `ErrPageZero` instead of touching an offset near 2^46.
#ifndef KYVO_CORE_FILE_H_
#define KYVO_CORE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kyvo/common/error.h"
#include "kyvo/core/header_page.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/pool/buffer_pool.h"

namespace kyvo::core {

// The buffer pool capacity the database uses, in pages.
inline constexpr std::size_t kPoolCapacity = 50000;

// Returned by every transfer of page id 0, which names no page.
inline const Error ErrPageZero = Error::Define("kyvo.core.ErrPageZero", "page id 0 names no page");

// The file offset of page `id` (REQUIRES: id != 0).
constexpr std::uint64_t PageOffset(page::PageID id) {
  return kHeaderPageSize + static_cast<std::uint64_t>(static_cast<std::uint32_t>(id - 1)) *
                               static_cast<std::uint64_t>(page::kPageSize);
}

// An open database file and its optional buffer pool. Not copyable or movable: the
// attached pool calls back into it. Used by the application thread; the pool's
// background task only calls `writePageDisk`.
class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if `Close` was never called, ignoring the result.
  ~File();

  // Reads page `id` straight from the file into `buf`, looping over short reads.
  // Fails with ErrEOF when the file does not hold all of buf.size() bytes there.
  Status readPageDisk(page::PageID id, std::span<std::uint8_t> buf);
  // Writes `buf` straight to the file as page `id`, looping over short writes.
  Status writePageDisk(page::PageID id, std::span<const std::uint8_t> buf);

  // Reads page `id` through the attached pool, or from the file when there is none.
  // The page handle's `ReadPage` is bound to this.
  Status ReadPage(page::PageID id, std::span<std::uint8_t> buf);
  // Writes page `id` through the attached pool (always succeeds), or to the file when
  // there is none. The page handle's `SavePage` is bound to this.
  Status WritePage(page::PageID id, std::span<const std::uint8_t> buf);

  // Reads the 4096-byte header at offset 0. Fails with ErrEOF for a file shorter than
  // that (an empty file included); the header is not validated.
  Result<HeaderPage> ReadHeader();
  // Writes the header's image at offset 0, straight to the file, before returning.
  Status WriteHeader(const HeaderPage& h);

  // Makes a buffer pool of `capacity` pages over this file's disk transfers, starts
  // its background flush, and routes ReadPage/WritePage through it.
  // REQUIRES: no pool attached yet.
  void AttachPool(std::size_t capacity = kPoolCapacity);
  // The attached pool, or nullptr.
  pool::BufferPool* Pool() { return bp_.get(); }

  // The file's current size in bytes.
  Result<std::uint64_t> Size() const;

  // Stops the pool (ending its task and writing every dirty page), then closes the
  // file and returns the result of the close. A second call returns success at once
  // and does nothing. Afterwards every transfer fails with the bad-descriptor error.
  Status Close();

 private:
  friend Result<std::unique_ptr<File>> OpenFile(const std::string& path);
  explicit File(int fd) : fd_(fd) {}

  int fd_;  // -1 once closed
  std::unique_ptr<pool::BufferPool> bp_;
};

// Opens `path` for reading and writing, creating it with mode 0644 (less the umask)
// when missing; never truncates. The file starts with no pool attached.
Result<std::unique_ptr<File>> OpenFile(const std::string& path);

// The page handle's `NewPage` as the database binds it: allocates with
// `h.newPageWithReader` reading through `f.ReadPage`, then writes the header with
// `f.WriteHeader`, ignoring a failure of that write. Never fails.
page::PageID NewPage(File& f, HeaderPage& h);

// The page handle's `FreePage` as the database binds it: `h.recyclePage` writing through
// `f.WritePage`, then `f.WriteHeader`. Failures of either write are ignored; the page is
// on the free list regardless.
void FreePage(File& f, HeaderPage& h, page::PageID id);

// A page handle bound to `f` and `h`: NewPage/FreePage as above, SavePage to
// `f.WritePage`, ReadPage to `f.ReadPage`.
// REQUIRES: `f` and `h` outlive every copy of the handle.
page::HandleDb BindHandleDb(File& f, HeaderPage& h);

}  // namespace kyvo::core

#endif  // KYVO_CORE_FILE_H_
