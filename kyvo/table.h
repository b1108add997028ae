// Typed tables: a stored table used through one record type. `UseTable<T>` describes the
// record type, finds or creates the table and synchronises its columns (kyvo/db.h);
// the typed table then inserts records and reads them back as records (kyvo/query.h).
// The errors of typed tables and the part that does not depend on the record type
// (`internal::TableBase`) are in kyvo/table_base.h.
//
//   auto db = kyvo::Open("app.db");
//   auto people = kyvo::UseTable<PersonV1>(*db, "person");
//   PersonV1 p;
//   p.Name = "Alice";
//   people->Insert(&p);  // p.ID is now 1
//
// Values are converted to the stored type of their column, which may differ from the
// record field's column type: synchronisation never changes an existing column's type.
//
// Keys: a record whose key field (`ID` or `TS`) is 0 is given an automatic key, written
// back into the record; a non-zero key is kept. The automatic key is one above the
// greatest non-negative key the table holds (1 when it holds none), so it never repeats
// a key given explicitly and negative keys never block it; a time series, whose keys may
// repeat, numbers one above the count of rows ever inserted (deleted ones included). A record type that embeds neither `BaseModel` nor
// `TimeSeriesModel` has an implicit "_id" column that the record does not hold; it is
// numbered the same way on every insert.
//
// Records are encoded straight into row images and decoded straight from them
// (kyvo/mapping/record_codec.h): the fields are located once per typed table, not per row.
//
// Changing and removing records: `Update` replaces the record stored under a record's key,
// `Delete` removes the record stored under a key, `Upsert` does what `Update` does when the
// key is stored and what `Insert` does otherwise, and `Query<T>::Update` / `Delete`
// (kyvo/query.h) change or remove every record a query yields. Each is one statement of
// the engine: on any failure nothing is changed.
//
// Decisions of these operations:
// - A key names a record only in a table whose primary index is the primary-key B+tree,
//   where keys are unique. A time series (whose keys repeat) and a table without a
//   primary index refuse `Update`, `Delete` and `Upsert` with ErrNoUniqueKey; their rows
//   are changed and removed through a query.
// - `Update` of a record whose key no record holds fails with ErrNotFound and changes
//   nothing; `Delete` of such a key is no error and returns false.
// - `Update` needs the record type to hold its key field (ErrNoKeyField otherwise: the
//   implicit "_id" is not in the record). `Upsert` of such a record, or of a record whose
//   key is 0, is an insert that takes the automatic key.
// - A changed record is written as an insert writes it, with the same checks (a value its
//   column cannot hold is refused with the insert's errors, and nothing changes). Columns
//   of the stored table that the typed table does not write (columns another record type
//   added, the implicit "_id") keep the values the stored row holds.
// - A query update that leaves a record's stored form as it was does not rewrite it and
//   does not count it.
//
// A typed table keeps the set of active columns it saw when `UseTable` returned. A later
// `UseTable` with another record type changes the stored schema under it without telling
// it; its inserts still carry the columns it knew, and the engine's row encoding decides
// what becomes of them.
#ifndef KYVO_TABLE_H_
#define KYVO_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/db.h"
#include "kyvo/query.h"
#include "kyvo/record.h"
#include "kyvo/table_base.h"

namespace kyvo {

// A stored table used through the record type T (a struct described with KYVO_RECORD).
// Copies share the stored table. Valid while its database is open. Once the table is
// dropped (DropTable) it refuses every change with core::ErrTableDropped and reads no
// records; a vacuum leaves it usable as it was.
template <class T>
class Table : public internal::TableBase {
  static_assert(internal::Described<T>, "kyvo: Table<T> takes a struct described with KYVO_RECORD");

 public:
  explicit Table(internal::TableBase base) : internal::TableBase(std::move(base)) {}

  // Inserts `record`. When its key is 0 (or the record type holds no key) it gets the
  // automatic key (see the file comment), written back into the record where it holds the
  // key. Fails with "kyvo: insert: <error>"; a value its column cannot hold leaves the
  // record as it was, a key assigned before an engine failure stays.
  Status Insert(T* record) {
    if (record == nullptr) {
      return Fail(Error::Wrap("kyvo: insert: ", Error("kyvo: obj must be a pointer to struct")));
    }
    return insert(RecordTypeOf<T>(), record);
  }

  // Replaces the stored record that holds `record`'s key with `record`. Fails with
  // "kyvo: update: " and ErrNotFound when no record holds the key, ErrNoUniqueKey (a
  // time series), ErrNoKeyField (the record type holds no key field), the insert's value
  // errors or the engine's error (see the file comment); then nothing changed.
  Status Update(const T& record) { return update(&record); }

  // Deletes the record stored under `key` (the key field's value; a negative int64 key
  // converts to its 64 bits). Returns whether a record was deleted: false when none holds
  // the key. Fails with "kyvo: delete: " and ErrNoUniqueKey or the engine's error.
  Result<bool> Delete(std::uint64_t key) { return remove(key); }

  // Updates the record stored under `record`'s key, or inserts `record` when no record
  // holds the key, in one statement. A record that takes an automatic key (key 0, or a
  // record type without a key field) is inserted and given the key, as Insert gives it.
  // Fails with "kyvo: upsert: " and the errors of Update and Insert.
  Status Upsert(T* record) {
    if (record == nullptr) {
      return Fail(Error::Wrap("kyvo: upsert: ", Error("kyvo: obj must be a pointer to struct")));
    }
    return upsert(record);
  }

  // A new query on this table with nothing set. The table must outlive the query.
  kyvo::Query<T> Query() const { return kyvo::Query<T>(*this); }

  // A new query holding the one condition `field` `op` `value` (kyvo/query.h).
  kyvo::Query<T> Where(std::string field, std::string op, Value value) const {
    kyvo::Query<T> q(*this);
    q.Where(std::move(field), std::move(op), std::move(value));
    return q;
  }

  // Every stored row as a record, in the engine's order (ascending key).
  Result<std::vector<T>> FindAll() const { return kyvo::Query<T>(*this).Find(); }
};

// Describes T, finds table `name` in `db` and synchronises its columns with T, or creates
// it with T's columns and its primary index, and returns the typed table. Fails with
// "kyvo: parse model: ...", "kyvo: sync table <name>: ..." (a column change the engine
// refused, kyvo/db.h), "kyvo: create table <name>: ..." or
// "kyvo: create index for <name>: ..." (the table then exists without its primary index;
// a later UseTable finds it and only synchronises).
template <class T>
Result<Table<T>> UseTable(DB& db, std::string_view name) {
  static_assert(internal::Described<T>,
                "kyvo: obj must be a struct: UseTable<T> takes a struct described with "
                "KYVO_RECORD");
  Result<internal::TableBase> base = internal::UseTable(db, name, TypeOf<T>());
  if (!base) return Fail(base.error());
  return Table<T>(std::move(*base));
}

}  // namespace kyvo

#endif  // KYVO_TABLE_H_
