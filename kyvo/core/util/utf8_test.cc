#include "kyvo/core/util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kyvo::core::util {
namespace {

TEST(Utf8Test, RoundTripsEachLength) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x4E2D, "\xE4\xB8\xAD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, c.bytes) << static_cast<unsigned>(c.cp);
    char32_t got = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes + "tail", &got), c.bytes.size());
    EXPECT_EQ(got, c.cp);
  }
}

TEST(Utf8Test, RejectsMalformedSequences) {
  const std::string cases[] = {
      "\x80",              // a lone continuation byte
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xE4\xB8",          // cut short
      "\xE4\x41\xAD",      // a non-continuation byte inside
      "\xFF",
  };
  for (const std::string& s : cases) {
    char32_t got = 0;
    EXPECT_EQ(DecodeUtf8(s, &got), 0u) << s.size();
  }
}

}  // namespace
}  // namespace kyvo::core::util
