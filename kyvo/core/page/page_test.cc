/*
 * Checks that an index header encodes into its leading bytes and decodes back, that the B-tree
 * fill factor is clamped and sets the split threshold, and that the byte helpers cut at a zero
 * byte and test the top bit.
 */
#include "kyvo/core/page/page.h"

#include <gtest/gtest.h>

#include "kyvo/core/util/bytes.h"

namespace kyvo::core::page {
namespace {

TEST(PageTest, HeadersRoundTripAtTheirOffsets) {
  PageBuf buf{};
  // Filling with 0xEE makes any byte that Encode leaves alone stand out from the zeros it writes.
  buf.fill(0xEE);
  IndexHead h;
  h.Hdr = {PageTypeIndex, 7, 6, 8, 44};
  h.IndexType = IndexTypePrimary;
  h.EntryLen = 12;
  h.Count = 1;
  h.IsLeaf = 1;
  h.Encode(buf);
  const std::uint8_t want[32] = {5, 0, 0, 0, 7, 0, 0, 0, 6, 0, 0, 0, 8, 0, 0, 0,
                                 44, 0, 0, 0, 2, 0, 12, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), buf.begin()));
  EXPECT_EQ(buf[32], 0xEE);  // nothing past the header is touched
  IndexHead back = IndexHead::Decode(buf);
  EXPECT_EQ(back.Hdr.PageID, 7u);
  EXPECT_EQ(back.Hdr.NextPage, 8u);
  EXPECT_EQ(back.Hdr.UseSize, 44u);
  EXPECT_EQ(back.EntryLen, 12);
  EXPECT_EQ(back.Count, 1u);
}

TEST(PageTest, FillFactorIsClamped) {
  struct Case { int set, effective; std::uint32_t threshold; };
  // A setting below 50 rises to 50 and one above 100 falls to 100; the threshold is that
  // percentage of 16384, so 75 gives 12288.
  for (Case c : {Case{30, 50, 8192}, Case{150, 100, 16384}, Case{100, 100, 16384},
                 Case{75, 75, 12288}}) {
    BTreeFillFactor = c.set;
    EXPECT_EQ(EffectiveFillFactor(), c.effective);
    EXPECT_EQ(SplitThreshold(), c.threshold);
  }
  // The setting is shared across tests, so the loop's last value of 75 is not left behind.
  BTreeFillFactor = 100;
}

TEST(PageTest, ByteHelpers) {
  std::uint8_t full[24];
  std::fill(std::begin(full), std::end(full), 'a');
  EXPECT_EQ(util::BytesToString(full).size(), 24u);
  std::uint8_t zero[24] = {};
  EXPECT_EQ(util::BytesToString(zero), "");
  std::uint8_t name[24] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(util::BytesToString(name), "ab");
  EXPECT_TRUE(util::IsHighBitSet(128));
  EXPECT_TRUE(util::IsHighBitSet(255));
  EXPECT_FALSE(util::IsHighBitSet(0));
  EXPECT_FALSE(util::IsHighBitSet(127));
}

}  // namespace
}  // namespace kyvo::core::page
