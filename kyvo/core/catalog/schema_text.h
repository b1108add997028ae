// The schema text of a table (its column list, schema versions and active version) as a
// byte stream, and the reader that collects the text from its chain of chunk slots. The
// table serialises its schema with `EncodeSchemaText`; the directory loads it with
// `readSchema`. The byte layout and the chunk slots are shown in table_info.h.
//
// Parsing is tolerant of a text cut short: it keeps what fits and never fails.
#ifndef KYVO_CORE_CATALOG_SCHEMA_TEXT_H_
#define KYVO_CORE_CATALOG_SCHEMA_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kyvo/common/value.h"
#include "kyvo/core/catalog/schema_version.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

// A table's schema as the schema text holds it.
struct SchemaText {
  std::uint8_t activeVersion = 0;
  std::vector<types::FieldInfo> fields;
  std::vector<SchemaVersion> versions;
};

// Serialises a schema. Counts and name lengths are written as one byte each.
// REQUIRES: at most 255 columns, names of at most 255 bytes, at most 255 versions, at
// most 255 positions per version.
Bytes EncodeSchemaText(std::uint8_t activeVersion, const std::vector<types::FieldInfo>& fields,
                       const std::vector<SchemaVersion>& versions);

// Parses a schema text. A text under 2 bytes gives no columns, no versions and active
// version 0. A text cut short is parsed as far as it goes: the column list ends at the
// first entry that does not fit; a version entry without its count byte ends the version
// list; a version entry whose positions run past the end is kept with that many zero
// positions and the next entry is read right after its two head bytes.
SchemaText ParseSchemaText(std::span<const std::uint8_t> text);

// Collects the raw schema text whose first slot starts at byte `start` of directory page
// `pageID`, slots being `allocSize` bytes. Fails with the error of a failed read of the
// directory page or of an overflow page the chain names (a schema cut short would give
// the table fewer columns than it has). The walk ends at a slot seen before and after
// schema_chunk::kMaxChunks slots.
Result<Bytes> readSchemaText(const page::HandleDb& handle, page::PageID pageID,
                             std::size_t start, std::size_t allocSize);

// readSchemaText followed by ParseSchemaText.
Result<SchemaText> readSchema(const page::HandleDb& handle, page::PageID pageID,
                              std::size_t start, std::size_t allocSize);

}  // namespace kyvo::core

#endif  // KYVO_CORE_CATALOG_SCHEMA_TEXT_H_
