#include "kyvo/core/util/utf8_lower.h"

#include <gtest/gtest.h>

namespace kyvo::core::util {
namespace {

TEST(Utf8LowerTest, LowersPerCodePoint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 09_%", "abc xyz 09_%"},
      {"ÄÖÜ Straße ẞ", "äöü straße ß"},  // two-byte letters; U+1E9E -> U+00DF
      {"ΑΒΓΣ", "αβγσ"},                  // Greek
      {"ДОМ Ё", "дом ё"},                // Cyrillic
      {"İ", "i"},                        // simple mapping, no combining dot
      {"Ⱥ", "ⱥ"},                        // two bytes become three
      {"ＡＢ", "ａｂ"},                  // fullwidth
      {"𐐀", "𐐨"},                        // outside the basic plane
      {"中文", "中文"},                  // no case
      {std::string("A\xFF\xC0\x80Z"), std::string("a\xFF\xC0\x80z")},  // ill-formed bytes kept
      {std::string("\xE2\x82"), std::string("\xE2\x82")},              // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(LowerUTF8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kyvo::core::util
