// Deleting and replacing rows of a table, and the statements that make each change all
// or nothing (the declarations and the rules are in table.h).
//
// A statement keeps, through the pager, the image of every page before its first change
// and the header (allocator and free list); the table keeps its record and its index
// catalog as they were. Undoing puts all of these back, so no index is left holding a
// row that another index lost, whichever structure failed and wherever it failed.
#include <algorithm>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/table.h"

namespace kyvo::core {

Table::Statement::Statement(Table& table)
    : table_(table),
      outermost_(table.statementDepth_++ == 0),
      info_(table.info_),
      recordChanged_(table.recordChanged_),
      catalog_(outermost_ ? table.indexMeta_.SaveState() : IndexMetaPage::State{}) {
  if (outermost_ && table_.handle_.BeginStatement) table_.handle_.BeginStatement();
}

Table::Statement::~Statement() {
  --table_.statementDepth_;
  if (!outermost_) return;
  if (table_.handle_.EndStatement) table_.handle_.EndStatement(kept_);
  if (kept_) return;
  table_.info_ = info_;
  table_.recordChanged_ = recordChanged_;
  // The access path forgets what it learnt of the pages that were put back.
  table_.indexMeta_.RestoreState(catalog_);
}

Result<std::optional<index::RowRef>> Table::FindRowByKey(std::span<const std::uint8_t> key) {
  auto latch = handle_.Lock();
  const IndexMeta* primary = indexMeta_.primaryIndex();
  index::PrimaryAccess* access = indexMeta_.primaryAccess();
  if (primary == nullptr || access == nullptr) return Fail(ErrNoPrimaryIndex);
  return access->FindByKey(primary->EntryPage, key);
}

Status Table::DeleteRow(std::uint64_t pk, std::span<const std::uint8_t> image) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return st;
  if (info_.DeletedRows >= table_info::kMaxDeletedRows) return Fail(ErrTooManyDeletes);
  Statement statement(*this);
  if (Status st = indexMeta_.RemoveRow(Field_, pk, image, versions_); !st) return st;
  ++info_.DeletedRows;
  recordChanged_ = true;
  statement.Keep();
  return {};
}

Result<std::uint64_t> Table::UpdateRow(std::uint64_t pk, std::span<const std::uint8_t> oldImage,
                                       std::span<const std::uint8_t> newImage) {
  auto latch = handle_.Lock();
  if (Status st = writable(); !st) return Fail(st.error());
  if (newImage.empty() || newImage[0] != activeVersion_ || newImage.size() != calcRowDataSize()) {
    return Fail(ErrRowImage);
  }
  const IndexMeta* primary = indexMeta_.primaryIndex();
  index::PrimaryAccess* access = indexMeta_.primaryAccess();
  if (primary == nullptr || access == nullptr) return Fail(ErrNoPrimaryIndex);
  const std::optional<Bytes> oldKey =
      indexMeta_.extractIndexKey(oldImage, *primary, Field_, activeVersion_, versions_);
  const std::optional<Bytes> newKey =
      indexMeta_.extractIndexKey(newImage, *primary, Field_, activeVersion_, versions_);
  Statement statement(*this);
  if (oldKey && oldKey == newKey && oldImage.size() == newImage.size()) {
    // The stored form keeps its place: the row keeps its number, and only the indexes
    // whose key changed are touched.
    if (Status st = indexMeta_.RekeyRow(Field_, pk, oldImage, newImage, versions_); !st) {
      return Fail(st.error());
    }
    if (Status st = access->Overwrite(primary->EntryPage, *oldKey, pk, newImage); !st) {
      return Fail(st.error());
    }
    statement.Keep();
    return pk;
  }
  if (info_.DeletedRows >= table_info::kMaxDeletedRows) return Fail(ErrTooManyDeletes);
  if (Status st = indexMeta_.RemoveRow(Field_, pk, oldImage, versions_); !st) {
    return Fail(st.error());
  }
  ++info_.DeletedRows;
  recordChanged_ = true;
  Result<std::uint64_t> moved = storeRow(newImage);
  if (!moved) return Fail(moved.error());
  statement.Keep();
  return *moved;
}

}  // namespace kyvo::core
