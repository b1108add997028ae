// Query execution: index range scans and full scans, in-memory sorting, offset, limit
// and projection.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/query.h"
#include "kyvo/core/table.h"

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
  if (plan.handler == nullptr || !plan.handler->KeepsKeyOrder()) return false;
  return orderBys_.size() == 1 &&
         orderBys_.front().Field == fieldNameFromMeta(plan.meta, table_->Fields());
}

Status Query::scan(const RowConsumer& consumer) const {
  return ScanImages([&](std::span<const std::uint8_t> image) {
    return consumer(table_->deserializeRow(image));
  });
}

Status Query::ScanImages(const ImageConsumer& consumer) const {
  auto latch = table_->handle().Lock();
  const std::optional<scanPlan> plan = buildScanPlan();
  const bool sorting = !orderBys_.empty() && !(plan && indexOrderServes(*plan));

  if (sorting) {
    std::vector<Bytes> images;
    Status st = executeScan(
        [&images](std::span<const std::uint8_t> image) {
          images.emplace_back(image.begin(), image.end());
          return true;
        },
        plan);
    if (!st) return st;
    sortImages(images);
    std::size_t begin = 0;
    if (offset_ > 0) {
      if (static_cast<std::uint64_t>(offset_) >= images.size()) return {};
      begin = static_cast<std::size_t>(offset_);
    }
    std::size_t end = images.size();
    if (limit_ > 0 && static_cast<std::uint64_t>(limit_) < end - begin) {
      end = begin + static_cast<std::size_t>(limit_);
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (!consumer(images[i])) break;
    }
    return {};
  }

  // Streaming: offset rows are still read and tested, and the scan ends as soon as the
  // limit is reached.
  const std::int64_t skip = std::max<std::int64_t>(offset_, 0);
  std::int64_t seen = 0;
  return executeScan(
      [&](std::span<const std::uint8_t> image) {
        if (seen < skip) {
          ++seen;
          return true;
        }
        ++seen;
        if (!consumer(image)) return false;
        return !(limit_ > 0 && seen - skip >= limit_);
      },
      plan);
}

Status Query::executeScan(const ImageConsumer& consumer,
                          const std::optional<scanPlan>& plan) const {
  if (plan) return indexScan(*plan, consumer);
  return fullTableScan(consumer);
}

bool Query::emitRow(std::span<const std::uint8_t> image, const ConditionPtr& cond,
                    const ImageConsumer& consumer) const {
  if (cond && !cond->Match(image, *table_)) return true;
  return consumer(image);
}

Status Query::indexScan(const scanPlan& plan, const ImageConsumer& consumer) const {
  const bool reverse = indexOrderServes(plan) && orderBys_.front().Descending;
  IndexMetaPage& catalog = table_->indexMeta();
  auto latch = table_->handle().Lock();
  if (plan.isPrimary) {
    // The primary index yields the stored rows themselves.
    index::PrimaryAccess* access = catalog.primaryAccess();
    const IndexMeta* primary = catalog.primaryIndex();
    if (access == nullptr || primary == nullptr || primary->IndexType != plan.meta.IndexType ||
        primary->EntryPage != plan.meta.EntryPage) {
      return {};
    }
    return access->Scan(plan.meta.EntryPage, Bound(plan.startKey), plan.startInclusive,
                        Bound(plan.endKey), plan.endInclusive, reverse,
                        [&](index::ByteView stored) {
                          if (stored.size() < kPKSize) return true;
                          return emitRow(stored.subspan(kPKSize), plan.remainingCond, consumer);
                        });
  }
  auto visit = [&](index::ByteView entry) -> bool {
    if (entry.size() < kPKSize) return true;
    // A secondary hit carries the pk only; the row comes from the primary index.
    std::optional<index::RowRef> row = catalog.FindRowByPK(LoadBE64(entry.data()));
    if (!row || row->stored.size() < kPKSize) return true;
    return emitRow(row->stored.subspan(kPKSize), plan.remainingCond, consumer);
  };
  return plan.handler->RangeScan(table_->handle(), plan.meta.EntryPage, Bound(plan.startKey),
                                 Bound(plan.endKey), plan.startInclusive, plan.endInclusive,
                                 reverse, visit);
}

Status Query::fullTableScan(const ImageConsumer& consumer) const {
  auto latch = table_->handle().Lock();
  IndexMetaPage& catalog = table_->indexMeta();
  const IndexMeta* primary = catalog.primaryIndex();
  index::PrimaryAccess* access = catalog.primaryAccess();
  if (primary == nullptr || access == nullptr) return {};
  return access->Scan(primary->EntryPage, std::nullopt, true, std::nullopt, true, false,
                      [&](index::ByteView stored) {
                        if (stored.size() < kPKSize) return true;
                        return emitRow(stored.subspan(kPKSize), whereCond_, consumer);
                      });
}

void Query::sortResults(std::vector<ResultRow>& rows) const {
  // Keys naming no column of the table never decide; drop them once up front.
  std::vector<const SortField*> keys;
  for (const SortField& s : orderBys_) {
    if (table_->findFieldIndex(s.Field) >= 0) keys.push_back(&s);
  }
  if (keys.empty()) return;
  auto less = [&keys](const ResultRow& a, const ResultRow& b) {
    for (const SortField* s : keys) {
      const kyvo::Value* va = findFieldValue(a, s->Field);
      const kyvo::Value* vb = findFieldValue(b, s->Field);
      if (va == nullptr || vb == nullptr) {
        // A row without the value orders before every row with one, in both directions.
        if (va == vb) continue;
        return va == nullptr;
      }
      const int c = compareFieldValues(*va, *vb);
      if (c != 0) return s->Descending ? c > 0 : c < 0;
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

void Query::sortImages(std::vector<Bytes>& images) const {
  // The sort keys' values are read out of each image once; the order is sortResults'.
  std::vector<int> positions;
  std::vector<const SortField*> keys;
  for (const SortField& s : orderBys_) {
    const int pos = table_->findFieldIndex(s.Field);
    if (pos < 0) continue;
    keys.push_back(&s);
    positions.push_back(pos);
  }
  if (keys.empty()) return;
  std::vector<std::vector<std::optional<kyvo::Value>>> values(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    values[i].reserve(positions.size());
    for (int pos : positions) values[i].push_back(table_->readColumn(images[i], pos));
  }
  auto less = [&](std::size_t x, std::size_t y) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::optional<kyvo::Value>& va = values[x][k];
      const std::optional<kyvo::Value>& vb = values[y][k];
      if (!va || !vb) {
        // A row without the value orders before every row with one, in both directions.
        if (va.has_value() == vb.has_value()) continue;
        return !va;
      }
      const int c = compareFieldValues(*va, *vb);
      if (c != 0) return keys[k]->Descending ? c > 0 : c < 0;
    }
    return false;
  };
  std::vector<std::size_t> order(images.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (less(x, y)) return true;
    if (less(y, x)) return false;
    return x < y;
  });
  std::vector<Bytes> sorted;
  sorted.reserve(images.size());
  for (std::size_t i : order) sorted.push_back(std::move(images[i]));
  images = std::move(sorted);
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
