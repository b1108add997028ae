// Model description: turns a described record type (kyvo/record.h) into a `ModelInfo`,
// the column list and key of the table that stores records of that type. Value
// conversion (kyvo/mapping/convert.h), typed tables and typed queries work only from a
// `ModelInfo`; a typed table builds one each time it is opened.
//
// Column types come from the mapping tag's type word when it has one ("1byte" ...
// "256byte", "dynamic", table `tagToFieldType`), else from the field's kind (table
// `kindToFieldType`; text gets "256byte", a byte sequence "dynamic"). Other kinds fail,
// and so does a type word whose column type cannot hold the field's values at all
// (`columnHolds` in kyvo/mapping/convert.h: "8byte" on a text, "dynamic" on a number), with
// ErrColumnCannotHold naming the field.
//
// Decisions this module makes:
// - The key column stands first in `AllFields` and `CoreFields` (so `PKIndex` and
//   `CorePKField` are 0) wherever the record embeds its base: the primary index finds a
//   row by the 8 bytes that follow the row's version byte, so a key column in another
//   place would make every key lookup and key range find nothing. The other columns keep
//   their declared order.
// - A record type that embeds neither `BaseModel` nor `TimeSeriesModel` gets an implicit
//   leading "_id" column that the record does not hold (`PKInStruct` false), whether it
//   maps fields or not; the typed table numbers that column on insert.
// - `Index` of a key entry is its final position in `AllFields`.
// - Every described field is public in C++, so no field is left out for being private.
#ifndef KYVO_MAPPING_MODEL_H_
#define KYVO_MAPPING_MODEL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/types/types.h"
#include "kyvo/record.h"

namespace kyvo {

// One mapped field.
struct FieldDef {
  std::string Name;     // the field's name in the record type ("ID"/"TS" for key fields)
  std::string ColName;  // the column's name in the stored table
  core::types::FieldType FieldType = 0;
  ValueKind Kind = ValueKind::Other;
  // Ordinary fields: how many ordinary fields were described before it (through embedded
  // parts). Key fields: the position in AllFields.
  std::int64_t Index = 0;
};

// The description of one record type as a table.
struct ModelInfo {
  std::vector<FieldDef> Fields;     // ordinary mapped fields in declaration order, no key
  std::vector<FieldDef> AllFields;  // every column in column order, key column first
  std::string PKField;              // "_id" or "_ts"
  std::int64_t PKIndex = 0;         // position of the key column in AllFields
  bool IsTimeSeries = false;        // the record type embeds TimeSeriesModel
  std::vector<core::types::FieldInfo> CoreFields;  // AllFields as the engine's columns
  std::uint8_t CorePKField = 0;                    // PKIndex as one byte
  const RecordType* StructType = nullptr;          // the described struct (never a pointer)
  bool PKInStruct = false;                         // the record holds its key field

  // The IndexType of the table's primary index: the time index for a time series, the
  // primary-key B+tree otherwise.
  core::page::IndexType GetIndexType() const {
    return IsTimeSeries ? core::page::IndexTypeTime : core::page::IndexTypePrimary;
  }
};

// The column type of a field with no type word in its tag, by kind. `Uint` and `Uintptr`
// are deliberately absent; text and byte sequences are decided in `parseField`.
inline constexpr std::array<std::pair<ValueKind, core::types::FieldType>, 12> kindToFieldType = {{
    {ValueKind::Bool, 1},
    {ValueKind::Int8, 1},
    {ValueKind::Uint8, 1},
    {ValueKind::Int16, 2},
    {ValueKind::Uint16, 2},
    {ValueKind::Int32, 3},
    {ValueKind::Uint32, 3},
    {ValueKind::Float32, 3},
    {ValueKind::Int, 4},
    {ValueKind::Int64, 4},
    {ValueKind::Uint64, 4},
    {ValueKind::Float64, 4},
}};

// The type words of a mapping tag.
inline constexpr std::array<std::pair<std::string_view, core::types::FieldType>, 10>
    tagToFieldType = {{
        {"1byte", 1},
        {"2byte", 2},
        {"4byte", 3},
        {"8byte", 4},
        {"16byte", 5},
        {"32byte", 6},
        {"64byte", 7},
        {"128byte", 8},
        {"256byte", 9},
        {"dynamic", 10},
    }};

// The descriptions of the two embeddable bases.
inline const RecordType& baseModelType() { return RecordTypeOf<BaseModel>(); }
inline const RecordType& timeSeriesModelType() { return RecordTypeOf<TimeSeriesModel>(); }

// Describes the record type `type`, or the record type it points to when it is a
// pointer. Fails with "kyvo: obj must be a struct, got <kind>" for anything else, and
// with the first field that has no column type ("field <name>: unsupported type: <type>",
// or the bare "unsupported type: <type>" for a field inside an embedded part).
Result<ModelInfo> ParseModel(const RecordType& type);

// Describes the described struct T (or T pointed to by a pointer type).
template <class T>
Result<ModelInfo> ParseModel() {
  using Record = std::remove_cv_t<std::remove_pointer_t<T>>;
  static_assert(internal::Described<Record>,
                "kyvo: obj must be a struct: ParseModel takes a struct described with "
                "KYVO_RECORD, or a pointer to one");
  return ParseModel(TypeOf<Record>());
}

// Splits a mapping tag on commas without trimming: every comma closes a part, even an
// empty one; a last part is kept only when it is not empty ("a,,b" -> a, "", b;
// "name," -> name; "" -> nothing).
std::vector<std::string> parseTag(std::string_view tag);

// Maps one ordinary field; `index` becomes its `Index`. Fails with
// "unsupported type: <type name>" when neither its tag nor its kind gives a column type.
Result<FieldDef> parseField(std::int64_t index, const RecordField& field);

// Adds the fields of the embedded part `type` (recursively through its own embedded
// parts) to `info`'s Fields and AllFields, counting them in `counter`. Errors of
// `parseField` are returned unchanged.
Status parseEmbeddedFields(const RecordType& type, ModelInfo& info, std::int64_t& counter);

}  // namespace kyvo

#endif  // KYVO_MAPPING_MODEL_H_
