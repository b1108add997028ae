// Deleting and replacing rows of a table, and the statements that make each change all
// or nothing (the declarations and the rules are in table.h).
//
// A statement keeps, through the pager, the image of every page before its first change
// and the header (allocator and free list); the table pins its published state and row
// counters at the start. Undoing puts the pages back and publishes the pinned state
// again, dropping the states published since, so no index is left holding a row that
// another index lost, whichever structure failed and wherever it failed.
#include <algorithm>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/table.h"

namespace kyvo::core {

Table::Statement::Statement(Table& table)
    : table_(table), outermost_(table.statementDepth_++ == 0) {
  if (!outermost_) return;
  start_ = table_.mark();
  if (table_.handle_.BeginStatement) table_.handle_.BeginStatement();
}

Table::Statement::~Statement() {
  --table_.statementDepth_;
  if (!outermost_) return;
  if (table_.handle_.EndStatement) table_.handle_.EndStatement(kept_);
  if (!kept_) table_.rollBackTo(*start_, /*transaction=*/false);
}

Result<std::optional<index::RowRef>> Table::FindRowByKey(std::span<const std::uint8_t> key) {
  auto latch = handle_.Lock();
  const std::shared_ptr<const TableState> cur = state_;
  const IndexMeta* primary = cur->catalog->primaryIndex();
  index::PrimaryAccess* access = cur->catalog->primaryAccess();
  if (primary == nullptr || access == nullptr) return Fail(ErrNoPrimaryIndex);
  return access->FindByKey(primary->EntryPage, key);
}

Status Table::DeleteRow(std::uint64_t pk, std::span<const std::uint8_t> image) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return st;
  if (rows_.DeletedRows >= table_info::kMaxDeletedRows) return Fail(ErrTooManyDeletes);
  Statement statement(*this);
  const std::shared_ptr<const TableState> cur = state_;
  const TableSchema& schema = *cur->schema;
  if (Status st = cur->catalog->RemoveRow(schema.fields(), pk, image, schema.versions(),
                                          entryMoved());
      !st) {
    return st;
  }
  ++rows_.DeletedRows;
  recordChanged_ = true;
  statement.Keep();
  return {};
}

Result<std::uint64_t> Table::UpdateRow(std::uint64_t pk, std::span<const std::uint8_t> oldImage,
                                       std::span<const std::uint8_t> newImage) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return Fail(st.error());
  // Pinned for the call: pointers into its catalog are used after a moved entry page
  // published a new state.
  const std::shared_ptr<const TableState> cur = state_;
  const TableSchema& schema = *cur->schema;
  const IndexMetaPage& catalog = *cur->catalog;
  const std::uint8_t active = schema.activeVersion();
  if (newImage.empty() || newImage[0] != active || newImage.size() != calcRowDataSize()) {
    return Fail(ErrRowImage);
  }
  const IndexMeta* primary = catalog.primaryIndex();
  index::PrimaryAccess* access = catalog.primaryAccess();
  if (primary == nullptr || access == nullptr) return Fail(ErrNoPrimaryIndex);
  const std::optional<Bytes> oldKey =
      catalog.extractIndexKey(oldImage, *primary, schema.fields(), active, schema.versions());
  const std::optional<Bytes> newKey =
      catalog.extractIndexKey(newImage, *primary, schema.fields(), active, schema.versions());
  Statement statement(*this);
  if (oldKey && oldKey == newKey && oldImage.size() == newImage.size()) {
    // The stored form keeps its place: the row keeps its number, and only the indexes
    // whose key changed are touched.
    if (Status st = catalog.RekeyRow(schema.fields(), pk, oldImage, newImage, schema.versions(),
                                     entryMoved());
        !st) {
      return Fail(st.error());
    }
    if (Status st = access->Overwrite(primary->EntryPage, *oldKey, pk, newImage); !st) {
      return Fail(st.error());
    }
    statement.Keep();
    return pk;
  }
  if (rows_.DeletedRows >= table_info::kMaxDeletedRows) return Fail(ErrTooManyDeletes);
  if (Status st = catalog.RemoveRow(schema.fields(), pk, oldImage, schema.versions(),
                                    entryMoved());
      !st) {
    return Fail(st.error());
  }
  ++rows_.DeletedRows;
  recordChanged_ = true;
  Result<std::uint64_t> moved = storeRow(newImage);
  if (!moved) return Fail(moved.error());
  statement.Keep();
  return *moved;
}

}  // namespace kyvo::core
