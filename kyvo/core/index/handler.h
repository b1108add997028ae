// The contracts an index kind implements, and the process-wide registry `Compose` that
// maps one-byte index type codes to implementations.
//
// A table's index catalog stores an IndexType code per index; the code alone decides
// which handler maintains and reads the index. Handlers and entry codecs carry no
// per-database state: everything they touch lives in pages reached through the
// `HandleDb` passed to every call.
//
// Registered at start-up (nothing else is ever registered by the library):
//   code 1  TimeIndexHandler     codec IndexTimeEntry
//   code 2  PrimaryHandler       no codec
//   code 3  BTreeHandler         codec ComposeEntry (never looked up)
//   code 4  ComposeChainHandler  codec ComposeEntry
//   code 5  BTreeHandler         no codec
// A code with no handler is ignored by every caller: row insertion skips the index,
// the planner never picks it, and a full scan through it yields no rows.
//
// Each kind states its static facts (`IndexKind`, returned by its handler's `Kind`):
//   kind                 name                stores rows  unique keys  key first  within bounds  shape
//   TimeIndexHandler     "time"              yes          no           no         no             chain
//   PrimaryHandler       "primary key"       yes          yes          yes        yes            tree
//   BTreeHandler         "secondary B+tree"  no           no           no         yes            tree
//   ComposeChainHandler  "compose chain"     no           no           no         yes            chain
// Outside the kinds and this registry no code compares type codes: whoever holds a code
// asks `KindOf` (or `StoresRows`, `UniqueKeys`) and whoever holds a handler asks `Kind`.
// Type codes are still named where an index is created with a chosen kind.
#ifndef KYVO_CORE_INDEX_HANDLER_H_
#define KYVO_CORE_INDEX_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index {

using page::HandleDb;
using page::PageID;
using ByteView = std::span<const std::uint8_t>;

// An entry to remove (named by key and pk) is not in the index.
inline const Error ErrEntryNotFound =
    Error::Define("kyvo.index.ErrEntryNotFound", "index: no entry for the row");

// Receives one scan result; returns true to go on, false to stop the scan.
using Visit = std::function<bool(ByteView)>;

// Receives a run of scan results, in scan order, as views valid during the call (the
// scans of stored rows hand them out a data page's run at a time, so that a scan costs
// one call per run rather than per row); returns true to go on, false to stop the scan.
using RowBatchVisit = std::function<bool(std::span<const ByteView> rows)>;

// A bound of a range scan; std::nullopt leaves that side open.
using KeyBound = std::optional<ByteView>;

class IDateEntry;
class PrimaryAccess;

// How an index kind lays out its pages: a B+tree descended from its root, or a chain of
// index pages followed from its head.
enum class IndexShape : std::uint8_t { kTree, kChain };

// The static facts of an index kind. Code that holds only a type code (reading the
// catalog, planning a scan, the tool, the checker) asks these through `KindOf` instead of
// comparing codes; the kinds' own modules are the only place that states them.
struct IndexKind {
  // The kind's name in messages and tool output.
  std::string_view name;
  // Whether the index holds the table's rows on data pages (its handler's `OpenPrimary`
  // gives their access path), so that rows enter, leave and are found through it. Such
  // an index is the table's primary index; it cannot be dropped on its own, and a second
  // one is refused on a table that has rows.
  bool storesRows = false;
  // Whether each key names at most one row, so a key finds the row (the mapping layer's
  // update, delete and upsert), a repeated key is refused, and an integer key range of
  // width w holds at most w rows.
  bool uniqueKeys = false;
  // Whether the key column must be an 8-byte column that stands first in every schema
  // version (the kind keys rows by it and finds them by it).
  bool keyStandsFirst = false;
  // Whether `RangeScan` hands out only entries whose keys lie between the bounds. When
  // false, a scan hands out every row of the pages it picks (an empty range picks none)
  // and the caller tests each row against the whole condition.
  bool scanWithinBounds = true;
  IndexShape shape = IndexShape::kTree;
};

// The handler of an index kind.
class IndexHandler {
 public:
  virtual ~IndexHandler() = default;

  // The kind's static facts.
  virtual const IndexKind& Kind() const = 0;

  // Removes the entry of the row numbered `pk` under `key` (the key cut from the row as
  // Insert cut it); for kinds that store rows, the row leaves its data page too. Index
  // nodes, chain pages or data pages left empty leave the structure and go to the free
  // list; `entryPage` receives the new first page when it changes (0 once the index is
  // empty). Fails with ErrEntryNotFound when the index holds no such entry; nothing is
  // changed then.
  virtual Status Remove(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk) = 0;

  // Every page the structure starting at `entryPage` uses (nodes, chain pages and, for
  // kinds that store rows, their data pages), each once; empty for an entry page of 0.
  // Fails when a page cannot be read, so that a caller freeing them never frees only
  // a part.
  virtual Result<std::vector<PageID>> Pages(const HandleDb& h, PageID entryPage) = 0;

  // The data pages holding the table's rows, in index order, each once. Empty for kinds
  // that hold no rows (secondary and compose indexes). Fails with the read error of an
  // index page, so that no caller works on a part of the list.
  virtual Result<std::vector<PageID>> GetDataPageIDs(const HandleDb& h, PageID entryPage) = 0;

  // Adds one row to the index. `key` is the index key cut from `row` (keyLen bytes),
  // `pk` the table's number for the row. When the structure's first page changes (first
  // insert, root split) the new page is stored into `entryPage` and returned; on error
  // `entryPage` is unchanged.
  virtual Result<PageID> Insert(const HandleDb& h, PageID& entryPage, ByteView key,
                                std::uint64_t pk, ByteView row, std::size_t keyLen) = 0;

  // Walks the keys between the bounds in ascending order (descending when `reverse`),
  // calling `visit` for each hit until it returns false. Kinds that store rows pass
  // stored rows (8-byte big-endian pk + row image); the others pass the 8-byte
  // big-endian pk only. An entry page of 0 visits nothing.
  virtual Status RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                           bool startInclusive, bool endInclusive, bool reverse,
                           const Visit& visit) = 0;

  // Every live stored row of data page `dataPage`; empty when the page cannot be read or
  // the kind holds no rows.
  virtual std::vector<Bytes> ReadDataPageRows(const HandleDb& h, PageID dataPage) = 0;

  // The access path of a table's primary index of this kind (primary_access.h), with
  // its per-table state; nullptr for kinds that store no rows.
  virtual std::unique_ptr<PrimaryAccess> OpenPrimary(const HandleDb& h);

  // Whether the kind keeps its keys in order across its whole structure, so a scan
  // yields rows in key order (and can serve an ordering by the key column).
  virtual bool KeepsKeyOrder() const { return false; }
};

// The data-entry page kind of a chained index (time and compose indexes); the kinds' own
// modules say what the arguments mean.
class IDateEntry {
 public:
  virtual ~IDateEntry() = default;

  // Makes a new data page holding the row (stored with `pk` as its 8-byte prefix) and
  // returns its id. Kinds without data pages fail.
  virtual Result<PageID> CreateDataPage(const HandleDb& h, ByteView key, std::uint64_t pk,
                                        ByteView row) = 0;

  // Inserts one row given the sorted entries of the index (`count` entries of `entryLen`
  // bytes at the start of `entries`, followed by room for one more), which the kind may
  // change in place: the compose kind places the row's entry among them (the caller
  // hands one chain page), the time kind stores the row on a data page and, when it had
  // to open a new one, writes its id into the room and reports "need new index entry"
  // (the caller hands the whole chain).
  virtual Status Insert(const HandleDb& h, std::span<std::uint8_t> entries,
                        std::uint16_t entryLen, std::uint32_t count, ByteView key,
                        std::uint64_t pk, ByteView row) = 0;
};

// The entry codec of an index kind: it names the kind's data-entry page object.
class IEntry {
 public:
  virtual ~IEntry() = default;

  virtual std::shared_ptr<IDateEntry> DataEntry() = 0;
};

// The registry type: codecs and handlers by index type code.
class ComposeType {
 public:
  // Stores the codec under `code` (the registry's `register`; renamed because `register`
  // is a C++ keyword). A later registration replaces an earlier one.
  void registerEntry(std::uint8_t code, std::shared_ptr<IEntry> entry);
  // Stores the handler under `code`. A later registration replaces an earlier one.
  void RegisterHandler(std::uint8_t code, std::shared_ptr<IndexHandler> handler);
  // The codec registered under `code`, or nullptr.
  IEntry* GetEntryHandler(std::uint8_t code) const;
  // The handler registered under `code`, or nullptr when there is none.
  IndexHandler* GetHandler(std::uint8_t code) const;

  std::unordered_map<std::uint8_t, std::shared_ptr<IEntry>> IndexEntry;
  std::unordered_map<std::uint8_t, std::shared_ptr<IndexHandler>> IndexHandlers;
};

// The facts of the kind registered under `code` in the process-wide registry; nullptr
// when no handler is registered there (every caller then ignores the index).
const IndexKind* KindOf(std::uint8_t code);

// Whether the kind under `code` stores rows / has unique keys; false for a code with no
// kind.
bool StoresRows(std::uint8_t code);
bool UniqueKeys(std::uint8_t code);

// The process-wide registry. It is filled with the library's handlers on first use
// (thread-safe static initialisation) and is read-only afterwards; tests may register a
// stub under an unused code before they open a database.
ComposeType& Compose();

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_HANDLER_H_
