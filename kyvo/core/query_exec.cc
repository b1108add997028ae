// Query execution: index range scans and full scans, in-memory sorting, offset, limit
// and projection.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/query.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"

namespace kyvo::core {
namespace {

template <typename T>
int Compare3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

index::KeyBound Bound(const std::optional<Bytes>& key) {
  if (!key) return std::nullopt;
  return index::ByteView(*key);
}

}  // namespace

const kyvo::Value* findFieldValue(const ResultRow& row, std::string_view field) {
  for (const auto& fv : row) {
    if (fv.FieldName == field) return &fv.Value;
  }
  return nullptr;
}

int compareFieldValues(const kyvo::Value& a, const kyvo::Value& b) {
  // One column of one table always yields one kind; ordering differing kinds by kind
  // keeps the sort a strict weak order should it ever happen.
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  if (const auto* x = std::get_if<std::uint8_t>(&a)) return Compare3(*x, std::get<std::uint8_t>(b));
  if (const auto* x = std::get_if<std::int16_t>(&a)) return Compare3(*x, std::get<std::int16_t>(b));
  if (const auto* x = std::get_if<std::int32_t>(&a)) return Compare3(*x, std::get<std::int32_t>(b));
  if (const auto* x = std::get_if<std::uint64_t>(&a)) {
    return Compare3(*x, std::get<std::uint64_t>(b));
  }
  if (const auto* x = std::get_if<Bytes>(&a)) {
    const Bytes& y = std::get<Bytes>(b);
    return *x < y ? -1 : (y < *x ? 1 : 0);  // bytewise, a prefix first
  }
  return 0;
}

Result<std::vector<ResultRow>> Query::Find() const {
  std::vector<ResultRow> rows;
  Status st = scan([&rows](ResultRow&& r) {
    rows.push_back(std::move(r));
    return true;
  });
  if (!st) return Fail(st.error());
  project(rows);
  return rows;
}

bool Query::indexOrderServes(const scanPlan& plan) const {
  // Only the B+trees keep key order across their whole structure; the chained indexes
  // are ordered within each page only.
  const std::uint8_t t = plan.meta.IndexType;
  if (t != page::IndexTypePrimary && t != page::IndexTypeBTree && t != page::IndexTypeSecondary) {
    return false;
  }
  if (orderBys_.size() != 1) return false;
  // The runs of keys come in the order of the range's reading of the column, which must
  // be the reading the sort key asks for.
  const SortField& key = orderBys_.front();
  const std::vector<types::FieldInfo>& fields = table_->Fields();
  return key.Field == fieldNameFromMeta(plan.meta, fields) &&
         types::OpsFor(fieldTypeFromMeta(plan.meta, fields), key.Order) == plan.order;
}

Status Query::scan(const RowConsumer& consumer) const {
  const std::optional<scanPlan> plan = buildScanPlan();
  const bool sorting = !orderBys_.empty() && !(plan && indexOrderServes(*plan));

  if (sorting) {
    std::vector<ResultRow> rows;
    Status st = executeScan(
        [&rows](ResultRow&& r) {
          rows.push_back(std::move(r));
          return true;
        },
        plan);
    if (!st) return st;
    sortResults(rows);
    std::size_t begin = 0;
    if (offset_ > 0) {
      if (static_cast<std::uint64_t>(offset_) >= rows.size()) return {};
      begin = static_cast<std::size_t>(offset_);
    }
    std::size_t end = rows.size();
    if (limit_ > 0 && static_cast<std::uint64_t>(limit_) < end - begin) {
      end = begin + static_cast<std::size_t>(limit_);
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (!consumer(std::move(rows[i]))) break;
    }
    return {};
  }

  // Streaming: offset rows are still read, tested and decoded, and the scan ends as soon
  // as the limit is reached.
  const std::int64_t skip = std::max<std::int64_t>(offset_, 0);
  std::int64_t seen = 0;
  return executeScan(
      [&](ResultRow&& r) {
        if (seen < skip) {
          ++seen;
          return true;
        }
        ++seen;
        if (!consumer(std::move(r))) return false;
        return !(limit_ > 0 && seen - skip >= limit_);
      },
      plan);
}

Status Query::executeScan(const RowConsumer& consumer, const std::optional<scanPlan>& plan) const {
  if (plan) return indexScan(*plan, consumer);
  return fullTableScan(consumer);
}

bool Query::emitRow(std::span<const std::uint8_t> image, const ConditionPtr& cond,
                    const RowConsumer& consumer) const {
  if (cond && !cond->Match(image, *table_)) return true;
  return consumer(table_->deserializeRow(image));
}

Status Query::indexScan(const scanPlan& plan, const RowConsumer& consumer) const {
  const bool reverse = indexOrderServes(plan) && orderBys_.front().Descending;
  IndexMetaPage& catalog = table_->indexMeta();
  bool stopped = false;
  auto visit = [&](index::ByteView entry) -> bool {
    if (entry.size() < kPKSize) return true;
    if (plan.isPrimary) return emitRow(entry.subspan(kPKSize), plan.remainingCond, consumer);
    // A secondary hit carries the pk only; the row comes from the primary index.
    const std::uint64_t pk = LoadBE64(entry.data());
    std::optional<Bytes> stored = catalog.ResolveByPK(pk, table_->Fields());
    if (!stored || stored->size() < kPKSize) return true;
    return emitRow(std::span<const std::uint8_t>(*stored).subspan(kPKSize), plan.remainingCond,
                   consumer);
  };
  auto visitUntilStopped = [&](index::ByteView entry) -> bool {
    stopped = !visit(entry);
    return !stopped;
  };
  // The runs are in ascending value order; a reverse scan takes them last to first.
  const std::size_t runs = plan.ranges.size();
  for (std::size_t i = 0; i < runs && !stopped; ++i) {
    const types::KeySpan& run = plan.ranges[reverse ? runs - 1 - i : i];
    Status st = plan.handler->RangeScan(table_->handle(), plan.meta.EntryPage, Bound(run.startKey),
                                        Bound(run.endKey), run.startInclusive, run.endInclusive,
                                        reverse, visitUntilStopped);
    if (!st) return st;
  }
  return {};
}

Status Query::fullTableScan(const RowConsumer& consumer) const {
  const IndexMeta* primary = table_->indexMeta().primaryIndex();
  if (primary == nullptr) return {};
  index::IndexHandler* handler = index::Compose().GetHandler(primary->IndexType);
  if (handler == nullptr) return {};

  const page::HandleDb& h = table_->handle();
  for (page::PageID id : handler->GetDataPageIDs(h, primary->EntryPage)) {
    for (const Bytes& stored : handler->ReadDataPageRows(h, id)) {
      if (stored.size() < kPKSize) continue;
      if (!emitRow(std::span<const std::uint8_t>(stored).subspan(kPKSize), whereCond_, consumer)) {
        return {};
      }
    }
  }
  return {};
}

void Query::sortResults(std::vector<ResultRow>& rows) const {
  // Keys naming no column of the table never decide; drop them once up front. The others
  // order by their column type in the key's reading, as conditions and indexes do.
  struct Key {
    const SortField* field;
    const types::TypeOps* ops;  // null for a column of an unknown type
  };
  std::vector<Key> keys;
  for (const SortField& s : orderBys_) {
    const int pos = table_->findFieldIndex(s.Field);
    if (pos < 0) continue;
    const types::FieldType type = table_->Fields()[static_cast<std::size_t>(pos)].FieldType &
                                  static_cast<types::FieldType>(~types::kDroppedBit);
    keys.push_back(Key{&s, types::OpsFor(type, s.Order)});
  }
  if (keys.empty()) return;
  auto compare = [](const Key& k, const kyvo::Value& a, const kyvo::Value& b) {
    std::optional<int> c;
    if (k.ops != nullptr) c = k.ops->CompareValues(a, b);
    return c ? *c : compareFieldValues(a, b);
  };
  auto less = [&keys, &compare](const ResultRow& a, const ResultRow& b) {
    for (const Key& k : keys) {
      const kyvo::Value* va = findFieldValue(a, k.field->Field);
      const kyvo::Value* vb = findFieldValue(b, k.field->Field);
      if (va == nullptr || vb == nullptr) {
        // A row without the value orders before every row with one, in both directions.
        if (va == vb) continue;
        return va == nullptr;
      }
      const int c = compare(k, *va, *vb);
      if (c != 0) return k.field->Descending ? c > 0 : c < 0;
    }
    return false;
  };
  // A stable sort: positions break ties, so rows equal on every key keep scan order.
  // (std::stable_sort's temporary buffer trips a deprecation warning in clang with
  // libstdc++ 12.)
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (less(rows[x], rows[y])) return true;
    if (less(rows[y], rows[x])) return false;
    return x < y;
  });
  std::vector<ResultRow> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

void Query::project(std::vector<ResultRow>& rows) const {
  if (selectCols_.empty()) return;
  const std::unordered_set<std::string> keep(selectCols_.begin(), selectCols_.end());
  for (ResultRow& row : rows) {
    std::erase_if(row,
                  [&keep](const types::FieldValue& fv) { return !keep.contains(fv.FieldName); });
  }
}

}  // namespace kyvo::core
