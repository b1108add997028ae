/*
 * Tests the chain page helpers against an in-memory page store. writeToNewIndexPage is checked for
 * starting a chain and for linking later pages in behind a given page, and readIndexChain and
 * walkIndexChain are run over chains whose links were rewritten by hand so they loop or dangle.
 * Headers are decoded straight from the store's page images through HeadOf, so the tests check the
 * bytes on the page rather than what the helpers report. Failing calls are checked for leaving
 * entryPage and the store's page allocation as they were.
 */
#include "kyvo/core/index/chain_util.h"

#include <gtest/gtest.h>

#include "kyvo/common/endian.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core::index {
namespace {

using page::IndexHead;

// A 12-byte time-index style entry: 8-byte big-endian key, 4-byte big-endian page id.
Bytes Entry12(std::uint64_t key, std::uint32_t id) {
  Bytes e(12);
  StoreBE64(e.data(), key);
  StoreBE32(e.data() + 8, id);
  return e;
}

// Decodes the header from the store's own image of the page, without going through the chain
// helpers.
IndexHead HeadOf(kyvo::testing::MemoryPages& mem, PageID id) {
  return IndexHead::Decode(*mem.Page(id));
}

TEST(WriteToNewIndexPage, StartsAnEmptyChain) {
  kyvo::testing::MemoryPages mem;
  const HandleDb h = mem.Handle();
  PageID entryPage = 0;
  const Bytes e = Entry12(7, 99);
  ASSERT_TRUE(writeToNewIndexPage(h, entryPage, e, 0));
  ASSERT_NE(entryPage, 0u);

  const IndexHead hd = HeadOf(mem, entryPage);
  EXPECT_EQ(hd.Hdr.Type, page::PageTypeIndex);
  EXPECT_EQ(hd.Hdr.PageID, entryPage);
  EXPECT_EQ(hd.Hdr.PrePage, 0u);
  EXPECT_EQ(hd.Hdr.NextPage, 0u);
  // 44 is the 32-byte header plus one 12-byte entry.
  EXPECT_EQ(hd.Hdr.UseSize, 44u);
  EXPECT_EQ(hd.IndexType, 0);
  EXPECT_EQ(hd.EntryLen, 12);
  EXPECT_EQ(hd.Count, 1u);
  EXPECT_EQ(hd.IsLeaf, 1);
  const auto& buf = *mem.Page(entryPage);
  // The entry is copied unchanged to offset 32, right behind the header.
  EXPECT_TRUE(std::equal(e.begin(), e.end(), buf.begin() + 32));
}

TEST(WriteToNewIndexPage, LinksBehindAPageWithoutLosingItsSuccessor) {
  kyvo::testing::MemoryPages mem;
  const HandleDb h = mem.Handle();
  PageID entryPage = 0;
  ASSERT_TRUE(writeToNewIndexPage(h, entryPage, Entry12(1, 1), 0));
  const PageID a = entryPage;
  // Passing lastIdxPageID = a links the new page b behind a, and entryPage stays a.
  ASSERT_TRUE(writeToNewIndexPage(h, entryPage, Entry12(2, 2), a));
  const PageID b = HeadOf(mem, a).Hdr.NextPage;
  ASSERT_NE(b, 0u);

  // A new page behind `a` goes between `a` and `b`.
  ASSERT_TRUE(writeToNewIndexPage(h, entryPage, Entry12(3, 3), a));
  EXPECT_EQ(entryPage, a);
  const PageID n = HeadOf(mem, a).Hdr.NextPage;
  EXPECT_NE(n, b);
  // The new page took over a's old NextPage, so the chain reads a -> n -> b and b is not lost.
  EXPECT_EQ(HeadOf(mem, n).Hdr.NextPage, b);
  EXPECT_EQ(HeadOf(mem, b).Hdr.NextPage, 0u);
}

TEST(WriteToNewIndexPage, UnreadablePredecessorLeavesNoPageBehind) {
  kyvo::testing::MemoryPages mem;
  const HandleDb h = mem.Handle();
  PageID entryPage = 0;
  ASSERT_TRUE(writeToNewIndexPage(h, entryPage, Entry12(1, 1), 0));
  const PageID first = entryPage;
  // The next id is noted so the test can show that the failed link allocated no page.
  const PageID next = mem.NextPageID();
  // Page 4242 was never written, so reading the predecessor fails with ErrEOF before anything is
  // allocated.
  auto st = writeToNewIndexPage(h, entryPage, Entry12(2, 2), 4242);
  EXPECT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrEOF));
  EXPECT_EQ(entryPage, first);
  EXPECT_EQ(mem.NextPageID(), next);
}

TEST(WriteToNewIndexPage, RejectsAnEntryLargerThanAPage) {
  kyvo::testing::MemoryPages mem;
  PageID entryPage = 0;
  // One byte more than the 16352 bytes a page has for entries.
  auto st = writeToNewIndexPage(mem.Handle(), entryPage, Bytes(kChainEntryRoom + 1, 1), 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrIndexEntryTooLong));
  EXPECT_EQ(entryPage, 0u);
  // The size check comes before any allocation, so the store stays empty.
  EXPECT_EQ(mem.PageCount(), 0u);
}

TEST(ReadIndexChain, EndsOnACycleAndAtAnUnreadablePage) {
  kyvo::testing::MemoryPages mem;
  const HandleDb h = mem.Handle();
  PageID entryPage = 0;
  ASSERT_TRUE(writeToNewIndexPage(h, entryPage, Entry12(1, 1), 0));
  const PageID a = entryPage;
  ASSERT_TRUE(writeToNewIndexPage(h, entryPage, Entry12(2, 2), a));
  const PageID b = HeadOf(mem, a).Hdr.NextPage;

  // b -> a closes a loop.
  IndexHead hb = HeadOf(mem, b);
  hb.Hdr.NextPage = a;
  hb.Encode(*mem.Page(b));
  // The loader must stop when a comes up again and list each page once, in chain order.
  auto pages = readIndexChain(h, a, 12);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].id, a);
  EXPECT_EQ((*pages)[1].id, b);
  EXPECT_EQ(LoadBE64((*pages)[1].Entry(0).data()), 2u);

  int seen = 0;
  EXPECT_TRUE(walkIndexChain(h, a, [&](PageID, const page::PageBuf&, const IndexHead&) {
    ++seen;
    return true;
  }));
  // The walk also ends on the repeated id, so the callback runs once per page.
  EXPECT_EQ(seen, 2);

  // b -> a page that was never written: the load and the walk fail.
  hb.Hdr.NextPage = 9999;
  hb.Encode(*mem.Page(b));
  auto cut = readIndexChain(h, a, 12);
  ASSERT_FALSE(cut);
  // The load gives no partial chain: reading page 9999 fails and that error is returned.
  EXPECT_TRUE(Is(cut.error(), ErrEOF));
  auto st = walkIndexChain(h, a, [](PageID, const page::PageBuf&, const IndexHead&) { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrEOF));
}

TEST(ReadIndexChain, ClampsDamagedCounts) {
  kyvo::testing::MemoryPages mem;
  const HandleDb h = mem.Handle();
  PageID entryPage = 0;
  ASSERT_TRUE(writeToNewIndexPage(h, entryPage, Entry12(1, 1), 0));
  IndexHead hd = HeadOf(mem, entryPage);

  // A Count of 0xFFFFFFFF would run far past the page; the reader clamps it to 16352 / 12 = 1362
  // whole entries.
  hd.Count = 0xFFFFFFFF;
  hd.Encode(*mem.Page(entryPage));
  auto pages = readIndexChain(h, entryPage, 12);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].count, kChainEntryRoom / 12);
  EXPECT_EQ((*pages)[0].entries.size(), kChainEntryRoom / 12 * 12);
  // Clamping only protects the reader: UseSize no longer equals 32 + 12 * Count, so writers must
  // pass this page over.
  EXPECT_FALSE(chainPageConsistent(hd));

  hd.EntryLen = 0;
  hd.Encode(*mem.Page(entryPage));
  // An EntryLen of 0 gives no usable entries at all.
  EXPECT_EQ(readIndexChain(h, entryPage, 12).value()[0].count, 0u);

  hd.EntryLen = 3;  // too short for the reader's entries
  hd.Count = 1;
  hd.Encode(*mem.Page(entryPage));
  // EntryLen 3 is below the reader's minimum of 12, so the page is still listed but loaded with no
  // entries.
  EXPECT_EQ(readIndexChain(h, entryPage, 12).value()[0].count, 0u);
}

}  // namespace
}  // namespace kyvo::core::index
