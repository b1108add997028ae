// One table of an open database: its record, its column list with every schema version
// it ever had, its index catalog, and the row codec that lays rows out by version.
//
// The directory (TablePage) makes the tables at open and at creation and owns them until
// the database is closed. Callers use a table to evolve its schema (AddField,
// DropField), insert rows (InsertRow) and declare indexes (CreateIndex); the query engine
// uses the row codec and the in-place comparisons below.
//
// Row image: byte 0 is the number of the schema version the row was written under;
// then one fixed-width slot per column of that version, in the version's column order,
// back to back. Slot widths come from the type registry (bit 7 of the code cleared):
//   type 1      1 byte   uint8
//   type 2      2 bytes  int16, two's complement, big-endian
//   type 3      4 bytes  int32, two's complement, big-endian
//   type 4      8 bytes  uint64, big-endian
//   types 5-10  the registry width; the value's bytes from the slot start, zero after
// A slot without a value is zero.
//
// Decisions:
// - Column names are at most 255 bytes, the column list at most 255 entries and the
//   version list at most 255 versions (their counts are single bytes in the schema text);
//   changes beyond are refused with ErrFieldNameTooLong, ErrTooManyFields and
//   ErrTooManyVersions.
// - A revived column keeps the type it had (only the dropped mark is cleared), whatever
//   type AddField names: rows of older versions hold the column at its old width.
// - A change that would make a stored row (8-byte pk + row image) longer than an empty
//   data page holds is refused with ErrRowTooLarge.
// - The schema text continues on a chain of overflow pages, FirstOverflow to
//   LastOverflow, each slot's trailer naming the next; later writes reuse the chain and
//   extend it with new pages.
// - A new column never starts out dropped: bit 7 of the type AddField names is cleared.
// - The last chunk of the schema text gets a zero trailer, and failed page saves are
//   returned like failed reads.
// - Values of a kind other than the column type's value kind leave the slot zero when
//   encoding and compare false. For byte columns (types 5-10) only a byte sequence is
//   written; text (std::string) leaves the slot zero, while comparisons accept both.
// - A primary-key index (type 2) finds a row on its data page by the 8 bytes right
//   behind the row's version byte, so CreateIndex refuses one whose key column is not an
//   8-byte column standing first in every schema version (ErrPrimaryKeyColumn), and
//   DropField refuses to drop the key column of a live type-1 or type-2 index
//   (ErrDropKeyColumn): rows written afterwards would have no key and be stored nowhere.
// - CreateIndex fills an index of a kind that stores no rows (secondary, compose) with
//   the rows the table already holds before it declares it (IndexMetaPage::CreateIndex).
//   A primary or time index stores the rows themselves, so one cannot be added once the
//   table counts rows (ErrIndexNeedsEmptyTable): it would hold none of the earlier rows,
//   yet the planner prefers it and queries through it would miss them all.
// - Inserts, deletes and updates are statements (Table::Statement): one that fails
//   halfway, in any index, leaves every page and the in-memory record as they were. An
//   insert into a table with one index needs no statement: its index stores the row or
//   nothing.
// - An updated row is stored under the active version. A row that moves (its stored form
//   changes length or key) is numbered anew, as a new row would be.
//
// State readers use. Everything a reader of the table needs besides the pages (the record,
// the column list and schema versions with their slot layouts, the index catalog, the
// directory position) is one immutable value, TableState, held by shared_ptr; the parts
// that change apart (schema, catalog) are shared by shared_ptr between successive states,
// so a new state costs one small allocation. A change builds a new state from a copy and
// publishes it by swapping the pointer when it completes; a failed statement or a
// rolled-back transaction publishes again the state pinned at its start, dropping the
// copies made since (the pages go back through the pager's page images). What the
// state holds is built with it (the layouts by TableSchema's constructor, the primary
// access path when the catalog is loaded or changed), never on a read. The access
// path's own knowledge of the pages (the newest data page, the directory of data pages
// by pk range) is not part of the state: it describes pages, is learnt on first use and
// kept current by the writer (index/primary_access.h). A scan pins the state
// (Table::Pin) and walks the pinned catalog throughout.
//
// Row counters. TotalRows and DeletedRows change with every insert and delete, so they are
// not part of TableState (a new state per row would cost an allocation per row): they are
// the writer's, in the Table, changed in place. A reader gets them by value with the pinned
// state (TableSnapshot::rows), as of the moment it pinned; Table::TotalRows and info() read
// them under the latch.
#ifndef KYVO_CORE_TABLE_H_
#define KYVO_CORE_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/common/value.h"
#include "kyvo/core/catalog/index_meta_page.h"
#include "kyvo/core/catalog/schema_version.h"
#include "kyvo/core/catalog/table_info.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

inline const Error ErrFieldExists = Error::Define("kyvo.core.ErrFieldExists", "字段已存在");
inline const Error ErrFieldNotFound = Error::Define("kyvo.core.ErrFieldNotFound", "字段不存在");
inline const Error ErrSchemaAreaTooSmall =
    Error::Define("kyvo.core.ErrSchemaAreaTooSmall", "schema area too small for its text");
inline const Error ErrPrimaryKeyColumn =
    Error::Define("kyvo.core.ErrPrimaryKeyColumn",
                  "primary key must be an 8-byte column standing first in every row");
inline const Error ErrIndexNeedsEmptyTable =
    Error::Define("kyvo.core.ErrIndexNeedsEmptyTable",
                  "a primary or time index can only be created on a table without rows");
inline const Error ErrDropKeyColumn =
    Error::Define("kyvo.core.ErrDropKeyColumn", "cannot drop the key column of a primary index");
inline const Error ErrNoPrimaryIndex =
    Error::Define("kyvo.core.ErrNoPrimaryIndex", "the table has no primary index");
inline const Error ErrRowImage = Error::Define(
    "kyvo.core.ErrRowImage", "row image does not match the table's active schema version");

// Limits of the one-byte counts of the schema text.
inline constexpr std::size_t kMaxFieldNameLen = 255;
inline constexpr std::size_t kMaxTableFields = 255;
inline constexpr std::size_t kMaxVersions = 255;
// The longest stored row (8-byte pk + row image) an empty data page holds: the page
// minus its 40-byte header and one 4-byte slot length word.
inline constexpr std::size_t kMaxStoredRowSize = 16340;
inline constexpr std::size_t kPKSize = 8;
// The longest row image, version byte included.
inline constexpr std::size_t kMaxRowImageSize = kMaxStoredRowSize - kPKSize;

// Where the schema text was last read or written; kept for inspection only.
struct FieldOffset {
  page::PageID PageID = 0;
  std::uint16_t StartOffset = 0;
  std::uint16_t EndOffset = 0;
};

// A table's column list and schema versions at one moment, with the slot layout of every
// version, computed once by the constructor. Never changed after construction: a schema
// change builds a new one.
class TableSchema {
 public:
  TableSchema(std::vector<types::FieldInfo> fields, std::uint8_t activeVersion,
              std::vector<SchemaVersion> versions);
  TableSchema(const TableSchema&) = delete;
  TableSchema& operator=(const TableSchema&) = delete;

  const std::vector<types::FieldInfo>& fields() const { return fields_; }
  std::uint8_t activeVersion() const { return activeVersion_; }
  const std::vector<SchemaVersion>& versions() const { return versions_; }

  // The first version numbered `number`, or nullptr.
  const SchemaVersion* version(std::uint8_t number) const;
  // Where the slot of the column at `position` starts in images of version `number`;
  // none for an unknown version or a column the version lacks.
  std::optional<std::uint16_t> offsetOf(std::uint8_t number, int position) const;
  // The slot width of the column at `position`: the registry size of its type with bit 7
  // cleared; 0 for an unknown code or position.
  std::size_t fieldSize(std::size_t position) const;

 private:
  // Where each column's slot starts in the images of one schema version.
  struct versionLayout {
    std::size_t version = 0;             // index into versions_
    std::vector<std::uint16_t> offsets;  // by column position; 0 when the version lacks it
  };

  std::vector<types::FieldInfo> fields_;
  std::uint8_t activeVersion_ = 0;
  std::vector<SchemaVersion> versions_;
  std::vector<versionLayout> layouts_;
  std::array<std::int16_t, 256> layoutIndex_{};  // version number -> layouts_ index, -1
};

// Everything a reader of one table uses apart from the pages and the row counters; see
// "State readers use" above. Published whole, never changed.
struct TableState {
  // The table record. Its TotalRows and DeletedRows are those of the moment the state
  // was built; the current ones are the table's (TableSnapshot::rows).
  TableInfo info;
  std::shared_ptr<const TableSchema> schema;
  std::shared_ptr<const IndexMetaPage> catalog;
  // The directory page holding the record, and the record's offset in it.
  page::PageID tablePageID = 0;
  std::uint16_t tableStartOffset = 0;
  FieldOffset curOffset;
};

// The row counters of a table (catalog/table_info.h).
struct RowCounts {
  std::uint64_t TotalRows = 0;
  std::uint64_t DeletedRows = 0;

  // As TableInfo::LiveRows.
  std::uint64_t LiveRows() const { return DeletedRows <= TotalRows ? TotalRows - DeletedRows : 0; }
};

// What a reader pins: the published state and the row counters at that moment. Holding
// it keeps the state alive, whatever the writer publishes afterwards.
struct TableSnapshot {
  std::shared_ptr<const TableState> state;
  RowCounts rows;

  // The record with the row counters of the snapshot.
  TableInfo info() const {
    TableInfo i = state->info;
    i.TotalRows = rows.TotalRows;
    i.DeletedRows = rows.DeletedRows;
    return i;
  }
  const TableSchema& schema() const { return *state->schema; }
  const IndexMetaPage& catalog() const { return *state->catalog; }
};

class Table {
 public:
  // Makes the in-memory table. Used by the directory when it loads or creates a table;
  // tests of the row codec may build a table from a column list and versions directly.
  // `tablePageID`/`tableStartOffset` locate the record on its directory page.
  Table(page::HandleDb handle, TableInfo info, std::vector<types::FieldInfo> fields,
        std::uint8_t activeVersion, std::vector<SchemaVersion> versions, page::PageID tablePageID,
        std::uint16_t tableStartOffset, IndexMetaPage indexMeta);

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // --- Record and catalog ---------------------------------------------------------

  // The published state and the current row counters, for a reader to use throughout
  // one query. Costs a shared_ptr copy.
  TableSnapshot Pin() const;

  // What a statement or transaction pins at its start and publishes again when it is
  // undone: the reader's snapshot and whether the record waits to be written back.
  struct Mark {
    TableSnapshot snapshot;
    bool recordChanged = false;
  };
  Mark mark() const { return Mark{Pin(), recordChanged_}; }
  // Publishes `m` again, dropping every state published since (the pages behind it must
  // be as they were then); the primary access path forgets what it learnt of the pages.
  // For a rolled-back transaction (`transaction`) the table is also put back in use if
  // it was retired, and the schema generation changes. REQUIRES: the latch is held.
  void rollBackTo(const Mark& m, bool transaction);

  // Takes the table out of use: every change is refused with `reason`
  // (ErrTableRolledBack for a creation rolled back, ErrTableDropped for a dropped table).
  // A dropped table also forgets its indexes, so reads through it find no rows instead of
  // reading pages that now belong to the free list.
  void Retire(const Error& reason);

  // Takes over the record, schema, catalog and directory position of `fresh`, a table
  // just loaded from a rewritten file (vacuum), so that pointers to this object stay
  // valid. Changes the schema generation, so plans made before are stale.
  void Adopt(const Table& fresh);

  // --- Rewriting (vacuum) ------------------------------------------------------------

  // Takes the column list, schema versions, active version and row counters of `src`
  // (a table of another database), then writes the schema text and the record. Fails
  // with the error of the writes.
  Status CopySchemaFrom(const Table& src);
  // Declares an index without the checks and the fill of CreateIndex (the catalog's
  // plain form): the rewrite declares the indexes of a table before it enters its rows.
  Result<IndexMeta> DeclareIndex(std::string_view name, std::uint8_t indexType,
                                 std::span<const std::uint8_t> positions);
  // Enters the row numbered `pk` with image `image` into every index, counting nothing:
  // the rewrite keeps each row's number and copied the counters with the schema.
  Status StoreNumberedRow(std::uint64_t pk, std::span<const std::uint8_t> image);

  // Whether changes may be made now: the reason a retired table was retired, else the
  // database's answer (read-only, failed write-back).
  Status writable() const;

  // Marks the live index named `name` deleted (bit 7 of its record's Flag), takes it out
  // of the catalog and hands every page of its structure to the free list. Fails with
  // ErrIndexNotFound, with ErrDropPrimaryIndex for an index of a kind that stores the
  // rows (primary-key or time), and with the error of listing the structure's pages;
  // nothing changes then. A failure while marking or freeing leaves a partial change:
  // DB::DropIndex runs this inside a transaction, whose rollback undoes it. REQUIRES:
  // the latch is held.
  Status DropIndex(std::string_view name);

  // Every page the table uses apart from its directory page: its index structures (with
  // the data pages of the primary index), its catalog chain, its schema overflow chain
  // and the first data page and heap page made with it. Each once. Fails when a
  // structure's pages cannot be listed. REQUIRES: the latch is held.
  Result<std::vector<page::PageID>> OwnPages() const;

  // A number that changes with every change of the schema (and with a rollback), so
  // that plans made from it can tell they are stale.
  std::uint64_t schemaGeneration() const { return schemaGeneration_; }

  // The number of live rows: rows inserted less rows deleted (catalog/table_info.h).
  std::uint64_t TotalRows() const { return rows_.LiveRows(); }
  // The number of rows ever inserted; the next row is numbered one above it.
  std::uint64_t RowsInserted() const { return rows_.TotalRows; }
  // The table's name: its stored name bytes up to the first zero byte.
  std::string Name() const;
  // The in-memory copy of the table record, with the current row counters.
  TableInfo info() const;
  // The page handle of the table.
  const page::HandleDb& handle() const { return handle_; }
  // The key that a row given none takes next (the rule is in auto_key.h): one above the
  // greatest non-negative key of the table's primary-key B+tree, 1 when it holds none;
  // one above the number of rows ever inserted (TotalRows, deleted rows included) for a
  // table whose primary index is not ordered by key (a time series) or that has none. kNoAutomaticKey when no automatic key is left.
  std::uint64_t NextAutomaticKey();
  // The table's index catalog as published. A caller that keeps it across a change
  // pins it (Pin) instead.
  const IndexMetaPage& indexMeta() const { return *state_->catalog; }
  // The directory page holding the record, and the record's offset in it.
  page::PageID tablePageID() const { return state_->tablePageID; }
  std::uint16_t tableStartOffset() const { return state_->tableStartOffset; }
  // Where the schema text was last read or written.
  const FieldOffset& curOffset() const { return state_->curOffset; }

  // Declares an index; forwarded to IndexMetaPage::CreateIndex. `indexType` is an
  // IndexType code; `positions` are column positions, the key column first. Rows already
  // stored are entered into an index of a kind that stores no rows before it is declared;
  // a failed entry is returned and declares nothing. A type-2 index whose key column is
  // not a live 8-byte column standing first in every schema version fails with
  // ErrPrimaryKeyColumn; a type-1 or type-2 index on a table that counts rows fails with
  // ErrIndexNeedsEmptyTable.
  Result<IndexMeta> CreateIndex(std::string_view name, std::uint8_t indexType,
                                const std::vector<std::uint8_t>& positions);

  // Writes FieldCount, ActiveFieldCount, TotalRows, FirstOverflow and LastOverflow of the
  // in-memory record back into the directory page. Fails with the error of the page
  // change; the record stays marked changed then, so a later write-back tries again.
  Status saveTableInfo();

  // Writes the record back when an insert changed its row count since it was last
  // written. Inserts leave that to the write-back (the pager calls this through the
  // directory before it collects the dirty pages), so a stream of inserts does not
  // rewrite the directory page per row. Fails as saveTableInfo. REQUIRES: the latch is
  // held.
  Status saveChangedRecord();

  // --- Schema versions and evolution (table_schema.cc) ----------------------------

  // The column list: every column ever defined, in order of definition; a dropped column
  // keeps its place with bit 7 of its type set.
  const std::vector<types::FieldInfo>& Fields() const { return state_->schema->fields(); }
  // The number of the version new rows are written under.
  std::uint8_t activeVersion() const { return state_->schema->activeVersion(); }
  // Every schema version, oldest first.
  const std::vector<SchemaVersion>& versions() const { return state_->schema->versions(); }

  // The first version numbered `number`, or nullptr.
  const SchemaVersion* getVersion(std::uint8_t number) const;

  // Names of the active version's columns in the version's order, dropped ones left out;
  // empty when no version carries the active number.
  std::vector<std::string> GetActiveFieldNames() const;

  // The type of the first live column named exactly `name`; none when there is none.
  std::optional<types::FieldType> GetActiveFieldType(std::string_view name) const;

  // The position of the first column named exactly `name`, dropped columns included;
  // -1 when there is none.
  int findFieldIndex(std::string_view name) const;

  // The first column whose name up to its first zero byte equals `name` up to its first
  // zero byte, dropped columns included; nullptr when there is none.
  const types::FieldInfo* findFieldByName(std::string_view name) const;

  // Adds column `name` of type `type`, or revives the dropped column of that name (which
  // keeps its old type), and makes a new active version with the column last. Fails with
  // ErrFieldExists when a live column has the name, ErrFieldNameTooLong,
  // ErrTooManyFields, ErrTooManyVersions or ErrRowTooLarge; then nothing changes. A failed
  // schema write is returned; the in-memory change then stays and the record is not
  // updated.
  Status AddField(types::FieldType type, std::string_view name);

  // Marks the live column named exactly `name` dropped and makes a new active version
  // without it. Fails with ErrFieldNotFound, ErrDropKeyColumn (the column is the key of a
  // live type-1 or type-2 index) or ErrTooManyVersions; then nothing changes. A failed
  // schema write behaves as in AddField.
  Status DropField(std::string_view name);

  // The schema text of the table's current state.
  Bytes serializeSchema() const;

  // --- Row images (table_row.cc) ----------------------------------------------------

  // The slot width of the column at `position`: the registry size of its type with bit 7
  // cleared; 0 for an unknown code or position.
  std::size_t getFieldSize(std::size_t position) const;

  // 1 plus the slot widths of the active version's columns; 1 without an active version.
  std::size_t calcRowDataSize() const;

  // Encodes `values` under the active version. Values naming no column of that version
  // are ignored, the first of several values for one column wins, columns without a
  // value (or with a value of the wrong kind) stay zero.
  Bytes serializeRow(const std::vector<types::FieldValue>& values) const;

  // Decodes an image under the version named by its first byte: the live columns of that
  // version whose slots the image holds whole, in the version's order. Empty for an
  // empty image or an unknown version.
  std::vector<types::FieldValue> deserializeRow(std::span<const std::uint8_t> row) const;

  // Where the slot of the column at `position` starts in `row`; none when the image is
  // empty, its version is unknown or the version lacks the column. Dropped columns are
  // found in the versions that hold them.
  std::optional<std::uint16_t> getVersionedOffset(std::span<const std::uint8_t> row,
                                                  int position) const;

  // The value of the live column at `position` in `row`, decoded as deserializeRow does;
  // none when the column is dropped, the row's version lacks it or the image is short.
  std::optional<Value> readColumn(std::span<const std::uint8_t> row, int position) const;

  // The slot at `offset` read as type `type` (used as given, bit 7 included) compared
  // with `value` in the type's own order (types::TypeOps): int8 and int64 as unsigned
  // numbers, int16 and int32 as signed numbers, byte types bytewise with trailing zeros
  // ignored. Integers need the type's value kind; byte types take a byte sequence (cut
  // to the width) or a text (as is). False for an unknown type, a short image or a value
  // of another kind.
  static bool compareValue(std::span<const std::uint8_t> row, std::size_t offset,
                           types::FieldType type, const Value& value);
  static bool compareGreaterOrEqual(std::span<const std::uint8_t> row, std::size_t offset,
                                    types::FieldType type, const Value& value);
  static bool compareLessOrEqual(std::span<const std::uint8_t> row, std::size_t offset,
                                 types::FieldType type, const Value& value);
  static bool compareGreater(std::span<const std::uint8_t> row, std::size_t offset,
                             types::FieldType type, const Value& value);
  static bool compareLess(std::span<const std::uint8_t> row, std::size_t offset,
                          types::FieldType type, const Value& value);

  // Numbers the row (RowsInserted + 1), encodes it under the active version and hands it
  // to the index catalog. On success counts it and returns the pk. All or nothing: a
  // catalog error is returned unchanged and no index keeps the row.
  Result<std::uint64_t> InsertRow(const std::vector<types::FieldValue>& values);

  // As InsertRow, for a row already encoded under the active version (the typed layer
  // encodes records straight into images). Fails with ErrRowImage when the image's
  // version byte or length does not match the active version.
  Result<std::uint64_t> InsertRowImage(std::span<const std::uint8_t> image);

  // --- Changing and removing rows (table_change.cc) --------------------------------

  // Makes the changes to the table between its construction and `Keep` all or nothing:
  // when it ends without `Keep`, every page changed since is put back, the allocator and
  // free list are as before, and the table's state pinned at the start is published
  // again (rollBackTo), dropping the states published since. Statements nest; only the
  // outermost one undoes. REQUIRES: the latch is held for the statement's whole life,
  // and an inner statement that ends without Keep makes its caller fail too (its error
  // is returned upwards).
  class Statement {
   public:
    explicit Statement(Table& table);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();
    void Keep() { kept_ = true; }

   private:
    Table& table_;
    bool outermost_;
    bool kept_ = false;
    std::optional<Mark> start_;  // the outermost statement's
  };

  // The stored row (8-byte big-endian pk + row image) whose key in the table's primary
  // index is `key` (the key column's bytes as rows hold them); none when there is none.
  // For a time series, whose keys repeat, the first row found. Fails with
  // ErrNoPrimaryIndex when the table has none, or when a page cannot be read.
  Result<std::optional<index::RowRef>> FindRowByKey(std::span<const std::uint8_t> key);

  // Deletes the row numbered `pk`, stored with image `image`: its entries leave every
  // index (the primary index marks its slot deleted) and it counts as deleted. All or
  // nothing. Fails with index::ErrEntryNotFound when an index does not hold the row.
  Status DeleteRow(std::uint64_t pk, std::span<const std::uint8_t> image);

  // Replaces the row numbered `pk`, stored with image `oldImage`, by `newImage` (encoded
  // under the active version, else ErrRowImage). When the two images are as long and
  // hold the same primary key, the row is rewritten in place and keeps its number;
  // otherwise the old row is deleted and the new one inserted under a new number (a key
  // another row holds fails with btree::ErrDuplicateKey). Every index entry that names
  // the row or an old key value is brought up to date. All or nothing. Returns the row's
  // number afterwards.
  Result<std::uint64_t> UpdateRow(std::uint64_t pk, std::span<const std::uint8_t> oldImage,
                                  std::span<const std::uint8_t> newImage);

 private:
  // A copy of the published state, the current row counters in its record, for a change
  // to build the next state on.
  std::shared_ptr<TableState> draft() const;
  // Makes `next` the published state.
  void publish(std::shared_ptr<const TableState> next) { state_ = std::move(next); }
  // Publishes a new state whose schema has `fields` and a new active version
  // (`activeVersion + 1`) with `columns`, and whose record has `info`'s column counts;
  // then writes the schema text and the record. A failed write is returned; the new
  // state stays published.
  Status publishSchema(std::vector<types::FieldInfo> fields, std::vector<std::uint8_t> columns,
                       std::uint8_t fieldCount, std::uint8_t activeFieldCount);
  // Writes the schema text of state `s` into the schema area and, where it does not fit,
  // onto the chain of schema overflow pages (extended as needed), recording the chain's
  // ends and the last slot written in `s`. Returns the first failed page read.
  Status writeSchema(TableState& s) const;
  // Publishes `catalog`, a changed copy of the published catalog, with a new state when
  // an index was `declared` on it, or when a failed declaration moved the ends of its
  // chain (as a change in place would have left them).
  void publishCatalog(std::shared_ptr<const IndexMetaPage> catalog, bool declared);
  // The callback through which the catalog reports a moved entry page: the move is made
  // on a copy of the catalog, published with a new state.
  IndexMetaPage::EntryMoved entryMoved();
  // Stores an encoded row numbered `pk` through the catalog (the shared part of storeRow
  // and StoreNumberedRow). REQUIRES: the latch is held.
  Status enterRow(std::uint64_t pk, std::span<const std::uint8_t> image);
  // Stores an encoded row through the catalog and counts it (the shared tail of
  // InsertRow and InsertRowImage). REQUIRES: the latch is held.
  Result<std::uint64_t> storeRow(std::span<const std::uint8_t> image);

  page::HandleDb handle_;
  // The published state; replaced whole, never changed. Guarded by the latch.
  std::shared_ptr<const TableState> state_;
  // The writer's row counters, changed in place; see "Row counters" above.
  RowCounts rows_;
  bool recordChanged_ = false;  // a row count changed since the record was last written
  int statementDepth_ = 0;      // open Statements; guarded by the latch
  std::optional<Error> retired_;  // why the table is out of use
  std::uint64_t schemaGeneration_ = 0;
};

}  // namespace kyvo::core

#endif  // KYVO_CORE_TABLE_H_
