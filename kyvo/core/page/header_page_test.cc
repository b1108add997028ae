/*
 * Tests the database header page and the page allocator it carries. Decode and Encode are checked
 * against a patterned image, and newHeader against its byte limit on the description. The free
 * list is driven through recyclePage, newPageWithReader and newPage, using a map-backed page store
 * (Pages) in place of file reads and writes. The cases cover last-in-first-out order, failed
 * writes, unreadable or damaged list heads, and the reserved pages 0 and 1.
 */
#include "kyvo/core/page/header_page.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "kyvo/common/endian.h"

namespace kyvo::core {
namespace {

using page::PageID;

// Storing Magic little-endian must give the bytes K, Y, V, O in file order.
TEST(HeaderPageTest, MagicIsKyvoInFileOrder) {
  std::array<std::uint8_t, 4> b{};
  StoreLE32(b.data(), Magic);
  EXPECT_EQ(std::string(b.begin(), b.end()), "KYVO");
}

TEST(HeaderPageTest, DecodeReadsEveryFieldAtItsOffsetAndEncodeRestoresTheImage) {
  std::array<std::uint8_t, kHeaderPageSize> image;
  // The pattern i*7+3 (mod 256) gives neighbouring offsets different bytes, for example 3, 10, 17.
  // A field read from the wrong offset then fails its check.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  HeaderPage h = HeaderPage::Decode(image);
  EXPECT_EQ(h.Magic, LoadLE32(&image[0]));
  EXPECT_EQ(h.Version, LoadLE32(&image[4]));
  EXPECT_EQ(h.PageSize, LoadLE32(&image[8]));
  EXPECT_EQ(h.NextFreePage, LoadLE32(&image[12]));
  EXPECT_EQ(h.TablePage, LoadLE32(&image[16]));
  EXPECT_EQ(h.TableCount, LoadLE32(&image[20]));
  EXPECT_EQ(h.CreateTime, static_cast<std::int64_t>(LoadLE64(&image[24])));
  EXPECT_EQ(h.ModifyTime, static_cast<std::int64_t>(LoadLE64(&image[32])));
  EXPECT_EQ(h.FreePageStart, LoadLE32(&image[40]));
  EXPECT_EQ(h.FreePageCount, LoadLE32(&image[44]));
  EXPECT_EQ(h.GlobalFlags, LoadLE64(&image[48]));
  EXPECT_EQ(h.ExtConfig[0], image[56]);
  // Comment spans bytes 312..823, 512 bytes, and Reserved starts right after it at 824.
  EXPECT_EQ(h.Comment[0], image[312]);
  EXPECT_EQ(h.Comment[511], image[823]);
  EXPECT_EQ(h.Reserved[0], image[824]);

  // back starts zeroed, so equality shows Encode writes every byte of the image, reserved bytes
  // included.
  std::array<std::uint8_t, kHeaderPageSize> back{};
  h.Encode(back);
  EXPECT_EQ(back, image);
}

TEST(HeaderPageTest, NewHeaderDescriptionLimit) {
  const std::string exact(512, 'd');
  // Exactly 512 bytes is accepted and kept byte for byte.
  auto h = newHeader(exact);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(std::string(h->Comment.begin(), h->Comment.end()), exact);

  struct Case {
    std::string description;
    const char* message;
  };
  std::string wide;  // 171 three-byte characters: the limit counts bytes
  // 171 characters of three bytes each make 513 bytes, one over the limit, so the error reports
  // 513.
  for (int i = 0; i < 171; ++i) wide += "描";
  for (const Case& c : {Case{std::string(513, 'd'), "描述字符串长度 513 超过最大限制 512"},
                        Case{wide, "描述字符串长度 513 超过最大限制 512"},
                        Case{std::string(4000, 'd'), "描述字符串长度 4000 超过最大限制 512"}}) {
    auto r = newHeader(c.description);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // Besides the message text, the error must carry the ErrDescriptionTooLong kind.
    EXPECT_TRUE(Is(r.error(), ErrDescriptionTooLong));
  }
}

// A page store standing in for the file's ReadPage/WritePage.
struct Pages {
  std::map<PageID, page::PageBuf> pages;
  bool failWrites = false;

  PageReader Reader() {
    return [this](PageID id, std::span<std::uint8_t> b) -> Status {
      auto it = pages.find(id);
      // An unwritten page fails as a read past the end of the file would.
      if (it == pages.end()) return Fail(ErrEOF);
      std::copy(it->second.begin(), it->second.end(), b.begin());
      return {};
    };
  }
  PageWriter Writer() {
    return [this](PageID id, std::span<const std::uint8_t> b) -> Status {
      // failWrites makes every write fail, so callers can see how a failed free is handled.
      if (failWrites) return Fail("disk full");
      // pages[id] creates a zero-filled image on the first write to a page.
      std::copy(b.begin(), b.end(), pages[id].begin());
      return {};
    };
  }
};

TEST(HeaderPageTest, FreeListIsLastInFirstOutWithBigEndianLinks) {
  HeaderPage h = *newHeader("kyvo");
  h.NextFreePage = 10;
  Pages disk;
  // Freeing 7 and then 9 pushes each onto the front of the list. Page 7 gets link 0 (end of list)
  // and page 9 gets link 7.
  ASSERT_TRUE(h.recyclePage(7, disk.Writer()));
  EXPECT_EQ(h.FreePageCount, 1u);
  ASSERT_TRUE(h.recyclePage(9, disk.Writer()));
  EXPECT_EQ(h.FreePageCount, 2u);
  EXPECT_EQ(h.FreePageStart, 9u);

  page::PageBuf want{};
  EXPECT_EQ(disk.pages[7], want);  // end of the list: link 0
  want[3] = 7;                     // big-endian 7 in bytes 0..3
  EXPECT_EQ(disk.pages[9], want);

  // The list pops 9 and then 7. Once it is empty, the next page comes from NextFreePage, which
  // moves from 10 to 11.
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 9u);
  EXPECT_EQ(h.FreePageCount, 1u);
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 7u);
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(h.FreePageStart, 0u);
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 10u);
  EXPECT_EQ(h.NextFreePage, 11u);
}

TEST(HeaderPageTest, FailedFreeWriteStillListsThePage) {
  HeaderPage h = *newHeader("kyvo");
  Pages disk;
  disk.failWrites = true;
  // The header already lists page 5 even though writing its link failed, and the failure is still
  // returned.
  EXPECT_FALSE(h.recyclePage(5, disk.Writer()));
  EXPECT_EQ(h.FreePageStart, 5u);
  EXPECT_EQ(h.FreePageCount, 1u);
}

TEST(HeaderPageTest, UnreadableHeadFallsBackToTheEndAndKeepsTheList) {
  HeaderPage h = *newHeader("kyvo");
  h.NextFreePage = 20;
  h.FreePageStart = 12;  // never written, so the read fails
  h.FreePageCount = 1;
  Pages disk;
  // The head cannot be read, so a page is taken from the end instead, and the list is kept
  // unchanged.
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 20u);
  EXPECT_EQ(h.NextFreePage, 21u);
  EXPECT_EQ(h.FreePageStart, 12u);
  EXPECT_EQ(h.FreePageCount, 1u);
}

TEST(HeaderPageTest, DamagedFreeListIsDroppedNotSharedOrWrapped) {
  struct Case {
    const char* name;
    PageID head;
    std::uint32_t count;
    PageID link;  // written into the head page
    PageID want;  // page handed out
    PageID wantHead;
    std::uint32_t wantCount;
  };
  for (const Case& c : {
           // A self link or a link to page 1 hands out the head and drops the list. A head of 1 is
           // never handed out, so page 30 comes from the end. With the count already 0, the head
           // is still handed out, and the count stays 0 rather than wrapping.
           Case{"self link", 6, 3, 6, 6, 0, 0},
           Case{"link to page 1", 6, 3, 1, 6, 0, 0},
           Case{"head is page 1", 1, 3, 0, 30, 0, 0},
           Case{"count already 0", 6, 0, 5, 6, 5, 0},
       }) {
    HeaderPage h = *newHeader("kyvo");
    h.NextFreePage = 30;
    h.FreePageStart = c.head;
    h.FreePageCount = c.count;
    Pages disk;
    // Writes the head page's link big-endian into its first four bytes.
    StoreBE32(disk.pages[c.head].data(), c.link);
    EXPECT_EQ(h.newPageWithReader(disk.Reader()), c.want) << c.name;
    EXPECT_EQ(h.FreePageStart, c.wantHead) << c.name;
    EXPECT_EQ(h.FreePageCount, c.wantCount) << c.name;
  }
}

TEST(HeaderPageTest, AllocatorNeverHandsOutPageZeroOrOne) {
  HeaderPage h;  // a zeroed header, as a damaged file might hold
  Pages disk;
  // From a zeroed header, allocation starts at page 2.
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 2u);
  EXPECT_EQ(h.newPage(), 3u);
  // Freeing 0, 1 or the current head would corrupt the list; it is ignored.
  for (PageID id : {0u, 1u}) EXPECT_TRUE(h.recyclePage(id, disk.Writer()));
  ASSERT_TRUE(h.recyclePage(2, disk.Writer()));
  // Freeing the current head a second time leaves the list as it was, with count 1.
  ASSERT_TRUE(h.recyclePage(2, disk.Writer()));
  EXPECT_EQ(h.FreePageStart, 2u);
  EXPECT_EQ(h.FreePageCount, 1u);
}

}  // namespace
}  // namespace kyvo::core
