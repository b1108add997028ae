// A schema version of a table: the column order of the rows written under it.
//
// Shared by the table (which makes and stores versions), the row codec (which lays rows
// out by them) and the index catalog (which cuts keys out of rows by them).
#ifndef KYVO_CORE_CATALOG_SCHEMA_VERSION_H_
#define KYVO_CORE_CATALOG_SCHEMA_VERSION_H_

#include <cstdint>
#include <vector>

namespace kyvo::core {

// One schema version. `FieldIndices` are positions in the table's column list, in the
// order in which the columns' slots follow each other in a row image of this version.
struct SchemaVersion {
  std::uint8_t Version = 0;
  std::vector<std::uint8_t> FieldIndices;

  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

// Returns the first version in `versions` numbered `number`, or nullptr. Versions are
// looked up by number, never by position, so a damaged list with repeated numbers still
// resolves the same way everywhere.
inline const SchemaVersion* FindVersion(const std::vector<SchemaVersion>& versions,
                                        std::uint8_t number) {
  for (const SchemaVersion& v : versions) {
    if (v.Version == number) return &v;
  }
  return nullptr;
}

}  // namespace kyvo::core

#endif  // KYVO_CORE_CATALOG_SCHEMA_VERSION_H_
