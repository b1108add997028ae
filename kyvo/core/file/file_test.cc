/*
 * Exercises `File` against real files in a scratch directory. The tests check what `File` wrote by
 * reading the raw bytes back through standard streams, independently of `File`. They cover the
 * exact header layout and creation mode, ErrEOF for short files and pages past the end, page
 * offsets up to the largest 32-bit id, ErrPageZero, open errors carrying the system's errno, and
 * run-coalescing batch writes.
 */
#include "kyvo/core/file/file.h"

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

// Reads the whole file as bytes; for a missing file the vector is empty.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with `n` bytes of 'x', making files of chosen short lengths.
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
  // Uses EXPECT rather than ASSERT because this helper returns a value; callers get nullptr on
  // failure.
  std::unique_ptr<File> Open() {
    auto f = OpenFile(path_);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }

  kyvo::testing::ScratchDir dir_;
  std::string path_ = dir_.File("t.db");
};

TEST_F(FileTest, NewFileGetsTheExactHeaderBytes) {
  // The umask can only be read by setting it, so it is set to 0 and restored on the next line; the
  // expected mode is then 0644 with the mask's bits removed.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // `before` and `after` bracket header creation, so both stored timestamps must fall between
  // them.
  const auto before = std::chrono::system_clock::now();
  auto f = Open();
  auto h = newHeader("kyvo");
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(f->WriteHeader(*h));
  const auto after = std::chrono::system_clock::now();
  // Only the header has been written, so the file is exactly one header page long.
  EXPECT_EQ(f->Size().value(), 4096u);

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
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
  // Everything between the timestamps and the name at 312..315 must be zero.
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
  // All three sizes are shorter than the 4096-byte header.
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
  // With 4096 + 16384 + 100 bytes, page 1 (4096..20479) fits whole; page 2 starts at 20480 with
  // only 100 bytes there, and pages 3 and 0xFFFFFFFF lie wholly past the end.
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
  // 0xFFFFFFFE * 16384 is close to 2^46, so the product only fits because it is computed in 64
  // bits.
  EXPECT_EQ(PageOffset(0xFFFFFFFF), 4096u + 0xFFFFFFFEull * 16384u);  // no 32-bit overflow

  auto f = Open();
  ASSERT_TRUE(f->writePageDisk(3, Filled(0xAB)));
  // Writing page 3 alone grows the file to its end, 4096 + 3 * 16384 = 53248, leaving pages 1 and
  // 2 as a hole that reads back as zeros.
  EXPECT_EQ(f->Size().value(), 4096u + 3 * 16384u);
  std::vector<std::uint8_t> b = FileBytes(path_);
  // Exactly one page's worth of 0xAB exists, so nothing spilled outside page 3.
  EXPECT_EQ(std::count(b.begin(), b.end(), 0xAB), 16384);
  EXPECT_EQ(b[4096 + 2 * 16384], 0xAB);
  EXPECT_EQ(b[4096 + 2 * 16384 - 1], 0);

  PageBuf back{};
  ASSERT_TRUE(f->readPageDisk(3, back));
  EXPECT_EQ(back, Filled(0xAB));

  // Both directions of page 0 must fail the same way.
  for (auto st : {f->readPageDisk(0, back), f->writePageDisk(0, back)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrPageZero));
  }
}

TEST_F(FileTest, OpenFailuresCarryTheSystemError) {
  // The parent directory does not exist, so even a creating open fails with ENOENT.
  auto f = OpenFile(dir_.File("missing/t.db"));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), Error::FromErrno(ENOENT)));
  EXPECT_EQ(f.error().message(), "No such file or directory");
}

TEST_F(FileTest, WritePagesCoalescesRunsAndStopsAtTheFirstFailure) {
  auto f = Open();
  // The header goes first so the file already has its 4096-byte prefix.
  ASSERT_TRUE(f->WriteHeader(*newHeader("kyvo")));
  std::vector<PageBuf> images;
  for (std::uint8_t v = 2; v <= 6; ++v) images.push_back(Filled(v));
  // Pages 2, 3, 4 make one run, 6 and 7 another.
  const std::vector<std::pair<PageID, const std::uint8_t*>> pages = {
      {2, images[0].data()}, {3, images[1].data()}, {4, images[2].data()},
      {6, images[3].data()}, {7, images[4].data()}};
  std::size_t written = 0;
  ASSERT_TRUE(f->writePagesDisk(pages, &written));
  EXPECT_EQ(written, 5u);
  std::vector<std::uint8_t> b = FileBytes(path_);
  // The file ends where page 8 would start, that is, at the end of page 7.
  ASSERT_EQ(b.size(), PageOffset(8));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(b[PageOffset(pages[i].first)], pages[i].second[0]);
    EXPECT_EQ(b[PageOffset(pages[i].first) + page::kPageSize - 1], pages[i].second[0]);
  }
  // Page 5 is absent from the batch, so the gap between the runs stays zero.
  EXPECT_EQ(b[PageOffset(5)], 0);

  const std::vector<std::pair<PageID, const std::uint8_t*>> bad = {{2, images[0].data()},
                                                                   {0, images[1].data()}};
  auto st = f->writePagesDisk(bad, &written);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrPageZero));
  // The run {2} completes before id 0 is met, so exactly one page counts as written.
  EXPECT_EQ(written, 1u);
}

}  // namespace
}  // namespace kyvo::core
