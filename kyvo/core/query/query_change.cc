// Deleting and updating the rows a query yields (Query::Delete, Query::Update).
//
// The rows are found first, in the query's order with its offset and limit, and copied
// (number and image); then each is changed through the table. Changing while scanning
// would let a moved row be met again and would change pages under the scan. All the
// changes of one call are one statement (Table::Statement): any failure leaves the table
// as it was.
#include <algorithm>
#include <utility>

#include "kyvo/common/endian.h"
#include "kyvo/core/query/query.h"
#include "kyvo/core/table.h"

namespace kyvo::core {

Result<std::vector<std::pair<std::uint64_t, Bytes>>> Query::matchedRows() const {
  std::vector<std::pair<std::uint64_t, Bytes>> rows;
  const std::optional<scanPlan> plan = buildScanPlan();
  const bool sorting = !orderBys_.empty() && !(plan && indexOrderServes(*plan));
  const auto skip = static_cast<std::uint64_t>(std::max<std::int64_t>(offset_, 0));
  const std::uint64_t limit = limit_ > 0 ? static_cast<std::uint64_t>(limit_) : 0;

  if (sorting) {
    // The pk rides behind each image while sorting: sort keys read the slots of the
    // image's own version, so bytes past its end never take part in a comparison.
    std::vector<Bytes> images;
    Status st = executeScan(
        [&images](std::uint64_t pk, std::span<const std::uint8_t> image) {
          Bytes& b = images.emplace_back(image.size() + kPKSize);
          std::copy(image.begin(), image.end(), b.begin());
          StoreBE64(b.data() + image.size(), pk);
          return true;
        },
        plan);
    if (!st) return Fail(st.error());
    sortImages(images);
    for (std::uint64_t i = skip; i < images.size(); ++i) {
      if (limit != 0 && rows.size() == limit) break;
      Bytes& b = images[i];
      const std::uint64_t pk = LoadBE64(b.data() + b.size() - kPKSize);
      b.resize(b.size() - kPKSize);
      rows.emplace_back(pk, std::move(b));
    }
    return rows;
  }

  std::uint64_t seen = 0;
  Status st = executeScan(
      [&](std::uint64_t pk, std::span<const std::uint8_t> image) {
        if (seen++ < skip) return true;
        rows.emplace_back(pk, Bytes(image.begin(), image.end()));
        return limit == 0 || rows.size() < limit;
      },
      plan);
  if (!st) return Fail(st.error());
  return rows;
}

Result<std::uint64_t> Query::Delete() const {
  auto latch = table_->handle().Lock();
  if (Status st = table_->writable(); !st) return Fail(st.error());
  Result<std::vector<std::pair<std::uint64_t, Bytes>>> rows = matchedRows();
  if (!rows) return Fail(rows.error());
  Table::Statement statement(*table_);
  for (const auto& [pk, image] : *rows) {
    if (Status st = table_->DeleteRow(pk, image); !st) return Fail(st.error());
  }
  statement.Keep();
  return rows->size();
}

Result<std::uint64_t> Query::Update(const RowChange& change) const {
  auto latch = table_->handle().Lock();
  if (Status st = table_->writable(); !st) return Fail(st.error());
  Result<std::vector<std::pair<std::uint64_t, Bytes>>> rows = matchedRows();
  if (!rows) return Fail(rows.error());
  Table::Statement statement(*table_);
  std::uint64_t changed = 0;
  for (const auto& [pk, image] : *rows) {
    Result<std::optional<Bytes>> next = change(image);
    if (!next) return Fail(next.error());
    if (!*next) continue;
    if (Result<std::uint64_t> st = table_->UpdateRow(pk, image, **next); !st) {
      return Fail(st.error());
    }
    ++changed;
  }
  statement.Keep();
  return changed;
}

}  // namespace kyvo::core
