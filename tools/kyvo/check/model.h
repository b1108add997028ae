// What `kyvo check` learns about one table while it walks the file: the record, the
// schema parsed from the schema text, the live index records, and the stored rows of its
// primary index. The directory check fills the first parts, the catalog check the index
// records, the index checks the rows.
#ifndef KYVO_TOOLS_KYVO_CHECK_MODEL_H_
#define KYVO_TOOLS_KYVO_CHECK_MODEL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kyvo/common/value.h"
#include "kyvo/core/catalog/index_meta_page.h"
#include "kyvo/core/catalog/schema_version.h"
#include "kyvo/core/catalog/table_info.h"
#include "kyvo/core/types/types.h"

namespace kyvo::cli::check {

struct TableModel {
  // `table "name"`, the prefix of every problem line about the table.
  std::string label;
  core::TableInfo info;
  // Whether the schema text parsed completely, so rows can be checked against it.
  bool schemaOk = false;
  std::uint8_t activeVersion = 0;
  std::vector<core::types::FieldInfo> fields;
  std::vector<core::SchemaVersion> versions;
  // The live index records, in catalog order.
  std::vector<core::IndexMeta> indexes;
};

// The slot width of column `position` as rows lay it out (dropped bit cleared); 0 for an
// unknown code or position.
std::size_t ColumnWidth(const TableModel& t, std::size_t position);

// Describes what is wrong with row image `image` of table `t` (its version is unknown,
// or its length does not match its version's columns); none when it is well formed or
// the table's schema could not be parsed.
std::optional<std::string> RowImageProblem(const TableModel& t,
                                           std::span<const std::uint8_t> image);

// The key of index `meta` cut out of `image` the way the engine cuts it; none when the
// row has no key for the index.
std::optional<Bytes> IndexKey(const TableModel& t, const core::IndexMeta& meta,
                              std::span<const std::uint8_t> image);

// `table "t", index "name"`.
std::string IndexLabel(const TableModel& t, const core::IndexMeta& meta);

}  // namespace kyvo::cli::check

#endif  // KYVO_TOOLS_KYVO_CHECK_MODEL_H_
