// The column locator of a query (column_locator.h).
#include "kyvo/core/query/column_locator.h"

#include "kyvo/core/query/condition.h"
#include "kyvo/core/table.h"

namespace kyvo::core {

// Columns are cached by the address of the field string rather than its value, so each distinct
// string object gets its own entry with a single position lookup.
ColumnLocator::Column& ColumnLocator::columnFor(const std::string& field) {
  for (const std::unique_ptr<Column>& c : columns_) {
    if (c->key == &field) return *c;
  }
  auto c = std::make_unique<Column>();
  c->key = &field;
  // A negative position means the table has no such field; locate then returns nothing.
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
  // An empty row has no first byte to index the offset cache, so it is rejected here.
  if (row.empty()) return std::nullopt;
  return locate(row, columnFor(field));
}

// Comparisons are also cached by the condition's address; last_ points to the one most recently
// returned.
const ColumnLocator::Comparison& ColumnLocator::comparisonFor(const ComparisonCondition& c) {
  for (const std::unique_ptr<Comparison>& p : comparisons_) {
    if (p->key == &c) return *(last_ = p.get());
  }
  auto p = std::make_unique<Comparison>();
  p->key = &c;
  p->column = &columnFor(c.Field);
  p->ops = types::OpsFor(c.Type, c.Order);
  p->width = p->ops != nullptr ? p->ops->width() : 0;
  std::optional<types::TypeOps::Comparand> value;
  if (p->ops != nullptr) value = p->ops->Prepare(c.Value);
  // Usable only when the type has ops and the condition's value could be prepared for them.
  p->usable = value.has_value();
  if (value) p->value = *value;
  comparisons_.push_back(std::move(p));
  return *(last_ = comparisons_.back().get());
}

std::optional<ColumnLocator::Located> ColumnLocator::locate(std::span<const std::uint8_t> row,
                                                            Column& c) {
  if (c.position < 0) return std::nullopt;
  // Offsets are cached by the row's first byte: the first row starting with 3 asks the table, and
  // later such rows reuse the answer, including kAbsent.
  std::int32_t& offset = c.offsets[row[0]];
  if (offset == kUnknown) {
    const std::optional<std::uint16_t> at = table_->getVersionedOffset(row, c.position);
    offset = at ? std::int32_t{*at} : kAbsent;
  }
  if (offset == kAbsent) return std::nullopt;
  return Located{static_cast<std::size_t>(offset), c.type};
}

}  // namespace kyvo::core
