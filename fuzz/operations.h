// The model-checked engine: long sequences of operations run against a database (kept
// on an in-memory file system) and against a plain in-memory model of what it must hold,
// every answer compared. The operations test (fuzz/operations_test.cc) draws the choices
// from a seeded random generator; the `operations` fuzz target (fuzz/entry/) decodes them
// from its input bytes. Both run the same generator and appliers below.
//
// Design: one operation enum (OpKind), one generator (NextOperation: reads choices,
// looks at the model only to aim keys and conditions at what is stored), one applier per
// kind that runs the operation on the database and on the model and compares. A new kind
// (update, delete, upsert, drop) is one enum entry, one generator case and one applier.
//
// The database: table "t" (the primary-key B+tree), used through four record shapes
// whose switches add, drop and revive columns, and time-series table "ts" (the time
// index). Rows are inserted through the mapping layer; queries run through the mapping
// layer (typed Where/OrderBy/Limit/Offset/Count) and through the engine (core::Query with
// and/or/not condition trees); transactions go through the engine handle. Rows change
// through the engine: deleted and updated by key (Table::FindRowByKey, DeleteRow,
// UpdateRow; an update sets one column or changes the key, onto a held key it is refused)
// and through queries with conditions, order, offset and limit (Query::Delete, Update), on
// "t" and on "ts" (whose time key an update may change). An update rewrites the row under
// the active schema version, so a row of an older version moves; a deleted key may be
// inserted again. Secondary (codes 3 and 5) and compose indexes on "t" and the time index
// of "ts" follow every change. Comparisons
// on integer columns (the key and the time key included) take literals of every number
// kind, inside the column's range, beyond it on either side and with fractions; the model
// compares them by mathematical value in the signedness the query reads the column in. On every
// reopen, and at the end, the checker (`kyvo check`'s CheckFile) must find no problem.
//
// The model: every row of "t" keeps the values of the columns that were live when it was
// inserted or last updated (an update keeps the active version's columns, zero where the
// row had none, and loses the others); a dropped column keeps its values, so a revived column shows them again, and
// a row inserted while a column was dropped has no value for it (a comparison on it is
// false, the record field reads as zero). Automatic keys are one above the greatest
// non-negative key (1 in an empty table); a time series numbers by row count.
#ifndef KYVO_FUZZ_OPERATIONS_H_
#define KYVO_FUZZ_OPERATIONS_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

#include "fuzz/byte_reader.h"
#include "kyvo/common/error.h"

namespace kyvo::fuzz {

// Where the choices of a run come from. Pick(n) is a number below n (n >= 1).
class ChoiceSource {
 public:
  virtual ~ChoiceSource() = default;
  virtual std::uint32_t Pick(std::uint32_t n) = 0;
  // Whether the run should end (the input is used up, the step budget spent).
  virtual bool Done() const = 0;
  bool Coin() { return Pick(2) == 1; }
};

// Choices from a seeded generator; never done (the run's operation count bounds it).
class RandomChoices final : public ChoiceSource {
 public:
  explicit RandomChoices(std::uint64_t seed) : rng_(seed) {}
  std::uint32_t Pick(std::uint32_t n) override {
    return static_cast<std::uint32_t>(rng_() % n);
  }
  bool Done() const override { return false; }

 private:
  std::mt19937_64 rng_;
};

// Choices decoded from fuzz input bytes: each pick reads one byte (two for n > 256).
class ByteChoices final : public ChoiceSource {
 public:
  explicit ByteChoices(std::span<const std::uint8_t> data) : in_(data) {}
  std::uint32_t Pick(std::uint32_t n) override {
    const std::uint32_t raw = n > 256 ? in_.U16() : in_.U8();
    return raw % n;
  }
  bool Done() const override { return in_.Empty(); }

 private:
  ByteReader in_;
};

// What one run did.
struct OperationsReport {
  std::size_t operations = 0;  // operations applied
  std::size_t inserted = 0;    // rows inserted (committed or not)
  std::size_t refused = 0;     // inserts and key changes refused as duplicate keys
  std::size_t queries = 0;     // queries compared
  std::size_t reopens = 0;     // closes, checks and opens
  std::size_t rollbacks = 0;   // transactions rolled back
  std::size_t deleted = 0;     // rows deleted (by key or through a query)
  std::size_t updated = 0;     // rows updated (by key or through a query)
  std::size_t moved = 0;       // updated rows stored anew (longer image, other key)
};

// Runs operations drawn from `choices` until it is Done or `maxOperations` ran, on a new
// database kept in memory. Fails with a description of the step, the operation and the
// difference when the database answers otherwise than the model, or when the checker
// finds a problem.
Result<OperationsReport> RunOperations(ChoiceSource& choices, std::size_t maxOperations);

}  // namespace kyvo::fuzz

#endif  // KYVO_FUZZ_OPERATIONS_H_
