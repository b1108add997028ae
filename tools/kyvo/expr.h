// Parsing of `dump --where` expressions: "COL OP VALUE" in one argument.
//
// OP is one of the typed query's operator words. The symbols = == != <> < <= > >= may
// stand without blanks ("Score>=90"); the words eq lt le lte gt ge gte like must have a
// blank on each side ("Name like Al%"). Words match exactly, letter case included, as in
// the typed query. When an argument holds both kinds, the operator that starts first
// wins, so "Name like a=b" compares Name with "a=b". The column is trimmed of blanks;
// the value keeps everything after the blanks that follow the operator.
#ifndef KYVO_TOOLS_KYVO_EXPR_H_
#define KYVO_TOOLS_KYVO_EXPR_H_

#include <string>
#include <string_view>

#include "kyvo/common/error.h"

namespace kyvo::cli {

// The comparison an operator word stands for.
enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe, kLike };

// A parsed `--where` expression.
struct WhereExpr {
  std::string column;
  CompareOp op = CompareOp::kEq;
  std::string value;
};

// Parses one expression. Fails with a one-line message when no operator is found or the
// column name is empty.
Result<WhereExpr> ParseWhere(std::string_view text);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_EXPR_H_
