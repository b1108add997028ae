/*
 * Tests ParseWhere by rendering each parsed tree into one line with Render and comparing it to an
 * expected string, so grouping and operator spelling show in the text. The cases cover every
 * operator spelling, quoting, and the precedence of not, and and or. They also cover syntax errors
 * with their 1-based byte positions and the limit of 100 nested parentheses and `not`.
 */
#include "tools/kyvo/expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyvo::cli {
namespace {

// Gives each WhereOp one spelling, so "==" renders as "=" and "<>" as "!=". Any value outside the
// enum gives "?".
std::string OpText(WhereOp op) {
  switch (op) {
    case WhereOp::kEq:
      return "=";
    case WhereOp::kNe:
      return "!=";
    case WhereOp::kLt:
      return "<";
    case WhereOp::kLe:
      return "<=";
    case WhereOp::kGt:
      return ">";
    case WhereOp::kGe:
      return ">=";
    case WhereOp::kLike:
      return "like";
  }
  return "?";
}

// The tree in one line: [column op value] for a comparison, (AND a b ...), (OR a b ...)
// and (NOT a) for the others.
std::string Render(const WhereExpr& e) {
  // Recursive: a comparison is a leaf, and every other kind renders its operands in the order
  // parsed.
  if (e.kind == WhereExpr::Kind::kCompare) {
    return "[" + e.column + " " + OpText(e.op) + " " + e.value + "]";
  }
  // kNot is the remaining case, with its single operand.
  std::string out = e.kind == WhereExpr::Kind::kAnd  ? "(AND"
                    : e.kind == WhereExpr::Kind::kOr ? "(OR"
                                                     : "(NOT";
  for (const WhereExpr& o : e.operands) out += " " + Render(o);
  return out + ")";
}

TEST(ExprTest, Comparisons) {
  struct Case {
    std::string text;
    std::string want;
  };
  // "Score>=-5" keeps "-5" as one word because "-" is not an operator character. In "A!B=1" a "B"
  // follows the "!", so SymbolAt finds no symbol and the word runs on to the "=".
  const std::vector<Case> cases = {
      {"Score>=90", "[Score >= 90]"},
      {"Score >= 90", "[Score >= 90]"},
      {"City=Beijing", "[City = Beijing]"},
      {"City==Beijing", "[City = Beijing]"},
      {"Age!=3", "[Age != 3]"},
      {"Age<>3", "[Age != 3]"},
      {"Age<3", "[Age < 3]"},
      {"Age<=3", "[Age <= 3]"},
      {"Age>3", "[Age > 3]"},
      {"Score>=-5", "[Score >= -5]"},
      {"Name like Al%", "[Name like Al%]"},
      {"Age eq 3", "[Age = 3]"},
      {"Age lt 3", "[Age < 3]"},
      {"Age le 3", "[Age <= 3]"},
      {"Age lte 3", "[Age <= 3]"},
      {"Age gt 3", "[Age > 3]"},
      {"Age ge 3", "[Age >= 3]"},
      {"Age gte 3", "[Age >= 3]"},
      // Operator words in any letter case.
      {"Name LIKE Al%", "[Name like Al%]"},
      {"Age Gt 3", "[Age > 3]"},
      // Quoted values and columns: blanks, operator symbols, keywords, the quote itself.
      {"Name = 'Tea'", "[Name = Tea]"},
      {"City = \"New York\"", "[City = New York]"},
      {"Name like 'a=b'", "[Name like a=b]"},
      {"Name = 'O''Brien'", "[Name = O'Brien]"},
      {"Say = \"\"\"hi\"\"\"", "[Say = \"hi\"]"},
      {"Word = 'and'", "[Word = and]"},
      {"Name = ''", "[Name = ]"},
      {"'my col' = 1", "[my col = 1]"},
      {"Note='x'", "[Note = x]"},
      // A "!" not followed by "=" belongs to the word.
      {"A!B=1", "[A!B = 1]"},
  };
  for (const Case& c : cases) {
    Result<WhereExpr> e = ParseWhere(c.text);
    // ASSERT stops at the first case that fails to parse and prints the parser's message.
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(Render(*e), c.want) << c.text;
  }
}

TEST(ExprTest, AndOrNotAndParentheses) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Joined flattens a chain of the same operator into one node and returns a lone operand as
  // itself. So three ands give one AND of three, and "((a=1))" renders as the bare comparison.
  // "and" groups before "or" on either side of it.
  const std::vector<Case> cases = {
      {"a=1 and b=2", "(AND [a = 1] [b = 2])"},
      {"a=1 and b=2 and c=3", "(AND [a = 1] [b = 2] [c = 3])"},
      {"a=1 and b=2 or c=3", "(OR (AND [a = 1] [b = 2]) [c = 3])"},
      {"a=1 or b=2 and c=3", "(OR [a = 1] (AND [b = 2] [c = 3]))"},
      {"not a=1 and b=2", "(AND (NOT [a = 1]) [b = 2])"},
      {"not not a=1", "(NOT (NOT [a = 1]))"},
      {"not (a=1 or b=2)", "(NOT (OR [a = 1] [b = 2]))"},
      {"(a=1 or b=2) and c=3", "(AND (OR [a = 1] [b = 2]) [c = 3])"},
      {"((a=1))", "[a = 1]"},
      {"(a=1)and(b=2)", "(AND [a = 1] [b = 2])"},
      {"a=1 AND b=2 Or NOT c=3", "(OR (AND [a = 1] [b = 2]) (NOT [c = 3]))"},
      {"Name = 'x and y' or City = \"(z)\"", "(OR [Name = x and y] [City = (z)])"},
  };
  for (const Case& c : cases) {
    Result<WhereExpr> e = ParseWhere(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(Render(*e), c.want) << c.text;
  }
}

TEST(ExprTest, SyntaxErrorsNameTheirPosition) {
  struct Case {
    std::string text;
    std::string says;  // what the message holds after the quoted expression
  };
  // Positions count bytes from 1 and point at the offending token. In "Name = 'Tea" the opening
  // quote is at offset 7, so position 8. For "" and "a = 1 and" the end token sits at offsets 0
  // and 9, so positions 1 and 10. "Scoregt5" has no blank, so it is one word and no operator
  // follows it.
  const std::vector<Case> cases = {
      {"", "expected a column name, found the end at position 1"},
      {"Score", "expected an operator after \"Score\", found the end"},
      {">=90", "expected a column name, found \">=\" at position 1"},
      {"Name = 'Tea", "unterminated quote at position 8"},
      {"Name = New York",
       "expected \"and\", \"or\" or the end, found \"York\" (quote a value that holds blanks) at "
       "position 12"},
      {"(a = 1", "expected \")\", found the end at position 7"},
      {"a = 1)", "found \")\" at position 6"},
      {"a = ", "expected a value after \"=\", found the end"},
      {"a = 1 and", "expected a column name, found the end at position 10"},
      {"a = 1 or or b = 2", "expected a column name, found \"or\" at position 10"},
      {"a ! 1", "\"!\" is no operator (use != or not) at position 3"},
      {"Scoregt5", "expected an operator after \"Scoregt5\""},
      {"Name ~ x", "expected an operator after \"Name\", found \"~\""},
      {"Name = = 3", "found \"=\" (write '' for an empty value) at position 8"},
  };
  for (const Case& c : cases) {
    Result<WhereExpr> e = ParseWhere(c.text);
    ASSERT_FALSE(e) << c.text;
    // Every case is shorter than the 120 bytes the message echoes, so the expression appears
    // unshortened in the prefix.
    const std::string prefix = "bad --where expression \"" + c.text + "\": ";
    EXPECT_EQ(e.error().message().substr(0, prefix.size()), prefix) << e.error().message();
    // The search starts after the prefix, so text echoed from the expression cannot satisfy it.
    EXPECT_NE(e.error().message().find(c.says, prefix.size()), std::string::npos)
        << c.text << ": " << e.error().message();
  }
}

// Parentheses and `not` nest at most 100 deep, so that a long expression cannot overflow
// the stack of the parser or of the conditions built from it; the error names where the
// 101st level opens.
TEST(ExprTest, NestingIsBounded) {
  // Builds the long inputs: `s` written `n` times in a row.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    // The 1-based position of the token that opens the 101st level.
    std::size_t refusedAt;  // 0: accepted
  };
  // Each "not " is 4 bytes, so the 101st starts at offset 400, position 401. Each "not (" is 5
  // bytes and adds two levels, so 50 of them reach 100, and the 51st "not", at offset 250, is
  // refused at position 251. Factor lowers the depth after each nested factor, so the 501
  // side-by-side parentheses of the wide case stay at depth 1.
  const std::vector<Case> cases = {
      {"100 parentheses", repeat("(", 100) + "a=1" + repeat(")", 100), 0},
      {"101 parentheses", repeat("(", 101) + "a=1" + repeat(")", 101), 101},
      {"100 nots", repeat("not ", 100) + "a=1", 0},
      {"101 nots", repeat("not ", 101) + "a=1", 401},
      {"50 of each", repeat("not (", 50) + "a=1" + repeat(")", 50), 0},
      {"51 of each", repeat("not (", 51) + "a=1" + repeat(")", 51), 5 * 50 + 1},
      {"wide, not deep", repeat("(a=1) and ", 500) + "(a=1)", 0},
      {"a stack's worth", repeat("(", 100000) + "a=1" + repeat(")", 100000), 101},
  };
  for (const Case& c : cases) {
    // For the stack-sized case the parse stops at the 101st of 100000 parentheses, so recursion
    // never goes past 100 levels, however long the input is.
    Result<WhereExpr> e = ParseWhere(c.text);
    if (c.refusedAt == 0) {
      EXPECT_TRUE(e) << c.name << ": " << e.error().message().substr(0, 200);
      continue;
    }
    ASSERT_FALSE(e) << c.name;
    const std::string says = "nested more than 100 deep at position " + std::to_string(c.refusedAt);
    // On failure this prints the message's last 80 bytes, where the position is, since the echoed
    // expression before it can be long.
    EXPECT_NE(e.error().message().find(says), std::string::npos)
        << c.name << ": " << e.error().message().substr(e.error().message().size() - 80);
  }
}

}  // namespace
}  // namespace kyvo::cli
