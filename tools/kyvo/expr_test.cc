#include "tools/kyvo/expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyvo::cli {
namespace {

TEST(ExprTest, OperatorsAndSpacing) {
  struct Case {
    std::string text;
    std::string column;
    CompareOp op;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"Score>=90", "Score", CompareOp::kGe, "90"},
      {"Score >= 90", "Score", CompareOp::kGe, "90"},
      {"City=Beijing", "City", CompareOp::kEq, "Beijing"},
      {"City==Beijing", "City", CompareOp::kEq, "Beijing"},
      {"Age!=3", "Age", CompareOp::kNe, "3"},
      {"Age<>3", "Age", CompareOp::kNe, "3"},
      {"Age<3", "Age", CompareOp::kLt, "3"},
      {"Age<=3", "Age", CompareOp::kLe, "3"},
      {"Age>3", "Age", CompareOp::kGt, "3"},
      {"Name like Al%", "Name", CompareOp::kLike, "Al%"},
      {"Age eq 3", "Age", CompareOp::kEq, "3"},
      {"Age lt 3", "Age", CompareOp::kLt, "3"},
      {"Age le 3", "Age", CompareOp::kLe, "3"},
      {"Age lte 3", "Age", CompareOp::kLe, "3"},
      {"Age gt 3", "Age", CompareOp::kGt, "3"},
      {"Age ge 3", "Age", CompareOp::kGe, "3"},
      {"Age gte 3", "Age", CompareOp::kGe, "3"},
      // The operator that starts first wins.
      {"Name like a=b", "Name", CompareOp::kLike, "a=b"},
      {"Note = is like x", "Note", CompareOp::kEq, "is like x"},
      // A value may be empty, and keeps its inner and trailing blanks.
      {"Name=", "Name", CompareOp::kEq, ""},
      {"Name = two words ", "Name", CompareOp::kEq, "two words "},
      // Column names may contain characters that are not operators.
      {"A!B=1", "A!B", CompareOp::kEq, "1"},
      {"Score>=-5", "Score", CompareOp::kGe, "-5"},
  };
  for (const Case& c : cases) {
    Result<WhereExpr> e = ParseWhere(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(e->column, c.column) << c.text;
    EXPECT_EQ(e->op, c.op) << c.text;
    EXPECT_EQ(e->value, c.value) << c.text;
  }
}

TEST(ExprTest, WordsNeedBlanksAndExactCase) {
  // "like" glued to its operands, or in upper case, is not an operator.
  for (const char* text : {"NamelikeAl%", "Name LIKE Al%", "Name Gt 3", "Score", ""}) {
    Result<WhereExpr> e = ParseWhere(text);
    ASSERT_FALSE(e) << text;
    EXPECT_NE(e.error().message().find("no operator"), std::string::npos);
  }
  Result<WhereExpr> e = ParseWhere(">=90");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "bad --where expression \">=90\": no column name");
}

}  // namespace
}  // namespace kyvo::cli
