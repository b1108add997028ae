// Parsing of `dump --where` expressions into a tree of comparisons joined by `and`, `or`
// and `not`. The dump command turns the tree into the engine's conditions.
//
// Grammar (keywords and operator words match regardless of letter case):
//   expr       := term { "or" term }
//   term       := factor { "and" factor }
//   factor     := "not" factor | "(" expr ")" | comparison
//   comparison := operand OP operand        the column, then the value
//   operand    := bare word | 'quoted text' | "quoted text"
// `not` binds tighter than `and`, and `and` tighter than `or`. Parentheses and `not`
// nest at most 100 deep. OP is one of the typed
// query's operator words (kyvo/query.h): the symbols = == != <> < <= > >= need no blanks
// around them ("Score>=90"); the words eq lt le lte gt ge gte like stand between blanks
// ("Name like Al%").
//
// A bare word runs up to a blank, a parenthesis, a quote or an operator symbol (a "!"
// ends it only when "=" follows, so "A!B" is one word). Quoted text keeps everything
// between its quotes, blanks and operator symbols included; the quote character itself
// is written twice inside ('O''Brien'). Quotes let a column name or a value hold blanks
// (City = "New York") or be a keyword (Word = 'and').
//
// Errors are one line naming the expression and the 1-based byte position of the
// offending token: bad --where expression "A = 'x": unterminated quote at position 5.
#ifndef KYVO_TOOLS_KYVO_EXPR_H_
#define KYVO_TOOLS_KYVO_EXPR_H_

#include <string>
#include <string_view>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/query.h"

namespace kyvo::cli {

// A parsed `--where` expression: a comparison, or `and`, `or` or `not` of expressions.
struct WhereExpr {
  enum class Kind { kCompare, kAnd, kOr, kNot };
  Kind kind = Kind::kCompare;

  // kCompare: column OP value, as written (quotes removed).
  std::string column;
  WhereOp op = WhereOp::kEq;
  std::string value;

  // kAnd and kOr: two or more operands, in the order written; kNot: one.
  std::vector<WhereExpr> operands;
};

// Parses one expression. Fails with a one-line message that names the position of the
// first syntax error.
Result<WhereExpr> ParseWhere(std::string_view text);

}  // namespace kyvo::cli

#endif  // KYVO_TOOLS_KYVO_EXPR_H_
