/*
 * Writes length-prefixed row images to a temporary file as runs, and reads each run back in order.
 * AppendRun grows size_ and records each run's byte extent in runs_. A Reader copies one run's
 * bytes into its own buffer with pread at offsets it tracks itself, so readers do not rely on the
 * descriptor's file position. The destructor closes and unlinks the file.
 */
#include "kyvo/core/query/sort_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kyvo/common/endian.h"

namespace kyvo::core {
namespace {

constexpr std::size_t kLengthSize = 4;
// What AppendRun gathers before each write.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

Error SpillError(int errnum) { return Error::Wrap(ErrSortSpill, Error::FromErrno(errnum)); }

// write may take fewer bytes than asked, so this loops until all n are written; an EINTR
// interruption retries.
Status WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(SpillError(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SpillFile>> SpillFile::Create() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(SpillError(ec.value()));
  // mkstemp fills in the trailing XXXXXX in place, so path_ afterwards holds the real name that
  // the destructor unlinks.
  std::string path = (dir / "kyvo-sort-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail(SpillError(errno));
  return std::unique_ptr<SpillFile>(new SpillFile(fd, std::move(path)));
}

SpillFile::~SpillFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

Status SpillFile::AppendRun(const std::vector<Bytes>& images) {
  // The run spans [begin, size_) once every record is written.
  const std::uint64_t begin = size_;
  std::vector<std::uint8_t> out;
  out.reserve(kWriteChunk);
  for (const Bytes& image : images) {
    std::uint8_t len[kLengthSize];
    StoreBE32(len, static_cast<std::uint32_t>(image.size()));
    out.insert(out.end(), len, len + kLengthSize);
    out.insert(out.end(), image.begin(), image.end());
    // Flushes once about 1 MiB has gathered; a single image larger than that is written in one
    // call.
    if (out.size() >= kWriteChunk) {
      if (Status st = WriteAll(fd_, out.data(), out.size()); !st) return st;
      size_ += out.size();
      out.clear();
    }
  }
  // With no images the run is empty (begin == end), and a Reader reports its end on the first
  // Next.
  if (Status st = WriteAll(fd_, out.data(), out.size()); !st) return st;
  size_ += out.size();
  runs_.push_back(run{begin, size_});
  return {};
}

SpillFile::Reader::Reader(const SpillFile& file, std::size_t run, std::size_t bufferBytes)
    : file_(&file),
      at_(file.runs_[run].begin),
      end_(file.runs_[run].end),
      chunk_(std::max<std::size_t>(bufferBytes, kLengthSize)) {}

Status SpillFile::Reader::fill(std::size_t n) {
  if (buf_.size() - pos_ >= n) return {};
  // Discards consumed bytes so buf_ starts with the unread ones before more are appended.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
  // Capped by what is left of the run: with chunk_ at 65536 and 10 bytes left, only 10 are read.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, chunk_), end_ - at_));
  const std::size_t have = buf_.size();
  buf_.resize(have + want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r =
        ::pread(file_->fd_, buf_.data() + have + got, want - got, static_cast<off_t>(at_ + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SpillError(errno));
    }
    // A zero-byte read means the file ended before the run's recorded extent.
    if (r == 0) return Fail(Error::Wrap("sorting: the temporary file is short: ", ErrSortSpill));
    got += static_cast<std::size_t>(r);
  }
  at_ += want;
  return {};
}

Result<bool> SpillFile::Reader::Next(Bytes* out) {
  if (Status st = fill(kLengthSize); !st) return Fail(st.error());
  // No unread bytes left means the run ended on a record boundary.
  if (buf_.size() - pos_ == 0) return false;
  if (buf_.size() - pos_ < kLengthSize) {
    return Fail(Error::Wrap("sorting: a record of the temporary file is cut: ", ErrSortSpill));
  }
  const std::size_t n = LoadBE32(buf_.data() + pos_);
  // The length came from the file: it must stay inside the run.
  if (n > (buf_.size() - pos_ - kLengthSize) + (end_ - at_)) {
    return Fail(Error::Wrap("sorting: a record of the temporary file is cut: ", ErrSortSpill));
  }
  pos_ += kLengthSize;
  // The check above ensures the run still holds n bytes, so this fill supplies the whole record.
  if (Status st = fill(n); !st) return Fail(st.error());
  out->assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
              buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return true;
}

}  // namespace kyvo::core
