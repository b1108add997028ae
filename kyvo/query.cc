#include "kyvo/query.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kyvo/table.h"

namespace kyvo {

Value normalizeCondValue(const Value& value, core::types::FieldType code) {
  switch (code) {
    case 1:
      return static_cast<std::uint8_t>(toUint64(value));
    case 2:
      return toInt16(value);
    case 3:
      return toInt32(value);
    case 4:
      return toUint64(value);
    default:
      if (std::holds_alternative<std::string>(value)) {
        return toFixedBytes(value, core::types::GetSize(code));
      }
      return value;
  }
}

namespace internal {

void QueryBase::addWhere(std::string field, std::string op, Value value) {
  wheres_.push_back(whereClause{std::move(field), std::move(op), std::move(value)});
}

const ModelInfo& QueryBase::model() const { return table_->model(); }

core::types::FieldType QueryBase::findFieldType(std::string_view name) const {
  if (std::optional<core::types::FieldType> stored = table_->coreTable().GetActiveFieldType(name)) {
    return *stored;
  }
  for (const FieldDef& f : model().AllFields) {
    if (f.ColName == name || f.Name == name) return f.FieldType;
  }
  return 4;
}

core::ConditionPtr QueryBase::buildCondition(const whereClause& clause) const {
  const core::types::FieldType code = findFieldType(clause.field);
  Value v = normalizeCondValue(clause.value, code);
  const std::string& op = clause.op;
  if (op == "!=" || op == "<>") return core::Not(core::Eq(clause.field, std::move(v), code));
  if (op == "<" || op == "lt") return core::Lt(clause.field, std::move(v), code);
  if (op == "<=" || op == "le" || op == "lte") return core::Le(clause.field, std::move(v), code);
  if (op == ">" || op == "gt") return core::Gt(clause.field, std::move(v), code);
  if (op == ">=" || op == "ge" || op == "gte") return core::Ge(clause.field, std::move(v), code);
  if (op == "like") {
    if (const std::string* pattern = std::get_if<std::string>(&clause.value)) {
      return core::Like(clause.field, *pattern);
    }
  }
  // "=", "==", "eq", "like" with a value that is not text, and every unknown word.
  return core::Eq(clause.field, std::move(v), code);
}

core::Query QueryBase::buildCoreQuery(bool ordered) const {
  core::Query q(table_->coreTable());
  if (!wheres_.empty()) {
    core::ConditionPtr cond = buildCondition(wheres_.front());
    for (std::size_t i = 1; i < wheres_.size(); ++i) {
      cond = core::And(std::move(cond), buildCondition(wheres_[i]));
    }
    q.Where(std::move(cond));
  }
  if (ordered) {
    for (const orderClause& o : orders_) q.OrderBy(o.field, o.desc);
  }
  if (limit_ > 0) q.Limit(limit_);
  if (offset_ > 0) q.Offset(offset_);
  return q;
}

Result<std::vector<core::ResultRow>> QueryBase::findRows() const { return buildCoreQuery().Find(); }

Status QueryBase::scanImages(const core::ImageConsumer& consumer, bool ordered) const {
  return buildCoreQuery(ordered).ScanImages(consumer);
}

std::size_t QueryBase::sizeHint() const {
  // Room for about a million records at most is made up front; more grow as found.
  constexpr std::uint64_t kMaxHint = std::uint64_t{1} << 20;
  std::uint64_t n = buildCoreQuery(/*ordered=*/false).MaxRows();
  const auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(offset_, 0));
  n = n > offset ? n - offset : 0;
  if (limit_ > 0) n = std::min(n, static_cast<std::uint64_t>(limit_));
  return static_cast<std::size_t>(std::min(n, kMaxHint));
}

void QueryBase::decode(std::span<const std::uint8_t> image, void* record) const {
  table_->decodeRecord(image, record);
}

}  // namespace internal
}  // namespace kyvo
