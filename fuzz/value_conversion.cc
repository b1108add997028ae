// The value conversion target: the mapping layer's conversions of record values and of
// arbitrary values against every column type, and two agreements the typed tables rely
// on, checked for every input (value_input.h decodes it):
//
//   - encoding: the image the record codec makes of a record (what a typed insert
//     stores) holds the bytes `serializeRow` writes for the values `structToFieldValues`
//     gives, with the implicit key filled in as a typed table fills it;
//   - decoding: a record the codec fills from a row image holds what
//     `fieldValuesToStruct` stores from the values `deserializeRow` gives.
//
// The stored schema is arbitrary: column types of any code (dropped bit and codes the
// registry does not hold included), repeated names, versions naming positions past the
// column list, an active version no version carries. Each normalised value is also
// checked to be of its column type's value kind and to survive its slot.
#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "fuzz/targets.h"
#include "fuzz/value_input.h"
#include "kyvo/core/catalog/index_meta_page.h"
#include "kyvo/core/query/condition.h"
#include "kyvo/core/table.h"
#include "kyvo/core/types/type_ops.h"
#include "kyvo/mapping/convert.h"
#include "kyvo/mapping/model.h"
#include "kyvo/mapping/record_codec.h"
#include "kyvo/query.h"
#include "kyvo/record_format.h"

namespace kyvo::fuzz {
namespace {

using core::types::FieldType;

// The registry's codes, and two it does not hold (one of them a dropped int32).
constexpr std::array<FieldType, 12> kCodes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0x83};
// The widths toFixedBytes is asked for.
constexpr std::array<std::size_t, 5> kFixedSizes = {0, 1, 8, 12, 256};
// The comparison kinds a condition is made of.
constexpr std::array<core::ConditionKind, 5> kComparisons = {
    core::ConditionKind::kEq, core::ConditionKind::kGe, core::ConditionKind::kGt,
    core::ConditionKind::kLe, core::ConditionKind::kLt};
constexpr std::array<core::types::NumberOrder, 3> kOrders = {core::types::NumberOrder::kOfType,
                                                             core::types::NumberOrder::kSigned,
                                                             core::types::NumberOrder::kUnsigned};

std::string Describe(const Value& v) {
  std::ostringstream os;
  os << KindName(v) << " ";
  PrintValue(os, v);
  return os.str();
}

std::string DescribeBytes(std::span<const std::uint8_t> b) {
  std::ostringstream os;
  os << "[";
  for (std::size_t i = 0; i < b.size(); ++i) os << (i ? " " : "") << int{b[i]};
  os << "]";
  return os.str();
}

// Checks what the column type `code` makes of `v`: a value of the type's kind that the
// type's slot holds and gives back. Registry types only; others have no rule.
Status CheckNormalized(const Value& v, FieldType code, ConversionReport& report) {
  const core::types::TypeOps* ops = core::types::OpsFor(code);
  if (ops == nullptr) return {};
  ++report.conversions;
  const Value n = ops->Normalize(v);
  if (n.index() != ops->Zero().index()) {
    return Fail("type " + std::to_string(code) + " normalises " + Describe(v) + " to " +
                Describe(n) + ", not a value of its kind");
  }
  if (!ops->EncodeKey(n)) {
    return Fail("type " + std::to_string(code) + " makes no key of its normalised value " +
                Describe(n));
  }
  // A dynamic column's value may be longer than its slot, which cuts it.
  if (core::types::IsDynamic(code)) return {};
  Bytes slot(ops->width(), 0);
  ops->EncodeSlot(slot, n);
  if (const Value back = ops->DecodeSlot(slot); back != n) {
    return Fail("type " + std::to_string(code) + " stores " + Describe(n) + " and reads back " +
                Describe(back));
  }
  return {};
}

// Every field of `rec` converted for every column type; arbitrary values stored into
// every field and converted the ways the typed layer and the tool convert them.
Status ConvertValues(const RecordType& type, void* rec, const ModelInfo& model,
                     const ConversionInput& in, ConversionReport& report) {
  for (const FieldDef& def : model.AllFields) {
    std::optional<FieldRef> field = findField(rec, def.Name, type);
    if (!field) continue;
    for (FieldType code : kCodes) {
      FieldDef as = def;
      as.FieldType = code;
      (void)normalizeValue(*field, as);
      ++report.conversions;
      if (Status st = CheckNormalized(field->type().Load(field->addr), code, report); !st) {
        return Fail("field " + def.Name + ": " + st.error().message());
      }
    }
  }
  for (const Value& v : in.values) {
    (void)toUint64(v);
    (void)toInt16(v);
    (void)toInt32(v);
    (void)toBytes(v);
    for (std::size_t size : kFixedSizes) {
      if (toFixedBytes(v, size).size() != size) {
        return Fail("toFixedBytes(" + Describe(v) + ", " + std::to_string(size) +
                    ") has another size");
      }
    }
    for (FieldType code : kCodes) {
      (void)zeroValue(code);
      (void)normalizeCondValue(v, code);
      if (Status st = CheckNormalized(v, code, report); !st) return st;
    }
    for (const FieldDef& def : model.AllFields) {
      if (std::optional<FieldRef> field = findField(rec, def.Name, type)) {
        if (Status st = setFieldFromValue(*field, v, def); !st) return st;
        ++report.conversions;
      }
    }
  }
  return {};
}

// The typed table's view of the stored table: the names of its active columns and the
// record model with their stored types.
struct StoredView {
  std::unordered_set<std::string> active;
  ModelInfo insertModel;
};

StoredView ViewOf(const core::Table& table, const ModelInfo& model) {
  StoredView view;
  for (std::string& col : table.GetActiveFieldNames()) view.active.insert(std::move(col));
  view.insertModel = model;
  for (FieldDef& f : view.insertModel.AllFields) {
    if (std::optional<FieldType> stored = table.GetActiveFieldType(f.ColName)) {
      f.FieldType = *stored;
    }
  }
  return view;
}

// The record's image through the codec and through the named values must agree.
Status CheckEncode(const core::Table& table, const ModelInfo& model, const RecordType& type,
                   const void* rec, const ConversionInput& in, ConversionReport& report) {
  const StoredView view = ViewOf(table, model);
  internal::RecordCodec codec;
  Bytes image;
  const Status encoded =
      codec.Encode(table, model, view.insertModel, view.active, rec, in.implicitKey, image);

  Result<std::vector<core::types::FieldValue>> values =
      structToFieldValues(type, rec, view.insertModel, &view.active);
  // Both paths refuse a value that would not read back unchanged, or neither does.
  if (!encoded) {
    if (!Is(encoded.error(), ErrValueOutOfRange) && !Is(encoded.error(), ErrColumnCannotHold)) {
      return Fail("record codec fails with " + encoded.error().message());
    }
    if (values) {
      return Fail("record codec refuses, the value path takes: " + encoded.error().message());
    }
    ++report.encodes;
    return {};
  }
  if (!values) return Fail("structToFieldValues: " + values.error().message());
  if (!model.PKInStruct) {
    // The typed table numbers the key column; the number is converted to the column's
    // type as any value is.
    const FieldDef& key = view.insertModel.AllFields[static_cast<std::size_t>(model.PKIndex)];
    const core::types::TypeOps* ops = core::types::OpsFor(key.FieldType);
    for (core::types::FieldValue& v : *values) {
      if (v.FieldName == key.ColName)
        v.Value = ops ? ops->Normalize(in.implicitKey) : Value(in.implicitKey);
    }
  }
  const Bytes expected = table.serializeRow(*values);
  ++report.encodes;
  if (image != expected) {
    return Fail("record codec encodes " + DescribeBytes(image) + ", the row encoder " +
                DescribeBytes(expected));
  }
  return {};
}

// A record filled from `image` by the codec and through the decoded values must agree.
template <class Record>
Status CheckDecode(const core::Table& table, const ModelInfo& model, const Record& start,
                   std::span<const std::uint8_t> image, ConversionReport& report) {
  internal::RecordCodec codec;
  Record byCodec = start;
  codec.Decode(table, model, image, &byCodec);
  Record byValues = start;
  if (Status st = fieldValuesToStruct(table.deserializeRow(image), model, &byValues); !st) {
    return Fail("fieldValuesToStruct: " + st.error().message());
  }
  ++report.decodes;
  if (!SameValues(byCodec, byValues)) {
    return Fail("record codec and value path decode " + DescribeBytes(image) +
                " differently: " + FormatRecord(byCodec) + " and " + FormatRecord(byValues));
  }
  if constexpr (std::is_base_of_v<BaseModel, Record>) {
    if (byCodec.ID != byValues.ID) {
      return Fail("record codec and value path decode the key of " + DescribeBytes(image) +
                  " differently");
    }
  }
  return {};
}

// Conditions with each of the input's values on one column (the i-th value on the i-th
// column, round the column list), tested on the input's images.
void MatchConditions(const core::Table& table, const ConversionInput& in,
                     ConversionReport& report) {
  const std::vector<core::types::FieldInfo>& columns = table.Fields();
  if (columns.empty()) return;
  for (std::size_t i = 0; i < in.values.size(); ++i) {
    const core::types::FieldInfo& column = columns[i % columns.size()];
    const Value& v = in.values[i];
    std::vector<core::ConditionPtr> conds;
    for (std::size_t k = 0; k < kComparisons.size(); ++k) {
      conds.push_back(core::Comparison(kComparisons[k], column.FieldName, v, column.FieldType,
                                       kOrders[k % kOrders.size()]));
    }
    const auto* text = std::get_if<std::string>(&v);
    conds.push_back(core::Like(column.FieldName, text ? *text : "%"));
    for (const Bytes& image : in.images) {
      for (const core::ConditionPtr& c : conds) (void)c->Match(image, table);
      report.conversions += conds.size();
    }
  }
}

template <class Record>
Status RunFor(Record rec, const ConversionInput& in, ConversionReport& report) {
  Result<ModelInfo> model = ParseModel<Record>();
  if (!model) return Fail("ParseModel: " + model.error().message());
  const RecordType& type = RecordTypeOf<Record>();
  if (Status st = ConvertValues(type, &rec, *model, in, report); !st) return st;

  const core::Table table(core::page::HandleDb{}, core::TableInfo{}, in.columns, in.activeVersion,
                          in.versions, 0, 0, core::IndexMetaPage{});
  if (Status st = CheckEncode(table, *model, type, &rec, in, report); !st) return st;
  // A record's own image must decode back through both paths too.
  internal::RecordCodec codec;
  const StoredView view = ViewOf(table, *model);
  // A record whose values the columns refuse is not stored; then an image of zero slots
  // under the active version is decoded instead.
  Bytes own;
  if (!codec.Encode(table, *model, view.insertModel, view.active, &rec, in.implicitKey, own)) {
    own.assign(table.calcRowDataSize(), 0);
    if (!own.empty()) own[0] = table.activeVersion();
  }
  if (Status st = CheckDecode(table, *model, Record{}, own, report); !st) return st;
  for (const Bytes& image : in.images) {
    if (Status st = CheckDecode(table, *model, rec, image, report); !st) return st;
  }
  MatchConditions(table, in, report);
  return {};
}

}  // namespace

Result<ConversionReport> RunValueConversion(std::span<const std::uint8_t> input) {
  const ConversionInput in = DecodeConversionInput(input);
  ConversionReport report;
  Status st;
  if (in.keyed) {
    KeyedAllKinds rec;
    static_cast<AllKinds&>(rec) = in.record;
    rec.ID = in.id;
    st = RunFor(std::move(rec), in, report);
  } else {
    st = RunFor(in.record, in, report);
  }
  if (!st) return Fail(st.error());
  return report;
}

}  // namespace kyvo::fuzz
