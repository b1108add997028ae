// The mapping layer's internal entry points, for its own sources, the kyvo tool, the
// tests, the fuzz harness and the benchmarks; not installed. Applications use the public
// headers (kyvo/db.h, kyvo/table.h, kyvo/query.h, kyvo/record.h, kyvo/record_format.h,
// kyvo/common/*.h), which name no engine type beyond a forward declaration.
//
// It reaches the engine behind the public handles: the engine's database behind a
// `kyvo::DB` (`CoreDB`), and the steps of `UseTable` that work on the engine's tables.
#ifndef KYVO_MAPPING_INTERNAL_H_
#define KYVO_MAPPING_INTERNAL_H_

#include <string_view>

#include "kyvo/common/error.h"
#include "kyvo/core/db.h"
#include "kyvo/core/table.h"
#include "kyvo/db.h"
#include "kyvo/mapping/model.h"

namespace kyvo {

// Brings the stored columns of `coreTable` in line with `model` (see the top of
// kyvo/db.h). Fails with the first change the engine refuses, as
// "kyvo: sync table <table>: add column <column>: <engine error>" (or "drop column");
// the engine's error stays reachable with `Is`.
Status syncSchema(core::Table& coreTable, const ModelInfo& model);

namespace internal {

// Declares the primary index of a new table `name` on `coreTable`: "pk_" + name, of
// `model.GetIndexType()`, over column `model.CorePKField`. Fails with
// "kyvo: create index for <name>: <engine error>".
Status createPrimaryIndex(core::Table& coreTable, const ModelInfo& model, std::string_view name);

// The record-type-independent part of `UseTable`: finds table `name` and synchronises it
// with `model`, or creates it with `model.CoreFields` and its primary index. Fails with
// the error of `syncSchema`, "kyvo: create table <name>: ..." or the error of
// `createPrimaryIndex` (the table then stays created, without its primary index), or
// ErrColumnCannotHold. The key entry of `model` is renamed to the found table's key
// column when that has another name.
Result<core::Table*> openTable(DB& db, std::string_view name, ModelInfo& model);

// The engine's database behind `db`. REQUIRES: the handle was not moved from.
core::DB& CoreDB(DB& db);

}  // namespace internal
}  // namespace kyvo

#endif  // KYVO_MAPPING_INTERNAL_H_
