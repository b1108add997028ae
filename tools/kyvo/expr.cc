#include "tools/kyvo/expr.h"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace kyvo::cli {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

struct Match {
  std::size_t pos = 0;  // where the operator starts
  std::size_t len = 0;  // its length
  CompareOp op = CompareOp::kEq;
};

// The first symbol operator, longest spelling first at each position.
std::optional<Match> FindSymbol(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, CompareOp>, 8> kSymbols = {{
      {"==", CompareOp::kEq},
      {"!=", CompareOp::kNe},
      {"<>", CompareOp::kNe},
      {"<=", CompareOp::kLe},
      {">=", CompareOp::kGe},
      {"=", CompareOp::kEq},
      {"<", CompareOp::kLt},
      {">", CompareOp::kGt},
  }};
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (const auto& [sym, op] : kSymbols) {
      if (s.substr(i).starts_with(sym)) return Match{i, sym.size(), op};
    }
  }
  return std::nullopt;
}

// The first operator word that has a blank on each side.
std::optional<Match> FindWord(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, CompareOp>, 8> kWords = {{
      {"eq", CompareOp::kEq},
      {"lt", CompareOp::kLt},
      {"le", CompareOp::kLe},
      {"lte", CompareOp::kLe},
      {"gt", CompareOp::kGt},
      {"ge", CompareOp::kGe},
      {"gte", CompareOp::kGe},
      {"like", CompareOp::kLike},
  }};
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!IsBlank(s[i - 1])) continue;
    for (const auto& [word, op] : kWords) {
      const std::size_t end = i + word.size();
      if (s.substr(i).starts_with(word) && end < s.size() && IsBlank(s[end])) {
        return Match{i, word.size(), op};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<WhereExpr> ParseWhere(std::string_view text) {
  std::optional<Match> sym = FindSymbol(text);
  std::optional<Match> word = FindWord(text);
  std::optional<Match> m = sym;
  if (word && (!m || word->pos < m->pos)) m = word;
  if (!m) {
    return Fail("bad --where expression \"" + std::string(text) +
                "\": no operator (use = == != <> < <= > >= or eq lt le lte gt ge gte like)");
  }
  WhereExpr out;
  out.column = std::string(Trim(text.substr(0, m->pos)));
  if (out.column.empty()) {
    return Fail("bad --where expression \"" + std::string(text) + "\": no column name");
  }
  std::string_view rest = text.substr(m->pos + m->len);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  out.op = m->op;
  out.value = std::string(rest);
  return out;
}

}  // namespace kyvo::cli
