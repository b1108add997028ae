// Building a query: the chainable setters of `Query`.
#include "kyvo/core/query/query.h"

#include <utility>

namespace kyvo::core {

Query::Query(Table& table) : table_(&table) {}

Query& Query::Select(std::vector<std::string> columns) {
  selectCols_ = std::move(columns);
  return *this;
}

Query& Query::Where(ConditionPtr cond) {
  whereCond_ = std::move(cond);
  return *this;
}

// Forwards with the integer reading of the column's type, so OrderBy("Age", true) appends {"Age",
// descending, kOfType}.
Query& Query::OrderBy(std::string field, bool descending) {
  return OrderBy(SortField{std::move(field), descending});
}

Query& Query::OrderBy(SortField key) {
  orderBys_.push_back(std::move(key));
  return *this;
}

// Kept as given; a negative value is read as no limit later.
Query& Query::Limit(std::int64_t n) {
  limit_ = n;
  return *this;
}

Query& Query::Offset(std::int64_t n) {
  offset_ = n;
  return *this;
}

// With 0, every gathered row exceeds the budget, so each row is spilled as its own run.
Query& Query::SortMemory(std::size_t bytes) {
  sortBytes_ = bytes;
  return *this;
}

}  // namespace kyvo::core
