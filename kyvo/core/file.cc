#include "kyvo/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kyvo::core {
namespace {

// Reads all of `buf` at `offset`, retrying short reads; ErrEOF when the file ends first.
Status PreadFull(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) return Fail(ErrEOF);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes all of `buf` at `offset`, retrying short writes.
Status PwriteFull(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    // pwrite returns 0 only for an empty request; guard against looping forever anyway.
    if (n == 0) return Fail(Error::FromErrno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  return std::unique_ptr<File>(new File(fd));
}

File::~File() { (void)Close(); }

Status File::readPageDisk(page::PageID id, std::span<std::uint8_t> buf) {
  if (id == 0) return Fail(ErrPageZero);
  return PreadFull(fd_, buf, PageOffset(id));
}

Status File::writePageDisk(page::PageID id, std::span<const std::uint8_t> buf) {
  if (id == 0) return Fail(ErrPageZero);
  return PwriteFull(fd_, buf, PageOffset(id));
}

Status File::ReadPage(page::PageID id, std::span<std::uint8_t> buf) {
  if (bp_) return bp_->ReadPage(id, buf);
  return readPageDisk(id, buf);
}

Status File::WritePage(page::PageID id, std::span<const std::uint8_t> buf) {
  if (bp_) return bp_->WritePage(id, buf);
  return writePageDisk(id, buf);
}

Result<HeaderPage> File::ReadHeader() {
  std::array<std::uint8_t, kHeaderPageSize> image;
  if (Status st = PreadFull(fd_, image, 0); !st) return Fail(st.error());
  return HeaderPage::Decode(image);
}

Status File::WriteHeader(const HeaderPage& h) {
  std::array<std::uint8_t, kHeaderPageSize> image;
  h.Encode(image);
  return PwriteFull(fd_, image, 0);
}

void File::AttachPool(std::size_t capacity) {
  bp_ = pool::NewBufferPool(
      capacity, [this](page::PageID id, std::span<std::uint8_t> b) { return readPageDisk(id, b); },
      [this](page::PageID id, std::span<const std::uint8_t> b) { return writePageDisk(id, b); });
}

Result<std::uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(Error::FromErrno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::Close() {
  if (fd_ < 0) return {};
  if (bp_) {
    bp_->Stop();
    bp_.reset();
  }
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error, so never retry it.
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

page::PageID NewPage(File& f, HeaderPage& h) {
  page::PageID id = h.newPageWithReader(
      [&f](page::PageID p, std::span<std::uint8_t> b) { return f.ReadPage(p, b); });
  (void)f.WriteHeader(h);
  return id;
}

void FreePage(File& f, HeaderPage& h, page::PageID id) {
  (void)h.recyclePage(
      id, [&f](page::PageID p, std::span<const std::uint8_t> b) { return f.WritePage(p, b); });
  (void)f.WriteHeader(h);
}

page::HandleDb BindHandleDb(File& f, HeaderPage& h) {
  page::HandleDb handle;
  handle.NewPage = [&f, &h] { return NewPage(f, h); };
  handle.FreePage = [&f, &h](page::PageID id) { FreePage(f, h, id); };
  handle.SavePage = [&f](page::PageID id, std::span<const std::uint8_t> b) {
    return f.WritePage(id, b);
  };
  handle.ReadPage = [&f](page::PageID id, std::span<std::uint8_t> b) { return f.ReadPage(id, b); };
  return handle;
}

}  // namespace kyvo::core
