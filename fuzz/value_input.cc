/*
 * Converts between raw fuzzer bytes and a ConversionInput, in both directions.
 * DecodeConversionInput reads the fields in a fixed order through a ByteReader and folds each
 * count byte modulo its limit plus one, so any byte string decodes. EncodeConversionInput writes
 * the same fields in the same order through the local ByteWriter, clamping counts and runs to
 * those limits. Values pass through DecodeValue and EncodeValue, which share the variant index as
 * the kind byte. Column names travel as indices into kColumnNames, so the two functions must keep
 * one field order and one name table.
 */
#include "fuzz/value_input.h"

#include <algorithm>
#include <array>
#include <bit>
#include <variant>

#include "fuzz/byte_reader.h"

namespace kyvo::fuzz {
namespace {

// The position of each name here is the byte an encoded input stores for that column, both in
// DecodeConversionInput and in NameIndex. Reordering the table changes what existing encoded
// inputs decode to.
constexpr std::array<std::string_view, 17> kColumnNames = {
    "_id", "ID",  "B",   "I8",  "small", "I16", "I32", "I", "I64",
    "U8",  "U16", "U32", "U64", "F32",   "F64", "S",   "Y"};

// The longest run the one-byte length of the encoding holds.
constexpr std::size_t kMaxRun = 255;

// The kind byte is folded modulo kValueKinds, and each case number is the Value alternative index
// that EncodeValue writes. Zero and any unlisted kind give NoValue. Example: a kind byte of 17
// gives 17 % 14 = 3, an int16 taken from the next two bytes.
Value DecodeValue(ByteReader& r) {
  switch (r.U8() % kValueKinds) {
    case 1:
      return (r.U8() & 1) != 0;
    case 2:
      return static_cast<std::int8_t>(r.U8());
    case 3:
      return static_cast<std::int16_t>(r.U16());
    case 4:
      return static_cast<std::int32_t>(r.U32());
    case 5:
      return static_cast<std::int64_t>(r.U64());
    case 6:
      return r.U8();
    case 7:
      return r.U16();
    case 8:
      return r.U32();
    case 9:
      return r.U64();
    case 10:
      // The bit_cast keeps every float bit pattern, NaNs included, so a decoded value re-encodes
      // to the same bytes.
      return std::bit_cast<float>(r.U32());
    case 11:
      return std::bit_cast<double>(r.U64());
    case 12: {
      const Bytes b = r.Sized();
      return std::string(b.begin(), b.end());
    }
    case 13:
      return r.Sized();
    default:
      return NoValue{};
  }
}

// Appends little-endian fields and sized runs.
class ByteWriter {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { Unsigned(v, 2); }
  void U32(std::uint32_t v) { Unsigned(v, 4); }
  void U64(std::uint64_t v) { Unsigned(v, 8); }
  // Runs longer than kMaxRun are cut. A 300-byte run writes the length 255 and only its first 255
  // bytes, so only shorter runs round-trip.
  void Sized(std::span<const std::uint8_t> b) {
    const std::size_t n = std::min(b.size(), kMaxRun);
    U8(static_cast<std::uint8_t>(n));
    out_.insert(out_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Sized(std::string_view s) {
    Sized(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  Bytes Take() { return std::move(out_); }

 private:
  // Appends the low `width` bytes, least significant first. Example: U16(0x1234) appends 0x34,
  // then 0x12.
  void Unsigned(std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

// No branch matches NoValue, so its kind byte is written with no payload after it. Signed integers
// are written as their same-width unsigned bits, which DecodeValue casts back.
void EncodeValue(ByteWriter& w, const Value& v) {
  w.U8(static_cast<std::uint8_t>(v.index()));
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.U8(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, float>) {
          w.U32(std::bit_cast<std::uint32_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          w.U64(std::bit_cast<std::uint64_t>(x));
        } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
          w.U8(static_cast<std::uint8_t>(x));
        } else if constexpr (std::is_integral_v<T> && sizeof(T) == 2) {
          w.U16(static_cast<std::uint16_t>(x));
        } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4) {
          w.U32(static_cast<std::uint32_t>(x));
        } else if constexpr (std::is_integral_v<T>) {
          w.U64(static_cast<std::uint64_t>(x));
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
          w.Sized(x);
        }
      },
      v);
}

// A name missing from the table maps to index 0, "_id", so it does not round-trip.
std::uint8_t NameIndex(std::string_view name) {
  auto it = std::find(kColumnNames.begin(), kColumnNames.end(), name);
  return it == kColumnNames.end() ? 0 : static_cast<std::uint8_t>(it - kColumnNames.begin());
}

}  // namespace

// Floating fields are compared by their bits, so 0.0 and -0.0 count as different.
bool SameValues(const AllKinds& a, const AllKinds& b) {
  return a.B == b.B && a.I8 == b.I8 && a.I16 == b.I16 && a.I32 == b.I32 && a.I == b.I &&
         a.I64 == b.I64 && a.U8 == b.U8 && a.U16 == b.U16 && a.U32 == b.U32 && a.U64 == b.U64 &&
         std::bit_cast<std::uint32_t>(a.F32) == std::bit_cast<std::uint32_t>(b.F32) &&
         std::bit_cast<std::uint64_t>(a.F64) == std::bit_cast<std::uint64_t>(b.F64) && a.S == b.S &&
         a.Y == b.Y;
}

std::span<const std::string_view> ColumnNames() { return kColumnNames; }

// Every count byte is folded modulo its limit plus one. Example: a column count byte of 40 gives
// 40 % 33 = 7 columns.
ConversionInput DecodeConversionInput(std::span<const std::uint8_t> data) {
  ByteReader r(data);
  ConversionInput in;
  in.keyed = (r.U8() & 1) != 0;
  in.id = r.U64();
  AllKinds& rec = in.record;
  rec.B = (r.U8() & 1) != 0;
  rec.I8 = static_cast<std::int8_t>(r.U8());
  rec.I16 = static_cast<std::int16_t>(r.U16());
  rec.I32 = static_cast<std::int32_t>(r.U32());
  rec.I = static_cast<std::int64_t>(r.U64());
  rec.I64 = static_cast<long long>(r.U64());
  rec.U8 = r.U8();
  rec.U16 = r.U16();
  rec.U32 = r.U32();
  rec.U64 = r.U64();
  rec.F32 = std::bit_cast<float>(r.U32());
  rec.F64 = std::bit_cast<double>(r.U64());
  const Bytes s = r.Sized();
  rec.S.assign(s.begin(), s.end());
  rec.Y = r.Sized();
  in.implicitKey = r.U64();

  const std::size_t columns = r.U8() % (kMaxColumns + 1);
  for (std::size_t i = 0; i < columns; ++i) {
    core::types::FieldInfo f;
    f.FieldType = r.U8();
    // The name byte is folded modulo 17. Example: 20 gives index 3, "I8".
    f.FieldName = std::string(kColumnNames[r.U8() % kColumnNames.size()]);
    in.columns.push_back(std::move(f));
  }
  const std::size_t versions = r.U8() % (kMaxVersions + 1);
  for (std::size_t i = 0; i < versions; ++i) {
    core::SchemaVersion v;
    v.Version = r.U8();
    const std::size_t k = r.U8() % (kMaxVersionColumns + 1);
    for (std::size_t j = 0; j < k; ++j) v.FieldIndices.push_back(r.U8());
    in.versions.push_back(std::move(v));
  }
  in.activeVersion = r.U8();
  const std::size_t values = r.U8() % (kMaxValues + 1);
  for (std::size_t i = 0; i < values; ++i) in.values.push_back(DecodeValue(r));
  while (!r.Empty() && in.images.size() < kMaxImages) in.images.push_back(r.Sized());
  return in;
}

// Counts are clamped to exactly the limits the decoder folds by, so a clamped count passes through
// the modulo unchanged. Example: 40 columns write a count of 32, followed by only the first 32
// columns.
Bytes EncodeConversionInput(const ConversionInput& in) {
  ByteWriter w;
  w.U8(in.keyed ? 1 : 0);
  w.U64(in.id);
  const AllKinds& rec = in.record;
  w.U8(rec.B ? 1 : 0);
  w.U8(static_cast<std::uint8_t>(rec.I8));
  w.U16(static_cast<std::uint16_t>(rec.I16));
  w.U32(static_cast<std::uint32_t>(rec.I32));
  w.U64(static_cast<std::uint64_t>(rec.I));
  w.U64(static_cast<std::uint64_t>(rec.I64));
  w.U8(rec.U8);
  w.U16(rec.U16);
  w.U32(rec.U32);
  w.U64(rec.U64);
  w.U32(std::bit_cast<std::uint32_t>(rec.F32));
  w.U64(std::bit_cast<std::uint64_t>(rec.F64));
  w.Sized(rec.S);
  w.Sized(rec.Y);
  w.U64(in.implicitKey);

  w.U8(static_cast<std::uint8_t>(std::min(in.columns.size(), kMaxColumns)));
  for (std::size_t i = 0; i < in.columns.size() && i < kMaxColumns; ++i) {
    w.U8(in.columns[i].FieldType);
    w.U8(NameIndex(in.columns[i].FieldName));
  }
  w.U8(static_cast<std::uint8_t>(std::min(in.versions.size(), kMaxVersions)));
  for (std::size_t i = 0; i < in.versions.size() && i < kMaxVersions; ++i) {
    const core::SchemaVersion& v = in.versions[i];
    w.U8(v.Version);
    const std::size_t k = std::min(v.FieldIndices.size(), kMaxVersionColumns);
    w.U8(static_cast<std::uint8_t>(k));
    for (std::size_t j = 0; j < k; ++j) w.U8(v.FieldIndices[j]);
  }
  w.U8(in.activeVersion);
  w.U8(static_cast<std::uint8_t>(std::min(in.values.size(), kMaxValues)));
  for (std::size_t i = 0; i < in.values.size() && i < kMaxValues; ++i) EncodeValue(w, in.values[i]);
  // No image count is written, because the decoder reads images until the input ends. The images
  // must therefore stay the last part of the encoding.
  for (std::size_t i = 0; i < in.images.size() && i < kMaxImages; ++i) w.Sized(in.images[i]);
  return w.Take();
}

}  // namespace kyvo::fuzz
