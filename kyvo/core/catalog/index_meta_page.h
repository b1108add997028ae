// The index catalog of one table: a chain of catalog pages holding one fixed-size
// `IndexMeta` record per index. The table declares indexes through it and hands every
// new row to it (it dispatches the row to each live index's handler by index type code).
// It keeps the access path of the table's primary index (index/primary_access.h), through
// which rows are stored, scanned and found by key or pk.
//
// IndexMeta record (60 bytes, little-endian image, reserved bytes zero):
//   offset 0   width 24  IndexName   name bytes, zero-filled; no terminator when 24 long
//   offset 24  width 1   IndexType   index type code (selects the handler)
//   offset 25  width 1   FieldCnt    number of indexed columns, 1..16
//   offset 26  width 16  FieldIDs    column positions in the table's column list
//   offset 42  width 2   reserved
//   offset 44  width 4   EntryPage   first page of the index structure, 0 while empty
//   offset 48  width 4   PrevMetaID  always 0
//   offset 52  width 4   NextMetaID  always 0
//   offset 56  width 1   Flag        bit 7: deleted record (skipped by every reader)
//   offset 57  width 3   reserved
//
// Catalog page (type 4): PageHdr (NextPage = next catalog page, PrePage 0, UseSize =
// 20 + 60 x records), then records back to back from byte 20; at most 272 per page.
//
// Decisions: a failed read of the last catalog page makes `CreateIndex` return the read
// error instead of writing a record over a zero buffer (which would overwrite the page
// header). A page whose UseSize is below the header size is treated as full. The chain
// walks of `Init` and `saveMeta` stop at the first page seen twice.
//
// An index added to a table that already holds rows is filled before it is declared:
// the form of `CreateIndex` that takes the table's schema enters every row the table's
// primary (or time) index stores into a new index of a kind that stores no rows
// (secondary, compose, or any other registered kind but 1 and 2), cutting keys as
// `InsertRow` does, and writes the record, with its entry page, only once every row is
// in. A failed insert is returned and the catalog is left as it was; the pages the
// partial build wrote stay unreferenced. Without the fill, the planner would pick the
// new index and queries would miss every earlier row.
#ifndef KYVO_CORE_CATALOG_INDEX_META_PAGE_H_
#define KYVO_CORE_CATALOG_INDEX_META_PAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/errors.h"
#include "kyvo/common/value.h"
#include "kyvo/core/catalog/schema_version.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/types/types.h"

namespace kyvo::core {

// Offsets and sizes of the IndexMeta record and of catalog pages.
namespace index_meta {
inline constexpr std::size_t kSize = 60;
inline constexpr std::size_t kIndexName = 0;
inline constexpr std::size_t kNameLen = 24;
inline constexpr std::size_t kIndexType = 24;
inline constexpr std::size_t kFieldCnt = 25;
inline constexpr std::size_t kFieldIDs = 26;
inline constexpr std::size_t kMaxFields = 16;
inline constexpr std::size_t kEntryPage = 44;
inline constexpr std::size_t kPrevMetaID = 48;
inline constexpr std::size_t kNextMetaID = 52;
inline constexpr std::size_t kFlag = 56;
// Records start right after the page header.
inline constexpr std::size_t kFirstRecord = page::kPageHdrSize;
}  // namespace index_meta

inline const Error ErrIndexFieldCount =
    Error::Define("kyvo.core.ErrIndexFieldCount", "index field count must 1-16");

// One index record, as held in memory and on the catalog page.
struct IndexMeta {
  std::array<std::uint8_t, index_meta::kNameLen> IndexName{};
  std::uint8_t IndexType = 0;
  std::uint8_t FieldCnt = 0;
  std::array<std::uint8_t, index_meta::kMaxFields> FieldIDs{};
  page::PageID EntryPage = 0;
  page::PageID PrevMetaID = 0;
  page::PageID NextMetaID = 0;
  std::uint8_t Flag = 0;

  // Reads a record from the first 60 bytes of `b`. REQUIRES: b.size() >= 60.
  static IndexMeta Decode(std::span<const std::uint8_t> b);
  // Writes the record into the first 60 bytes of `b`, reserved bytes zero.
  // REQUIRES: b.size() >= 60.
  void Encode(std::span<std::uint8_t> b) const;

  // The stored name: the name bytes up to the first zero byte, or all 24.
  std::string Name() const;
  // Whether bit 7 of `Flag` marks the record deleted.
  bool IsDeleted() const;

  friend bool operator==(const IndexMeta&, const IndexMeta&) = default;
};

// The in-memory index catalog of one table. A table publishes its catalog as an
// immutable value (kyvo/core/table.h, TableState): a change is made on a copy, which the
// table publishes when it succeeds and drops when it fails, so the const members below
// are all a reader uses. A copy shares the primary index's access path with the catalog
// it was copied from: the path describes the table's pages, not one catalog value. The
// non-const members are the writer's, on a copy no reader holds yet; every call runs
// under the engine latch.
class IndexMetaPage {
 public:
  IndexMetaPage() = default;
  explicit IndexMetaPage(page::HandleDb handle) : handle_(std::move(handle)) {}
  IndexMetaPage(const IndexMetaPage&) = default;
  IndexMetaPage& operator=(const IndexMetaPage&) = default;
  IndexMetaPage(IndexMetaPage&&) = default;
  IndexMetaPage& operator=(IndexMetaPage&&) = default;

  // Called by the row changes below when an index's entry page moved: `at` is the
  // record's position in metas(), `entry` its new first page. The callee records the
  // move on a copy of the catalog (setEntryPage) and publishes it; its error is
  // returned by the row change at once.
  using EntryMoved = std::function<Status(std::size_t at, page::PageID entry)>;

  // Resets the catalog and loads the chain that starts at page `first` (0: an empty
  // catalog without pages). Fails with the error of the first page that cannot be read:
  // a catalog read in part would hide indexes.
  Status Init(page::PageID first);

  // Builds an empty catalog page `id` in a fresh zeroed buffer (type 4, UseSize 20),
  // saves it at once and returns the image with its header. Fails with the error of the
  // save.
  Result<std::pair<std::unique_ptr<page::PageBuf>, page::PageHdr>> InitHeader(page::PageID id);

  // Declares an index named `name` (stored as its first 24 bytes) of kind `indexType` on
  // the columns at `fieldIDs` (positions in the table's column list; the first is the key
  // column). Returns a copy of the new record. Fails with ErrIndexFieldCount for 0 or more
  // than 16 columns and with ErrIndexExists when a live record has the same stored name;
  // then nothing is written.
  // This form enters no rows: the catalog alone cannot cut keys out of rows.
  Result<IndexMeta> CreateIndex(std::string_view name, std::uint8_t indexType,
                                std::span<const std::uint8_t> fieldIDs);

  // Declares an index as above on a table whose columns and schema versions are `fields`
  // and `versions`, after entering into it every row the table's primary (or time)
  // index already stores when it is of a kind that stores no rows (a registered type
  // other than 1 and 2). The record is written, with the entry page the fill reached,
  // only when every row went in; a failed insert is returned and nothing is declared.
  Result<IndexMeta> CreateIndex(std::string_view name, std::uint8_t indexType,
                                std::span<const std::uint8_t> fieldIDs,
                                const std::vector<types::FieldInfo>& fields,
                                const std::vector<SchemaVersion>& versions);

  // Rewrites the live stored record whose stored name equals `meta`'s with `meta`
  // (records already marked deleted are passed over: a dropped index's name may be in
  // use again). Writes nothing when no record matches; fails with the error of a catalog
  // page that cannot be read or saved. Changes no memory.
  Status saveMeta(const IndexMeta& meta) const;

  // Records that the index at position `at` of metas() now starts at page `entry`, in
  // memory and on its catalog page (saveMeta). REQUIRES: at < metas().size().
  Status setEntryPage(std::size_t at, page::PageID entry);

  // The live record whose stored name equals `name` (cut to 24 bytes), or nullptr.
  const IndexMeta* findIndex(std::string_view name) const;

  // Marks the live record named as `meta` deleted on its catalog page (bit 7 of Flag)
  // and takes it out of the in-memory catalog. Fails with the error of the page change;
  // the catalog is unchanged then. REQUIRES: `meta` is a record of metas().
  Status dropRecord(const IndexMeta& meta);

  // Hands a new row (pk `pk`, row image `row`) to every live index in catalog order: to
  // the table's primary index through its access path, to every other index through its
  // kind's handler, skipping indexes whose type code has no handler and indexes for
  // which the row has no key. A key the primary-key index already holds fails with
  // btree::ErrDuplicateKey before any index has stored anything. Returns the first error
  // at once (the caller's statement takes the row out of the earlier indexes). A changed
  // entry page is handed to `moved`; this catalog stays as it is.
  Status InsertRow(const std::vector<types::FieldInfo>& fields, std::uint64_t pk,
                   std::span<const std::uint8_t> row, std::uint8_t activeVersion,
                   const std::vector<SchemaVersion>& versions, const EntryMoved& moved) const;

  // Takes the row numbered `pk` (row image `row`) out of every live index that holds it
  // (an index for which the row has no key never held it): out of the primary index
  // through its access path, out of every other index through its kind's handler. A
  // changed entry page is handed to `moved`. Returns the first error at once; the
  // caller's statement undoes the indexes already changed.
  Status RemoveRow(const std::vector<types::FieldInfo>& fields, std::uint64_t pk,
                   std::span<const std::uint8_t> row, const std::vector<SchemaVersion>& versions,
                   const EntryMoved& moved) const;

  // Brings every live index other than the primary one from the entries of row `pk`
  // with image `oldRow` to those of `newRow`: an index whose key differs loses the old
  // entry and gains the new one; the others are left alone. A changed entry page is
  // handed to `moved`. Returns the first error.
  Status RekeyRow(const std::vector<types::FieldInfo>& fields, std::uint64_t pk,
                  std::span<const std::uint8_t> oldRow, std::span<const std::uint8_t> newRow,
                  const std::vector<SchemaVersion>& versions, const EntryMoved& moved) const;

  // The number of live indexes whose kind has a handler (the structures an insert
  // changes).
  std::size_t ActiveIndexCount() const;

  // Cuts the key of index `meta` out of `row`: the bytes of the key column (FieldIDs[0])
  // exactly as the row holds them, located through the row's own schema version. None
  // when the record has no columns, the row is empty, its version is unknown, the version
  // lacks the key column, or the row is too short. `activeVersion` plays no part.
  std::optional<Bytes> extractIndexKey(std::span<const std::uint8_t> row, const IndexMeta& meta,
                                       const std::vector<types::FieldInfo>& fields,
                                       std::uint8_t activeVersion,
                                       const std::vector<SchemaVersion>& versions) const;

  // The stored row (8-byte big-endian pk + row image) numbered `pk`, found through the
  // primary index's access path, as a view into its page; none when it is not found.
  std::optional<index::RowRef> FindRowByPK(std::uint64_t pk) const;

  // A copy of the row FindRowByPK finds. `fields` is accepted and not used.
  std::optional<Bytes> ResolveByPK(std::uint64_t pk,
                                   const std::vector<types::FieldInfo>& fields) const;

  // The access path of the table's primary index, opened from its kind's handler when
  // the catalog is loaded or changed (never by a reader); nullptr when the table has no
  // primary index or its kind has no handler.
  index::PrimaryAccess* primaryAccess() const { return primary_.get(); }

  // Makes the primary access path forget what it learnt of the pages, after they were
  // put back under it (a rolled-back statement or transaction); it learns again on use.
  void ForgetLearnt() const {
    if (primary_) primary_->Reset();
  }

  // The live records, in catalog order.
  const std::vector<IndexMeta>& metas() const { return metas_; }
  // The table's primary index: the first live record of type 1 or 2; nullptr if none.
  const IndexMeta* primaryIndex() const;
  // The page handle the catalog reads and writes through.
  const page::HandleDb& handle() const { return handle_; }
  // The header of the first catalog page as held in memory (PageID 0: no page yet).
  const page::PageHdr& hdr() const { return hdr_; }
  // The last page of the chain, where new records go.
  page::PageID lastPageID() const { return lastPageID_; }

 private:
  // Checks a new index's name and column count and builds its record, not yet written.
  Result<IndexMeta> newRecord(std::string_view name, std::uint8_t indexType,
                              std::span<const std::uint8_t> fieldIDs) const;
  // Writes `m` behind the last record of the chain (opening a page when it is full) and
  // keeps it in `metas_`. Fails only when the last catalog page cannot be read.
  Result<IndexMeta> appendRecord(const IndexMeta& m);
  // Enters every row stored by the primary index into index `meta` (not yet in the
  // catalog) when its kind stores no rows, and returns the entry page reached.
  Result<page::PageID> backfill(const IndexMeta& meta, const std::vector<types::FieldInfo>& fields,
                                const std::vector<SchemaVersion>& versions);
  // Opens the primary index's access path when the catalog has a primary index and no
  // path yet; drops the path when it has none.
  void openPrimary();

  page::PageHdr hdr_{.Type = page::PageTypeIndexMeta};
  std::vector<IndexMeta> metas_;
  page::HandleDb handle_;
  std::uint32_t hdrSize_ = static_cast<std::uint32_t>(index_meta::kFirstRecord);
  std::uint32_t metaSize_ = static_cast<std::uint32_t>(index_meta::kSize);
  page::PageID lastPageID_ = 0;
  // The primary index's access path, opened with the catalog and shared by its copies.
  // The path keeps caches of its own (index/primary_access.h), changed by the writer
  // only.
  std::shared_ptr<index::PrimaryAccess> primary_;
};

}  // namespace kyvo::core

#endif  // KYVO_CORE_CATALOG_INDEX_META_PAGE_H_
