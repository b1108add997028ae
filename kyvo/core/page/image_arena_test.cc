// Page images from the image memory: images made and dropped in random order over
// several chunks never share memory, and keep what was written into them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kyvo/core/page/page.h"

namespace kyvo::core::page {
namespace {

TEST(ImageMemoryTest, ImagesMadeAndDroppedInAnyOrderKeepTheirBytes) {
  struct held {
    PageImage image;
    std::uint8_t mark;
  };
  std::vector<held> live;
  std::mt19937 rng(5);
  std::uint8_t next = 1;
  auto check = [](const held& h) {
    for (std::size_t off : {std::size_t{0}, kPageSize / 2, kPageSize - 1}) {
      if ((*h.image)[off] != h.mark) return false;
    }
    return true;
  };
  // Grows past a few hundred images (several chunks), shrinks to a few, grows again.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 400; ++i) {
      PageImage img = PageImage::Make(/*zeroed=*/i % 2 == 0);
      if (i % 2 == 0) {
        ASSERT_EQ((*img)[kPageSize - 1], 0);
      }
      img->fill(next);
      live.push_back({std::move(img), next});
      next = static_cast<std::uint8_t>(next % 250 + 1);
      if (rng() % 4 == 0) {
        std::swap(live[rng() % live.size()], live.back());
        live.pop_back();
      }
    }
    for (const held& h : live) ASSERT_TRUE(check(h));
    std::shuffle(live.begin(), live.end(), rng);
    live.resize(live.size() / 10);
    for (const held& h : live) ASSERT_TRUE(check(h));
  }
  // A read-only reference keeps the image alive after its owner is gone.
  PageRef kept = live.front().image;
  const std::uint8_t mark = live.front().mark;
  live.clear();
  EXPECT_EQ((*kept)[100], mark);
}

}  // namespace
}  // namespace kyvo::core::page
