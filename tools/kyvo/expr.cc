#include "tools/kyvo/expr.h"

#include <array>
#include <cctype>
#include <cstddef>
#include <optional>
#include <utility>

#include "kyvo/common/shortened.h"

namespace kyvo::cli {

namespace {

// How deep parentheses and `not` may nest. The parser, the conditions built from the
// tree and their tests all recurse once per level, so an unbounded depth would let a long
// enough expression ("((((...") overflow the stack; no sensible condition comes near it.
constexpr std::size_t kMaxNesting = 100;

// How many bytes of an expression a syntax error echoes: enough for any expression a
// person types, short enough that a huge one gives a readable line.
constexpr std::size_t kShownExpression = 120;

// The operator symbols, longest first at each position.
constexpr std::array<std::string_view, 8> kSymbols = {"==", "!=", "<>", "<=", ">=", "=", "<", ">"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsQuote(char c) { return c == '\'' || c == '"'; }
bool IsSymbolChar(char c) { return c == '=' || c == '<' || c == '>' || c == '!'; }

bool IsKeyword(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
  }
  return true;
}

struct Token {
  enum class Kind { kWord, kQuoted, kSymbol, kOpen, kClose, kEnd };
  Kind kind = Kind::kEnd;
  std::string text;     // the word, the quoted text without its quotes, or the symbol
  std::size_t pos = 0;  // 0-based offset in the expression
};

// Splits an expression into tokens and parses them by recursive descent.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<WhereExpr> Parse() {
    if (Status st = Tokenize(); !st) return Fail(st.error());
    Result<WhereExpr> e = Expr();
    if (!e) return e;
    if (Peek().kind != Token::Kind::kEnd) {
      std::string what = "expected \"and\", \"or\" or the end, found " + Shown(Peek());
      if (Peek().kind == Token::Kind::kWord) what += " (quote a value that holds blanks)";
      return SyntaxError(what, Peek().pos);
    }
    return e;
  }

 private:
  Status Tokenize() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (IsBlank(c)) {
        ++i;
      } else if (c == '(' || c == ')') {
        tokens_.push_back({c == '(' ? Token::Kind::kOpen : Token::Kind::kClose, std::string(1, c), i});
        ++i;
      } else if (IsQuote(c)) {
        Token t{Token::Kind::kQuoted, "", i};
        std::size_t j = i + 1;
        for (;; ++j) {
          if (j >= text_.size()) return SyntaxError("unterminated quote", i);
          if (text_[j] != c) {
            t.text.push_back(text_[j]);
          } else if (j + 1 < text_.size() && text_[j + 1] == c) {
            t.text.push_back(c);  // a doubled quote stands for itself
            ++j;
          } else {
            break;
          }
        }
        tokens_.push_back(std::move(t));
        i = j + 1;
      } else if (std::optional<std::string_view> sym = SymbolAt(i)) {
        tokens_.push_back({Token::Kind::kSymbol, std::string(*sym), i});
        i += sym->size();
      } else if (c == '!') {
        return SyntaxError("\"!\" is no operator (use != or not)", i);
      } else {
        std::size_t j = i;
        while (j < text_.size() && !IsBlank(text_[j]) && text_[j] != '(' && text_[j] != ')' &&
               !IsQuote(text_[j]) && !SymbolAt(j)) {
          ++j;
        }
        tokens_.push_back({Token::Kind::kWord, std::string(text_.substr(i, j - i)), i});
        i = j;
      }
    }
    tokens_.push_back({Token::Kind::kEnd, "", text_.size()});
    return {};
  }

  // The operator symbol that starts at `i`, if any.
  std::optional<std::string_view> SymbolAt(std::size_t i) const {
    if (!IsSymbolChar(text_[i])) return std::nullopt;
    for (std::string_view sym : kSymbols) {
      if (text_.substr(i).starts_with(sym)) return sym;
    }
    return std::nullopt;
  }

  const Token& Peek() const { return tokens_[next_]; }
  const Token& Take() { return tokens_[next_ < tokens_.size() - 1 ? next_++ : next_]; }

  bool PeekKeyword(std::string_view keyword) const {
    return Peek().kind == Token::Kind::kWord && IsKeyword(Peek().text, keyword);
  }

  // An expression of `kind` from `operands`, or the one operand itself.
  static WhereExpr Joined(WhereExpr::Kind kind, std::vector<WhereExpr> operands) {
    if (operands.size() == 1) return std::move(operands.front());
    WhereExpr e;
    e.kind = kind;
    e.operands = std::move(operands);
    return e;
  }

  Result<WhereExpr> Expr() {
    std::vector<WhereExpr> terms;
    while (true) {
      Result<WhereExpr> t = Term();
      if (!t) return t;
      terms.push_back(std::move(*t));
      if (!PeekKeyword("or")) break;
      Take();
    }
    return Joined(WhereExpr::Kind::kOr, std::move(terms));
  }

  Result<WhereExpr> Term() {
    std::vector<WhereExpr> factors;
    while (true) {
      Result<WhereExpr> f = Factor();
      if (!f) return f;
      factors.push_back(std::move(*f));
      if (!PeekKeyword("and")) break;
      Take();
    }
    return Joined(WhereExpr::Kind::kAnd, std::move(factors));
  }

  Result<WhereExpr> Factor() {
    const bool nests = PeekKeyword("not") || Peek().kind == Token::Kind::kOpen;
    if (nests && depth_ == kMaxNesting) {
      return SyntaxError("nested more than " + std::to_string(kMaxNesting) + " deep", Peek().pos);
    }
    if (!nests) return Comparison();
    ++depth_;
    Result<WhereExpr> e = Nested();
    --depth_;
    return e;
  }

  // A `not` or parenthesised factor, one level deeper than its context.
  // REQUIRES: the next token is "not" or "(".
  Result<WhereExpr> Nested() {
    if (PeekKeyword("not")) {
      Take();
      Result<WhereExpr> inner = Factor();
      if (!inner) return inner;
      WhereExpr e;
      e.kind = WhereExpr::Kind::kNot;
      e.operands.push_back(std::move(*inner));
      return e;
    }
    Take();  // the opening parenthesis
    Result<WhereExpr> inner = Expr();
    if (!inner) return inner;
    if (Peek().kind != Token::Kind::kClose) {
      return SyntaxError("expected \")\", found " + Shown(Peek()), Peek().pos);
    }
    Take();
    return inner;
  }

  Result<WhereExpr> Comparison() {
    const Token& column = Peek();
    const bool keyword = column.kind == Token::Kind::kWord &&
                         (IsKeyword(column.text, "and") || IsKeyword(column.text, "or"));
    if ((column.kind != Token::Kind::kWord && column.kind != Token::Kind::kQuoted) || keyword) {
      return SyntaxError("expected a column name, found " + Shown(column), column.pos);
    }
    WhereExpr e;
    e.column = Take().text;

    const Token& op = Peek();
    std::optional<WhereOp> parsed;
    if (op.kind == Token::Kind::kWord || op.kind == Token::Kind::kSymbol) parsed = ParseWhereOp(op.text);
    if (!parsed) {
      return SyntaxError("expected an operator after \"" + e.column + "\", found " + Shown(op) +
                       " (use = == != <> < <= > >= or eq lt le lte gt ge gte like)",
                   op.pos);
    }
    e.op = *parsed;
    const std::string opText = Take().text;

    const Token& value = Peek();
    if (value.kind != Token::Kind::kWord && value.kind != Token::Kind::kQuoted) {
      return SyntaxError("expected a value after \"" + opText + "\", found " + Shown(value) +
                       " (write '' for an empty value)",
                   value.pos);
    }
    e.value = Take().text;
    return e;
  }

  static std::string Shown(const Token& t) {
    switch (t.kind) {
      case Token::Kind::kEnd:
        return "the end";
      case Token::Kind::kQuoted:
        return "quoted text";
      default:
        return "\"" + Shortened(t.text) + "\"";
    }
  }

  // The error for `what` at byte offset `pos`.
  std::unexpected<Error> SyntaxError(const std::string& what, std::size_t pos) const {
    // The expression is echoed shortened; the position still points into the whole.
    return Fail("bad --where expression \"" + Shortened(text_, kShownExpression) + "\": " + what +
                " at position " + std::to_string(pos + 1));
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  std::size_t depth_ = 0;  // parentheses and `not` around the factor being parsed
};

}  // namespace

Result<WhereExpr> ParseWhere(std::string_view text) { return Parser(text).Parse(); }

}  // namespace kyvo::cli
