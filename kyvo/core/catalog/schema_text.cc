/*
 * Turns a table schema (active version, columns, versions) into a compact byte text and parses it
 * back, cutting lists short where the bytes run out. readSchemaText gathers that text from a slot
 * whose trailer may link on to further overflow slots. readSchema reads the text and then parses
 * it.
 */
#include "kyvo/core/catalog/schema_text.h"

#include <set>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/schema_overflow_page.h"
#include "kyvo/core/catalog/table_info.h"

namespace kyvo::core {

// The layout is [active][column count] {type, name length, name}... [version count] {version,
// index count, indices}... and every count is stored in one byte. For example, one column of type
// 4 named "a" with version 1 over [0] encodes as 01 01 04 01 61 01 01 01 00.
Bytes EncodeSchemaText(std::uint8_t activeVersion, const std::vector<types::FieldInfo>& fields,
                       const std::vector<SchemaVersion>& versions) {
  Bytes text;
  text.push_back(activeVersion);
  text.push_back(static_cast<std::uint8_t>(fields.size()));
  for (const types::FieldInfo& f : fields) {
    text.push_back(f.FieldType);
    text.push_back(static_cast<std::uint8_t>(f.FieldName.size()));
    text.insert(text.end(), f.FieldName.begin(), f.FieldName.end());
  }
  text.push_back(static_cast<std::uint8_t>(versions.size()));
  for (const SchemaVersion& v : versions) {
    text.push_back(v.Version);
    text.push_back(static_cast<std::uint8_t>(v.FieldIndices.size()));
    text.insert(text.end(), v.FieldIndices.begin(), v.FieldIndices.end());
  }
  return text;
}

SchemaText ParseSchemaText(std::span<const std::uint8_t> text) {
  SchemaText s;
  // Anything under two bytes yields an empty SchemaText.
  if (text.size() < 2) return s;
  s.activeVersion = text[0];
  const std::size_t columns = text[1];
  std::size_t pos = 2;
  for (std::size_t i = 0; i < columns; ++i) {
    if (pos + 2 > text.size()) break;
    const std::size_t len = text[pos + 1];
    // A name that runs past the end ends the column list. pos steps over its two header bytes, and
    // the version section is read from there.
    if (pos + 2 + len > text.size()) {
      pos += 2;
      break;
    }
    types::FieldInfo f;
    f.FieldType = text[pos];
    f.FieldName.assign(text.begin() + pos + 2, text.begin() + pos + 2 + len);
    s.fields.push_back(std::move(f));
    pos += 2 + len;
  }
  // With no byte left for the version count, the schema has no versions.
  if (pos >= text.size()) return s;
  const std::size_t count = text[pos++];
  for (std::size_t i = 0; i < count; ++i) {
    if (pos + 2 > text.size()) break;
    SchemaVersion v;
    v.Version = text[pos];
    const std::size_t k = text[pos + 1];
    pos += 2;
    // An index list cut short is kept as k zeros, and pos does not move.
    if (pos + k > text.size()) {
      v.FieldIndices.assign(k, 0);
    } else {
      v.FieldIndices.assign(text.begin() + pos, text.begin() + pos + k);
      pos += k;
    }
    s.versions.push_back(std::move(v));
  }
  return s;
}

Result<Bytes> readSchemaText(const page::HandleDb& handle, page::PageID pageID,
                             std::size_t start, std::size_t allocSize) {
  using namespace schema_chunk;
  Bytes text;
  // A slot too small for its trailer cannot link anywhere (and would place the trailer
  // before the slot).
  if (allocSize < kTrailerSize) return text;

  auto buf = page::NewPageBuf();
  if (Status st = handle.ReadPage(pageID, *buf); !st) return Fail(st.error());
  // Pairs of (page, start) already visited stop a chain that links back to itself. kMaxChunks caps
  // the walk in any case.
  std::set<std::pair<page::PageID, std::size_t>> seen{{pageID, start}};
  for (std::size_t chunk = 0; chunk < kMaxChunks; ++chunk) {
    // SlotTextEnd gives the offset where the slot's text ends and its trailer begins. The text is
    // copied only when it lies within the page and is not empty.
    const std::int64_t end = SlotTextEnd(start, allocSize);
    if (start < page::kPageSize && end > static_cast<std::int64_t>(start)) {
      text.insert(text.end(), buf->begin() + static_cast<std::ptrdiff_t>(start),
                  buf->begin() + end);
    }
    // The walk stops when no whole trailer fits in the page.
    if (end < 0 || end + kTrailerSize > page::kPageSize) break;
    const auto* trailer = buf->data() + end;
    const page::PageID next = LoadLE32(trailer + kNextPage);
    const std::size_t nextStart = LoadLE16(trailer + kNextStart);
    // A next page of 0 ends the chain.
    if (next == 0 || !seen.insert({next, nextStart}).second) break;
    Result<HeapPage> overflow = LoadHeapPage(handle, next);
    if (!overflow) return Fail(overflow.error());
    std::span<const std::uint8_t> img = overflow->Get();
    // The overflow image replaces the buffer, so the next slot's start offset is read from that
    // page.
    std::copy(img.begin(), img.end(), buf->begin());
    start = nextStart;
  }
  return text;
}

Result<SchemaText> readSchema(const page::HandleDb& handle, page::PageID pageID,
                              std::size_t start, std::size_t allocSize) {
  Result<Bytes> text = readSchemaText(handle, pageID, start, allocSize);
  if (!text) return Fail(text.error());
  return ParseSchemaText(*text);
}

}  // namespace kyvo::core
