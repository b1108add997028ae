// Per-type behaviour of column values. For each column type code one `TypeOps` object
// owns how a value of that type is written into its row slot and read back, how a slot
// compares with a comparison value and with another slot, what index key a value makes
// and which runs of keys a range of values covers, and how an application value is
// brought into the type's value kind. The row codec (table_row.cc), conditions
// (query/condition_match.cc), key ranges (query/key_range.cc), the planner and the
// in-memory sort (query/query_plan.cc, query/query_exec.cc), the object-mapping layer
// (kyvo/mapping/convert.cc, kyvo/query.cc) and the kyvo tool all ask it, so a condition, an index
// range and a sort can never disagree about a type.
//
// Orders:
//   code     name              value kind  order
//   1        int8              uint8_t     unsigned numbers
//   2, 3     int16, int32      int16_t,    signed (two's-complement) numbers
//                              int32_t
//   4        int64             uint64_t    unsigned numbers
//   5 to 10  16byte..dynamic   Bytes       bytewise over unsigned bytes, a prefix first,
//                                          trailing zero bytes ignored
// An integer column can also be read in the other signedness (`NumberOrder`): the
// object-mapping layer orders a column by the signedness of the record field that fills
// it, so a signed field in an "int64" column compares and sorts as signed numbers. The
// stored bytes and the index keys are the same in either reading.
//
// Index keys are the slot bytes and sort bytewise. For unsigned numbers and byte types
// that is the value order. For signed numbers the keys of negatives (top bit set) sort
// after those of non-negatives, so a range of values is up to two runs of keys
// (`KeySpans`), the run of negatives first: scanning the runs in list order yields the
// values in ascending order.
//
// Comparison values: an integer type compares only with its value kind. A byte type
// compares with a byte sequence, taken as the bytes a slot would store for it (cut to
// the width, trailing zero bytes ignored), or with a text, taken exactly as it is (not
// cut, not trimmed, so "bob" followed by a zero byte is not "bob"). A text never makes an
// index key (`EncodeKey` refuses it), so its reading never has to agree with one.
//
// Numbers by value (`Place`): an integer reading tells where any number lies among its
// values, by the number's mathematical value: held exactly, between two held values (a
// fraction), or below or above them all. Condition makers turn a comparison with a
// number into a comparison with a held value from it (kyvo/core/query/condition.h), and the
// object-mapping layer stores a number only when its column's reading holds it exactly.
//
// Normalisation (`Normalize`) is how the object-mapping layer stores an application
// value: integers and floating values become the 64-bit pattern of `IntegerBits` cut to
// the width; byte types 5 to 9 take `FixedBytes` of their width, type 10 `VariableBytes`.
// (The layer checks first that nothing is cut: kyvo/mapping/convert.h `checkStorable`.)
#ifndef KYVO_CORE_TYPES_TYPE_OPS_H_
#define KYVO_CORE_TYPES_TYPE_OPS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kyvo/common/value.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core::types {

// How the bits of an integer column are read when values are compared and sorted.
// Byte types ignore it.
enum class NumberOrder : std::uint8_t {
  kOfType,    // the type's own order: int16 and int32 signed, int8 and int64 unsigned
  kSigned,    // two's-complement numbers
  kUnsigned,  // unsigned numbers
};

// One end of a range of index keys: the key (none: open) and whether it belongs to the
// range.
struct KeyLimit {
  std::optional<Bytes> key;
  bool inclusive = false;
};

// A run of index keys in their bytewise order, as an index range scan takes it. A bound
// of std::nullopt is open; bounds may cross, which makes the run empty.
struct KeySpan {
  std::optional<Bytes> startKey;
  std::optional<Bytes> endKey;
  bool startInclusive = false;
  bool endInclusive = false;
};

// Where a number lies among the values of an integer reading (`TypeOps::Place`).
struct NumberPlace {
  enum class Where : std::uint8_t {
    kExact,    // the reading holds the number: `value` is it, of the type's value kind
    kBetween,  // a fraction inside the range: `value` is the greatest held value below it
    kBelow,    // below every value of the reading
    kAbove,    // above every value of the reading
  };
  Where where = Where::kExact;
  Value value;  // kExact and kBetween only
};

// The behaviour of one column type in one order. Instances are process-wide constants
// reached through `OpsFor`; they keep no state and are safe to share between threads.
class TypeOps {
 public:
  TypeOps(FieldType code, std::size_t width) : code_(code), width_(width) {}
  TypeOps(const TypeOps&) = delete;
  TypeOps& operator=(const TypeOps&) = delete;
  virtual ~TypeOps() = default;

  // The type code (dropped bit clear) and the slot width.
  FieldType code() const { return code_; }
  std::size_t width() const { return width_; }
  // Whether the type holds integers (codes 1 to 4), and whether this reading of them is
  // signed.
  virtual bool IsInteger() const = 0;
  virtual bool IsSigned() const = 0;

  // The value of a slot that was given none: zero of the value kind, or `width()` zero
  // bytes.
  virtual Value Zero() const = 0;
  // `v` in the type's value kind, as the object-mapping layer stores it (see the top of
  // this file). Never fails: a value no rule converts gives zero or empty bytes.
  virtual Value Normalize(const Value& v) const = 0;

  // Writes `v` into `slot`. A value not of the type's value kind (for byte types: not a
  // byte sequence) leaves the slot as it is; a longer byte sequence is cut.
  // REQUIRES: slot.size() == width().
  virtual void EncodeSlot(std::span<std::uint8_t> slot, const Value& v) const = 0;
  // The value the slot holds, of the type's value kind; a byte type gives the whole slot,
  // trailing zeros included. REQUIRES: slot.size() == width().
  virtual Value DecodeSlot(std::span<const std::uint8_t> slot) const = 0;

  // -1, 0 or 1 as the slot's value orders before, with or after the comparison value
  // `v`; none when `v` is no comparison value of this type.
  // REQUIRES: slot.size() == width().
  std::optional<int> CompareSlot(std::span<const std::uint8_t> slot, const Value& v) const;

  // A comparison value made ready for many slots: what CompareSlot works out from `v` on
  // every call (the value's order number, or the bytes it stands for) is worked out once.
  // A query prepares each condition's value once and compares every row with it.
  struct Comparand {
    std::uint64_t order = 0;               // integer types: the value's order number
    std::span<const std::uint8_t> bytes;   // byte types: a view into the prepared value
  };
  // `v` made ready for CompareSlotTo; none when `v` is no comparison value of this type.
  // The comparand may view `v`, which must outlive it unchanged.
  virtual std::optional<Comparand> Prepare(const Value& v) const = 0;
  // CompareSlot(slot, v) for the comparand Prepare made of `v`.
  // REQUIRES: slot.size() == width(); `c` comes from this object's Prepare.
  virtual int CompareSlotTo(std::span<const std::uint8_t> slot, const Comparand& c) const = 0;
  // -1, 0 or 1 as slot `a` orders before, with or after slot `b`.
  // REQUIRES: a.size() == b.size() == width().
  virtual int CompareSlots(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const = 0;
  // -1, 0 or 1 for two values of the type's value kind (as rows decode them); none when
  // either is of another kind.
  virtual std::optional<int> CompareValues(const Value& a, const Value& b) const = 0;

  // The index key of comparison value `v`: the `width()` bytes a slot stores for it; none
  // for a value `EncodeSlot` would not store (a text included).
  virtual std::optional<Bytes> EncodeKey(const Value& v) const = 0;
  // The runs of keys that hold exactly the values from `lower` to `upper` in this order,
  // in ascending value order: one run, or for signed numbers up to two (none when the
  // bounds leave no value). REQUIRES: bound keys come from `EncodeKey`.
  virtual std::vector<KeySpan> KeySpans(const KeyLimit& lower, const KeyLimit& upper) const = 0;

  // An integer of the type's value kind as a 64-bit number of this reading's signedness
  // (int64_t when signed, uint64_t otherwise), the way a person reads it; any other
  // value unchanged.
  virtual Value Widen(const Value& v) const = 0;
  // The integer a slot holds, widened as Widen widens it, as its 64-bit pattern: what
  // IntegerBits(Widen(DecodeSlot(slot))) gives, without making a value (the decode of
  // typed records reads every integer slot this way). 0 for a type that holds no
  // integers. REQUIRES: slot.size() == width().
  virtual std::uint64_t WidenedSlot(std::span<const std::uint8_t> slot) const = 0;

  // Where the number `v` (an integer of any width and signedness, or a floating value)
  // lies among this reading's values, by its mathematical value: -1 lies below every
  // value of an unsigned reading, 256 above every value of int8, 12.5 between 12 and 13.
  // None for a type that holds no integers, for NaN and for a value that is no number.
  virtual std::optional<NumberPlace> Place(const Value& v) const = 0;

  // The slot at `offset` of `row` compared with `v` as `CompareSlot` does; none when the
  // row does not hold the whole slot or `v` does not compare.
  std::optional<int> CompareAt(std::span<const std::uint8_t> row, std::size_t offset,
                               const Value& v) const;

 private:
  FieldType code_;
  std::size_t width_;
};

// The behaviour of column type `code` read in `order`; nullptr for a code the registry
// does not hold (a dropped column's code with bit 7 set included). Byte types have one
// behaviour whatever the order; for int16 and int32 kSigned is their own order, for int8
// and int64 kUnsigned is.
const TypeOps* OpsFor(FieldType code, NumberOrder order = NumberOrder::kOfType);

// The 64-bit pattern of a value: signed integers sign-extended, unsigned ones
// zero-extended, bool 1 or 0, floating values truncated toward zero (NaN gives 0, values
// at or beyond 2^64 all bits set, values below -2^63 the bits of the least int64, values
// from 2^63 on converted as unsigned), anything else 0.
std::uint64_t IntegerBits(const Value& v);

// Whether `v` holds an integer of any width or signedness (bool excluded).
bool IsIntegerValue(const Value& v);

// Exactly `size` bytes: a text or byte sequence copied to the start (cut at `size`), an
// integer's `IntegerBits` as 8 big-endian bytes at the start (cut when `size` < 8), zero
// fill elsewhere; any other value gives zeros.
Bytes FixedBytes(const Value& v, std::size_t size);

// A byte sequence as it is, a text as its bytes, anything else empty.
Bytes VariableBytes(const Value& v);

}  // namespace kyvo::core::types

#endif  // KYVO_CORE_TYPES_TYPE_OPS_H_
