// Records straight to row images and back: the hot path of typed tables. A typed table
// (kyvo/table.h) encodes each inserted record into a row image of the stored table's
// active schema version, and a typed query (kyvo/query.h) decodes each result image
// into a new record, without building the named value lists of kyvo/mapping/convert.h.
//
// Every record field a column maps to is located once per record type (`FieldPath`, the
// chain of embedded parts down to the member), and every schema version gets a plan once
// per schema state: which slot, of which width and type, each field is written to or read
// from. Plans are rebuilt only when the stored table's schema changes.
//
// The conversions and checks are those of kyvo/mapping/convert.h, slot by slot: an
// encoded image holds the bytes `serializeRow` would write for the values
// `structToFieldValues` gives, and a decoded record holds what `fieldValuesToStruct`
// would store from the values `deserializeRow` gives.
#ifndef KYVO_MAPPING_RECORD_CODEC_H_
#define KYVO_MAPPING_RECORD_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/types/types.h"
#include "kyvo/mapping/model.h"
#include "kyvo/record.h"

namespace kyvo::internal {

// A field located inside a record type: the embedded parts to pass through, then the
// field itself.
struct FieldPath {
  std::vector<const RecordField*> parts;  // embedded parts, outermost first
  const RecordField* field = nullptr;

  // The field's address inside the record at `record`.
  void* Address(void* record) const {
    for (const RecordField* p : parts) record = p->Address(record);
    return field->Address(record);
  }
};

// Locates the field `name` as `findField` does (the shallowest first, then declaration
// order); none when the record type has no such field.
std::optional<FieldPath> resolveField(std::string_view name, const RecordType& type);

// The encoder and decoder of one record type against one stored table, with the plans
// it made. The descriptions it works from are passed to every call and must describe
// the same record type and table each time.
class RecordCodec {
 public:
  // Encodes the record at `record` into `image` under `table`'s active version (resized
  // to that version's length). `model` describes the record type; `insertModel` is
  // `model` with the stored types of the columns the typed table saw, and `active` their
  // names (see TableBase). The implicit key column of a record type without a key field
  // gets `implicitKey`, converted to the column's type as a uint64 key field would be.
  // Each field is checked against the type its value is converted to (`checkStorable`,
  // as `structToFieldValues` checks it); the first value that would not read back
  // unchanged fails the encoding with that error, and `image` is then not to be stored. REQUIRES: the caller holds the engine latch.
  Status Encode(const core::Table& table, const ModelInfo& model, const ModelInfo& insertModel,
              const std::unordered_set<std::string>& active, const void* record,
              std::uint64_t implicitKey, Bytes& image);

  // Fills the fields of the record at `record` from `image`, a row image of `table`.
  // Fields whose column the image's version lacks (or has dropped) are left as they
  // are. REQUIRES: the caller holds the engine latch.
  void Decode(const core::Table& table, const ModelInfo& model, std::span<const std::uint8_t> image,
              void* record);

 private:
  // One slot of the active version and where its value comes from.
  struct encodeSlot {
    std::size_t offset = 0;
    std::size_t width = 0;
    core::types::FieldType slotType = 0;   // the column's type, dropped bit cleared
    core::types::FieldType valueType = 0;  // the type the field's value is converted to
    std::optional<FieldPath> path;         // none: the record lacks the field (zero slot)
    bool implicitKey = false;
    // The field is only checked, not written: its column is active by name but holds no
    // slot of its own in the active version (a damaged schema lists it elsewhere or not
    // at all). The value path checks every active field, so the codec does too.
    bool checkOnly = false;
    // The value type's behaviour for the field, looked up when the plan is made (null:
    // the column cannot hold the field, and every write of it is refused).
    const core::types::TypeOps* ops = nullptr;
  };
  // One field read from a slot of some version: the last slot of its column's name that
  // the image holds whole, as the decoded values hold it (a damaged version may name a
  // column twice, and a damaged row may be cut short).
  struct decodeSlot {
    struct slotRef {
      std::size_t offset = 0;
      std::size_t width = 0;
      core::types::FieldType type = 0;
      // For a slot holding an integer, the type's reading in the field's signedness
      // (convert.h NumberOrderOf), looked up when the plan is made; null for any other
      // slot.
      const core::types::TypeOps* integer = nullptr;
    };
    std::vector<slotRef> slots;  // every live slot of the column's name, in version order
    FieldPath path;
  };

  // Drops the plans when the table's schema changed since they were made.
  void check(const core::Table& table);
  void planEncode(const core::Table& table, const ModelInfo& model, const ModelInfo& insertModel,
                  const std::unordered_set<std::string>& active);
  const std::vector<decodeSlot>& decodePlan(const core::Table& table, const ModelInfo& model,
                                            std::uint8_t version);

  // The schema generation the plans were made for (core::Table::schemaGeneration).
  std::optional<std::uint64_t> stamp_;
  bool encodePlanned_ = false;
  std::vector<encodeSlot> encode_;
  std::size_t imageSize_ = 0;
  std::vector<std::optional<std::vector<decodeSlot>>> decode_;  // by version number
};

}  // namespace kyvo::internal

#endif  // KYVO_MAPPING_RECORD_CODEC_H_
