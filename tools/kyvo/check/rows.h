// `kyvo check` of data pages: the slot layout, the page's pk range, the order of its
// pks, and the row image of every stored row. The primary and time index checks hand
// each data page they reach to it and gather the rows it returns.
#ifndef KYVO_TOOLS_KYVO_CHECK_ROWS_H_
#define KYVO_TOOLS_KYVO_CHECK_ROWS_H_

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kyvo/common/value.h"
#include "tools/kyvo/check/context.h"
#include "tools/kyvo/check/model.h"

namespace kyvo::cli::check {

// The rows of a primary index: pk -> row image.
using RowMap = std::map<std::uint64_t, Bytes>;

// One live stored row of a data page.
struct StoredRow {
  std::uint64_t pk = 0;
  Bytes image;
};

// Loads data page `id` (already claimed by the caller), checks it and returns its live
// stored rows that are long enough to carry a pk and a version byte. Problems are
// reported under `where`.
std::vector<StoredRow> CheckDataPage(Context& ctx, const TableModel& t, PageID id,
                                     const std::string& where);

// Adds `rows` to `map`, reporting a pk that is already there.
void AddRows(Context& ctx, std::vector<StoredRow> rows, RowMap& map, const std::string& where);

// Checks one entry of a secondary or compose index: its pk names no other entry of the
// index yet (`seen` collects them) and, when the primary index's rows are known, names a
// row whose key for the index is `key`.
void CheckIndexEntry(Context& ctx, const std::string& where, const TableModel& t,
                     const core::IndexMeta& meta, const RowMap* rows,
                     std::span<const std::uint8_t> key, std::uint64_t pk,
                     std::set<std::uint64_t>& seen);

// A key for messages: an 8-byte key as its big-endian number, any other as 0x + hex.
std::string KeyText(std::span<const std::uint8_t> key);

}  // namespace kyvo::cli::check

#endif  // KYVO_TOOLS_KYVO_CHECK_ROWS_H_
