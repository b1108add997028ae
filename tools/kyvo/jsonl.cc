/*
 * Parses one line of JSON-lines input into a flat list of key and scalar pairs, keeping members in
 * the order written. ParseJsonLine builds a fresh Parser over the line. Object drives the parse,
 * calling String for keys and ParseValue for values, which hands off to String, Hex or Number. All
 * methods share one cursor, pos_, into the viewed line. Every failure goes through Bad, which
 * reports pos_ as a 1-based byte position, so a method that wants the message to name a token's
 * start resets pos_ before calling it.
 */
#include "tools/kyvo/jsonl.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kyvo/core/util/utf8.h"
#include "tools/kyvo/output.h"

namespace kyvo::cli {

namespace {

// Holds a view of the caller's line, so the line must outlive the parser; ParseJsonLine uses one
// as a temporary for a single call.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<JsonObject> Object() {
    SkipBlanks();
    if (!Eat('{')) return Bad("expected '{'");
    JsonObject obj;
    SkipBlanks();
    if (Eat('}')) return Finish(std::move(obj));
    while (true) {
      SkipBlanks();
      // Saved so a duplicate-key error names the second key's opening quote: in {"a": 1, "a": 2}
      // that quote is at index 9, reported as byte 10.
      const std::size_t keyPos = pos_;
      Result<std::string> key = String();
      if (!key) return Fail(key.error());
      // A linear search over the members read so far, so the work grows quadratically with the
      // member count.
      for (const auto& member : obj) {
        if (member.first == *key) {
          pos_ = keyPos;
          return Bad("duplicate key \"" + *key + "\"");
        }
      }
      SkipBlanks();
      if (!Eat(':')) return Bad("expected ':'");
      SkipBlanks();
      Result<JsonScalar> value = ParseValue();
      if (!value) return Fail(value.error());
      obj.emplace_back(std::move(*key), std::move(*value));
      SkipBlanks();
      if (Eat(',')) continue;
      if (Eat('}')) return Finish(std::move(obj));
      return Bad("expected ',' or '}'");
    }
  }

 private:
  // Positions are 1-based: an empty line fails at pos_ 0 and reports byte 1.
  std::unexpected<kyvo::Error> Bad(const std::string& what) const {
    return Fail("bad JSON at byte " + std::to_string(pos_ + 1) + ": " + what);
  }

  Result<JsonObject> Finish(JsonObject obj) {
    SkipBlanks();
    // Trailing blanks, including a final CR, are skipped first; anything else after the closing
    // brace fails.
    if (pos_ != s_.size()) return Bad("unexpected text after the object");
    return obj;
  }

  void SkipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }

  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Matches a prefix only. "tru" matches none of true, false or null. "truex" takes "true" and
  // then fails at x with "expected ',' or '}'".
  bool EatWord(std::string_view w) {
    if (s_.substr(pos_).starts_with(w)) {
      pos_ += w.size();
      return true;
    }
    return false;
  }

  // Chooses by the first byte and leaves pos_ on it, so "expected a value" for tru in {"a": tru}
  // reports byte 7.
  Result<JsonScalar> ParseValue() {
    JsonScalar v;
    if (pos_ >= s_.size()) return Bad("expected a value");
    const char c = s_[pos_];
    if (c == '"') {
      Result<std::string> s = String();
      if (!s) return Fail(s.error());
      v.kind = JsonScalar::Kind::kString;
      v.text = std::move(*s);
      return v;
    }
    // The only nested object accepted; Hex refuses any key other than hex.
    if (c == '{') return Hex();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (EatWord("true")) {
      v.kind = JsonScalar::Kind::kBool;
      v.boolean = true;
      return v;
    }
    if (EatWord("false")) {
      v.kind = JsonScalar::Kind::kBool;
      return v;
    }
    // A default JsonScalar is already kNull, so nothing needs setting.
    if (EatWord("null")) return v;
    if (c == '[') return Bad("arrays are not supported");
    return Bad("expected a value");
  }

  // {"hex": "0a1b..."}: an even number of hex digits, either case.
  Result<JsonScalar> Hex() {
    // Steps past the '{' that ParseValue looked at but did not consume.
    ++pos_;
    SkipBlanks();
    const std::size_t keyPos = pos_;
    Result<std::string> key = String();
    if (!key) return Fail(key.error());
    if (*key != "hex") {
      pos_ = keyPos;
      return Bad("nested objects other than {\"hex\": \"...\"} are not supported");
    }
    SkipBlanks();
    if (!Eat(':')) return Bad("expected ':'");
    SkipBlanks();
    const std::size_t valuePos = pos_;
    Result<std::string> digits = String();
    if (!digits) return Fail(digits.error());
    JsonScalar v;
    v.kind = JsonScalar::Kind::kHex;
    // Digit errors point at the value's opening quote, byte 15 in {"a": {"hex": "abc"}}. The
    // digits pass through String first, so escapes are decoded before they are checked.
    if (digits->size() % 2 != 0) {
      pos_ = valuePos;
      return Bad("odd number of hex digits");
    }
    for (std::size_t i = 0; i < digits->size(); i += 2) {
      const int hi = HexDigit((*digits)[i]);
      const int lo = HexDigit((*digits)[i + 1]);
      if (hi < 0 || lo < 0) {
        pos_ = valuePos;
        return Bad("not a hex digit");
      }
      // Two digits make one byte: "FF" gives 15 * 16 + 15 = 255 and "a0" gives 160. An empty
      // string gives no bytes.
      v.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    SkipBlanks();
    if (!Eat('}')) return Bad("expected '}' after the hex value");
    return v;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // Follows the JSON number grammar and keeps the literal as text with no range check, so the
  // caller must refuse values its column cannot hold.
  Result<JsonScalar> Number() {
    const std::size_t start = pos_;
    JsonScalar v;
    v.kind = JsonScalar::Kind::kNumber;
    Eat('-');
    if (!Digit()) return Bad("expected a digit");
    // A leading 0 stands alone: in 01 the 0 ends the number, and Object then fails at the 1. The
    // index is in range because Digit checked pos_.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (Eat('.')) {
      v.fractional = true;
      if (!Digit()) return Bad("expected a digit after '.'");
      while (Digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      // An exponent marks the literal fractional even when its value is whole, as in 1e2.
      v.fractional = true;
      if (!Eat('+')) Eat('-');
      if (!Digit()) return Bad("expected a digit in the exponent");
      while (Digit()) ++pos_;
    }
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  std::optional<std::uint32_t> Hex4() {
    // pos_ never exceeds s_.size(), so this subtraction cannot wrap. pos_ moves only when all four
    // digits are read.
    if (s_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(s_[pos_ + i]);
      if (d < 0) return std::nullopt;
      u = u * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return u;
  }

  Result<std::string> String() {
    if (!Eat('"')) return Bad("expected '\"'");
    const std::size_t start = pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return Bad("unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      // Raw bytes below 0x20, tab among them, are refused and must be escaped.
      if (static_cast<unsigned char>(c) < 0x20) return Bad("control character in a string");
      if (c != '\\') {
        // Other bytes, non-ASCII included, are copied as they are; their UTF-8 validity is checked
        // once at the end.
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return Bad("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::optional<std::uint32_t> u = Hex4();
          if (!u) return Bad("bad \\u escape");
          std::uint32_t cp = *u;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Bad("unpaired surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!EatWord("\\u")) return Bad("unpaired surrogate in \\u escape");
            std::optional<std::uint32_t> lo = Hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) {
              return Bad("unpaired surrogate in \\u escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          core::util::AppendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so the error names the escape letter: byte 9 for \q in {"a": "\q"}.
          --pos_;
          return Bad("bad escape in a string");
      }
    }
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(out.data()),
                                        out.size());
    // The check runs on the decoded text; a failure points at the first byte inside the quotes.
    if (!IsValidUtf8(bytes)) {
      pos_ = start;
      return Bad("string is not valid UTF-8");
    }
    return out;
  }

  std::string_view s_;
  // The next unread byte of s_, never beyond s_.size().
  std::size_t pos_ = 0;
};

}  // namespace

Result<JsonObject> ParseJsonLine(std::string_view line) { return Parser(line).Object(); }

bool IsBlankLine(std::string_view line) {
  // An empty line counts as blank. A line feed does not, since lines arrive without their line
  // end.
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace kyvo::cli
