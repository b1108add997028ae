// `kyvo check` of a table's index catalog (the chain of catalog pages and its IndexMeta
// records) and of the indexes it declares: each index's structure is walked, the primary
// index's rows are collected, and the table's row count is compared with them.
#ifndef KYVO_TOOLS_KYVO_CHECK_CATALOG_H_
#define KYVO_TOOLS_KYVO_CHECK_CATALOG_H_

#include "tools/kyvo/check/context.h"
#include "tools/kyvo/check/model.h"

namespace kyvo::cli::check {

// Walks the catalog chain of `t`, reporting broken invariants, and stores the live
// records in `t.indexes`.
void CheckCatalog(Context& ctx, TableModel& t);

// Walks every live index of `t` and compares TotalRows with the rows of its primary
// index. REQUIRES: CheckCatalog(ctx, t) ran.
void CheckIndexes(Context& ctx, const TableModel& t);

}  // namespace kyvo::cli::check

#endif  // KYVO_TOOLS_KYVO_CHECK_CATALOG_H_
