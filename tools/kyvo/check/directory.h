// `kyvo check` of the table directory: the chain of directory pages, every table record,
// each table's schema text with its overflow chain, and the table's first data page and
// heap page.
#ifndef KYVO_TOOLS_KYVO_CHECK_DIRECTORY_H_
#define KYVO_TOOLS_KYVO_CHECK_DIRECTORY_H_

#include <cstdint>
#include <vector>

#include "tools/kyvo/check/context.h"
#include "tools/kyvo/check/model.h"

namespace kyvo::cli::check {

// Walks the directory chain from page `first`, reporting every broken invariant, and
// returns the live tables found. `tableCount` is the header's TableCount, which must
// equal the number of records (records are never removed).
std::vector<TableModel> CheckDirectory(Context& ctx, PageID first, std::uint32_t tableCount);

}  // namespace kyvo::cli::check

#endif  // KYVO_TOOLS_KYVO_CHECK_DIRECTORY_H_
