// `kyvo check` of the two chained index kinds: the time index (type 1), whose chain of
// index pages names the data pages of a time-series table, and the compose chain index
// (type 4), whose entries pair a key with a pk.
//
// Each chain page's header must be consistent (type 5, index type byte 0, IsLeaf 1, no
// PrePage, UseSize = 32 + EntryLen x Count, the entry length of the key column). Time
// index entries must ascend by key along the whole chain, since the engine keeps that
// chain in key order; compose entries only within each page, since a new entry goes to
// the first page with room. The walk claims every page, so a chain that loops ends.
#ifndef KYVO_TOOLS_KYVO_CHECK_CHAIN_H_
#define KYVO_TOOLS_KYVO_CHECK_CHAIN_H_

#include "tools/kyvo/check/context.h"
#include "tools/kyvo/check/model.h"
#include "tools/kyvo/check/rows.h"

namespace kyvo::cli::check {

// Walks the time index of `meta`, checks every data page it names and adds their rows
// to `rows`.
void CheckTimeChain(Context& ctx, const TableModel& t, const core::IndexMeta& meta, RowMap& rows);

// Walks the compose chain index of `meta`; each entry's pk must name a row of `rows`
// (when not null) whose key for the index is the entry's key.
void CheckComposeChain(Context& ctx, const TableModel& t, const core::IndexMeta& meta,
                       const RowMap* rows);

}  // namespace kyvo::cli::check

#endif  // KYVO_TOOLS_KYVO_CHECK_CHAIN_H_
