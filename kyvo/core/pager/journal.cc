/*
 * Writes and reads back the rollback journal. Journal::Start lays down a salted, checksummed
 * header block with the committed header page and file size. Append adds checksummed page records,
 * Sync records how far the file is durable, and Clear truncates it to nothing. ReadJournal accepts
 * a file only when its header checks out, collects records up to the first bad one into a
 * HotJournal, and PlayBack writes those images and the header into the database file, then
 * truncates and syncs it.
 */
#include "kyvo/core/pager/journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "kyvo/common/endian.h"

namespace kyvo::core::pool {

namespace jl = journal_layout;

std::string JournalPath(const std::string& dbPath) { return dbPath + "-journal"; }

std::uint64_t Checksum64(std::uint64_t seed, std::span<const std::uint8_t> bytes) {
  // Words mixed by multiply and shift; enough to tell a torn or stale record from a
  // whole one (it is no defence against a crafted file, which the engine checks anyway).
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  // Folding in the length keeps apart inputs that differ only by trailing zero bytes, which add
  // nothing to the tail word.
  std::uint64_t h = seed ^ (bytes.size() * kMul);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    h = (h ^ LoadLE64(bytes.data() + i)) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  // The 0 to 7 leftover bytes pack little-endian, so leftovers b0, b1, b2 give b0 | b1<<8 |
  // b2<<16; an empty input still mixes a zero tail.
  for (std::size_t k = 0; i < bytes.size(); ++i, ++k) tail |= std::uint64_t{bytes[i]} << (8 * k);
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return h;
}

namespace {

// The checksum of a header block: its first 32 bytes and the saved header.
std::uint64_t HeaderChecksum(std::uint64_t salt, std::span<const std::uint8_t> block) {
  // The stored checksum field at bytes 32..39 is left out, so the value computed by Start over a
  // zeroed field matches the one ReadJournal computes over the filled field.
  std::uint64_t h = Checksum64(salt, block.first(jl::kChecksumOff));
  return Checksum64(h, block.subspan(jl::kHeaderOff, kHeaderPageSize));
}

std::uint64_t RecordChecksum(std::uint64_t salt, page::PageID id,
                             std::span<const std::uint8_t> image) {
  std::uint8_t idBytes[4];
  StoreLE32(idBytes, id);
  // Hashing the id first ties an image to its page: the same image under another id fails its
  // check.
  return Checksum64(Checksum64(salt, idBytes), image);
}

std::uint64_t NewSalt() {
  std::random_device rd;
  // A fresh salt per Start makes records left from an earlier journal in the file fail their
  // checksums.
  const std::uint64_t a = (std::uint64_t{rd()} << 32) ^ rd();
  return a ^ static_cast<std::uint64_t>(
                 std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

Status HotJournal::ReadImage(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  return file->ReadAt(offset, buf.first(std::min(buf.size(), page::kPageSize)));
}

Result<std::optional<HotJournal>> ReadJournal(FileSystem& fs, const std::string& path,
                                              OpenMode mode) {
  if (!fs.Exists(path)) return std::optional<HotJournal>();
  Result<std::unique_ptr<FileIO>> file = fs.Open(path, mode);
  if (!file) return Fail(file.error());
  Result<std::uint64_t> size = (*file)->Size();
  if (!size) return Fail(size.error());
  // A journal cut to zero bytes by Clear lands here and counts as not hot.
  if (*size < jl::kHeaderBlockSize) return std::optional<HotJournal>();

  std::vector<std::uint8_t> block(jl::kHeaderBlockSize);
  if (Status st = (*file)->ReadAt(0, block); !st) return Fail(st.error());
  const std::uint64_t salt = LoadLE64(block.data() + jl::kSaltOff);
  if (std::memcmp(block.data() + jl::kMagicOff, jl::kMagic, sizeof(jl::kMagic)) != 0 ||
      LoadLE32(block.data() + jl::kVersionOff) != jl::kVersion ||
      LoadLE32(block.data() + jl::kPageSizeOff) != page::kPageSize ||
      LoadLE64(block.data() + jl::kChecksumOff) != HeaderChecksum(salt, block)) {
    return std::optional<HotJournal>();
  }
  HotJournal hot;
  hot.fileSize = LoadLE64(block.data() + jl::kFileSizeOff);
  std::copy_n(block.begin() + jl::kHeaderOff, kHeaderPageSize, hot.header.begin());

  // Records up to the first that is cut short or whose checksum does not match.
  std::vector<std::uint8_t> record(jl::kRecordSize);
  for (std::uint64_t off = jl::kHeaderBlockSize; off + jl::kRecordSize <= *size;
       off += jl::kRecordSize) {
    if (Status st = (*file)->ReadAt(off, record); !st) return Fail(st.error());
    const page::PageID id = LoadLE32(record.data() + jl::kRecordIDOff);
    const auto image = std::span<const std::uint8_t>(record).subspan(jl::kRecordImageOff,
                                                                     page::kPageSize);
    // Page ids start at 1 (PlayBack places id at kHeaderPageSize + (id-1) pages), so a zero id, as
    // in zeroed space, ends the list.
    if (id == 0 ||
        LoadLE64(record.data() + jl::kRecordChecksumOff) != RecordChecksum(salt, id, image)) {
      break;
    }
    // Only the image's offset is kept; ReadImage reads it later through the file moved into hot.
    hot.records.emplace_back(id, off + jl::kRecordImageOff);
  }
  hot.file = std::move(*file);
  return std::optional<HotJournal>(std::move(hot));
}

Status PlayBack(const HotJournal& journal, FileIO& db) {
  auto image = page::NewPageBuf();
  for (const auto& [id, offset] : journal.records) {
    if (Status st = journal.ReadImage(offset, *image); !st) return st;
    // Page 1 sits right after the header page; page 3 starts at kHeaderPageSize + 2 × kPageSize.
    const std::uint64_t at =
        kHeaderPageSize + static_cast<std::uint64_t>(id - 1) * page::kPageSize;
    // A page past the committed size is cut away below; writing it first is harmless.
    if (Status st = db.WriteAt(at, *image); !st) return st;
  }
  // The header goes after every image, and the file is only cut and synced once all of these
  // writes have succeeded.
  if (Status st = db.WriteAt(0, journal.header); !st) return st;
  if (Status st = db.Truncate(journal.fileSize); !st) return st;
  return db.Sync();
}

Status Journal::Start(std::uint64_t fileSize, std::span<const std::uint8_t> header) {
  if (!file_) {
    Result<std::unique_ptr<FileIO>> f = fs_.Open(path_, OpenMode::kReadWriteCreate);
    if (!f) return Fail(f.error());
    file_ = std::move(*f);
    // The journal must still be found after a power cut.
    if (Status st = fs_.SyncDir(path_); !st) return st;
  }
  std::vector<std::uint8_t> block(jl::kHeaderBlockSize, 0);
  salt_ = NewSalt();
  std::memcpy(block.data() + jl::kMagicOff, jl::kMagic, sizeof(jl::kMagic));
  StoreLE32(block.data() + jl::kVersionOff, jl::kVersion);
  StoreLE32(block.data() + jl::kPageSizeOff, static_cast<std::uint32_t>(page::kPageSize));
  StoreLE64(block.data() + jl::kSaltOff, salt_);
  StoreLE64(block.data() + jl::kFileSizeOff, fileSize);
  std::copy_n(header.begin(), std::min(header.size(), kHeaderPageSize),
              block.begin() + jl::kHeaderOff);
  StoreLE64(block.data() + jl::kChecksumOff, HeaderChecksum(salt_, block));
  if (Status st = file_->WriteAt(0, block); !st) return st;
  started_ = true;
  end_ = jl::kHeaderBlockSize;
  syncedEnd_ = 0;  // the header itself is not yet synced
  return {};
}

Status Journal::Append(page::PageID id, std::span<const std::uint8_t> image) {
  std::uint8_t head[jl::kRecordImageOff] = {};
  std::uint8_t tail[8];
  StoreLE32(head + jl::kRecordIDOff, id);
  StoreLE64(tail, RecordChecksum(salt_, id, image));
  // One gathered write puts the 8-byte head (id, then four zero bytes), the image and the checksum
  // at end_; the image is expected to be exactly kPageSize bytes.
  const std::span<const std::uint8_t> parts[] = {head, image.first(page::kPageSize), tail};
  if (Status st = file_->WriteGatherAt(end_, parts); !st) return st;
  // end_ moves only after a successful write, so a failed Append leaves the next record's place
  // unchanged.
  end_ += jl::kRecordSize;
  return {};
}

Status Journal::Sync() {
  if (Status st = file_->Sync(); !st) return st;
  // ForgetUnsynced falls back to this mark after a failed write.
  syncedEnd_ = end_;
  return {};
}

Status Journal::Clear() {
  if (!file_) return {};
  // Cleared before the truncate, so even when truncating fails the next Start writes a new header
  // and salt.
  started_ = false;
  if (Status st = file_->Truncate(0); !st) return st;
  return file_->Sync();
}

Status Journal::Remove() {
  started_ = false;
  Status closed;
  if (file_) {
    closed = file_->Close();
    file_.reset();
  }
  Status removed = fs_.Remove(path_);
  // Removal is tried even after a failed close; the close error is the one returned.
  if (!closed) return closed;
  return removed;
}

}  // namespace kyvo::core::pool
