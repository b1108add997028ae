// Helpers for end-to-end query tests: run a query through the planner or as a full scan,
// filter a table's stored rows by a condition the way a full scan does, read one column
// of the result rows, order values by a plain model of their column type, and compare
// long sequences with a short report.
#ifndef KYVO_TESTING_QUERY_ROWS_H_
#define KYVO_TESTING_QUERY_ROWS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/types/types.h"

namespace kyvo::testing {

// -1, 0 or 1 as value `a` of a column of type `t` orders before, with or after `b`,
// worked out plainly from the numbers and bytes (the model queries are held against):
// integer columns as numbers, int8 and int64 unsigned and int16 and int32 signed unless
// `order` asks for the other signedness; byte columns bytewise over the bytes a slot
// holds for the value (cut to the column's width) with trailing zero bytes dropped.
inline int ModelCompare(core::types::FieldType t, const Value& a, const Value& b,
                        core::types::NumberOrder order = core::types::NumberOrder::kOfType) {
  auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (t >= 1 && t <= 4) {
    // The value's bits, zero-extended, and the column's width in bits.
    auto bits = [](const Value& v) -> std::uint64_t {
      if (const auto* x = std::get_if<std::uint8_t>(&v)) return *x;
      if (const auto* x = std::get_if<std::int16_t>(&v)) return static_cast<std::uint16_t>(*x);
      if (const auto* x = std::get_if<std::int32_t>(&v)) return static_cast<std::uint32_t>(*x);
      return std::get<std::uint64_t>(v);
    };
    const int width = t == 1 ? 8 : t == 2 ? 16 : t == 3 ? 32 : 64;
    const bool isSigned = order == core::types::NumberOrder::kOfType
                              ? (t == 2 || t == 3)
                              : order == core::types::NumberOrder::kSigned;
    const std::uint64_t x = bits(a), y = bits(b);
    if (!isSigned) return three(x, y);
    auto signedValue = [width](std::uint64_t u) {
      const int shift = 64 - width;
      return static_cast<std::int64_t>(u << shift) >> shift;
    };
    return three(signedValue(x), signedValue(y));
  }
  auto text = [t](const Value& v) {
    Bytes b = std::get<Bytes>(v);
    b.resize(std::min<std::size_t>(b.size(), core::types::GetSize(t)));
    while (!b.empty() && b.back() == 0) b.pop_back();
    return b;
  };
  const Bytes x = text(a), y = text(b);
  return x < y ? -1 : (y < x ? 1 : 0);
}

// The rows `q.Find()` returns; a failed query fails the test and gives no rows.
inline std::vector<core::ResultRow> FindRows(const core::Query& q) {
  auto rows = q.Find();
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? std::move(*rows) : std::vector<core::ResultRow>{};
}

// The rows a full scan of `q`'s table yields for `q`'s whole condition, in data page
// key order, bypassing the planner.
inline std::vector<core::ResultRow> FullScanRows(const core::Query& q) {
  std::vector<core::ResultRow> rows;
  Status st = q.fullTableScan([&](std::uint64_t, std::span<const std::uint8_t> image) {
    rows.push_back(q.table().deserializeRow(image));
    return true;
  });
  EXPECT_TRUE(st) << st.error().message();
  return rows;
}

// Every stored row (8-byte big-endian pk + row image) of `table`'s primary or time index,
// read as a full scan reads them: data pages in key order, rows in page order.
inline std::vector<Bytes> StoredRows(const core::Table& table) {
  const core::IndexMeta* m = table.indexMeta().primaryIndex();
  core::index::IndexHandler* h =
      m == nullptr ? nullptr : core::index::Compose().GetHandler(m->IndexType);
  if (h != nullptr) {
    std::vector<Bytes> rows;
    Result<std::vector<core::page::PageID>> ids = h->GetDataPageIDs(table.handle(), m->EntryPage);
    if (!ids) {
      ADD_FAILURE() << "data pages of " << table.Name() << ": " << ids.error().message();
      return {};
    }
    for (core::page::PageID id : *ids) {
      for (Bytes& r : h->ReadDataPageRows(table.handle(), id)) rows.push_back(std::move(r));
    }
    return rows;
  }
  ADD_FAILURE() << "table without a primary or time index";
  return {};
}

// The pks of the rows in `stored` whose image satisfies `cond`, in order: what a full
// scan with `cond` returns, without reading the pages again for every condition.
inline std::vector<std::uint64_t> MatchingPKs(const std::vector<Bytes>& stored,
                                              const core::ConditionPtr& cond,
                                              const core::Table& table) {
  std::vector<std::uint64_t> pks;
  for (const Bytes& r : stored) {
    if (r.size() < 8) continue;
    if (cond->Match(std::span<const std::uint8_t>(r).subspan(8), table)) {
      pks.push_back(LoadBE64(r.data()));
    }
  }
  return pks;
}

// The unsigned 64-bit values of column `name` in `rows`; a row without one fails the
// test and is left out.
inline std::vector<std::uint64_t> U64Column(const std::vector<core::ResultRow>& rows,
                                            std::string_view name) {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  for (const core::ResultRow& r : rows) {
    const Value* v = core::findFieldValue(r, name);
    if (v == nullptr || !std::holds_alternative<std::uint64_t>(*v)) {
      ADD_FAILURE() << "row without a uint64 " << name;
      continue;
    }
    out.push_back(std::get<std::uint64_t>(*v));
  }
  return out;
}

// Whether `got` equals `want` element by element; on a difference, reports both sizes
// and the first position that differs instead of printing thousands of elements.
template <typename T>
::testing::AssertionResult SameSequence(const std::vector<T>& got, const std::vector<T>& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os << "got " << got.size() << " elements, want " << want.size() << "; first difference at " << i;
  if (i < got.size()) os << ", got " << got[i];
  if (i < want.size()) os << ", want " << want[i];
  return ::testing::AssertionFailure() << os.str();
}

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_QUERY_ROWS_H_
