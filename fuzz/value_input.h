// The input of the value conversion target, decoded from a compact byte encoding so that
// libFuzzer's mutations land on meaningful things: record field values, the stored
// schema a typed table meets (column types, names, versions), comparison values of every
// kind, and row images to decode.
//
// Encoding (a ByteReader stream; fields past the end of the input read as zero):
//   u8   flags            bit 0: the record embeds kyvo::BaseModel (its own key)
//   u64  ID               the record's key (keyed records only)
//   the record's fields, in the order of AllKinds: B (u8, bit 0), I8 (u8), I16 (u16),
//        I32 (u32), I (u64), I64 (u64), U8 (u8), U16 (u16), U32 (u32), U64 (u64),
//        F32 (u32 bits), F64 (u64 bits), S and Y (u8 length + bytes)
//   u64  implicit key     the number a typed table gives a record without a key
//   u8   column count     modulo kMaxColumns + 1; per column: u8 type code (any value,
//                         dropped bit and unknown codes included), u8 name (index into
//                         ColumnNames(), modulo its size)
//   u8   version count    modulo kMaxVersions + 1; per version: u8 number, u8 column
//                         count (modulo kMaxVersionColumns + 1), that many u8 positions
//                         (any value, positions past the column list included)
//   u8   active version
//   u8   value count      modulo kMaxValues + 1; per value: u8 kind (the Value
//                         alternative's index, modulo 14) and its payload as above
//   then row images, each u8 length + bytes, until the input ends (at most kMaxImages)
#ifndef KYVO_FUZZ_VALUE_INPUT_H_
#define KYVO_FUZZ_VALUE_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/value.h"
#include "kyvo/core/catalog/schema_version.h"
#include "kyvo/core/types/types.h"
#include "kyvo/record.h"

namespace kyvo::fuzz {

// A record type with a field of every kind the mapping layer converts. Two fields carry
// tags: I16 is stored in column "small", S in a 32-byte column.
struct AllKinds {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I = 0;
  long long I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  Bytes Y;
};
KYVO_RECORD(AllKinds, KYVO_FIELD(B), KYVO_FIELD(I8), KYVO_FIELD(I16, "small"), KYVO_FIELD(I32),
            KYVO_FIELD(I), KYVO_FIELD(I64), KYVO_FIELD(U8), KYVO_FIELD(U16), KYVO_FIELD(U32),
            KYVO_FIELD(U64), KYVO_FIELD(F32), KYVO_FIELD(F64), KYVO_FIELD(S, "32byte"),
            KYVO_FIELD(Y));

// The same fields behind kyvo::BaseModel, so the record holds its key.
struct KeyedAllKinds : BaseModel, AllKinds {};
KYVO_RECORD(KeyedAllKinds, KYVO_EMBED(BaseModel), KYVO_EMBED(AllKinds));

// Whether two records hold the same values (floating fields compared by their bits, so
// NaN equals the same NaN).
bool SameValues(const AllKinds& a, const AllKinds& b);

// Limits of the encoding.
inline constexpr std::size_t kMaxColumns = 32;
inline constexpr std::size_t kMaxVersions = 8;
inline constexpr std::size_t kMaxVersionColumns = 32;
inline constexpr std::size_t kMaxValues = 16;
inline constexpr std::size_t kMaxImages = 16;
// The number of Value alternatives.
inline constexpr std::size_t kValueKinds = 14;

// The column names an input chooses from: every column of the two record types, and two
// names no field maps to.
std::span<const std::string_view> ColumnNames();

struct ConversionInput {
  bool keyed = false;
  std::uint64_t id = 0;
  AllKinds record;
  std::uint64_t implicitKey = 0;
  std::vector<core::types::FieldInfo> columns;
  std::vector<core::SchemaVersion> versions;
  std::uint8_t activeVersion = 0;
  std::vector<Value> values;
  std::vector<Bytes> images;
};

// Decodes any bytes into an input.
ConversionInput DecodeConversionInput(std::span<const std::uint8_t> data);

// Encodes an input so that decoding gives it back, provided its counts, lengths and
// names are within the limits above (longer runs are cut to 255 bytes, unknown names
// become the first name).
Bytes EncodeConversionInput(const ConversionInput& in);

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_VALUE_INPUT_H_
