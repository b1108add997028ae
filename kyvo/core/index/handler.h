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
#ifndef KYVO_CORE_INDEX_HANDLER_H_
#define KYVO_CORE_INDEX_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index {

using page::HandleDb;
using page::PageID;
using ByteView = std::span<const std::uint8_t>;

// Returned by the contract operations that no index kind implements.
inline const Error ErrNotSupported =
    Error::Define("kyvo.index.ErrNotSupported", "index: operation not supported");

// An entry to remove (named by key and pk) is not in the index.
inline const Error ErrEntryNotFound =
    Error::Define("kyvo.index.ErrEntryNotFound", "index: no entry for the row");

// Receives one scan result; returns true to go on, false to stop the scan.
using Visit = std::function<bool(ByteView)>;

// A bound of a range scan; std::nullopt leaves that side open.
using KeyBound = std::optional<ByteView>;

class IDateEntry;
class PrimaryAccess;

// The handler of an index kind.
class IndexHandler {
 public:
  virtual ~IndexHandler() = default;

  // Not implemented by any kind; reports ErrNotSupported.
  virtual Status Delete(const HandleDb& h, PageID& entryPage, ByteView key, std::int64_t n);

  // Removes the entry of the row numbered `pk` under `key` (the key cut from the row as
  // Insert cut it). Index nodes or chain pages left empty leave the structure and go to
  // the free list; `entryPage` receives the new first page when it changes (0 once the
  // index is empty). Fails with ErrEntryNotFound when the index holds no such entry;
  // nothing is changed then. Kinds that store rows report ErrNotSupported: their rows
  // leave through PrimaryAccess::Remove.
  virtual Status Remove(const HandleDb& h, PageID& entryPage, ByteView key, std::uint64_t pk);

  // Every page the structure starting at `entryPage` uses (nodes, chain pages and, for
  // kinds that store rows, their data pages), each once; empty for an entry page of 0.
  // Fails when a page cannot be read, so that a caller freeing them never frees only
  // a part.
  virtual Result<std::vector<PageID>> Pages(const HandleDb& h, PageID entryPage);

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
  // calling `visit` for each hit until it returns false. Primary and time indexes pass
  // stored rows (8-byte big-endian pk + row image); secondary and compose indexes pass
  // the 8-byte big-endian pk only. An entry page of 0 visits nothing.
  virtual Status RangeScan(const HandleDb& h, PageID entryPage, KeyBound start, KeyBound end,
                           bool startInclusive, bool endInclusive, bool reverse,
                           const Visit& visit) = 0;

  // Every live stored row of data page `dataPage`; empty when the page cannot be read or
  // the kind holds no rows.
  virtual std::vector<Bytes> ReadDataPageRows(const HandleDb& h, PageID dataPage) = 0;

  // Not implemented by any kind; reports ErrNotSupported.
  virtual Result<std::optional<Bytes>> Search(const HandleDb& h, PageID entryPage, ByteView key,
                                              std::int64_t n);

  // Not implemented by any kind; reports ErrNotSupported.
  virtual Status Update(const HandleDb& h, PageID& entryPage, ByteView oldKey, ByteView newKey,
                        std::uint64_t pk, std::int64_t n);

  // The access path of a table's primary index of this kind (primary_access.h), with
  // its per-table state; nullptr for kinds that store no rows.
  virtual std::unique_ptr<PrimaryAccess> OpenPrimary(const HandleDb& h);

  // Whether the kind keeps its keys in order across its whole structure, so a scan
  // yields rows in key order (and can serve an ordering by the key column).
  virtual bool KeepsKeyOrder() const { return false; }
};

// The data-entry page kind of a chained index (time and compose indexes). Only
// `CreateDataPage` and `Insert` have behaviour; the kinds' own modules say what the
// arguments mean.
class IDateEntry {
 public:
  virtual ~IDateEntry() = default;

  // Makes a new data page holding the row (stored with `pk` as its 8-byte prefix) and
  // returns its id. Kinds without data pages fail.
  virtual Result<PageID> CreateDataPage(const HandleDb& h, ByteView key, std::uint64_t pk,
                                        ByteView row) = 0;

  virtual Status Delete(const HandleDb& h, ByteView entries, int n, ByteView key);

  // Inserts one row given the sorted entries of the index (`count` entries of `entryLen`
  // bytes at the start of `entries`, followed by room for one more), which the kind may
  // change in place: the compose kind places the row's entry among them (the caller
  // hands one chain page), the time kind stores the row on a data page and, when it had
  // to open a new one, writes its id into the room and reports "need new index entry"
  // (the caller hands the whole chain).
  virtual Status Insert(const HandleDb& h, std::span<std::uint8_t> entries,
                        std::uint16_t entryLen, std::uint32_t count, ByteView key,
                        std::uint64_t pk, ByteView row) = 0;

  virtual Result<std::optional<Bytes>> Search(const HandleDb& h, ByteView entries, int n,
                                              ByteView key);

  virtual Status Update(const HandleDb& h, ByteView entries, int n, ByteView key,
                        std::uint64_t pk, ByteView row);
};

// The entry codec of an index kind. Only `DataEntry` has behaviour.
class IEntry {
 public:
  virtual ~IEntry() = default;

  virtual Result<int> Compare(ByteView a, ByteView b);
  // The kind's data-entry page object.
  virtual std::shared_ptr<IDateEntry> DataEntry() = 0;
  virtual Result<std::shared_ptr<IEntry>> Deserialize(ByteView b);
  virtual Result<std::uint16_t> EntryLength();
  virtual Status Insert(Bytes& entries, ByteView entry);
  virtual Result<std::optional<PageID>> Search(ByteView entries, ByteView key);
  virtual Result<Bytes> Serialize(const IEntry& e);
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

// The process-wide registry. It is filled with the library's handlers on first use
// (thread-safe static initialisation) and is read-only afterwards; tests may register a
// stub under an unused code before they open a database.
ComposeType& Compose();

}  // namespace kyvo::core::index

#endif  // KYVO_CORE_INDEX_HANDLER_H_
