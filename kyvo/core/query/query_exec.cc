// Query execution: index range scans and full scans, sorting, offset, limit and
// projection.
//
// A sort the index order does not serve gathers the matching row images. Up to the
// query's sort memory (`SortMemory`, kSortMemoryBytes unless set) they are sorted in
// memory. Past it, each budget's worth of rows is sorted and written to a temporary file
// as one run (sort_spill.h), and the runs are merged as the rows are handed out: memory
// then holds one budget of rows while gathering, and one read buffer per run (the
// budget shared among the runs, at least 4 KiB each) while merging, whatever the number
// of rows. The merge is stable as the in-memory sort is: equal rows come from earlier
// runs first, and within a run in scan order. Offset and limit apply to the merged
// stream, which stops reading at the limit.
#include <algorithm>
#include <compare>
#include <queue>
#include <unordered_set>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/index/primary_access.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/pool/buffer_pool.h"
#include "kyvo/core/query/column_locator.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/query/sort_spill.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/core/util/bytes.h"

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

// What one gathered row costs the sort beyond its image: the vector entry, its place in
// the order, its sort-key slots and the allocator's bookkeeping.
constexpr std::size_t kSortRowOverhead = 64;
// The smallest read buffer of a run while merging.
constexpr std::size_t kMinRunBuffer = std::size_t{4} << 10;

// The order of the sort keys over row images: each row's slot for each key located once
// (`SlotsOf`), rows compared on their slots (`Less`).
class RowOrder {
 public:
  using Slot = std::optional<std::span<const std::uint8_t>>;

  RowOrder(Table& table, const std::vector<SortField>& orderBys) : table_(table), columns_(table) {
    // Keys naming no column of the table never decide; they are dropped once up front.
    // The others order by their column type in the key's reading, as conditions and
    // indexes do, and compare the rows' slots in place.
    for (const SortField& s : orderBys) {
      const int pos = columns_.Position(s.Field);
      if (pos < 0) continue;
      const types::FieldType type = table.Fields()[static_cast<std::size_t>(pos)].FieldType &
                                    static_cast<types::FieldType>(~types::kDroppedBit);
      keys_.push_back(Key{&s, pos, table.getFieldSize(static_cast<std::size_t>(pos)),
                          types::OpsFor(type, s.Order)});
    }
  }

  std::size_t Keys() const { return keys_.size(); }

  // Writes `image`'s slot for each key into out[0 .. Keys()), none where the row holds no
  // value for it (its version lacks the column, or the column is dropped). The slots
  // point into `image`.
  void SlotsOf(std::span<const std::uint8_t> image, Slot* out) {
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      out[k] = std::nullopt;
      const auto pos = static_cast<std::size_t>(keys_[k].position);
      if (util::IsHighBitSet(table_.Fields()[pos].FieldType)) continue;
      const std::optional<ColumnLocator::Located> at =
          columns_.Locate(image, keys_[k].field->Field);
      if (!at || at->offset + keys_[k].width > image.size()) continue;
      out[k] = image.subspan(at->offset, keys_[k].width);
    }
  }

  // Whether the row with slots `a` orders before the row with slots `b`.
  bool Less(const Slot* a, const Slot* b) const {
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (!a[k] || !b[k]) {
        // A row without the value orders before every row with one, in both directions.
        if (a[k].has_value() == b[k].has_value()) continue;
        return !a[k];
      }
      int c;
      if (keys_[k].ops != nullptr) {
        c = keys_[k].ops->CompareSlots(*a[k], *b[k]);
      } else {
        const auto x = *a[k];
        const auto y = *b[k];
        c = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end()) < 0
                ? -1
                : (std::equal(x.begin(), x.end(), y.begin(), y.end()) ? 0 : 1);
      }
      if (c != 0) return keys_[k].field->Descending ? c > 0 : c < 0;
    }
    return false;
  }

  // Stable sort of `images` in this order.
  void Sort(std::vector<Bytes>& images) {
    if (keys_.empty()) return;
    const std::size_t n = keys_.size();
    std::vector<Slot> slots(images.size() * n);
    for (std::size_t i = 0; i < images.size(); ++i) SlotsOf(images[i], &slots[i * n]);
    // Positions break ties, so rows equal on every key keep scan order. (std::stable_sort's
    // temporary buffer trips a deprecation warning in clang with libstdc++ 12.)
    std::vector<std::size_t> order(images.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      if (Less(&slots[x * n], &slots[y * n])) return true;
      if (Less(&slots[y * n], &slots[x * n])) return false;
      return x < y;
    });
    std::vector<Bytes> sorted;
    sorted.reserve(images.size());
    for (std::size_t i : order) sorted.push_back(std::move(images[i]));
    images = std::move(sorted);
  }

 private:
  struct Key {
    const SortField* field;
    int position;
    std::size_t width;
    const types::TypeOps* ops;  // null for a column of an unknown type
  };
  Table& table_;
  ColumnLocator columns_;
  std::vector<Key> keys_;
};

// Hands out rows [skip, skip + limit) of a stream (limit 0: no limit) and says when the
// stream may stop.
class Window {
 public:
  Window(std::int64_t offset, std::int64_t limit)
      : skip_(static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0))),
        limit_(static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))) {}
  // Passes `image` to `consumer` when it lies in the window; false once the stream may
  // stop (the consumer stopped, or the limit is reached).
  bool Offer(std::span<const std::uint8_t> image, const ImageConsumer& consumer) {
    if (seen_++ < skip_) return true;
    if (!consumer(image)) return false;
    return !(limit_ > 0 && seen_ - skip_ >= limit_);
  }

 private:
  std::uint64_t skip_;
  std::uint64_t limit_;
  std::uint64_t seen_ = 0;
};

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
  return ScanImages(
      [&](std::span<const std::uint8_t> image) { return consumer(table_->deserializeRow(image)); });
}

Status Query::ScanImages(const ImageConsumer& consumer) const {
  auto latch = table_->handle().Lock();
  const std::optional<scanPlan> plan = buildScanPlan();
  const bool sorting = !orderBys_.empty() && !(plan && indexOrderServes(*plan));

  if (sorting) return sortedScan(plan, consumer);

  // Streaming: offset rows are still read and tested, and the scan ends as soon as the
  // limit is reached.
  Window window(offset_, limit_);
  return executeScan(
      [&](std::uint64_t, std::span<const std::uint8_t> image) {
        return window.Offer(image, consumer);
      },
      plan);
}

Status Query::sortedScan(const std::optional<scanPlan>& plan, const ImageConsumer& consumer) const {
  RowOrder order(*table_, orderBys_);
  const std::size_t rowOverhead = kSortRowOverhead + order.Keys() * sizeof(RowOrder::Slot);
  std::vector<Bytes> images;
  std::size_t held = 0;
  std::unique_ptr<SpillFile> spill;
  Status spilled;  // the first failure to spill, which ends the scan
  auto writeRun = [&]() -> Status {
    if (!spill) {
      Result<std::unique_ptr<SpillFile>> made = SpillFile::Create();
      if (!made) return Fail(made.error());
      spill = std::move(*made);
    }
    order.Sort(images);
    Status st = spill->AppendRun(images);
    images.clear();
    images.shrink_to_fit();
    held = 0;
    return st;
  };
  Status st = executeScan(
      [&](std::uint64_t, std::span<const std::uint8_t> image) {
        images.emplace_back(image.begin(), image.end());
        held += image.size() + rowOverhead;
        if (held <= sortBytes_) return true;
        spilled = writeRun();
        return static_cast<bool>(spilled);
      },
      plan);
  if (!st) return st;
  if (!spilled) return spilled;

  Window window(offset_, limit_);
  if (!spill) {
    order.Sort(images);
    for (const Bytes& image : images) {
      if (!window.Offer(image, consumer)) break;
    }
    return {};
  }
  if (!images.empty()) {
    if (Status last = writeRun(); !last) return last;
  }

  // The merge: one head row per run, the least first (ties to the earlier run).
  const std::size_t runs = spill->Runs();
  const std::size_t buffer = std::max(kMinRunBuffer, sortBytes_ / runs);
  struct head {
    Bytes image;
    std::vector<RowOrder::Slot> slots;
  };
  std::vector<SpillFile::Reader> readers;
  std::vector<head> heads(runs);
  readers.reserve(runs);
  auto advance = [&](std::size_t r) -> Result<bool> {
    Result<bool> more = readers[r].Next(&heads[r].image);
    if (!more || !*more) return more;
    heads[r].slots.resize(order.Keys());
    order.SlotsOf(heads[r].image, heads[r].slots.data());
    return true;
  };
  auto later = [&](std::size_t x, std::size_t y) {  // the heap's order: least on top
    if (order.Less(heads[y].slots.data(), heads[x].slots.data())) return true;
    if (order.Less(heads[x].slots.data(), heads[y].slots.data())) return false;
    return x > y;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> queue(later);
  for (std::size_t r = 0; r < runs; ++r) {
    readers.emplace_back(*spill, r, buffer);
    Result<bool> more = advance(r);
    if (!more) return Fail(more.error());
    if (*more) queue.push(r);
  }
  while (!queue.empty()) {
    const std::size_t r = queue.top();
    queue.pop();
    if (!window.Offer(heads[r].image, consumer)) return {};
    Result<bool> more = advance(r);
    if (!more) return Fail(more.error());
    if (*more) queue.push(r);
  }
  return {};
}

Result<std::uint64_t> Query::Count() const {
  auto latch = table_->handle().Lock();
  // The order of the rows does not change how many there are: only the offset and the
  // limit cut the count.
  const auto skip = static_cast<std::uint64_t>(std::max<std::int64_t>(offset_, 0));
  const std::uint64_t stopAt = limit_ > 0 ? skip + static_cast<std::uint64_t>(limit_) : 0;
  std::uint64_t matches = 0;
  // Without a condition every live row counts: the table record keeps that number
  // (inserted minus deleted rows, kept with every statement and checked by the checker
  // against the primary index), so nothing is read. A table without a primary index (a
  // dropped one reads no rows) is scanned.
  if (whereCond_ == nullptr && table_->indexMeta().primaryIndex() != nullptr) {
    matches = stopAt == 0 ? table_->TotalRows() : std::min(table_->TotalRows(), stopAt);
    return matches > skip ? matches - skip : 0;
  }
  const std::optional<scanPlan> plan = buildScanPlan();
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
  const TableSnapshot pinned = table_->Pin();
  const IndexMetaPage& catalog = pinned.catalog();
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

bool Query::emitRow(index::ByteView stored, const ConditionPtr& cond, ColumnLocator& columns,
                    const StoredConsumer& consumer) const {
  if (stored.size() < kPKSize) return true;
  const std::span<const std::uint8_t> image = stored.subspan(kPKSize);
  if (cond && !cond->MatchWith(image, columns)) return true;
  return consumer(LoadBE64(stored.data()), image);
}

bool Query::emitRun(std::span<const index::ByteView> rows, const ConditionPtr& cond,
                    ColumnLocator& columns, const StoredConsumer& consumer) const {
  for (index::ByteView stored : rows) {
    if (!emitRow(stored, cond, columns, consumer)) return false;
  }
  return true;
}

Status Query::indexScan(const scanPlan& plan, const StoredConsumer& consumer) const {
  const bool reverse = indexOrderServes(plan) && orderBys_.front().Descending;
  auto latch = table_->handle().Lock();
  // The catalog is pinned for the whole walk: what the consumer changes meanwhile is
  // published as a new state and leaves this one alone.
  const TableSnapshot pinned = table_->Pin();
  const IndexMetaPage& catalog = pinned.catalog();
  ColumnLocator columns(*table_);
  bool stopped = false;
  auto visitStored = [&](index::ByteView stored) {
    stopped = !emitRow(stored, plan.remainingCond, columns, consumer);
    return !stopped;
  };
  auto visitRun = [&](std::span<const index::ByteView> rows) {
    stopped = !emitRun(rows, plan.remainingCond, columns, consumer);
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
  Status missing;
  auto visitPK = [&](index::ByteView entry) {
    if (entry.size() < kPKSize) return true;
    const std::uint64_t pk = LoadBE64(entry.data());
    std::optional<index::RowRef> row = catalog.FindRowByPK(pk);
    if (row) return visitStored(row->stored);
    // A pk the table does not hold is passed over; a row whose page cannot be read
    // fails the scan.
    index::PrimaryAccess* primary = catalog.primaryAccess();
    if (primary == nullptr) return true;
    if (Status why = primary->LastLookupError(); !why) {
      missing = Fail(Error::Wrap(ErrIndexRowMissing,
                                 Error::Wrap("index " + plan.meta.Name() + ", row " +
                                                 std::to_string(pk) + ": ",
                                             why.error())));
      return false;
    }
    return true;
  };
  // The runs are in ascending value order; a reverse scan takes them last to first.
  const std::size_t runs = plan.ranges.size();
  for (std::size_t i = 0; i < runs && !stopped; ++i) {
    const types::KeySpan& run = plan.ranges[reverse ? runs - 1 - i : i];
    Status st =
        access != nullptr
            ? access->ScanBatches(plan.meta.EntryPage, Bound(run.startKey), run.startInclusive,
                                  Bound(run.endKey), run.endInclusive, reverse, visitRun)
            : plan.handler->RangeScan(table_->handle(), plan.meta.EntryPage, Bound(run.startKey),
                                      Bound(run.endKey), run.startInclusive, run.endInclusive,
                                      reverse, visitPK);
    if (!st) return st;
    if (!missing) return missing;
  }
  return {};
}

Status Query::fullTableScan(const StoredConsumer& consumer) const {
  auto latch = table_->handle().Lock();
  const TableSnapshot pinned = table_->Pin();  // as in indexScan
  const IndexMetaPage& catalog = pinned.catalog();
  const IndexMeta* primary = catalog.primaryIndex();
  index::PrimaryAccess* access = catalog.primaryAccess();
  if (primary == nullptr || access == nullptr) return {};
  ColumnLocator columns(*table_);
  // Every page of the table passes once: the cache keeps them from pushing out the pages
  // lookups use (pool/buffer_pool.h).
  pool::ScanScope scanning;
  return access->ScanBatches(primary->EntryPage, std::nullopt, true, std::nullopt, true, false,
                             [&](std::span<const index::ByteView> rows) {
                               return emitRun(rows, whereCond_, columns, consumer);
                             });
}

void Query::sortImages(std::vector<Bytes>& images) const {
  RowOrder(*table_, orderBys_).Sort(images);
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
