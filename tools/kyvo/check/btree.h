// `kyvo check` of the two B+tree index kinds: the primary-key tree (index type 2) with
// the data pages its leaves name, and the secondary-key tree (types 3 and 5).
//
// Both walks descend from the root, claiming every node, and check each node's header,
// the order of its keys, that every key lies in the range its parent routes to it, that
// all leaves are at one depth, and that the leaf chain links the leaves in key order
// both ways. Descents stop after a fixed depth, so a damaged child link cannot recurse
// without end.
#ifndef KYVO_TOOLS_KYVO_CHECK_BTREE_H_
#define KYVO_TOOLS_KYVO_CHECK_BTREE_H_

#include <cstdint>
#include <vector>

#include "tools/kyvo/check/context.h"
#include "tools/kyvo/check/model.h"
#include "tools/kyvo/check/rows.h"

namespace kyvo::cli::check {

// Walks the primary-key tree of `meta`, checks the data page of every leaf entry (which
// must hold a row with the entry's key as its first column) and adds the pages' rows to
// `rows`.
void CheckPrimaryTree(Context& ctx, const TableModel& t, const core::IndexMeta& meta, RowMap& rows);

// Walks the secondary tree of `meta`; each leaf entry's pk must name a row of `rows`
// (when not null) whose key for the index is the entry's key.
void CheckSecondaryTree(Context& ctx, const TableModel& t, const core::IndexMeta& meta,
                        const RowMap* rows);

}  // namespace kyvo::cli::check

#endif  // KYVO_TOOLS_KYVO_CHECK_BTREE_H_
