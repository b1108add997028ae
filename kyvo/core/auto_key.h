// The numbering of automatic keys, shared by the object-mapping layer (kyvo/table_base.cc),
// which numbers one record at a time, and the kyvo tool's insert and import
// (tools/kyvo/cmd_insert.cc), which number a batch of rows.
//
// Rule: a row given no key gets the key one above the greatest non-negative key of its
// table (1 in a table without one). Keys are 64-bit integers stored as their two's
// complement bits; read unsigned (the index's order), a negative key has its top bit set
// and stands above every non-negative one. Negative keys are only ever given by a caller,
// so they never raise the numbering: one such key must not make the next automatic key
// negative or leave none at all. Once the greatest non-negative key is the greatest
// int64, no automatic key is left (a caller's own keys still go in).
//
// A number is carried as the unsigned bits of the key; kNoAutomaticKey (the first
// negative pattern) stands for "none left".
#ifndef KYVO_CORE_AUTO_KEY_H_
#define KYVO_CORE_AUTO_KEY_H_

#include <cstdint>
#include <optional>

namespace kyvo::core {

// The greatest non-negative key, as unsigned bits.
inline constexpr std::uint64_t kGreatestNonNegativeKey = 0x7FFF'FFFF'FFFF'FFFFull;
// The next-key value that means no automatic key is left.
inline constexpr std::uint64_t kNoAutomaticKey = kGreatestNonNegativeKey + 1;

// Whether `key` (as unsigned bits) counts for the numbering: non-negative keys do.
constexpr bool RaisesAutomaticKeys(std::uint64_t key) { return key <= kGreatestNonNegativeKey; }

// The next automatic key of a table whose greatest non-negative key is `greatest`
// (nullopt: it holds none); kNoAutomaticKey when none is left.
constexpr std::uint64_t AutomaticKeyAfter(std::optional<std::uint64_t> greatest) {
  return greatest ? *greatest + 1 : 1;  // REQUIRES: RaisesAutomaticKeys(*greatest)
}

// The next automatic key once a row with the given key `key` is stored, when `next` was
// the next one before: a non-negative key at or above it moves it on.
constexpr std::uint64_t AutomaticKeyAfterGiven(std::uint64_t next, std::uint64_t key) {
  return RaisesAutomaticKeys(key) && key >= next ? key + 1 : next;
}

}  // namespace kyvo::core

#endif  // KYVO_CORE_AUTO_KEY_H_
