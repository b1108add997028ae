// The table directory: a chain of directory pages (type 1) holding one TableInfo record
// per table, each followed by its schema area (layout in table_info.h). At open the
// directory is read whole and every live record becomes a Table, with its schema and its
// index catalog; tables are created and appended here. The database handle owns it.
//
// Decisions:
// - Create refuses, after its four checks, column names over 255 bytes
//   (ErrFieldNameTooLong), repeated column names (ErrFieldExists) and rows that could
//   not be stored (ErrRowTooLarge); a schema area too large for an empty directory page
//   with its header and record is refused with ErrFieldAllocateTooLarge. Bit 7 of the
//   given column types is cleared: a new column is never dropped.
// - Create returns the error of a failed read of the last directory page; nothing is
//   written then. A last page whose UseSize is below the page header is treated as full.
// - The directory walk visits each page at most once, so a damaged chain cannot loop.
// - The set of live tables, with the chain's first and last page, is an immutable value
//   (Directory) published whole when a table is created, dropped or reloaded, as a
//   table's own state is (table.h). A transaction pins the directory and every table's
//   state at Begin (Snapshot); its rollback publishes them again. The Table objects
//   themselves are owned here for the database's life, so pointers to them stay valid
//   after a drop or a rolled-back creation.
#ifndef KYVO_CORE_CATALOG_TABLE_PAGE_H_
#define KYVO_CORE_CATALOG_TABLE_PAGE_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

inline const Error ErrInvalidFieldCount =
    Error::Define("kyvo.core.ErrInvalidFieldCount", "字段数量非法");
inline const Error ErrFieldAllocateTooLarge =
    Error::Define("kyvo.core.ErrFieldAllocateTooLarge", "字段分配空间过大");

// Limits checked by Create.
inline constexpr std::size_t kMaxTableNameLen = 24;
inline constexpr std::size_t kMaxCreateFields = 254;

class TablePage {
 public:
  explicit TablePage(page::HandleDb handle) : handle_(std::move(handle)) {}

  TablePage(const TablePage&) = delete;
  TablePage& operator=(const TablePage&) = delete;

  // Loads the directory whose first page is `first` (0: no directory page yet). Fails
  // with the error of the first directory page, schema overflow page or index catalog
  // page that cannot be read: a directory read in part would hide tables.
  Status Init(page::PageID first);

  // Makes an empty directory page `id` (type 1, UseSize 20), saves it and returns the
  // image for further filling. Fails with the error of the save.
  Result<std::unique_ptr<page::PageBuf>> InitHeader(page::PageID id);

  // Creates table `name` with `columns` and returns it (owned by the directory). Fails,
  // before anything is allocated or written, with ErrTableNameTooLong, ErrTableExists,
  // ErrInvalidFieldCount, ErrFieldAllocateTooLarge (in that order), then
  // ErrFieldNameTooLong, ErrFieldExists or ErrRowTooLarge; and with the error of a failed
  // read of the last directory page, or of a failed save of a page it writes.
  Result<Table*> Create(std::string_view name, const std::vector<types::FieldInfo>& columns);

  // The first live table whose stored name equals `name`, or nullptr.
  Table* Find(std::string_view name) const;

  // Writes back the records of the tables whose row count changed (Table::
  // saveChangedRecord); returns the first error. REQUIRES: the latch is held.
  Status SaveChangedRecords();

  // Drops table `t` (one of tables()): lists every page it uses (Table::OwnPages), marks
  // its record deleted (bit 7 of Flag), hands the pages to the free list and takes the
  // table out of the directory, retired with ErrTableDropped. Fails, before anything
  // changes, when its pages cannot be listed; a failure while marking leaves the
  // directory unchanged. The caller runs it inside a transaction. REQUIRES: the latch is
  // held.
  Status Drop(Table* t);

  // Loads the directory again from page `first` after the file was rewritten (vacuum):
  // each table in memory takes over the state of the table now standing at its place in
  // directory order (Table::Adopt), so pointers to it stay valid. REQUIRES: the rewritten
  // directory holds the same live tables in the same order; the latch is held. Fails as
  // Init; the tables it could not load are retired with ErrTableDropped.
  Status Reload(page::PageID first);

  // The live tables in directory order and the chain's ends, as published.
  struct Directory {
    page::PageHdr hdr{.Type = page::PageTypeTable};
    page::PageID lastPageID = 0;
    std::vector<Table*> tables;
  };

  // Pins the published directory and the state of each of its tables at the start of a
  // transaction. REQUIRES: the latch is held.
  void Begin();
  // Ends the transaction begun with Begin. When `rolledBack` (the pages are back at
  // Begin), the pinned directory and table states are published again: tables made
  // since leave the directory (their objects stay valid, retired with
  // ErrTableRolledBack: they refuse every change), the others, dropped ones included,
  // come back in use with their state. Without a pin it does nothing. REQUIRES: the
  // latch is held.
  void End(bool rolledBack);

  // The tables in directory order.
  const std::vector<Table*>& tables() const { return dir_->tables; }
  // The header of the first directory page as held in memory (PageID 0: none yet).
  const page::PageHdr& hdr() const { return dir_->hdr; }
  // The last page of the chain, where new records go.
  page::PageID lastPageID() const { return dir_->lastPageID; }
  const page::HandleDb& handle() const { return handle_; }

 private:
  // What Begin pins.
  struct Snapshot {
    std::shared_ptr<const Directory> dir;
    std::vector<Table::Mark> tables;  // by position in dir->tables
  };

  // Reads the directory chain from `first` into `dir`, making its tables (owned by
  // `owned_`). Fails as Init; `dir` then holds the tables read before the failure.
  Status load(page::PageID first, Directory& dir);

  // The published directory; replaced whole, never changed. Guarded by the latch.
  std::shared_ptr<const Directory> dir_ = std::make_shared<const Directory>();
  // Every Table made here, live or not, so that pointers to them stay valid.
  std::vector<std::unique_ptr<Table>> owned_;
  // The pin of an open transaction.
  std::optional<Snapshot> atBegin_;
  page::HandleDb handle_;
  std::uint32_t hdrSize_ = static_cast<std::uint32_t>(table_info::kFirstRecord);
  std::uint32_t tableInfoSize_ = static_cast<std::uint32_t>(table_info::kSize);
};

}  // namespace kyvo::core

#endif  // KYVO_CORE_CATALOG_TABLE_PAGE_H_
