// Shortening of values that messages echo back to a user.
//
// A refused value is named in its error message so that the user sees which one it was,
// but a message must stay one readable line whatever the value's length: a 50,000-byte
// text gives "first bytes... (50000 bytes)", not a 50 KB line. The library's mapping
// layer and the kyvo tool both shorten through here.
#ifndef KYVO_COMMON_SHORTENED_H_
#define KYVO_COMMON_SHORTENED_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kyvo {

// `text` as it is when it has at most `limit` bytes, else its first bytes up to `limit`
// (never splitting a UTF-8 character), then "..." and the whole length, as in
// "abcdef... (50000 bytes)".
inline std::string Shortened(std::string_view text, std::size_t limit = 40) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back off over continuation bytes (10xxxxxx) so the cut lands before a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace kyvo

#endif  // KYVO_COMMON_SHORTENED_H_
