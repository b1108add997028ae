/*
 * Exercises the pooled `File` of kyvo/core/file.h together with the page-handle operations bound
 * to it, against real files in a scratch directory. Besides the plain transfers, the tests check
 * the following: `NewPage` writes the header after each allocation; freed pages come back last in,
 * first out, with the free list's head and count on disk; and `Close` writes every page held in
 * the pool before closing, after which transfers fail with EBADF.
 */
#include "kyvo/core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::core {
namespace {

using page::PageBuf;
using page::PageID;

// Reads the file's raw bytes with standard streams, bypassing `File` and its pool.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites the file with `n` filler bytes to produce a short file.
void WriteRaw(const std::string& path, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(n, 'x');
}

PageBuf Filled(std::uint8_t v) {
  PageBuf b;
  b.fill(v);
  return b;
}

class FileTest : public ::testing::Test {
 protected:
  // Returns nullptr on failure; EXPECT is used because a helper returning a value cannot ASSERT.
  std::unique_ptr<File> Open() {
    auto f = OpenFile(path_);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }

  kyvo::testing::ScratchDir dir_;
  std::string path_ = dir_.File("t.db");
};

TEST_F(FileTest, NewFileGetsTheExactHeaderBytes) {
  // Reading the umask means setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto before = std::chrono::system_clock::now();
  auto f = Open();
  auto h = newHeader("kyvo");
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(f->WriteHeader(*h));
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(f->Size().value(), 4096u);

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Creation applies the umask to 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  std::vector<std::uint8_t> b = FileBytes(path_);
  ASSERT_EQ(b.size(), 4096u);
  const std::vector<std::uint8_t> head = {'K', 'Y',  'V', 'O', 1, 0, 0, 0,
                                          0,   0x40, 0,   0,   2, 0, 0, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  for (std::size_t i = 16; i < 24; ++i) EXPECT_EQ(b[i], 0) << i;  // TablePage, TableCount
  const auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const auto created = static_cast<std::int64_t>(LoadLE64(&b[24]));
  const auto modified = static_cast<std::int64_t>(LoadLE64(&b[32]));
  EXPECT_LE(ns(before), created);
  EXPECT_LE(created, modified);
  EXPECT_LE(modified, ns(after));
  for (std::size_t i = 40; i < 312; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(std::string(&b[312], &b[316]), "kyvo");
  for (std::size_t i = 316; i < 4096; ++i) EXPECT_EQ(b[i], 0) << i;

  // Reopening neither truncates nor changes anything.
  ASSERT_TRUE(f->Close());
  auto again = Open();
  auto back = again->ReadHeader();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CreateTime, created);
  EXPECT_EQ(FileBytes(path_), b);
}

TEST_F(FileTest, ShortFilesFailWithEndOfFile) {
  // Each size is too short to hold the whole 4096-byte header.
  for (std::size_t size : {0, 100, 4095}) {
    WriteRaw(path_, size);
    auto f = Open();
    auto h = f->ReadHeader();
    ASSERT_FALSE(h.has_value()) << size;
    EXPECT_TRUE(Is(h.error(), ErrEOF)) << size;
  }
  // A page lying wholly or partly past the end.
  WriteRaw(path_, 4096 + 16384 + 100);
  auto f = Open();
  PageBuf buf;
  // Page 1 spans 4096..20479, inside the 20580-byte file; page 2 has only 100 bytes there.
  EXPECT_TRUE(f->readPageDisk(1, buf));
  for (PageID id : {2u, 3u, 0xFFFFFFFFu}) {
    auto st = f->readPageDisk(id, buf);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_TRUE(Is(st.error(), ErrEOF)) << id;
  }
}

TEST_F(FileTest, PagesLiveAtTheirOffsets) {
  EXPECT_EQ(PageOffset(1), 4096u);
  EXPECT_EQ(PageOffset(2), 4096u + 16384u);
  // The multiplication is done in 64 bits, so the largest id does not wrap.
  EXPECT_EQ(PageOffset(0xFFFFFFFF), 4096u + 0xFFFFFFFEull * 16384u);  // no 32-bit overflow

  auto f = Open();
  ASSERT_TRUE(f->writePageDisk(3, Filled(0xAB)));
  // One page written at id 3 makes the file 4096 + 3 * 16384 = 53248 bytes.
  EXPECT_EQ(f->Size().value(), 4096u + 3 * 16384u);
  std::vector<std::uint8_t> b = FileBytes(path_);
  EXPECT_EQ(std::count(b.begin(), b.end(), 0xAB), 16384);
  EXPECT_EQ(b[4096 + 2 * 16384], 0xAB);
  EXPECT_EQ(b[4096 + 2 * 16384 - 1], 0);

  PageBuf back{};
  ASSERT_TRUE(f->readPageDisk(3, back));
  EXPECT_EQ(back, Filled(0xAB));

  for (auto st : {f->readPageDisk(0, back), f->writePageDisk(0, back)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrPageZero));
  }
}

TEST_F(FileTest, OpenFailuresCarryTheSystemError) {
  // No directory, so creation itself fails with ENOENT.
  auto f = OpenFile(dir_.File("missing/t.db"));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), Error::FromErrno(ENOENT)));
  EXPECT_EQ(f.error().message(), "No such file or directory");
}

TEST_F(FileTest, NewPageHandsOutConsecutiveIdsAndWritesTheHeaderEachTime) {
  auto f = Open();
  HeaderPage h = *newHeader("kyvo");
  // The header is on disk before any allocation reads it back.
  ASSERT_TRUE(f->WriteHeader(h));
  f->AttachPool();
  // Allocation starts at 2 because page 1's slot is never used. Each `NewPage` writes the header,
  // so the on-disk NextFreePage is always one past the id just handed out.
  for (PageID want : {2u, 3u, 4u}) {
    EXPECT_EQ(NewPage(*f, h), want);
    EXPECT_EQ(f->ReadHeader()->NextFreePage, want + 1);
  }
  // A page just allocated at the end of the file cannot be read until saved once.
  PageBuf buf;
  auto st = f->ReadPage(4, buf);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrEOF));
}

TEST_F(FileTest, FreedPagesAreReusedLastInFirstOut) {
  auto f = Open();
  HeaderPage h = *newHeader("kyvo");
  ASSERT_TRUE(f->WriteHeader(h));
  f->AttachPool();
  // `f` and `h` outlive `handle` within this test, as the binding requires.
  page::HandleDb handle = BindHandleDb(*f, h);
  for (PageID id = 2; id <= 9; ++id) {
    ASSERT_EQ(handle.NewPage(), id);
    // Each page is filled with its own id, so its contents show which page they came from.
    ASSERT_TRUE(handle.SavePage(id, Filled(static_cast<std::uint8_t>(id))));
  }

  // Reads the header straight from the file, showing that each `FreePage` wrote it.
  const auto onDisk = [&] {
    HeaderPage d = f->ReadHeader().value();
    return std::pair(d.FreePageStart, d.FreePageCount);
  };
  handle.FreePage(7);
  EXPECT_EQ(onDisk(), std::pair(7u, 1u));
  // The page freed last becomes the head, and the count grows to 2.
  handle.FreePage(9);
  EXPECT_EQ(onDisk(), std::pair(9u, 2u));

  PageBuf image;
  // The freed page's image now holds only the link to the previous head.
  ASSERT_TRUE(handle.ReadPage(9, image));
  PageBuf want{};
  want[3] = 7;  // the previous head, big-endian
  EXPECT_EQ(image, want);

  // Allocation takes the head first (9, then 7); once the list is empty, (0, 0), it grows the file
  // with 10.
  EXPECT_EQ(handle.NewPage(), 9u);
  EXPECT_EQ(onDisk(), std::pair(7u, 1u));
  EXPECT_EQ(handle.NewPage(), 7u);
  EXPECT_EQ(onDisk(), std::pair(0u, 0u));
  EXPECT_EQ(handle.NewPage(), 10u);
  EXPECT_EQ(f->ReadHeader()->NextFreePage, 11u);
}

TEST_F(FileTest, CloseWritesEveryPooledPageAndIsIdempotent) {
  auto f = Open();
  f->AttachPool();
  // These writes go only into the pool.
  for (PageID id = 2; id <= 5; ++id) ASSERT_TRUE(f->WritePage(id, Filled(id)));
  // Close flushes the pooled pages, so the file ends after page 5: 4096 + 5 * 16384 = 86016 bytes.
  ASSERT_TRUE(f->Close());
  std::vector<std::uint8_t> b = FileBytes(path_);
  ASSERT_EQ(b.size(), 4096u + 5 * 16384u);
  for (PageID id = 2; id <= 5; ++id) EXPECT_EQ(b[PageOffset(id) + 100], id);
  // Page 1's slot was never written and stays zero.
  for (std::size_t i = PageOffset(1); i < PageOffset(2); ++i) ASSERT_EQ(b[i], 0);

  EXPECT_TRUE(f->Close());  // second close: nothing happens
  // A transfer after close fails with the bad-descriptor error.
  auto h = f->ReadHeader();
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(Is(h.error(), Error::FromErrno(EBADF)));
}

}  // namespace
}  // namespace kyvo::core
