// The model-checked engine (see operations.h): record shapes, the model, the operation
// generator and one applier per operation kind.
#include "fuzz/operations.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/targets.h"
#include "kyvo/common/endian.h"
#include "kyvo/common/options.h"
#include "kyvo/core/db.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/db.h"
#include "kyvo/mapping/internal.h"
#include "kyvo/query.h"
#include "kyvo/record.h"
#include "kyvo/table.h"
#include "kyvo/testing/memory_fs.h"
#include "tools/kyvo/check/checker.h"

namespace kyvo::fuzz {
namespace ops {

// --- Record shapes of table "t" ---------------------------------------------------
//
// Every shape holds every field; its description maps a subset. Switching from one shape
// to another adds the columns the new one maps and drops the ones it does not.

struct Shape0 : BaseModel {
  std::int32_t A = 0;
  std::int16_t B = 0;
  std::string S;
  std::int64_t C = 0;
  std::uint8_t U = 0;
};
KYVO_RECORD(Shape0, KYVO_EMBED(BaseModel), KYVO_FIELD(A), KYVO_FIELD(S, "16byte"), KYVO_FIELD(B));

struct Shape1 : BaseModel {  // B dropped
  std::int32_t A = 0;
  std::int16_t B = 0;
  std::string S;
  std::int64_t C = 0;
  std::uint8_t U = 0;
};
KYVO_RECORD(Shape1, KYVO_EMBED(BaseModel), KYVO_FIELD(A), KYVO_FIELD(S, "16byte"));

struct Shape2 : BaseModel {  // B revived, C added
  std::int32_t A = 0;
  std::int16_t B = 0;
  std::string S;
  std::int64_t C = 0;
  std::uint8_t U = 0;
};
KYVO_RECORD(Shape2, KYVO_EMBED(BaseModel), KYVO_FIELD(A), KYVO_FIELD(S, "16byte"), KYVO_FIELD(B),
            KYVO_FIELD(C));

struct Shape3 : BaseModel {  // A and B dropped, U added
  std::int32_t A = 0;
  std::int16_t B = 0;
  std::string S;
  std::int64_t C = 0;
  std::uint8_t U = 0;
};
KYVO_RECORD(Shape3, KYVO_EMBED(BaseModel), KYVO_FIELD(S, "16byte"), KYVO_FIELD(C), KYVO_FIELD(U));

// The time-series table's record.
struct Tick : TimeSeriesModel {
  std::int32_t V = 0;
  std::string Tag;
};
KYVO_RECORD(Tick, KYVO_EMBED(TimeSeriesModel), KYVO_FIELD(V), KYVO_FIELD(Tag, "16byte"));

// --- Columns -------------------------------------------------------------------------
//
// The one place that knows each column of "t": its name, engine type, range, how the
// mapping layer and the engine read it, and how to get it in and out of a record.

enum Col : std::uint8_t { kA, kB, kS, kC, kU, kColumns };

struct ColumnSpec {
  const char* name;
  core::types::FieldType type;
  bool text;                  // a byte column holding text
  std::int64_t min, max;      // the range of the record field
  int bits;                   // the column's width in bits
  bool engineSigned;          // the engine's own reading (int16, int32 signed)
  bool typedSigned;           // the mapping layer's reading (the field's signedness)
};

constexpr std::array<ColumnSpec, kColumns> kSpecs = {{
    {"A", 3, false, std::numeric_limits<std::int32_t>::min(),
     std::numeric_limits<std::int32_t>::max(), 32, true, true},
    {"B", 2, false, std::numeric_limits<std::int16_t>::min(),
     std::numeric_limits<std::int16_t>::max(), 16, true, true},
    {"S", 5, true, 0, 0, 0, false, false},
    {"C", 4, false, std::numeric_limits<std::int64_t>::min(),
     std::numeric_limits<std::int64_t>::max(), 64, false, true},
    {"U", 1, false, 0, 255, 8, false, false},
}};
constexpr std::size_t kTextWidth = 16;

// A stored value: a number (C's bits as a signed number) or a text.
using Val = std::variant<std::int64_t, std::string>;
// A row's values by column; none where the row's schema version lacks the column.
using Cells = std::array<std::optional<Val>, kColumns>;

// The columns each shape maps, in its declaration order.
constexpr std::array<std::array<int, 4>, 4> kShapeCols = {{
    {kA, kS, kB, -1},
    {kA, kS, -1, -1},
    {kA, kS, kB, kC},
    {kS, kC, kU, -1},
}};
constexpr int kShapes = 4;

bool ShapeMaps(int shape, int col) {
  const auto& cols = kShapeCols[static_cast<std::size_t>(shape)];
  return std::find(cols.begin(), cols.end(), col) != cols.end();
}

template <class R>
Val FieldOf(const R& r, int col) {
  switch (col) {
    case kA: return std::int64_t{r.A};
    case kB: return std::int64_t{r.B};
    case kS: return r.S;
    case kC: return r.C;
    default: return std::int64_t{r.U};
  }
}

template <class R>
void SetField(R& r, int col, const Val& v) {
  switch (col) {
    case kA: r.A = static_cast<std::int32_t>(std::get<std::int64_t>(v)); break;
    case kB: r.B = static_cast<std::int16_t>(std::get<std::int64_t>(v)); break;
    case kS: r.S = std::get<std::string>(v); break;
    case kC: r.C = std::get<std::int64_t>(v); break;
    default: r.U = static_cast<std::uint8_t>(std::get<std::int64_t>(v)); break;
  }
}

// A value of an engine result row back as a model value; none for no value.
std::optional<Val> FromEngine(int col, const Value& v) {
  if (std::holds_alternative<NoValue>(v)) return std::nullopt;
  if (col == kS) {
    const Bytes* b = std::get_if<Bytes>(&v);
    if (b == nullptr) return Val(std::string("<not bytes>"));
    std::string s(b->begin(), b->end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return Val(s);
  }
  return std::visit(
      [](const auto& x) -> std::optional<Val> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<X>) {
          return Val(static_cast<std::int64_t>(x));
        } else {
          return Val(std::string("<not a number>"));
        }
      },
      v);
}

// Orders two values of column `col` as the engine (or, with `typed`, the mapping layer)
// reads them.
int CompareVals(int col, const Val& a, const Val& b, bool typed) {
  if (col == kS) {
    const std::string& x = std::get<std::string>(a);
    const std::string& y = std::get<std::string>(b);
    return x < y ? -1 : (x == y ? 0 : 1);
  }
  const std::int64_t x = std::get<std::int64_t>(a);
  const std::int64_t y = std::get<std::int64_t>(b);
  const bool sign = typed ? kSpecs[col].typedSigned : kSpecs[col].engineSigned;
  if (sign) return x < y ? -1 : (x == y ? 0 : 1);
  const auto ux = static_cast<std::uint64_t>(x);
  const auto uy = static_cast<std::uint64_t>(y);
  return ux < uy ? -1 : (ux == uy ? 0 : 1);
}

// --- Numbers by value ------------------------------------------------------------------
//
// A comparison of an integer column with a number compares mathematical values: the
// stored bits read in the query's signedness against the literal, whatever its kind.
// Integers compare exactly in integer arithmetic (int64 against uint64 included); a
// double compares with an integer through long double, which holds every 64-bit integer
// and every double exactly.

static_assert(std::numeric_limits<long double>::digits >= 64,
              "long double must hold every 64-bit integer exactly");

// A number as the model compares it.
using Number = std::variant<std::int64_t, std::uint64_t, double>;

int CompareNumbers(const Number& a, const Number& b) {
  return std::visit(
      [](auto x, auto y) -> int {
        if constexpr (std::is_integral_v<decltype(x)> && std::is_integral_v<decltype(y)>) {
          return std::cmp_less(x, y) ? -1 : (std::cmp_equal(x, y) ? 0 : 1);
        } else {
          const auto lx = static_cast<long double>(x);
          const auto ly = static_cast<long double>(y);
          return lx < ly ? -1 : (lx == ly ? 0 : 1);
        }
      },
      a, b);
}

// A literal as a number; none for a text.
std::optional<Number> NumberOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Number> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<X> && std::is_signed_v<X>) {
          return Number(std::int64_t{x});
        } else if constexpr (std::is_integral_v<X>) {
          return Number(std::uint64_t{x});
        } else if constexpr (std::is_floating_point_v<X>) {
          return Number(static_cast<double>(x));
        } else {
          return std::nullopt;
        }
      },
      v);
}

// How a query reads an integer column: its width and signedness.
struct Reading {
  int bits = 64;
  bool sign = false;

  // The number that stored bits (`raw`, low `bits` significant) stand for.
  Number Of(std::uint64_t raw) const {
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    raw &= mask;
    if (!sign) return raw;
    const std::uint64_t top = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int64_t>((raw ^ top) - top);  // sign-extended
  }
  // The least and the greatest number the reading holds.
  Number Least() const {
    return sign ? Of(std::uint64_t{1} << (bits - 1)) : Number(std::uint64_t{0});
  }
  Number Greatest() const {
    return sign ? Of((std::uint64_t{1} << (bits - 1)) - 1) : Of(~std::uint64_t{0});
  }
};

// The reading of column `col` of "t" by the mapping layer (`typed`) or the engine.
Reading ReadingOf(int col, bool typed) {
  const ColumnSpec& s = kSpecs[static_cast<std::size_t>(col)];
  return Reading{s.bits, typed ? s.typedSigned : s.engineSigned};
}

std::string NumberText(const Number& n) {
  if (const auto* d = std::get_if<double>(&n)) {
    std::ostringstream o;
    o.precision(std::numeric_limits<double>::max_digits10);
    o << *d << "(double)";
    return o.str();
  }
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return std::to_string(*u) + "u";
  return std::to_string(std::get<std::int64_t>(n));
}

std::string LiteralText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  if (std::optional<Number> n = NumberOf(v)) return NumberText(*n);
  return "<other>";
}

std::string ValText(const std::optional<Val>& v) {
  if (!v) return "-";
  if (const auto* s = std::get_if<std::string>(&*v)) return "\"" + *s + "\"";
  return std::to_string(std::get<std::int64_t>(*v));
}

// --- Conditions ------------------------------------------------------------------------

enum class CmpOp : std::uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };
constexpr std::array<const char*, 6> kOpWords = {"=", "!=", "<", "<=", ">", ">="};

bool Holds(CmpOp op, int c) {
  switch (op) {
    case CmpOp::kEq: return c == 0;
    case CmpOp::kNe: return c != 0;
    case CmpOp::kLt: return c < 0;
    case CmpOp::kLe: return c <= 0;
    case CmpOp::kGt: return c > 0;
    case CmpOp::kGe: return c >= 0;
  }
  return false;
}

// The key column of "t" in a condition: after the stored columns, read as uint64 by both
// layers.
constexpr int kKey = kColumns;
constexpr Reading kKeyReading{64, false};

// A condition tree of the engine query: a comparison, or not/and/or of others. The
// literal of a comparison on a number column is any number kind, in the column's range
// or not, with a fraction or not; on the text column it is a text.
struct Cond {
  enum Kind : std::uint8_t { kCmp, kNot, kAnd, kOr } kind = kCmp;
  int col = kA;
  CmpOp op = CmpOp::kEq;
  Value value = std::int64_t{0};
  std::vector<Cond> kids;
};

// Where the stored value `v` of column `col` orders against the literal `lit`.
int CompareLiteral(int col, const Val& v, const Value& lit, bool typed) {
  if (col == kS) {
    const int c = std::get<std::string>(v).compare(std::get<std::string>(lit));
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
  }
  const Number stored =
      ReadingOf(col, typed).Of(static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
  return CompareNumbers(stored, *NumberOf(lit));
}

// Whether the row `key`, `cells` passes `c`; a comparison on a missing value is false (so
// its negation is true), as in the engine.
bool Eval(const Cond& c, std::uint64_t key, const Cells& cells, bool typed) {
  switch (c.kind) {
    case Cond::kCmp: {
      if (c.col == kKey) return Holds(c.op, CompareNumbers(key, *NumberOf(c.value)));
      const auto& v = cells[static_cast<std::size_t>(c.col)];
      if (!v) return c.op == CmpOp::kNe;
      return Holds(c.op, CompareLiteral(c.col, *v, c.value, typed));
    }
    case Cond::kNot:
      return !Eval(c.kids[0], key, cells, typed);
    case Cond::kAnd:
      return std::all_of(c.kids.begin(), c.kids.end(),
                         [&](const Cond& k) { return Eval(k, key, cells, typed); });
    case Cond::kOr:
      return std::any_of(c.kids.begin(), c.kids.end(),
                         [&](const Cond& k) { return Eval(k, key, cells, typed); });
  }
  return false;
}

// The name of a condition's column for the engine, or for the mapping layer (`typed`).
std::string CondColumn(int col, bool typed) {
  if (col == kKey) return typed ? "ID" : "_id";
  return kSpecs[static_cast<std::size_t>(col)].name;
}

// The engine comparison `name op literal` on a column of type `type`; a text literal of a
// byte column goes in as its bytes.
core::ConditionPtr EngineComparison(const std::string& name, core::types::FieldType type,
                                    CmpOp op, const Value& literal) {
  const std::string* text = std::get_if<std::string>(&literal);
  const Value v = text != nullptr ? Value(ToBytes(*text)) : literal;
  auto cmp = [&](core::ConditionKind k) { return core::Comparison(k, name, v, type); };
  switch (op) {
    case CmpOp::kEq: return cmp(core::ConditionKind::kEq);
    case CmpOp::kNe: return core::Not(cmp(core::ConditionKind::kEq));
    case CmpOp::kLt: return cmp(core::ConditionKind::kLt);
    case CmpOp::kLe: return cmp(core::ConditionKind::kLe);
    case CmpOp::kGt: return cmp(core::ConditionKind::kGt);
    case CmpOp::kGe: return cmp(core::ConditionKind::kGe);
  }
  return nullptr;
}

core::ConditionPtr ToEngine(const Cond& c) {
  switch (c.kind) {
    case Cond::kCmp: {
      const core::types::FieldType type =
          c.col == kKey ? 4 : kSpecs[static_cast<std::size_t>(c.col)].type;
      return EngineComparison(CondColumn(c.col, false), type, c.op, c.value);
    }
    case Cond::kNot: return core::Not(ToEngine(c.kids[0]));
    case Cond::kAnd:
    case Cond::kOr: {
      std::vector<core::ConditionPtr> kids;
      for (const Cond& k : c.kids) kids.push_back(ToEngine(k));
      return c.kind == Cond::kAnd ? core::And(std::move(kids)) : core::Or(std::move(kids));
    }
  }
  return nullptr;
}

// `c` as text, its columns named for the mapping layer (`typed`) or the engine.
std::string CondText(const Cond& c, bool typed) {
  switch (c.kind) {
    case Cond::kCmp:
      return CondColumn(c.col, typed) + " " + kOpWords[static_cast<std::size_t>(c.op)] + " " +
             LiteralText(c.value);
    case Cond::kNot:
      return "not (" + CondText(c.kids[0], typed) + ")";
    default: {
      std::string out = "(";
      for (std::size_t i = 0; i < c.kids.size(); ++i) {
        if (i) out += c.kind == Cond::kAnd ? " and " : " or ";
        out += CondText(c.kids[i], typed);
      }
      return out + ")";
    }
  }
}

// How the mapping layer reads V of "ts" (the time key reads as kKeyReading).
constexpr Reading kTickValueReading{32, true};

// The columns of "ts" in its conditions and changes: 0 V, 1 Tag, 2 _ts.
constexpr std::array<const char*, 3> kTickNames = {"V", "Tag", "_ts"};
constexpr std::array<core::types::FieldType, 3> kTickTypes = {3, 5, 4};

// A condition on "ts" (its columns by the numbers above).
std::string TickCondText(const Cond& c) {
  return std::string(kTickNames[static_cast<std::size_t>(c.col)]) + " " +
         kOpWords[static_cast<std::size_t>(c.op)] + " " + LiteralText(c.value);
}

// --- Model -----------------------------------------------------------------------------

struct TickRow {
  std::uint64_t ts = 0;
  std::int32_t v = 0;
  std::string tag;
  auto operator<=>(const TickRow&) const = default;
};

struct Model {
  std::map<std::uint64_t, Cells> rows;        // table "t" by key
  int shape = 0;                              // the shape "t" is synchronised to
  std::size_t versions = 1;                   // schema versions of "t" (at most 255)
  std::vector<std::string> indexes;           // indexes declared on "t"
  std::vector<TickRow> ticks;                 // table "ts", in insertion order
  std::uint64_t tickCount = 0;                // rows "ts" numbered (inserted or moved)
  std::vector<std::uint64_t> deleted;         // keys of "t" deleted or changed away

  // The automatic key: one above the greatest non-negative key, 1 in an empty table.
  std::uint64_t AutoKey() const {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->first <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return it->first + 1;
      }
    }
    return 1;
  }
};

// --- Operations ------------------------------------------------------------------------

enum class OpKind : std::uint8_t {
  kInsert,        // a record of the current shape into "t"
  kInsertTick,    // a record into "ts"
  kBegin,
  kCommit,
  kRollback,
  kReopen,        // close (a transaction open or not), check, open
  kShape,         // UseTable with another shape: columns added, dropped, revived
  kCreateIndex,   // a secondary (type 5 or 3) or compose index on a column of "t"
  kTypedQuery,    // Where/OrderBy/Limit/Offset/Count through the mapping layer
  kEngineQuery,   // a condition tree, order, limit, offset through the engine
  kTickQuery,     // a typed query on "ts"
  kDropIndex,     // a secondary or compose index of "t" (or its primary index, refused)
  kVacuum,        // the whole database rewritten: nothing may change
  kDeleteKey,     // the row of one key of "t" (or of none) found and deleted
  kUpdateKey,     // the row of one key of "t" found and one column or its key changed
  kDeleteQuery,   // the rows an engine query on "t" yields deleted
  kUpdateQuery,   // one column set in the rows an engine query on "t" yields
  kDeleteTicks,   // the rows an engine query on "ts" yields deleted
  kUpdateTicks,   // V, Tag or the time key set in the rows an engine query on "ts" yields
  kUpsert,        // a record of the current shape upserted through the mapping layer
  kDeleteRecord,  // the record of one key of "t" (or of none) deleted through the mapping layer
  kDropTable,     // "t" or "ts" dropped, then declared again (empty) by UseTable
  kCount,
};

// How an insert chooses its key.
enum class KeyMode : std::uint8_t {
  kAuto, kRising, kFalling, kShuffled, kDuplicate, kNegative, kReinsert
};
constexpr std::array<const char*, 7> kKeyModeNames = {
    "auto", "rising", "falling", "shuffled", "duplicate", "negative", "reinsert"};

// A typed query's clauses.
struct TypedQuery {
  std::vector<Cond> wheres;  // comparisons, all must hold
  std::optional<std::pair<int, bool>> order;  // column, descending
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  bool count = false;
};

struct Operation {
  OpKind kind = OpKind::kBegin;
  KeyMode keyMode = KeyMode::kAuto;
  std::uint64_t key = 0;
  Cells values;             // inserted values (of the shape's columns)
  TickRow tick;             // kInsertTick
  int shape = 0;            // kShape
  int col = kA;             // kCreateIndex
  std::uint8_t indexType = 5;
  bool closeInTransaction = false;  // kReopen
  std::uint32_t which = 0;  // kDropIndex: the position among the declared indexes;
                            // kDropTable: 0 drops "t", otherwise "ts"
  TypedQuery typed;         // kTypedQuery, kTickQuery (columns: 0 V, 1 Tag, 2 _ts)
  Cond cond;                // kEngineQuery, kDeleteQuery, kUpdateQuery
  bool hasCond = false;
  // kUpdateKey, kUpdateQuery, kUpdateTicks: the column set (`col`; of "ts" by its number)
  // and its new value; kUpdateKey may change the key instead.
  Val setValue = std::int64_t{0};
  std::optional<std::uint64_t> newKey;

  std::string Text() const {
    std::ostringstream o;
    switch (kind) {
      case OpKind::kInsert:
        o << "insert " << kKeyModeNames[static_cast<std::size_t>(keyMode)] << " key " << key;
        for (int c = 0; c < kColumns; ++c) {
          if (values[static_cast<std::size_t>(c)]) {
            o << " " << kSpecs[static_cast<std::size_t>(c)].name << "="
              << ValText(values[static_cast<std::size_t>(c)]);
          }
        }
        break;
      case OpKind::kInsertTick:
        o << "insert tick TS=" << tick.ts << " V=" << tick.v << " Tag=" << tick.tag;
        break;
      case OpKind::kBegin: o << "begin"; break;
      case OpKind::kCommit: o << "commit"; break;
      case OpKind::kRollback: o << "rollback"; break;
      case OpKind::kReopen: o << "reopen" << (closeInTransaction ? " (closed in transaction)" : ""); break;
      case OpKind::kShape: o << "use shape " << shape; break;
      case OpKind::kCreateIndex:
        o << "create index type " << int{indexType} << " on "
          << kSpecs[static_cast<std::size_t>(col)].name;
        break;
      case OpKind::kTypedQuery:
      case OpKind::kTickQuery:
        o << (kind == OpKind::kTickQuery ? "tick query" : "typed query")
          << (typed.count ? " count" : "");
        for (const Cond& w : typed.wheres) {
          o << " where " << (kind == OpKind::kTickQuery ? TickCondText(w) : CondText(w, true));
        }
        if (typed.order) o << " order by col " << typed.order->first << (typed.order->second ? " desc" : "");
        o << " limit " << typed.limit << " offset " << typed.offset;
        break;
      case OpKind::kDeleteKey: o << "delete key " << key; break;
      case OpKind::kUpdateKey:
        o << "update key " << key;
        if (newKey) {
          o << " to key " << *newKey;
        } else {
          o << " set " << kSpecs[static_cast<std::size_t>(col)].name << "=" << ValText(setValue);
        }
        break;
      case OpKind::kDeleteTicks:
      case OpKind::kUpdateTicks:
        o << (kind == OpKind::kDeleteTicks ? "delete ticks" : "update ticks");
        if (kind == OpKind::kUpdateTicks) {
          o << " set " << kTickNames[static_cast<std::size_t>(col)] << "=" << ValText(setValue);
        }
        for (const Cond& w : typed.wheres) o << " where " << TickCondText(w);
        break;
      case OpKind::kDeleteQuery:
      case OpKind::kUpdateQuery:
      case OpKind::kEngineQuery:
        o << (kind == OpKind::kEngineQuery   ? "engine query"
              : kind == OpKind::kDeleteQuery ? "engine delete"
                                             : "engine update");
        if (kind == OpKind::kUpdateQuery) {
          o << " set " << kSpecs[static_cast<std::size_t>(col)].name << "=" << ValText(setValue);
        }
        if (hasCond) o << " where " << CondText(cond, false);
        if (typed.order) {
          o << " order by " << kSpecs[static_cast<std::size_t>(typed.order->first)].name
            << (typed.order->second ? " desc" : "");
        }
        o << " limit " << typed.limit << " offset " << typed.offset;
        break;
      case OpKind::kDropIndex: o << "drop index number " << which; break;
      case OpKind::kVacuum: o << "vacuum"; break;
      case OpKind::kUpsert:
        o << "upsert key " << key;
        for (int c = 0; c < kColumns; ++c) {
          if (values[static_cast<std::size_t>(c)]) {
            o << " " << kSpecs[static_cast<std::size_t>(c)].name << "="
              << ValText(values[static_cast<std::size_t>(c)]);
          }
        }
        break;
      case OpKind::kDeleteRecord: o << "delete record of key " << key; break;
      case OpKind::kDropTable: o << "drop table " << (which == 0 ? "t" : "ts"); break;
      case OpKind::kCount: break;
    }
    return o.str();
  }
};

// --- Generator -------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(ChoiceSource& in) : in_(in) {}

  Operation Next(const Model& m, bool inTransaction) {
    Operation op;
    // Inserts and queries dominate; schema changes, indexes and reopens are rarer.
    static constexpr std::array<std::pair<OpKind, std::uint32_t>, 22> kWeights = {{
        {OpKind::kInsert, 30},
        {OpKind::kInsertTick, 8},
        {OpKind::kBegin, 3},
        {OpKind::kCommit, 2},
        {OpKind::kRollback, 2},
        {OpKind::kReopen, 2},
        {OpKind::kShape, 2},
        {OpKind::kCreateIndex, 2},
        {OpKind::kTypedQuery, 8},
        {OpKind::kEngineQuery, 8},
        {OpKind::kTickQuery, 4},
        {OpKind::kDeleteKey, 4},
        {OpKind::kUpdateKey, 5},
        {OpKind::kDeleteQuery, 2},
        {OpKind::kUpdateQuery, 3},
        {OpKind::kDeleteTicks, 1},
        {OpKind::kUpdateTicks, 2},
        {OpKind::kDropIndex, 1},
        {OpKind::kVacuum, 1},
        {OpKind::kUpsert, 4},
        {OpKind::kDeleteRecord, 2},
        {OpKind::kDropTable, 1},
    }};
    std::uint32_t total = 0;
    for (const auto& [k, w] : kWeights) total += w;
    std::uint32_t pick = in_.Pick(total);
    for (const auto& [k, w] : kWeights) {
      if (pick < w) {
        op.kind = k;
        break;
      }
      pick -= w;
    }
    switch (op.kind) {
      case OpKind::kInsert: insert(m, op); break;
      case OpKind::kInsertTick:
        op.tick.ts = in_.Pick(4) == 0 ? 0 : 1 + in_.Pick(300);
        op.tick.v = static_cast<std::int32_t>(in_.Pick(200)) - 100;
        op.tick.tag = text(8);
        break;
      case OpKind::kReopen:
        op.closeInTransaction = inTransaction && in_.Coin();
        break;
      case OpKind::kShape:
        op.shape = static_cast<int>(in_.Pick(kShapes));
        // A table holds at most 255 schema versions; a switch makes up to five.
        if (m.versions + 5 > 255) op.shape = m.shape;
        break;
      case OpKind::kCreateIndex: {
        op.col = liveColumn(m.shape);
        // The secondary B+tree under both of its codes, and the compose chain.
        static constexpr std::array<std::uint8_t, 3> kKinds = {5, 3, 4};
        op.indexType = kKinds[in_.Pick(3)];
        break;
      }
      case OpKind::kTypedQuery: typedQuery(m, op.typed); break;
      case OpKind::kEngineQuery:
        op.hasCond = in_.Pick(5) != 0;
        if (op.hasCond) op.cond = tree(m, 3);
        order(m, op.typed);
        break;
      case OpKind::kTickQuery: tickQuery(op.typed, 0); break;
      // One past the declared indexes names the primary index.
      case OpKind::kDropIndex:
        op.which = in_.Pick(static_cast<std::uint32_t>(m.indexes.size()) + 1);
        break;
      case OpKind::kDeleteKey:
      case OpKind::kDeleteRecord: op.key = heldKey(m); break;
      case OpKind::kUpsert:
        // A held key (an update), another key (an insert) or 0 (the automatic key).
        insert(m, op);
        if (in_.Coin()) op.key = heldKey(m);
        break;
      // "t" is dropped a quarter of the time, so that it grows between drops.
      case OpKind::kDropTable: op.which = in_.Pick(4); break;
      case OpKind::kUpdateKey:
        op.key = heldKey(m);
        if (in_.Pick(3) == 0) {
          op.newKey = newKey(m, op.key);
        } else {
          op.col = liveColumn(m.shape);
          op.setValue = value(op.col);
        }
        break;
      case OpKind::kDeleteQuery:
      case OpKind::kUpdateQuery:
        // Mostly narrowed by a condition: a delete of every row now and then is enough.
        op.hasCond = in_.Pick(10) != 0;
        if (op.hasCond) op.cond = tree(m, 2);
        order(m, op.typed);
        if (op.kind == OpKind::kUpdateQuery) {
          op.col = liveColumn(m.shape);
          op.setValue = value(op.col);
        }
        break;
      case OpKind::kDeleteTicks: tickQuery(op.typed, 1); break;
      case OpKind::kUpdateTicks:
        tickQuery(op.typed, 0);
        op.col = static_cast<int>(in_.Pick(3));
        if (op.col == 0) op.setValue = static_cast<std::int64_t>(in_.Pick(200)) - 100;
        if (op.col == 1) op.setValue = text(8);
        if (op.col == 2) op.setValue = static_cast<std::int64_t>(1 + in_.Pick(300));
        break;
      default: break;
    }
    return op;
  }

 private:
  // A column of the shape `shape` maps.
  int liveColumn(int shape) {
    const auto& cols = kShapeCols[static_cast<std::size_t>(shape)];
    const std::size_t n = cols[3] < 0 ? (cols[2] < 0 ? 2 : 3) : 4;
    return cols[in_.Pick(static_cast<std::uint32_t>(n))];
  }

  // A text of up to `width` letters from a small alphabet (so values repeat).
  std::string text(std::size_t width) {
    std::string s(in_.Pick(static_cast<std::uint32_t>(width + 1)), 'a');
    for (char& ch : s) ch = static_cast<char>('a' + in_.Pick(3));
    return s;
  }

  // A value for column `col`: small numbers that repeat, and the column's extremes.
  Val value(int col) {
    const ColumnSpec& s = kSpecs[static_cast<std::size_t>(col)];
    if (s.text) return text(kTextWidth);
    switch (in_.Pick(8)) {
      case 0: return s.min;
      case 1: return s.max;
      case 2: return s.min == 0 ? std::int64_t{0} : std::int64_t{-1};
      default: {
        const std::int64_t n = static_cast<std::int64_t>(in_.Pick(20));
        return s.min < 0 ? n - 10 : n;
      }
    }
  }

  void insert(const Model& m, Operation& op) {
    op.keyMode = static_cast<KeyMode>(in_.Pick(static_cast<std::uint32_t>(kKeyModeNames.size())));
    const std::uint64_t top = m.AutoKey();
    switch (op.keyMode) {
      case KeyMode::kAuto: op.key = 0; break;
      case KeyMode::kRising: op.key = top + in_.Pick(3); break;
      case KeyMode::kFalling:
        falling_ = falling_ == 0 ? 100000 : falling_ - 1 - in_.Pick(3);
        op.key = falling_;
        break;
      case KeyMode::kShuffled: op.key = 1 + in_.Pick(5000); break;
      case KeyMode::kDuplicate: {
        if (m.rows.empty()) {
          op.keyMode = KeyMode::kAuto;
          break;
        }
        auto it = m.rows.begin();
        std::advance(it, in_.Pick(static_cast<std::uint32_t>(std::min<std::size_t>(m.rows.size(), 65536))));
        op.key = it->first;
        break;
      }
      case KeyMode::kNegative:
        op.key = static_cast<std::uint64_t>(-static_cast<std::int64_t>(1 + in_.Pick(50)));
        break;
      case KeyMode::kReinsert:
        if (m.deleted.empty()) {
          op.keyMode = KeyMode::kAuto;
          break;
        }
        op.key = m.deleted[in_.Pick(static_cast<std::uint32_t>(std::min<std::size_t>(m.deleted.size(), 65536)))];
        break;
    }
    for (int c : kShapeCols[static_cast<std::size_t>(m.shape)]) {
      if (c >= 0) op.values[static_cast<std::size_t>(c)] = value(c);
    }
  }

  // A key of "t" to find: mostly one the model holds, else one it may not hold.
  std::uint64_t heldKey(const Model& m) {
    if (m.rows.empty() || in_.Pick(8) == 0) return 1 + in_.Pick(200);
    auto it = m.rows.begin();
    std::advance(it, in_.Pick(static_cast<std::uint32_t>(std::min<std::size_t>(m.rows.size(), 65536))));
    return it->first;
  }

  // The key a key change gives the row of `key`: its own, another row's (refused), a
  // deleted one, a new one or a negative one.
  std::uint64_t newKey(const Model& m, std::uint64_t key) {
    switch (in_.Pick(5)) {
      case 0: return key;
      case 1: return heldKey(m);
      case 2:
        if (!m.deleted.empty()) {
          return m.deleted[in_.Pick(static_cast<std::uint32_t>(std::min<std::size_t>(m.deleted.size(), 65536)))];
        }
        return m.AutoKey();
      case 3: return static_cast<std::uint64_t>(-static_cast<std::int64_t>(1 + in_.Pick(50)));
      default: return 1 + in_.Pick(5000);
    }
  }

  // A literal for a comparison with an integer column read as `r`, where `stored` (raw
  // bits) is a value the column may hold. Mostly that value, of the reading's 64-bit kind;
  // otherwise a number just or far outside the reading's range on either side (on a
  // 64-bit reading one only a double or the other signedness holds), a fraction next to
  // the value (a double or a float), the value as a whole-number double, the value's bits
  // in the other signedness, or the value as the integer kind of the reading's width.
  Value numberLiteral(const Reading& r, std::uint64_t stored) {
    const Number held = r.Of(stored);
    const bool wide = r.bits == 64;
    switch (in_.Pick(20)) {
      case 0:  // just below the range
        if (!r.sign) return std::int64_t{-1};
        if (wide) return -0x1p63 - 2048.0;  // the nearest double below
        return std::get<std::int64_t>(r.Least()) - 1;
      case 1:  // just above the range
        if (wide) return r.sign ? Value(std::uint64_t{1} << 63) : Value(0x1p64);
        return std::get<std::uint64_t>(Reading{r.bits, false}.Greatest()) / (r.sign ? 2 : 1) + 1;
      case 2: {  // far outside, either side
        static constexpr std::array<double, 6> kFar = {-1e300,
                                                       1e300,
                                                       -0x1p64,
                                                       0x1p64,
                                                       -std::numeric_limits<double>::infinity(),
                                                       std::numeric_limits<double>::infinity()};
        const std::uint32_t k = in_.Pick(8);
        if (k < kFar.size()) return kFar[k];
        if (k == kFar.size()) return std::numeric_limits<std::int64_t>::min();
        return std::numeric_limits<std::uint64_t>::max();
      }
      case 3:
      case 4: {  // a fraction next to the held value, as a double or a float
        static constexpr std::array<double, 4> kFractions = {0.5, -0.5, 0.25, -0.75};
        const double d = std::visit([](auto x) { return static_cast<double>(x); }, held) +
                         kFractions[in_.Pick(4)];
        return in_.Coin() ? Value(d) : Value(static_cast<float>(d));
      }
      case 5:  // the held value as a double (rounded when a double cannot hold it)
        return std::visit([](auto x) { return static_cast<double>(x); }, held);
      case 6:  // the held value's bits in the other signedness
        return r.sign ? Value(static_cast<std::uint64_t>(std::get<std::int64_t>(held)))
                      : Value(static_cast<std::int64_t>(std::get<std::uint64_t>(held)));
      case 7:  // the held value as the integer kind of the reading's width and signedness
        return OfWidth(r, stored);
      default:
        return std::visit([](auto x) { return Value(x); }, held);
    }
  }

  static Value OfWidth(const Reading& r, std::uint64_t raw) {
    switch (r.bits) {
      case 8:
        return r.sign ? Value(static_cast<std::int8_t>(raw))
                      : Value(static_cast<std::uint8_t>(raw));
      case 16:
        return r.sign ? Value(static_cast<std::int16_t>(raw))
                      : Value(static_cast<std::uint16_t>(raw));
      case 32:
        return r.sign ? Value(static_cast<std::int32_t>(raw))
                      : Value(static_cast<std::uint32_t>(raw));
      default:
        return r.sign ? Value(static_cast<std::int64_t>(raw)) : Value(raw);
    }
  }

  // A comparison on column `col` of "t" (kKey: the key column) for the mapping layer
  // (`typed`) or the engine; its literal aims at what the model holds.
  Cond comparison(const Model& m, int col, bool typed) {
    Cond c;
    c.kind = Cond::kCmp;
    c.col = col;
    c.op = static_cast<CmpOp>(in_.Pick(6));
    if (col == kS) {
      c.value = std::get<std::string>(value(col));
    } else if (col == kKey) {
      std::uint64_t key = in_.Pick(100);
      if (!m.rows.empty() && in_.Coin()) {
        auto it = m.rows.begin();
        std::advance(
            it, in_.Pick(static_cast<std::uint32_t>(std::min<std::size_t>(m.rows.size(), 65536))));
        key = it->first;
      }
      c.value = numberLiteral(kKeyReading, key);
    } else {
      c.value = numberLiteral(ReadingOf(col, typed),
                              static_cast<std::uint64_t>(std::get<std::int64_t>(value(col))));
    }
    return c;
  }

  // A live column of the shape, or now and then the key column.
  int conditionColumn(const Model& m) { return in_.Pick(6) == 0 ? kKey : liveColumn(m.shape); }

  Cond tree(const Model& m, int depth) {
    const std::uint32_t k = depth == 0 ? 0 : in_.Pick(5);
    if (k <= 1) return comparison(m, conditionColumn(m), /*typed=*/false);
    Cond c;
    if (k == 2) {
      c.kind = Cond::kNot;
      c.kids.push_back(tree(m, depth - 1));
      return c;
    }
    c.kind = k == 3 ? Cond::kAnd : Cond::kOr;
    const std::uint32_t n = 2 + in_.Pick(2);
    for (std::uint32_t i = 0; i < n; ++i) c.kids.push_back(tree(m, depth - 1));
    return c;
  }

  void order(const Model& m, TypedQuery& q) {
    if (in_.Pick(3) != 0) q.order = std::make_pair(liveColumn(m.shape), in_.Coin());
    if (q.order && in_.Coin()) {
      q.limit = in_.Pick(12);
      q.offset = in_.Pick(6);
    }
  }

  void typedQuery(const Model& m, TypedQuery& q) {
    const std::uint32_t n = in_.Pick(4);
    for (std::uint32_t i = 0; i < n; ++i) {
      q.wheres.push_back(comparison(m, conditionColumn(m), /*typed=*/true));
    }
    q.count = in_.Pick(4) == 0;
    if (!q.count) order(m, q);
  }

  // Comparisons on "ts", at least `least`.
  void tickQuery(TypedQuery& q, std::uint32_t least) {
    const std::uint32_t n = std::max(least, in_.Pick(3));
    for (std::uint32_t i = 0; i < n; ++i) {
      Cond c;
      c.col = static_cast<int>(in_.Pick(3));
      c.op = static_cast<CmpOp>(in_.Pick(6));
      if (c.col == 0) {
        const std::int64_t v = in_.Pick(8) == 0
                                   ? (in_.Coin() ? std::numeric_limits<std::int32_t>::min()
                                                 : std::numeric_limits<std::int32_t>::max())
                                   : static_cast<std::int64_t>(in_.Pick(200)) - 100;
        c.value = numberLiteral(kTickValueReading, static_cast<std::uint64_t>(v));
      }
      if (c.col == 1) c.value = text(8);
      if (c.col == 2) c.value = numberLiteral(kKeyReading, in_.Pick(320));
      q.wheres.push_back(std::move(c));
    }
  }

  ChoiceSource& in_;
  std::uint64_t falling_ = 0;
};

// --- Harness: the database, the model and the appliers --------------------------------

constexpr const char* kPath = "ops.db";

// The record type of a typed table.
template <class T>
struct RecordTypeOf;
template <class R>
struct RecordTypeOf<Table<R>> {
  using type = R;
};
template <class T>
using RecordOf = typename RecordTypeOf<T>::type;

template <int K>
struct ShapeOf;
template <> struct ShapeOf<0> { using type = Shape0; };
template <> struct ShapeOf<1> { using type = Shape1; };
template <> struct ShapeOf<2> { using type = Shape2; };
template <> struct ShapeOf<3> { using type = Shape3; };

class Harness {
 public:
  Harness() = default;

  Status Start() {
    if (Status st = open(); !st) return st;
    return commitAll();
  }

  Status Apply(const Operation& op, OperationsReport& report) {
    switch (op.kind) {
      case OpKind::kInsert: return insert(op, report);
      case OpKind::kInsertTick: return insertTick(op, report);
      case OpKind::kBegin: return begin();
      case OpKind::kCommit: return commit();
      case OpKind::kRollback: return rollback(report);
      case OpKind::kReopen: return reopen(op, report);
      case OpKind::kShape: return useShape(op.shape);
      case OpKind::kCreateIndex: return createIndex(op);
      case OpKind::kTypedQuery: return typedQuery(op, report);
      case OpKind::kEngineQuery: return engineQuery(op, report);
      case OpKind::kTickQuery: return tickQuery(op, report);
      case OpKind::kDropIndex: return dropIndex(op);
      case OpKind::kVacuum: return vacuum();
      case OpKind::kDeleteKey: return deleteKey(op, report);
      case OpKind::kUpdateKey: return updateKey(op, report);
      case OpKind::kDeleteQuery: return deleteQuery(op, report);
      case OpKind::kUpdateQuery: return updateQuery(op, report);
      case OpKind::kDeleteTicks: return changeTicks(op, report);
      case OpKind::kUpdateTicks: return changeTicks(op, report);
      case OpKind::kUpsert: return upsert(op, report);
      case OpKind::kDeleteRecord: return deleteRecord(op, report);
      case OpKind::kDropTable: return dropTable(op);
      case OpKind::kCount: break;
    }
    return {};
  }

  bool inTransaction() const { return atBegin_.has_value(); }
  const Model& model() const { return m_; }

  // Closes the database and checks the file.
  Status Finish() {
    if (inTransaction()) {
      if (Status st = commit(); !st) return st;
    }
    if (Status st = db_->Close(); !st) return Fail(Error::Wrap("close: ", st.error()));
    db_.reset();
    return check();
  }

 private:
  // Runs `f` with the typed table of the current shape and returns what it returns.
  template <class F>
  auto withShape(F&& f) {
    switch (m_.shape) {
      case 0: return f(std::get<0>(tables_));
      case 1: return f(std::get<1>(tables_));
      case 2: return f(std::get<2>(tables_));
      default: return f(std::get<3>(tables_));
    }
  }

  // UseTable of shape `k` on "t" (and of "ts"), after an open or a rollback.
  template <int K>
  Status use() {
    Result<Table<typename ShapeOf<K>::type>> t = UseTable<typename ShapeOf<K>::type>(*db_, "t");
    if (!t) return Fail(Error::Wrap("use table t: ", t.error()));
    std::get<K>(tables_).emplace(std::move(*t));
    return {};
  }
  Status useCurrent() {
    std::get<0>(tables_).reset();
    std::get<1>(tables_).reset();
    std::get<2>(tables_).reset();
    std::get<3>(tables_).reset();
    Status st = m_.shape == 0   ? use<0>()
                : m_.shape == 1 ? use<1>()
                : m_.shape == 2 ? use<2>()
                                : use<3>();
    if (!st) return st;
    Result<Table<Tick>> ts = UseTable<Tick>(*db_, "ts");
    if (!ts) return Fail(Error::Wrap("use table ts: ", ts.error()));
    ticks_.emplace(std::move(*ts));
    return {};
  }

  Status open() {
    OpenOptions options;
    options.fileSystem = &fs_;
    options.cacheBytes = std::size_t{64} * 16384;  // small: pages are evicted and read back
    Result<DB> db = Open(kPath, options);
    if (!db) return Fail(Error::Wrap("open: ", db.error()));
    db_ = std::make_unique<DB>(std::move(*db));
    return useCurrent();
  }

  Status commitAll() {
    if (Status st = db_->Commit(); !st) return Fail(Error::Wrap("commit: ", st.error()));
    return {};
  }

  Status check() {
    Result<cli::check::CheckReport> r = cli::check::CheckFile(kPath, fs_);
    if (!r) return Fail(Error::Wrap("check: ", r.error()));
    if (!r->problems.empty()) {
      std::string all = "check finds problems:";
      for (const std::string& p : r->problems) all += "\n  " + p;
      return Fail(all);
    }
    return {};
  }

  // Makes a record of the current shape with the operation's key and values, hands it to
  // `store` (an Insert or an Upsert of the typed table) and sets `gotKey` to the key the
  // record holds afterwards (the automatic key when it was 0).
  template <class Store>
  Status storeRecord(const Operation& op, std::uint64_t& gotKey, Store&& store) {
    return withShape([&](auto& table) -> Status {
      using R = RecordOf<std::decay_t<decltype(*table)>>;
      R r;
      r.ID = op.key;
      for (int c = 0; c < kColumns; ++c) {
        if (op.values[static_cast<std::size_t>(c)]) SetField(r, c, *op.values[static_cast<std::size_t>(c)]);
      }
      Status st = store(table, &r);
      gotKey = r.ID;
      return st;
    });
  }

  Status insert(const Operation& op, OperationsReport& report) {
    const bool duplicate = op.key != 0 && m_.rows.contains(op.key);
    const std::uint64_t expectKey = op.key != 0 ? op.key : m_.AutoKey();
    std::uint64_t gotKey = 0;
    Status st = storeRecord(op, gotKey, [](auto& table, auto* r) { return table->Insert(r); });
    if (duplicate) {
      if (st) return Fail("a duplicate key was stored");
      ++report.refused;
      return {};
    }
    if (!st) return Fail(Error::Wrap("insert: ", st.error()));
    if (gotKey != expectKey) {
      return Fail("insert gave key " + std::to_string(gotKey) + ", expected " +
                  std::to_string(expectKey));
    }
    m_.rows[expectKey] = op.values;
    ++report.inserted;
    return {};
  }

  Status insertTick(const Operation& op, OperationsReport& report) {
    Tick t;
    t.TS = op.tick.ts;
    t.V = op.tick.v;
    t.Tag = op.tick.tag;
    if (Status st = ticks_->Insert(&t); !st) return Fail(Error::Wrap("insert tick: ", st.error()));
    TickRow row = op.tick;
    if (row.ts == 0) row.ts = m_.tickCount + 1;
    if (t.TS != row.ts) {
      return Fail("tick insert gave TS " + std::to_string(t.TS) + ", expected " + std::to_string(row.ts));
    }
    m_.ticks.push_back(row);
    ++m_.tickCount;
    ++report.inserted;
    return {};
  }

  Status begin() {
    if (inTransaction()) {
      if (db_->Begin()) return Fail("a second Begin succeeded");
      return {};
    }
    if (Status st = db_->Begin(); !st) return Fail(Error::Wrap("begin: ", st.error()));
    atBegin_ = m_;
    return {};
  }

  Status commit() {
    if (Status st = db_->Commit(); !st) return Fail(Error::Wrap("commit: ", st.error()));
    atBegin_.reset();
    return {};
  }

  Status rollback(OperationsReport& report) {
    if (!inTransaction()) {
      if (db_->Rollback()) return Fail("a Rollback outside a transaction succeeded");
      return {};
    }
    if (Status st = db_->Rollback(); !st) return Fail(Error::Wrap("rollback: ", st.error()));
    m_ = *atBegin_;
    atBegin_.reset();
    ++report.rollbacks;
    return useCurrent();
  }

  Status reopen(const Operation& op, OperationsReport& report) {
    if (inTransaction()) {
      if (op.closeInTransaction) {
        m_ = *atBegin_;  // closing rolls the open transaction back
        atBegin_.reset();
      } else if (Status st = commit(); !st) {
        return st;
      }
    }
    std::get<0>(tables_).reset();
    std::get<1>(tables_).reset();
    std::get<2>(tables_).reset();
    std::get<3>(tables_).reset();
    ticks_.reset();
    if (Status st = db_->Close(); !st) return Fail(Error::Wrap("close: ", st.error()));
    db_.reset();
    if (Status st = check(); !st) return st;
    ++report.reopens;
    return open();
  }

  Status useShape(int shape) {
    // Each column added or dropped is one schema version.
    for (int c = 0; c < kColumns; ++c) {
      if (ShapeMaps(m_.shape, c) != ShapeMaps(shape, c)) ++m_.versions;
    }
    m_.shape = shape;
    return useCurrent();
  }

  Status createIndex(const Operation& op) {
    const std::string name =
        std::string("i_") + kSpecs[static_cast<std::size_t>(op.col)].name + std::to_string(op.indexType);
    const bool exists = std::find(m_.indexes.begin(), m_.indexes.end(), name) != m_.indexes.end();
    Status st = withShape([&](auto& table) -> Status {
      return table->CreateIndex(name, kSpecs[static_cast<std::size_t>(op.col)].name, op.indexType);
    });
    if (exists) {
      if (st) return Fail("index " + name + " was declared twice");
      return {};
    }
    if (!st) return Fail(Error::Wrap("create index: ", st.error()));
    m_.indexes.push_back(name);
    return {};
  }

  // Drops a declared index, which queries then no longer use; the primary index is
  // refused. Inside a transaction a rollback brings the index back with the model.
  Status dropIndex(const Operation& op) {
    const bool primary = op.which >= m_.indexes.size();
    const std::string name = primary ? "pk_t" : m_.indexes[op.which];
    Status st = withShape([&](auto& table) -> Status { return table->DropIndex(name); });
    if (primary) {
      if (st || !Is(st.error(), core::ErrDropPrimaryIndex)) {
        return Fail("dropping the primary index was not refused as such");
      }
      return {};
    }
    if (!st) return Fail(Error::Wrap("drop index: ", st.error()));
    m_.indexes.erase(m_.indexes.begin() + static_cast<std::ptrdiff_t>(op.which));
    return {};
  }

  // Vacuums: refused inside a transaction, otherwise the content stays as the model has
  // it and the typed tables go on working.
  Status vacuum() {
    Status st = db_->Vacuum();
    if (inTransaction()) {
      if (st || !Is(st.error(), core::pool::ErrTransactionOpen)) {
        return Fail("a vacuum inside a transaction was not refused as such");
      }
      return {};
    }
    if (!st) return Fail(Error::Wrap("vacuum: ", st.error()));
    return {};
  }

  // Upserts a record of the current shape: an update of the row of a held key (the
  // shape's columns take the record's values, columns outside the shape are not in the
  // rewritten row), an insert otherwise, under the automatic key when the key is 0.
  Status upsert(const Operation& op, OperationsReport& report) {
    const bool held = op.key != 0 && m_.rows.contains(op.key);
    const std::uint64_t expectKey = op.key != 0 ? op.key : m_.AutoKey();
    std::uint64_t gotKey = 0;
    Status st = storeRecord(op, gotKey, [](auto& table, auto* r) { return table->Upsert(r); });
    if (!st) return Fail(Error::Wrap("upsert: ", st.error()));
    if (gotKey != expectKey) {
      return Fail("upsert gave key " + std::to_string(gotKey) + ", expected " +
                  std::to_string(expectKey));
    }
    m_.rows[expectKey] = op.values;
    ++(held ? report.updated : report.inserted);
    return {};
  }

  // Deletes the record of a key through the mapping layer: true when the model holds it.
  Status deleteRecord(const Operation& op, OperationsReport& report) {
    Result<bool> removed = withShape([&](auto& table) { return table->Delete(op.key); });
    if (!removed) return Fail(Error::Wrap("delete record: ", removed.error()));
    const bool held = m_.rows.contains(op.key);
    if (*removed != held) {
      return Fail(std::string("delete record returned ") + (*removed ? "true" : "false") +
                  ", the model " + (held ? "holds the key" : "does not"));
    }
    if (held) {
      m_.rows.erase(op.key);
      m_.deleted.push_back(op.key);
      ++report.deleted;
    }
    return {};
  }

  // Drops "t" (with its indexes and schema history) or "ts", checks that the typed table
  // over it refuses an insert as dropped, and declares it again, empty. Inside a
  // transaction a rollback brings the old table back with the model.
  Status dropTable(const Operation& op) {
    const char* name = op.which == 0 ? "t" : "ts";
    if (Status st = DropTable(*db_, name); !st) return Fail(Error::Wrap("drop table: ", st.error()));
    Status refused = {};
    if (op.which == 0) {
      refused = withShape([&](auto& table) -> Status {
        RecordOf<std::decay_t<decltype(*table)>> r;
        return table->Insert(&r);
      });
      m_.rows.clear();
      m_.deleted.clear();
      m_.indexes.clear();
      m_.versions = 1;
    } else {
      Tick t;
      refused = ticks_->Insert(&t);
      m_.ticks.clear();
      m_.tickCount = 0;
    }
    if (refused || !Is(refused.error(), core::ErrTableDropped)) {
      return Fail("an insert into a dropped table was not refused as such");
    }
    return useCurrent();
  }

  // The model's answer to a query on "t": keys of the matching rows in the query's order,
  // offset and limited.
  std::vector<std::uint64_t> expected(const std::vector<Cond>& conds, const TypedQuery& q,
                                      bool typed) const {
    std::vector<std::uint64_t> keys;
    for (const auto& [key, cells] : m_.rows) {
      bool ok = true;
      for (const Cond& c : conds) ok = ok && Eval(c, key, cells, typed);
      if (ok) keys.push_back(key);
    }
    if (q.order) {
      const int col = q.order->first;
      const bool desc = q.order->second;
      std::stable_sort(keys.begin(), keys.end(), [&](std::uint64_t a, std::uint64_t b) {
        const auto& va = m_.rows.at(a)[static_cast<std::size_t>(col)];
        const auto& vb = m_.rows.at(b)[static_cast<std::size_t>(col)];
        // A row without the value orders first, ascending or descending.
        if (!va || !vb) return !va && vb;
        const int c = CompareVals(col, *va, *vb, typed);
        return desc ? c > 0 : c < 0;
      });
      const auto off = static_cast<std::size_t>(std::max<std::int64_t>(q.offset, 0));
      keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min(off, keys.size())));
      if (q.limit > 0 && keys.size() > static_cast<std::size_t>(q.limit)) {
        keys.resize(static_cast<std::size_t>(q.limit));
      }
    }
    return keys;
  }

  static std::string Keys(const std::vector<std::uint64_t>& keys) {
    std::string s;
    for (std::size_t i = 0; i < keys.size() && i < 40; ++i) s += (i ? " " : "") + std::to_string(keys[i]);
    if (keys.size() > 40) s += " ... (" + std::to_string(keys.size()) + ")";
    return s;
  }

  // Compares returned keys with the model's, in order when the query orders them, as
  // sets otherwise.
  static Status compareKeys(std::vector<std::uint64_t> got, std::vector<std::uint64_t> want,
                            bool ordered) {
    if (!ordered) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    if (got != want) return Fail("rows " + Keys(got) + "\n  expected " + Keys(want));
    return {};
  }

  // Compares the values of one returned row of "t" with the model's.
  Status compareRow(std::uint64_t key, const Cells& got, const std::vector<int>& cols) const {
    auto it = m_.rows.find(key);
    if (it == m_.rows.end()) return Fail("row " + std::to_string(key) + " is not in the model");
    for (int c : cols) {
      const auto& want = it->second[static_cast<std::size_t>(c)];
      const auto& have = got[static_cast<std::size_t>(c)];
      if (have != want) {
        return Fail("row " + std::to_string(key) + " column " + kSpecs[static_cast<std::size_t>(c)].name +
                    " is " + ValText(have) + ", expected " + ValText(want));
      }
    }
    return {};
  }

  Status typedQuery(const Operation& op, OperationsReport& report) {
    const TypedQuery& q = op.typed;
    ++report.queries;
    return withShape([&](auto& table) -> Status {
      using R = RecordOf<std::decay_t<decltype(*table)>>;
      kyvo::Query<R> query = table->Query();
      for (const Cond& w : q.wheres) {
        query.Where(CondColumn(w.col, true), kOpWords[static_cast<std::size_t>(w.op)], w.value);
      }
      const std::vector<std::uint64_t> want = expected(q.wheres, q, /*typed=*/true);
      if (q.count) {
        Result<std::uint64_t> n = query.Count();
        if (!n) return Fail(Error::Wrap("count: ", n.error()));
        if (*n != want.size()) {
          return Fail("count " + std::to_string(*n) + ", expected " + std::to_string(want.size()));
        }
        return {};
      }
      if (q.order) {
        query.OrderBy(kSpecs[static_cast<std::size_t>(q.order->first)].name, q.order->second);
        query.OrderBy("ID");
        query.Limit(q.limit).Offset(q.offset);
      }
      Result<std::vector<R>> found = query.Find();
      if (!found) return Fail(Error::Wrap("find: ", found.error()));
      std::vector<std::uint64_t> got;
      for (const R& r : *found) got.push_back(r.ID);
      if (Status st = compareKeys(got, want, q.order.has_value()); !st) return st;
      std::vector<int> cols;
      for (int c : kShapeCols[static_cast<std::size_t>(m_.shape)]) {
        if (c >= 0) cols.push_back(c);
      }
      for (const R& r : *found) {
        for (int c : cols) {
          // A record field without a stored value reads as its zero.
          const auto& want = m_.rows.at(r.ID)[static_cast<std::size_t>(c)];
          const Val have = FieldOf(r, c);
          const Val zero = c == kS ? Val(std::string()) : Val(std::int64_t{0});
          if (have != (want ? *want : zero)) {
            return Fail("record " + std::to_string(r.ID) + " field " +
                        kSpecs[static_cast<std::size_t>(c)].name + " is " + ValText(have) +
                        ", expected " + ValText(want ? *want : zero));
          }
        }
      }
      return {};
    });
  }

  Status engineQuery(const Operation& op, OperationsReport& report) {
    ++report.queries;
    const TypedQuery& q = op.typed;
    core::Table* t = kyvo::internal::CoreDB(*db_).FindTable("t");
    if (t == nullptr) return Fail("table t is missing");
    std::vector<core::ResultRow> rows;
    {
      core::Query query(*t);
      if (op.hasCond) query.Where(ToEngine(op.cond));
      if (q.order) {
        query.OrderBy(kSpecs[static_cast<std::size_t>(q.order->first)].name, q.order->second);
        query.OrderBy("_id");
        query.Limit(q.limit).Offset(q.offset);
      }
      auto latch = kyvo::internal::CoreDB(*db_).handle().Lock();
      Result<std::vector<core::ResultRow>> found = query.Find();
      if (!found) return Fail(Error::Wrap("engine find: ", found.error()));
      rows = std::move(*found);
    }
    std::vector<Cond> conds;
    if (op.hasCond) conds.push_back(op.cond);
    const std::vector<std::uint64_t> want = expected(conds, q, /*typed=*/false);
    std::vector<std::uint64_t> got;
    std::vector<int> cols;
    for (int c : kShapeCols[static_cast<std::size_t>(m_.shape)]) {
      if (c >= 0) cols.push_back(c);
    }
    for (const core::ResultRow& row : rows) {
      const Value* id = core::findFieldValue(row, "_id");
      const std::uint64_t* key = id == nullptr ? nullptr : std::get_if<std::uint64_t>(id);
      if (key == nullptr) return Fail("an engine row has no _id");
      got.push_back(*key);
      Cells cells;
      for (int c : cols) {
        const Value* v = core::findFieldValue(row, kSpecs[static_cast<std::size_t>(c)].name);
        if (v != nullptr) cells[static_cast<std::size_t>(c)] = FromEngine(c, *v);
      }
      if (Status st = compareRow(*key, cells, cols); !st) return st;
    }
    return compareKeys(got, want, q.order.has_value());
  }

  Status tickQuery(const Operation& op, OperationsReport& report) {
    ++report.queries;
    kyvo::Query<Tick> query = ticks_->Query();
    static constexpr std::array<const char*, 3> kNames = {"V", "Tag", "_ts"};
    for (const Cond& w : op.typed.wheres) {
      query.Where(kNames[static_cast<std::size_t>(w.col)], kOpWords[static_cast<std::size_t>(w.op)],
                  w.value);
    }
    std::vector<TickRow> want;
    for (const TickRow& r : m_.ticks) {
      if (TickMatches(op.typed.wheres, r)) want.push_back(r);
    }
    // The count agrees (with no comparison it is the table's live-row count).
    Result<std::uint64_t> n = query.Count();
    if (!n) return Fail(Error::Wrap("tick count: ", n.error()));
    if (*n != want.size()) {
      return Fail("tick count " + std::to_string(*n) + ", expected " + std::to_string(want.size()));
    }
    Result<std::vector<Tick>> found = query.Find();
    if (!found) return Fail(Error::Wrap("tick find: ", found.error()));
    std::vector<TickRow> got;
    for (const Tick& t : *found) got.push_back(TickRow{t.TS, t.V, t.Tag});
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got != want) {
      auto text = [](const std::vector<TickRow>& rows) {
        std::string out;
        for (std::size_t i = 0; i < rows.size() && i < 20; ++i) {
          out += " (" + std::to_string(rows[i].ts) + " " + std::to_string(rows[i].v) + " \"" +
                 rows[i].tag + "\")";
        }
        return out + (rows.size() > 20 ? " ... " + std::to_string(rows.size()) + " rows" : "");
      };
      return Fail("tick query returned" + text(got) + "\n  expected" + text(want));
    }
    return {};
  }

  // Whether the row `r` of "ts" passes every comparison of `wheres`.
  static bool TickMatches(const std::vector<Cond>& wheres, const TickRow& r) {
    for (const Cond& w : wheres) {
      int c = 0;
      if (w.col == 0) c = CompareNumbers(std::int64_t{r.v}, *NumberOf(w.value));
      if (w.col == 1) c = r.tag.compare(std::get<std::string>(w.value));
      if (w.col == 2) c = CompareNumbers(r.ts, *NumberOf(w.value));
      if (!Holds(w.op, c)) return false;
    }
    return true;
  }

  // --- Changes through the engine ---------------------------------------------------

  // The value of column `col` of "t" as the engine takes it (types.h value kinds).
  static Value EngineValue(int col, const Val& v) {
    if (col == kS) return ToBytes(std::get<std::string>(v));
    const std::int64_t n = std::get<std::int64_t>(v);
    switch (col) {
      case kA: return static_cast<std::int32_t>(n);
      case kB: return static_cast<std::int16_t>(n);
      case kC: return static_cast<std::uint64_t>(n);
      default: return static_cast<std::uint8_t>(n);
    }
  }

  // `values` with the value named `name` set to `v` (added when absent).
  static void SetNamed(std::vector<core::types::FieldValue>& values, const std::string& name,
                       Value v) {
    for (core::types::FieldValue& f : values) {
      if (f.FieldName == name) {
        f.Value = std::move(v);
        return;
      }
    }
    values.push_back(core::types::FieldValue{name, std::move(v)});
  }

  // A stored image of "t" re-encoded under the active version, with column `col` set to
  // `v` (col < 0: none) and the key set to `key` (none: kept). What an update writes.
  static Bytes Rewrite(const core::Table& t, std::span<const std::uint8_t> image, int col,
                       const Val& v, std::optional<std::uint64_t> key) {
    std::vector<core::types::FieldValue> values = t.deserializeRow(image);
    if (key) SetNamed(values, "_id", *key);
    if (col >= 0) SetNamed(values, kSpecs[static_cast<std::size_t>(col)].name, EngineValue(col, v));
    return t.serializeRow(values);
  }

  // The model's cells of a row that an update rewrote under the current shape: the
  // shape's columns keep their values (zero where the row had none), `col` (>= 0) takes
  // `v`, columns outside the shape lose theirs.
  Cells Rewritten(const Cells& old, int col, const Val& v) const {
    Cells out;
    for (int c : kShapeCols[static_cast<std::size_t>(m_.shape)]) {
      if (c < 0) continue;
      const auto i = static_cast<std::size_t>(c);
      const Val zero = c == kS ? Val(std::string()) : Val(std::int64_t{0});
      out[i] = c == col ? v : old[i].value_or(zero);
    }
    return out;
  }

  core::Table* engineTable(const char* name) {
    return kyvo::internal::CoreDB(*db_).FindTable(name);
  }

  // The row of `key` in "t" through FindRowByKey, compared with the model: its number
  // and image, or none when the model holds no such key.
  Result<std::optional<std::pair<std::uint64_t, Bytes>>> findKey(core::Table& t,
                                                                 std::uint64_t key) {
    std::array<std::uint8_t, 8> keyBytes;
    StoreBE64(keyBytes.data(), key);
    std::optional<std::pair<std::uint64_t, Bytes>> row;
    {
      Result<std::optional<core::index::RowRef>> found = t.FindRowByKey(keyBytes);
      if (!found) return Fail(Error::Wrap("find row by key: ", found.error()));
      if (found->has_value()) {
        const std::span<const std::uint8_t> stored = (*found)->stored;
        if (stored.size() < 8) return Fail("a found row is shorter than its number");
        row.emplace(LoadBE64(stored.data()), Bytes(stored.begin() + 8, stored.end()));
      }
    }
    const bool held = m_.rows.contains(key);
    if (row.has_value() != held) {
      return Fail("key " + std::to_string(key) + (held ? " is not found" : " is found") +
                  ", the model " + (held ? "holds it" : "does not"));
    }
    if (!row) return row;
    // The found image holds the model's values.
    std::vector<int> cols;
    Cells cells;
    const std::vector<core::types::FieldValue> values = t.deserializeRow(row->second);
    for (int c : kShapeCols[static_cast<std::size_t>(m_.shape)]) {
      if (c < 0) continue;
      cols.push_back(c);
      for (const core::types::FieldValue& f : values) {
        if (f.FieldName == kSpecs[static_cast<std::size_t>(c)].name) {
          cells[static_cast<std::size_t>(c)] = FromEngine(c, f.Value);
        }
      }
    }
    if (Status st = compareRow(key, cells, cols); !st) return Fail(st.error());
    return row;
  }

  Status deleteKey(const Operation& op, OperationsReport& report) {
    core::Table* t = engineTable("t");
    if (t == nullptr) return Fail("table t is missing");
    Result<std::optional<std::pair<std::uint64_t, Bytes>>> row = findKey(*t, op.key);
    if (!row) return Fail(row.error());
    if (!*row) return {};
    if (Status st = t->DeleteRow((*row)->first, (*row)->second); !st) {
      return Fail(Error::Wrap("delete row: ", st.error()));
    }
    m_.rows.erase(op.key);
    m_.deleted.push_back(op.key);
    ++report.deleted;
    return {};
  }

  Status updateKey(const Operation& op, OperationsReport& report) {
    core::Table* t = engineTable("t");
    if (t == nullptr) return Fail("table t is missing");
    Result<std::optional<std::pair<std::uint64_t, Bytes>>> row = findKey(*t, op.key);
    if (!row) return Fail(row.error());
    if (!*row) return {};
    const auto& [pk, image] = **row;
    const int col = op.newKey ? -1 : op.col;
    const Bytes next = Rewrite(*t, image, col, op.setValue, op.newKey);
    Result<std::uint64_t> moved = t->UpdateRow(pk, image, next);
    const std::uint64_t key = op.newKey.value_or(op.key);
    if (key != op.key && m_.rows.contains(key)) {
      if (moved) return Fail("a key change onto a held key succeeded");
      if (!Is(moved.error(), core::index::btree::ErrDuplicateKey)) {
        return Fail(Error::Wrap("key change onto a held key: ", moved.error()));
      }
      ++report.refused;
      return {};
    }
    if (!moved) return Fail(Error::Wrap("update row: ", moved.error()));
    if (*moved != pk) ++report.moved;
    Cells cells = Rewritten(m_.rows.at(op.key), col, op.setValue);
    m_.rows.erase(op.key);
    m_.rows[key] = std::move(cells);
    if (key != op.key) m_.deleted.push_back(op.key);
    ++report.updated;
    return {};
  }

  // An engine query on "t" with the operation's condition, order, limit and offset.
  static core::Query EngineQuery(core::Table& t, const Operation& op) {
    core::Query query(t);
    if (op.hasCond) query.Where(ToEngine(op.cond));
    if (op.typed.order) {
      query.OrderBy(kSpecs[static_cast<std::size_t>(op.typed.order->first)].name,
                    op.typed.order->second);
      query.OrderBy("_id");
      query.Limit(op.typed.limit).Offset(op.typed.offset);
    }
    return query;
  }

  Status deleteQuery(const Operation& op, OperationsReport& report) {
    core::Table* t = engineTable("t");
    if (t == nullptr) return Fail("table t is missing");
    std::vector<Cond> conds;
    if (op.hasCond) conds.push_back(op.cond);
    const std::vector<std::uint64_t> want = expected(conds, op.typed, /*typed=*/false);
    Result<std::uint64_t> n = EngineQuery(*t, op).Delete();
    if (!n) return Fail(Error::Wrap("engine delete: ", n.error()));
    if (*n != want.size()) {
      return Fail("deleted " + std::to_string(*n) + " rows, expected " + Keys(want));
    }
    for (std::uint64_t key : want) {
      m_.rows.erase(key);
      m_.deleted.push_back(key);
    }
    report.deleted += want.size();
    return {};
  }

  Status updateQuery(const Operation& op, OperationsReport& report) {
    core::Table* t = engineTable("t");
    if (t == nullptr) return Fail("table t is missing");
    std::vector<Cond> conds;
    if (op.hasCond) conds.push_back(op.cond);
    const std::vector<std::uint64_t> want = expected(conds, op.typed, /*typed=*/false);
    Result<std::uint64_t> n =
        EngineQuery(*t, op).Update([&](std::span<const std::uint8_t> image)
                                       -> Result<std::optional<Bytes>> {
          return std::optional<Bytes>(Rewrite(*t, image, op.col, op.setValue, std::nullopt));
        });
    if (!n) return Fail(Error::Wrap("engine update: ", n.error()));
    if (*n != want.size()) {
      return Fail("updated " + std::to_string(*n) + " rows, expected " + Keys(want));
    }
    for (std::uint64_t key : want) m_.rows[key] = Rewritten(m_.rows.at(key), op.col, op.setValue);
    report.updated += want.size();
    return {};
  }

  // Deletes, or sets one column of, the rows of "ts" its comparisons select.
  Status changeTicks(const Operation& op, OperationsReport& report) {
    core::Table* t = engineTable("ts");
    if (t == nullptr) return Fail("table ts is missing");
    core::Query query(*t);
    std::vector<core::ConditionPtr> cmps;
    for (const Cond& w : op.typed.wheres) {
      const auto i = static_cast<std::size_t>(w.col);
      cmps.push_back(EngineComparison(kTickNames[i], kTickTypes[i], w.op, w.value));
    }
    if (cmps.size() == 1) query.Where(cmps[0]);
    if (cmps.size() > 1) query.Where(core::And(std::move(cmps)));
    std::size_t want = 0;
    std::size_t moving = 0;  // rows whose time key changes: they are numbered anew
    for (const TickRow& r : m_.ticks) {
      if (!TickMatches(op.typed.wheres, r)) continue;
      ++want;
      if (op.col == 2 && r.ts != static_cast<std::uint64_t>(std::get<std::int64_t>(op.setValue))) {
        ++moving;
      }
    }
    Result<std::uint64_t> n = 0;
    if (op.kind == OpKind::kDeleteTicks) {
      n = query.Delete();
    } else {
      const auto i = static_cast<std::size_t>(op.col);
      const Value v = op.col == 0   ? Value(static_cast<std::int32_t>(std::get<std::int64_t>(op.setValue)))
                      : op.col == 1 ? Value(ToBytes(std::get<std::string>(op.setValue)))
                                    : Value(static_cast<std::uint64_t>(std::get<std::int64_t>(op.setValue)));
      n = query.Update([&](std::span<const std::uint8_t> image) -> Result<std::optional<Bytes>> {
        std::vector<core::types::FieldValue> values = t->deserializeRow(image);
        SetNamed(values, kTickNames[i], v);
        return std::optional<Bytes>(t->serializeRow(values));
      });
    }
    if (!n) return Fail(Error::Wrap("tick change: ", n.error()));
    if (*n != want) {
      return Fail("changed " + std::to_string(*n) + " ticks, expected " + std::to_string(want));
    }
    std::vector<TickRow> kept;
    for (TickRow& r : m_.ticks) {
      if (!TickMatches(op.typed.wheres, r)) {
        kept.push_back(std::move(r));
        continue;
      }
      if (op.kind == OpKind::kDeleteTicks) continue;
      if (op.col == 0) r.v = static_cast<std::int32_t>(std::get<std::int64_t>(op.setValue));
      if (op.col == 1) r.tag = std::get<std::string>(op.setValue);
      if (op.col == 2) r.ts = static_cast<std::uint64_t>(std::get<std::int64_t>(op.setValue));
      kept.push_back(std::move(r));
    }
    m_.ticks = std::move(kept);
    m_.tickCount += moving;
    (op.kind == OpKind::kDeleteTicks ? report.deleted : report.updated) += want;
    report.moved += moving;
    return {};
  }

  testing::MemoryFileSystem fs_;
  std::unique_ptr<DB> db_;
  std::tuple<std::optional<Table<Shape0>>, std::optional<Table<Shape1>>,
             std::optional<Table<Shape2>>, std::optional<Table<Shape3>>>
      tables_;
  std::optional<Table<Tick>> ticks_;
  Model m_;
  std::optional<Model> atBegin_;
};

}  // namespace ops

Result<OperationsReport> RunOperations(ChoiceSource& choices, std::size_t maxOperations) {
  OperationsReport report;
  ops::Harness h;
  if (Status st = h.Start(); !st) return Fail(Error::Wrap("start: ", st.error()));
  ops::Generator gen(choices);
  std::vector<std::string> trail;  // the last operations, for the failure message
  while (report.operations < maxOperations && !choices.Done()) {
    const ops::Operation op = gen.Next(h.model(), h.inTransaction());
    trail.push_back(op.Text());
    if (trail.size() > 12) trail.erase(trail.begin());
    ++report.operations;
    if (Status st = h.Apply(op, report); !st) {
      std::string msg = "step " + std::to_string(report.operations) + ": " + op.Text() + ": " +
                        st.error().message() + "\n  last operations:";
      for (const std::string& t : trail) msg += "\n    " + t;
      return Fail(msg);
    }
  }
  if (Status st = h.Finish(); !st) return Fail(Error::Wrap("finish: ", st.error()));
  return report;
}

Result<OperationsReport> RunOperationsInput(std::span<const std::uint8_t> input) {
  ByteChoices choices(input);
  return RunOperations(choices, kMaxInputOperations);
}

}  // namespace kyvo::fuzz
