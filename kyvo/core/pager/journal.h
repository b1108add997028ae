// The rollback journal: the file beside a database that makes its commits atomic.
//
// Before a commit (or a transaction's early write-back, when its changes outgrow the page
// cache) overwrites a page that the last commit left in the database file, the pager
// copies that page's committed image into the journal, together with the committed
// header page and file size, and syncs the journal. Only then does it write the new
// pages and header into the database file and sync it. Emptying the journal (cut to zero
// bytes and synced) is the commit point. After a crash, a journal that still holds a
// valid header is "hot": opening the database plays its images back into the database
// file, cuts the file to its committed size and syncs it, so the file holds exactly the
// last commit again. Pages past the committed size need no copy: cutting the file back
// removes them.
//
// Journal file ("<database path>-journal"), little-endian:
//
// Header block (8192 bytes):
//   offset 0     width 8      magic        "KYVOJRNL"
//   offset 8     width 4      version      1
//   offset 12    width 4      page size    16384
//   offset 16    width 8      salt         drawn anew for every journal
//   offset 24    width 8      file size    the database file's size at the last commit
//   offset 32    width 8      checksum     of bytes 0..31 and the saved header, salted
//   offset 40    width 4096   header       the database's header page at the last commit
//   offset 4136  width 4056   zero
// Records, one after another from offset 8192, 16400 bytes each:
//   offset 0      width 4      page id
//   offset 4      width 4      zero
//   offset 8      width 16384  the page's image at the last commit
//   offset 16392  width 8      checksum     of the page id and the image, salted
//
// A record counts only when its checksum matches under the header's salt: records of an
// earlier journal in the same file, and a record torn by a power cut, end the list. A
// header whose checksum does not match means the journal was never synced whole, which
// happens only before the database file was touched: such a journal is dropped.
#ifndef KYVO_CORE_PAGER_JOURNAL_H_
#define KYVO_CORE_PAGER_JOURNAL_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/file/vfs.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::pool {

namespace journal_layout {
inline constexpr char kMagic[8] = {'K', 'Y', 'V', 'O', 'J', 'R', 'N', 'L'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMagicOff = 0;
inline constexpr std::size_t kVersionOff = 8;
inline constexpr std::size_t kPageSizeOff = 12;
inline constexpr std::size_t kSaltOff = 16;
inline constexpr std::size_t kFileSizeOff = 24;
inline constexpr std::size_t kChecksumOff = 32;
inline constexpr std::size_t kHeaderOff = 40;
inline constexpr std::size_t kHeaderBlockSize = 8192;
inline constexpr std::size_t kRecordIDOff = 0;
inline constexpr std::size_t kRecordImageOff = 8;
inline constexpr std::size_t kRecordChecksumOff = kRecordImageOff + page::kPageSize;
inline constexpr std::size_t kRecordSize = kRecordChecksumOff + 8;
}  // namespace journal_layout

// The journal path of the database at `dbPath`.
std::string JournalPath(const std::string& dbPath);

// A 64-bit checksum of `bytes`, seeded with `seed`.
std::uint64_t Checksum64(std::uint64_t seed, std::span<const std::uint8_t> bytes);

// What a hot journal holds: the committed header and size, and where each page's
// committed image is.
struct HotJournal {
  std::unique_ptr<FileIO> file;
  std::uint64_t fileSize = 0;
  std::array<std::uint8_t, kHeaderPageSize> header{};
  std::vector<std::pair<page::PageID, std::uint64_t>> records;  // page id, image offset

  // Reads the committed image of the page at `offset` (a record's image offset).
  Status ReadImage(std::uint64_t offset, std::span<std::uint8_t> buf) const;
};

// Reads the journal at `path`: a hot journal when its header is valid; none when the
// file is missing, empty or its header is not valid. Fails only when the file exists
// but cannot be read.
Result<std::optional<HotJournal>> ReadJournal(FileSystem& fs, const std::string& path,
                                              OpenMode mode);

// Plays a hot journal back into the database file `db`: every recorded image, then the
// header, then the file is cut to its committed size and synced.
Status PlayBack(const HotJournal& journal, FileIO& db);

// The journal of one open database, written by its pager. Not safe for concurrent use:
// the pager writes it under its write-back lock.
class Journal {
 public:
  Journal(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

  // Whether a journal is being written (Start was called since the last Clear).
  bool started() const { return started_; }

  // Begins a journal for the commit whose predecessor left the database at `fileSize`
  // bytes with header image `header`. Makes the file (and makes its directory entry
  // durable) on first use.
  Status Start(std::uint64_t fileSize, std::span<const std::uint8_t> header);

  // Adds the committed image of page `id`. REQUIRES: started().
  Status Append(page::PageID id, std::span<const std::uint8_t> image);

  // Makes the journal written so far durable.
  Status Sync();

  // Empties the journal (the commit point) and syncs that. The next Start begins anew.
  Status Clear();

  // Closes and removes the journal file (when the database closes cleanly).
  Status Remove();

  // Drops what was written since the last Sync (after a failed write): the next Append
  // continues behind the last synced record, or, when not even the header was synced,
  // the journal must be started again. (Records left behind that end hold committed
  // images too, so a recovery that replays them does no harm.)
  void ForgetUnsynced() {
    if (syncedEnd_ == 0) {
      started_ = false;
    } else {
      end_ = syncedEnd_;
    }
  }

  // The journal's file, once made.
  FileIO* file() { return file_.get(); }

 private:
  FileSystem& fs_;
  std::string path_;
  std::unique_ptr<FileIO> file_;
  bool started_ = false;
  std::uint64_t salt_ = 0;
  std::uint64_t end_ = 0;        // where the next record goes
  std::uint64_t syncedEnd_ = 0;  // the end as of the last Sync
};

}  // namespace kyvo::core::pool

#endif  // KYVO_CORE_PAGER_JOURNAL_H_
