// Scan planning: the choice of one index and a key range on it for a query's condition.
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/query.h"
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
    plan.isPrimary =
        meta.IndexType == page::IndexTypeTime || meta.IndexType == page::IndexTypePrimary;
    // The time index only chooses data pages; their rows are not confined to the range,
    // so every row it yields is tested against the whole condition.
    plan.remainingCond =
        meta.IndexType == page::IndexTypeTime ? whereCond_ : std::move(r.remaining);
    if (plan.isPrimary) return plan;
    if (!held) held = std::move(plan);
  }
  return held;
}

std::uint64_t Query::MaxRows() const {
  auto latch = table_->handle().Lock();
  const std::optional<scanPlan> plan = buildScanPlan();
  // A primary-key index holds each key once.
  if (plan && plan->meta.IndexType == page::IndexTypePrimary && plan->ranges.size() == 1) {
    const types::KeySpan& run = plan->ranges.front();
    if (run.startKey && run.endKey && run.startInclusive && run.endInclusive &&
        *run.startKey == *run.endKey) {
      return 1;
    }
  }
  return table_->TotalRows();
}

}  // namespace kyvo::core
