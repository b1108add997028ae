// Query execution: index range scans and full scans, in-memory sorting, offset, limit
// and projection.
#include <algorithm>
#include <compare>
#include <unordered_set>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/column_locator.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/query.h"
#include "kyvo/core/table.h"
#include "kyvo/core/util/bytes.h"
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
  if (plan.handler == nullptr || !plan.handler->KeepsKeyOrder()) return false;
  if (orderBys_.size() != 1) return false;
  // The runs of keys come in the order of the range's reading of the column, which must
  // be the reading the sort key asks for.
  const SortField& key = orderBys_.front();
  const std::vector<types::FieldInfo>& fields = table_->Fields();
  return key.Field == fieldNameFromMeta(plan.meta, fields) &&
         types::OpsFor(fieldTypeFromMeta(plan.meta, fields), key.Order) == plan.order;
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
        [&images](std::uint64_t, std::span<const std::uint8_t> image) {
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
      [&](std::uint64_t, std::span<const std::uint8_t> image) {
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

Result<std::uint64_t> Query::Count() const {
  auto latch = table_->handle().Lock();
  const std::optional<scanPlan> plan = buildScanPlan();
  // The order of the rows does not change how many there are: the scan takes the plan's
  // own order and only the offset and the limit cut the count.
  const auto skip = static_cast<std::uint64_t>(std::max<std::int64_t>(offset_, 0));
  const std::uint64_t stopAt = limit_ > 0 ? skip + static_cast<std::uint64_t>(limit_) : 0;
  std::uint64_t matches = 0;
  if (std::optional<std::uint64_t> keys = countKeys(plan)) {
    matches = stopAt == 0 ? *keys : std::min(*keys, stopAt);
  } else {
    Status st = executeScan(
        [&](std::uint64_t, std::span<const std::uint8_t>) {
          ++matches;
          return stopAt == 0 || matches < stopAt;
        },
        plan);
    if (!st) return Fail(st.error());
  }
  return matches > skip ? matches - skip : 0;
}

std::optional<std::uint64_t> Query::countKeys(const std::optional<scanPlan>& plan) const {
  // Only rows that no condition is left to test can be counted by their keys.
  if (plan ? !plan->isPrimary || plan->remainingCond != nullptr : whereCond_ != nullptr) {
    return std::nullopt;
  }
  IndexMetaPage& catalog = table_->indexMeta();
  const IndexMeta* primary = catalog.primaryIndex();
  index::PrimaryAccess* access = catalog.primaryAccess();
  if (primary == nullptr || access == nullptr) return std::nullopt;
  if (!plan) return access->CountKeys(primary->EntryPage, std::nullopt, true, std::nullopt, true);
  if (primary->IndexType != plan->meta.IndexType || primary->EntryPage != plan->meta.EntryPage) {
    return std::nullopt;
  }
  std::uint64_t total = 0;
  for (const types::KeySpan& run : plan->ranges) {
    std::optional<std::uint64_t> n =
        access->CountKeys(plan->meta.EntryPage, Bound(run.startKey), run.startInclusive,
                          Bound(run.endKey), run.endInclusive);
    if (!n) return std::nullopt;
    total += *n;
  }
  return total;
}

Status Query::executeScan(const StoredConsumer& consumer,
                          const std::optional<scanPlan>& plan) const {
  if (plan) return indexScan(*plan, consumer);
  return fullTableScan(consumer);
}

bool Query::emitRow(std::uint64_t pk, std::span<const std::uint8_t> image,
                    const ConditionPtr& cond, ColumnLocator& columns,
                    const StoredConsumer& consumer) const {
  if (cond && !cond->MatchWith(image, columns)) return true;
  return consumer(pk, image);
}

Status Query::indexScan(const scanPlan& plan, const StoredConsumer& consumer) const {
  const bool reverse = indexOrderServes(plan) && orderBys_.front().Descending;
  IndexMetaPage& catalog = table_->indexMeta();
  auto latch = table_->handle().Lock();
  ColumnLocator columns(*table_);
  bool stopped = false;
  auto emit = [&](index::ByteView stored) {
    stopped = !emitRow(LoadBE64(stored.data()), stored.subspan(kPKSize), plan.remainingCond,
                       columns, consumer);
    return !stopped;
  };
  // The primary index yields the stored rows themselves; a secondary hit carries the pk
  // only, and the row comes from the primary index.
  index::PrimaryAccess* access = nullptr;
  if (plan.isPrimary) {
    access = catalog.primaryAccess();
    const IndexMeta* primary = catalog.primaryIndex();
    if (access == nullptr || primary == nullptr || primary->IndexType != plan.meta.IndexType ||
        primary->EntryPage != plan.meta.EntryPage) {
      return {};
    }
  }
  auto visitStored = [&](index::ByteView stored) {
    return stored.size() < kPKSize || emit(stored);
  };
  auto visitPK = [&](index::ByteView entry) {
    if (entry.size() < kPKSize) return true;
    std::optional<index::RowRef> row = catalog.FindRowByPK(LoadBE64(entry.data()));
    return !row || visitStored(row->stored);
  };
  // The runs are in ascending value order; a reverse scan takes them last to first.
  const std::size_t runs = plan.ranges.size();
  for (std::size_t i = 0; i < runs && !stopped; ++i) {
    const types::KeySpan& run = plan.ranges[reverse ? runs - 1 - i : i];
    Status st = access != nullptr
                    ? access->Scan(plan.meta.EntryPage, Bound(run.startKey), run.startInclusive,
                                   Bound(run.endKey), run.endInclusive, reverse, visitStored)
                    : plan.handler->RangeScan(table_->handle(), plan.meta.EntryPage,
                                              Bound(run.startKey), Bound(run.endKey),
                                              run.startInclusive, run.endInclusive, reverse,
                                              visitPK);
    if (!st) return st;
  }
  return {};
}

Status Query::fullTableScan(const StoredConsumer& consumer) const {
  auto latch = table_->handle().Lock();
  IndexMetaPage& catalog = table_->indexMeta();
  const IndexMeta* primary = catalog.primaryIndex();
  index::PrimaryAccess* access = catalog.primaryAccess();
  if (primary == nullptr || access == nullptr) return {};
  ColumnLocator columns(*table_);
  return access->Scan(primary->EntryPage, std::nullopt, true, std::nullopt, true, false,
                      [&](index::ByteView stored) {
                        if (stored.size() < kPKSize) return true;
                        return emitRow(LoadBE64(stored.data()), stored.subspan(kPKSize),
                                       whereCond_, columns, consumer);
                      });
}

void Query::sortImages(std::vector<Bytes>& images) const {
  // Keys naming no column of the table never decide; drop them once up front. The others
  // order by their column type in the key's reading, as conditions and indexes do, and
  // compare the rows' slots in place.
  struct Key {
    const SortField* field;
    int position;
    std::size_t width;
    const types::TypeOps* ops;  // null for a column of an unknown type
  };
  ColumnLocator columns(*table_);
  std::vector<Key> keys;
  for (const SortField& s : orderBys_) {
    const int pos = columns.Position(s.Field);
    if (pos < 0) continue;
    const types::FieldType type = table_->Fields()[static_cast<std::size_t>(pos)].FieldType &
                                  static_cast<types::FieldType>(~types::kDroppedBit);
    keys.push_back(Key{&s, pos, table_->getFieldSize(static_cast<std::size_t>(pos)),
                       types::OpsFor(type, s.Order)});
  }
  if (keys.empty()) return;

  // Each row's slot for each key, or none when the row holds no value for it (its
  // version lacks the column, or the column is dropped).
  using Slot = std::optional<std::span<const std::uint8_t>>;
  std::vector<Slot> slots(images.size() * keys.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto pos = static_cast<std::size_t>(keys[k].position);
      if (util::IsHighBitSet(table_->Fields()[pos].FieldType)) continue;
      const std::optional<ColumnLocator::Located> at = columns.Locate(images[i], keys[k].field->Field);
      if (!at || at->offset + keys[k].width > images[i].size()) continue;
      slots[i * keys.size() + k] = std::span<const std::uint8_t>(images[i]).subspan(at->offset, keys[k].width);
    }
  }
  auto less = [&](std::size_t x, std::size_t y) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const Slot& a = slots[x * keys.size() + k];
      const Slot& b = slots[y * keys.size() + k];
      if (!a || !b) {
        // A row without the value orders before every row with one, in both directions.
        if (a.has_value() == b.has_value()) continue;
        return !a;
      }
      int c;
      if (keys[k].ops != nullptr) {
        c = keys[k].ops->CompareSlots(*a, *b);
      } else {
        c = std::lexicographical_compare_three_way(a->begin(), a->end(), b->begin(), b->end()) < 0
                ? -1
                : (std::equal(a->begin(), a->end(), b->begin(), b->end()) ? 0 : 1);
      }
      if (c != 0) return keys[k].field->Descending ? c > 0 : c < 0;
    }
    return false;
  };
  // A stable sort: positions break ties, so rows equal on every key keep scan order.
  // (std::stable_sort's temporary buffer trips a deprecation warning in clang with
  // libstdc++ 12.)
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
