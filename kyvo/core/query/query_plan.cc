// Scan planning: the choice of one index and a key range on it for a query's condition.
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::core {

std::string fieldNameFromMeta(const IndexMeta& meta, const std::vector<types::FieldInfo>& fields) {
  const std::size_t pos = meta.FieldIDs[0];
  return pos < fields.size() ? fields[pos].FieldName : std::string();
}

types::FieldType fieldTypeFromMeta(const IndexMeta& meta,
                                   const std::vector<types::FieldInfo>& fields) {
  const std::size_t pos = meta.FieldIDs[0];
  return pos < fields.size() ? fields[pos].FieldType : types::FieldType{0};
}

std::optional<scanPlan> Query::buildScanPlan() const {
  if (!whereCond_) return std::nullopt;
  const std::vector<types::FieldInfo>& fields = table_->Fields();

  std::optional<scanPlan> held;
  for (const IndexMeta& meta : table_->indexMeta().metas()) {
    if (util::IsHighBitSet(meta.Flag)) continue;
    const std::string name = fieldNameFromMeta(meta, fields);
    if (name.empty()) continue;
    // A dropped (or unknown) leading column has width 0: its empty bounds would admit
    // every key, so such an index cannot narrow anything.
    const types::FieldType ft = fieldTypeFromMeta(meta, fields);
    if (types::GetSize(ft) == 0) continue;
    KeyRange r = condToRange(whereCond_, name, ft);
    if (!r.HasBound()) continue;
    index::IndexHandler* handler = index::Compose().GetHandler(meta.IndexType);
    if (handler == nullptr) continue;

    scanPlan plan;
    plan.meta = meta;
    plan.handler = handler;
    plan.ranges = std::move(r.spans);
    plan.order = r.order;
    const index::IndexKind& kind = handler->Kind();
    plan.isPrimary = kind.storesRows;
    // A kind whose scans are not confined to the bounds (the time index only chooses data
    // pages) yields rows outside the range, so every row it yields is tested against the
    // whole condition. Each run it is asked for hands out every row of the table (only an
    // empty run reads nothing), so a range of two runs (the negatives and the
    // non-negatives of a signed reading) would yield every row twice: it is read as one
    // open run instead.
    if (!kind.scanWithinBounds && plan.ranges.size() > 1) {
      plan.ranges.assign(1, types::KeySpan{});
    }
    plan.remainingCond = kind.scanWithinBounds ? std::move(r.remaining) : whereCond_;
    if (plan.isPrimary) return plan;
    if (!held) held = std::move(plan);
  }
  return held;
}

std::uint64_t Query::MaxRows() const {
  auto latch = table_->handle().Lock();
  const std::uint64_t total = table_->TotalRows();
  const std::optional<scanPlan> plan = buildScanPlan();
  if (!plan || !plan->handler->Kind().uniqueKeys) return total;
  // An index with unique keys holds each key once: an integer key range of width w holds
  // at most w rows.
  const types::TypeOps* ops = plan->order;
  if (ops == nullptr || !ops->IsInteger()) return total;
  // The key's number, moved so that unsigned comparison follows the reading's order.
  auto position = [&](const Bytes& key) {
    const std::uint64_t bits = types::IntegerBits(ops->Widen(ops->DecodeSlot(key)));
    return ops->IsSigned() ? bits ^ (std::uint64_t{1} << 63) : bits;
  };
  std::uint64_t bound = 0;
  for (const types::KeySpan& run : plan->ranges) {
    if (!run.startKey || !run.endKey || run.startKey->size() != ops->width() ||
        run.endKey->size() != ops->width()) {
      return total;
    }
    const std::uint64_t lo = position(*run.startKey);
    const std::uint64_t hi = position(*run.endKey);
    if (hi < lo) continue;
    // Keys from lo to hi, less the excluded ends; compared with the row count before
    // adding, so nothing overflows.
    const std::uint64_t span = hi - lo;
    if (span >= total) return total;
    const std::uint64_t excluded = (run.startInclusive ? 0 : 1) + (run.endInclusive ? 0 : 1);
    const std::uint64_t n = span + 1 > excluded ? span + 1 - excluded : 0;
    bound += n;
    if (bound >= total) return total;
  }
  return bound;
}

}  // namespace kyvo::core
