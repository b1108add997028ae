// The record-type-independent part of a typed table: the errors of typed tables and
// `internal::TableBase`, the state a typed table keeps (behind this header, in
// kyvo/table_base.cc) and the operations that do not depend on the record type.
// `Table<T>` (kyvo/table.h) adds the typed entry points and the queries of a table;
// a typed query (kyvo/query.h) reads the table it was made on through `TableBase`.
// Keeping this part apart lets the typed queries use it without the typed table's
// header, which includes theirs: kyvo/table.h includes kyvo/query.h and this header,
// kyvo/query.cc includes this header only. The rules of keys, changes and columns are
// at the top of kyvo/table.h.
#ifndef KYVO_TABLE_BASE_H_
#define KYVO_TABLE_BASE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/db.h"
#include "kyvo/record.h"

namespace kyvo {

namespace core {
class DB;
class Table;
}  // namespace core
struct ModelInfo;

// `CreateIndex` of a typed table names a column the table never had.
inline const Error ErrNoSuchColumn = Error::Define("kyvo.ErrNoSuchColumn", "no such column");
// `CreateIndex` of a typed table names a column that was dropped.
inline const Error ErrColumnDropped = Error::Define("kyvo.ErrColumnDropped", "column is dropped");
// An automatic key is wanted but the table already holds the greatest non-negative key
// there is (the greatest int64).
inline const Error ErrKeysExhausted =
    Error::Define("kyvo.ErrKeysExhausted", "no automatic key is left above the greatest key");
// `Update` of a record whose key no stored record holds.
inline const Error ErrNotFound = Error::Define("kyvo.ErrNotFound", "no record has this key");
// `Update`, `Delete` or `Upsert` by key on a table whose keys are not unique (a time
// series) or that has no primary index.
inline const Error ErrNoUniqueKey = Error::Define(
    "kyvo.ErrNoUniqueKey", "the table has no unique key; change its rows through a query");
// `Update` through a record type that does not hold its key field.
inline const Error ErrNoKeyField =
    Error::Define("kyvo.ErrNoKeyField", "the record type does not hold its key");

// The kind of index `CreateIndex` declares unless told otherwise: the secondary B+tree
// (index type 5), whose keys may repeat.
inline constexpr std::uint8_t kSecondaryIndex = 5;

namespace internal {

class TableBase;
// The engine's table behind a typed table (kyvo/mapping/internal.h).
core::Table& CoreTable(const TableBase& table);

// The state and the record-type-independent operations of a typed table. `Table<T>`
// adds the typed entry points. Its state (the engine's table, the record description,
// the record codec) lives behind the header, in kyvo/table_base.cc.
class TableBase {
 public:
  // Makes the typed table over `coreTable` of `db` (both owned by the engine, valid
  // while the database is open) and takes its active columns.
  TableBase(core::DB* db, core::Table* coreTable, ModelInfo model, std::string name);
  // A copy shares the stored table and starts from the same column set.
  TableBase(const TableBase& other);
  TableBase& operator=(const TableBase& other);
  TableBase(TableBase&&) noexcept;
  TableBase& operator=(TableBase&&) noexcept;
  ~TableBase();

  // The names of the active columns taken when the table was made (key column
  // included), in no defined order.
  std::vector<std::string> SchemaColumns() const;

  // Declares an index `indexName` of kind `indexType` (an index type code; 5, the
  // secondary B+tree, by default) on the column named `columnName`; the records already
  // stored are entered into it before it is declared (the engine refuses a primary or
  // time index once the table holds records). Fails with
  // "kyvo: create index <indexName> on <columnName>: " followed by ErrNoSuchColumn,
  // ErrColumnDropped or the engine's error (for example "index exists").
  Status CreateIndex(std::string_view indexName, std::string_view columnName,
                     std::uint8_t indexType = kSecondaryIndex);

  // Drops index `indexName` of the table, all or nothing (core::DB::DropIndex): its
  // pages go to the free list and the name can be used again. Fails with
  // "kyvo: drop index <indexName>: " followed by the engine's error:
  // core::ErrIndexNotFound, core::ErrDropPrimaryIndex for the index holding the records,
  // core::ErrTableDropped once the table was dropped.
  Status DropIndex(std::string_view indexName);

  // The description and the name the table was opened with.
  const ModelInfo& model() const;
  const std::string& name() const;

  // Fills the record at `record` (of the typed table's record type) from a row image of
  // the stored table. REQUIRES: the engine latch is held (query scans hold it).
  void decodeRecord(std::span<const std::uint8_t> image, void* record) const;

  // The new image of a stored row whose image is `oldImage`, after its record changed from
  // `before` to `after` (both of the typed table's record type, `before` decoded from
  // `oldImage`): `after` encoded as an insert encodes it, the columns the typed table does
  // not write taken from `oldImage`. None when the result equals the image of `before`
  // (nothing to change). Fails with the encoding's error. REQUIRES: the engine latch is
  // held (query updates hold it).
  Result<std::optional<Bytes>> changedImage(std::span<const std::uint8_t> oldImage,
                                            const void* before, const void* after) const;

 protected:
  // Replaces the active-column set with the stored table's active columns.
  void refreshActiveColumns();

  // Inserts the record at `record`, of type `type` (a record or a pointer to one),
  // numbering its key first. Fails with "kyvo: insert: <error>".
  Status insert(const RecordType& type, void* record);

  // Replaces the stored record holding the key of the record at `record` (of the record
  // type itself) with it. Fails with "kyvo: update: <error>" (ErrNoUniqueKey,
  // ErrNoKeyField, ErrNotFound, an encoding error, the engine's error).
  Status update(const void* record);

  // Deletes the stored record whose key is `key` (the key field's 64 bits); false when
  // none holds it. Fails with "kyvo: delete: <error>".
  Result<bool> remove(std::uint64_t key);

  // Updates the stored record holding the record's key, or inserts the record when none
  // does or it takes an automatic key. Fails with "kyvo: upsert: <error>".
  Status upsert(void* record);

 private:
  friend core::Table& CoreTable(const TableBase& table);

  // Fails with the engine's error when the table takes no changes (core::Table::writable:
  // dropped, read-only), else with ErrNoUniqueKey unless the table's primary index is the
  // primary-key tree. REQUIRES: the latch is held.
  Status requireUniqueKey() const;
  // Encodes the record at `record` into `image`, the columns the typed table does not write
  // taken from `oldImage` (none: left zero, as an insert leaves them). REQUIRES: the latch
  // is held.
  Status encodeChange(const void* record, std::span<const std::uint8_t> oldImage,
                      Bytes& image) const;

  struct State;
  std::unique_ptr<State> s_;
};

// The record-type-independent part of `UseTable`: describes `type`, finds or creates
// table `name` of `db` and synchronises it (see `UseTable`), and makes the typed table.
Result<TableBase> UseTable(DB& db, std::string_view name, const RecordType& type);

}  // namespace internal

}  // namespace kyvo

#endif  // KYVO_TABLE_BASE_H_
