// The column locator of a query (column_locator.h).
#include "kyvo/core/query/column_locator.h"

#include "kyvo/core/query/condition.h"
#include "kyvo/core/table.h"

namespace kyvo::core {

ColumnLocator::Column& ColumnLocator::columnFor(const std::string& field) {
  for (const std::unique_ptr<Column>& c : columns_) {
    if (c->key == &field) return *c;
  }
  auto c = std::make_unique<Column>();
  c->key = &field;
  c->position = table_->findFieldIndex(field);
  c->type = c->position < 0 ? types::FieldType{0}
                            : table_->Fields()[static_cast<std::size_t>(c->position)].FieldType;
  c->offsets.fill(kUnknown);
  columns_.push_back(std::move(c));
  return *columns_.back();
}

int ColumnLocator::Position(const std::string& field) { return columnFor(field).position; }

std::optional<ColumnLocator::Located> ColumnLocator::Locate(std::span<const std::uint8_t> row,
                                                            const std::string& field) {
  if (row.empty()) return std::nullopt;
  return locate(row, columnFor(field));
}

const ColumnLocator::Comparison& ColumnLocator::comparisonFor(const ComparisonCondition& c) {
  for (const Comparison& p : comparisons_) {
    if (p.key == &c) return p;
  }
  const types::TypeOps* ops = types::OpsFor(c.Type, c.Order);
  std::optional<types::TypeOps::Comparand> value;
  if (ops != nullptr) value = ops->Prepare(c.Value);
  comparisons_.push_back(Comparison{&c, &columnFor(c.Field), ops, value});
  return comparisons_.back();
}

std::optional<int> ColumnLocator::Compare(std::span<const std::uint8_t> row,
                                          const ComparisonCondition& c) {
  if (row.empty()) return std::nullopt;
  const Comparison& p = comparisonFor(c);
  if (p.ops == nullptr || !p.value) return std::nullopt;
  const std::optional<Located> at = locate(row, *p.column);
  if (!at) return std::nullopt;
  const std::size_t width = p.ops->width();
  if (at->offset > row.size() || row.size() - at->offset < width) return std::nullopt;
  return p.ops->CompareSlotTo(row.subspan(at->offset, width), *p.value);
}

std::optional<ColumnLocator::Located> ColumnLocator::locate(std::span<const std::uint8_t> row,
                                                            Column& c) {
  if (c.position < 0) return std::nullopt;
  std::int32_t& offset = c.offsets[row[0]];
  if (offset == kUnknown) {
    const std::optional<std::uint16_t> at = table_->getVersionedOffset(row, c.position);
    offset = at ? std::int32_t{*at} : kAbsent;
  }
  if (offset == kAbsent) return std::nullopt;
  return Located{static_cast<std::size_t>(offset), c.type};
}

}  // namespace kyvo::core
