/*
 * Helpers that check a table's rows against its parsed schema. ColumnWidth gives one column's slot
 * width. RowImageProblem sums those widths over the columns of the row's schema version, adds the
 * version byte and compares the total with the image length. IndexKey cuts an index key with the
 * catalog's own extraction, and IndexLabel builds the prefix for problem messages.
 */
#include "tools/kyvo/check/model.h"

#include "tools/kyvo/check/context.h"

namespace kyvo::cli::check {

std::size_t ColumnWidth(const TableModel& t, std::size_t position) {
  if (position >= t.fields.size()) return 0;
  // The dropped bit is masked off, so a dropped column still gets its type's width rather than
  // counting as an unknown code.
  return core::types::GetSize(static_cast<core::types::FieldType>(t.fields[position].FieldType &
                                                                  ~core::types::kDroppedBit));
}

std::optional<std::string> RowImageProblem(const TableModel& t,
                                           std::span<const std::uint8_t> image) {
  // Without a parsed schema there is nothing to measure the image against, so no problem is
  // reported.
  if (!t.schemaOk) return std::nullopt;
  if (image.empty()) return "row image is empty";
  const core::SchemaVersion* v = core::FindVersion(t.versions, image[0]);
  if (v == nullptr) {
    return "row written under schema version " + std::to_string(image[0]) +
           ", which the table does not have";
  }
  // The 1 is the version byte at image[0]; a version whose columns are 8 and 4 bytes wide needs 1
  // + 8 + 4 = 13 bytes.
  std::size_t want = 1;
  for (std::uint8_t pos : v->FieldIndices) want += ColumnWidth(t, pos);
  if (image.size() != want) {
    return "row image of version " + std::to_string(image[0]) + " is " +
           std::to_string(image.size()) + " bytes, its columns need " + std::to_string(want);
  }
  return std::nullopt;
}

std::optional<Bytes> IndexKey(const TableModel& t, const core::IndexMeta& meta,
                              std::span<const std::uint8_t> image) {
  // extractIndexKey reads no state of the catalog object; an empty one serves.
  const core::IndexMetaPage cutter;
  return cutter.extractIndexKey(image, meta, t.fields, t.activeVersion, t.versions);
}

std::string IndexLabel(const TableModel& t, const core::IndexMeta& meta) {
  return t.label + ", index " + Quote(meta.Name());
}

}  // namespace kyvo::cli::check
