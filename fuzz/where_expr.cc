// The `--where` target: the input is one expression. It is parsed with ParseWhere; each
// comparison of the tree has its operator word parsed again and its value converted for
// every column type as `dump` converts it; then, when it parsed, `kyvo dump --where` runs
// it on the sample database's two tables, which turns it into the engine's conditions,
// plans it on an index where one fits and tests it on every row.
#include <string>
#include <vector>

#include "fuzz/run_tool.h"
#include "fuzz/sample_database.h"
#include "fuzz/seed_corpus.h"
#include "fuzz/targets.h"
#include "kyvo/query.h"
#include "tools/kyvo/expr.h"
#include "tools/kyvo/values.h"

namespace kyvo::fuzz {
namespace {

// The column types a comparison value is converted for: the registry's codes, and an
// unknown one.
constexpr core::types::FieldType kMaxCode = 11;
// Rows `kyvo dump` prints.
constexpr const char* kDumpLimit = "16";

// Counts the comparisons of `e` and converts their values. The tree is walked with an
// explicit stack: its depth is whatever the parser accepted.
std::size_t VisitComparisons(const cli::WhereExpr& root) {
  std::size_t count = 0;
  std::vector<const cli::WhereExpr*> stack{&root};
  while (!stack.empty()) {
    const cli::WhereExpr* e = stack.back();
    stack.pop_back();
    if (e->kind != cli::WhereExpr::Kind::kCompare) {
      for (const cli::WhereExpr& operand : e->operands) stack.push_back(&operand);
      continue;
    }
    ++count;
    (void)ParseWhereOp(e->column);
    for (core::types::FieldType code = 1; code <= kMaxCode; ++code) {
      // The target looks for crashes: a value refused for a column type is an answer.
      IgnoreError(cli::CondValueFromText(e->value, code, e->column), "a refusal is an answer");
    }
  }
  return count;
}

}  // namespace

Result<WhereReport> RunWhereExpr(std::string_view text) {
  Result<const SampleDatabase*> sample = Sample();
  if (!sample) return Fail(sample.error());
  WhereReport report;
  Result<cli::WhereExpr> e = cli::ParseWhere(text);
  // `dump` parses the expression the same way and stops at the same error; running it
  // would only open the database again.
  if (!e) return report;
  report.parsed = true;
  report.comparisons = VisitComparisons(*e);
  const std::string expr(text);
  report.dumpStatus = RunTool(
      {"dump", (*sample)->path, std::string(kSampleTable), "--where", expr, "--limit", kDumpLimit});
  (void)RunTool({"dump", (*sample)->path, std::string(kSampleTimeTable), "--where", expr, "--order",
                 "_ts:desc", "--format", "jsonl"});
  return report;
}

}  // namespace kyvo::fuzz
