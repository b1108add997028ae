/*
 * Builds a ModelInfo, the column list and key of the table that stores a described record type.
 * ParseModel walks the top-level fields in order: an embedded BaseModel or TimeSeriesModel adds a
 * key entry, other embedded records are flattened by parseEmbeddedFields, and every other field
 * goes through parseField, which picks the column name and type from the tag and the kind. After
 * the walk the key is placed first, or an implicit "_id" key is added when the record holds none.
 * CoreFields is then copied from AllFields, so the final order of AllFields is the order the
 * engine sees.
 */
#include "kyvo/mapping/model.h"

#include <algorithm>

#include "kyvo/mapping/convert.h"

namespace kyvo {
namespace {

using core::types::FieldType;

// Linear search of kindToFieldType; kinds absent from it, such as String, Sequence, Uint and
// Uintptr, give nullopt.
std::optional<FieldType> kindFieldType(ValueKind kind) {
  for (const auto& [k, t] : kindToFieldType) {
    if (k == kind) return t;
  }
  return std::nullopt;
}

// Exact comparison with no trimming, so " 32byte" is not a type word.
std::optional<FieldType> tagFieldType(std::string_view word) {
  for (const auto& [w, t] : tagToFieldType) {
    if (w == word) return t;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> parseTag(std::string_view tag) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : tag) {
    if (c == ',') {
      // Each comma closes a part, even an empty one: ",64byte" yields "" and "64byte".
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // A trailing comma leaves no empty last part: "name," yields only "name".
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

Result<FieldDef> parseField(std::int64_t index, const RecordField& field) {
  FieldDef def;
  def.Name = std::string(field.name);
  // The column is named after the field unless the tag's first part names it.
  def.ColName = def.Name;
  def.Kind = field.kind;
  def.Index = index;

  if (field.tag && !field.tag->empty()) {
    const std::vector<std::string> parts = parseTag(*field.tag);
    // The first part renames the column only when it is non-empty and not a type word, so
    // "32byte,user_name" keeps the field name.
    if (!parts.empty() && !parts[0].empty() && !tagFieldType(parts[0])) def.ColName = parts[0];
    for (const std::string& part : parts) {
      // The first type word in the tag decides: "x,omit,dynamic,8byte" gives dynamic (10).
      if (std::optional<FieldType> t = tagFieldType(part)) {
        // A type word that cannot hold the field's values would store something else.
        if (Status st = checkColumnHolds(field, *t); !st) return Fail(st.error());
        def.FieldType = *t;
        return def;
      }
    }
  }
  if (std::optional<FieldType> t = kindFieldType(field.kind)) {
    def.FieldType = *t;
    return def;
  }
  // Text without a type word gets the 256-byte column (9).
  if (field.kind == ValueKind::String) {
    def.FieldType = 9;
    return def;
  }
  // Only a sequence of uint8 gets the dynamic column (10); other sequences fall through to the
  // failure.
  if (field.kind == ValueKind::Sequence && field.type != nullptr && field.type->elem() != nullptr &&
      field.type->elem()->kind() == ValueKind::Uint8) {
    def.FieldType = 10;
    return def;
  }
  return Fail("unsupported type: " + std::string(field.type_name));
}

Status parseEmbeddedFields(const RecordType& type, ModelInfo& info, std::int64_t& counter) {
  for (const RecordField& f : type.fields()) {
    // Embedded parts are flattened recursively, and no base types are checked here, so a BaseModel
    // met at this depth becomes an ordinary "_id" field.
    if (f.embedded && f.kind == ValueKind::Struct && f.type != nullptr) {
      if (Status st = parseEmbeddedFields(*f.type, info, counter); !st) return st;
      continue;
    }
    Result<FieldDef> def = parseField(counter, f);
    if (!def) return Fail(def.error());
    info.Fields.push_back(*def);
    info.AllFields.push_back(std::move(*def));
    // The counter counts ordinary fields only, which makes it each field's Index.
    ++counter;
  }
  return {};
}

Result<ModelInfo> ParseModel(const RecordType& type) {
  const RecordType* st = &type;
  // Only one level of pointer is unwrapped, so a pointer to int32 fails naming int32.
  if (st->kind() == ValueKind::Pointer && st->elem() != nullptr) st = st->elem();
  if (st->kind() != ValueKind::Struct) {
    return Fail("kyvo: obj must be a struct, got " + std::string(KindName(st->kind())));
  }

  ModelInfo info;
  info.StructType = st;
  info.PKField = "_id";
  std::int64_t counter = 0;
  // Positions in AllFields of the key entries of embedded bases.
  std::vector<std::size_t> base_entries;

  // A key entry's Index is its current position in AllFields. A later base overwrites PKField,
  // PKIndex and IsTimeSeries, so the last embedded base becomes the key.
  auto add_key = [&](const char* name, const char* col, bool time_series) {
    const std::size_t pos = info.AllFields.size();
    info.AllFields.push_back({name, col, 4, ValueKind::Uint64, static_cast<std::int64_t>(pos)});
    info.IsTimeSeries = time_series;
    info.PKField = col;
    info.PKIndex = static_cast<std::int64_t>(pos);
    info.PKInStruct = true;
    // Every key entry's position is kept so that all of them can be renumbered if the key moves.
    base_entries.push_back(pos);
  };

  for (const RecordField& f : st->fields()) {
    if (f.embedded) {
      if (f.type == &baseModelType()) {
        add_key("ID", "_id", false);
      } else if (f.type == &timeSeriesModelType()) {
        add_key("TS", "_ts", true);
      } else if (f.kind == ValueKind::Struct && f.type != nullptr) {
        if (Status s = parseEmbeddedFields(*f.type, info, counter); !s) return Fail(s.error());
      }
      continue;
    }
    Result<FieldDef> def = parseField(counter, f);
    if (!def) {
      // ErrColumnCannotHold names the field itself.
      if (Is(def.error(), ErrColumnCannotHold)) return Fail(def.error());
      // Top-level failures are prefixed "field <name>: " and keep the cause reachable; failures
      // inside embedded parts return unprefixed.
      return Fail(Error::Wrap("field " + std::string(f.name) + ": ", def.error()));
    }
    info.Fields.push_back(*def);
    info.AllFields.push_back(std::move(*def));
    ++counter;
  }

  if (!info.PKInStruct) {
    // The record holds no key: the table still gets one, numbered on insert.
    info.AllFields.insert(info.AllFields.begin(), {"ID", "_id", 4, ValueKind::Uint64, 0});
    info.PKField = "_id";
    info.PKIndex = 0;
    info.IsTimeSeries = false;
  } else if (info.PKIndex != 0) {
    // Move the key column to the front; the entries before it shift by one.
    const auto key = static_cast<std::size_t>(info.PKIndex);
    // Moves the single key entry to the front. For Doc, Title, By, Rev, _id becomes _id, Title,
    // By, Rev.
    std::rotate(info.AllFields.begin(), info.AllFields.begin() + info.PKIndex,
                info.AllFields.begin() + info.PKIndex + 1);
    for (std::size_t pos : base_entries) {
      // An entry before the key moves up one and one after it stays put. In BothBases, _id at 0
      // moves to 1 and _ts at 2 moves to 0.
      const std::size_t now = pos == key ? 0 : (pos < key ? pos + 1 : pos);
      info.AllFields[now].Index = static_cast<std::int64_t>(now);
    }
    info.PKIndex = 0;
  }

  info.CoreFields.reserve(info.AllFields.size());
  for (const FieldDef& def : info.AllFields)
    info.CoreFields.push_back({def.FieldType, def.ColName});
  // PKIndex is 0 on every path that reaches here, so CorePKField is 0.
  info.CorePKField = static_cast<std::uint8_t>(info.PKIndex);
  return info;
}

}  // namespace kyvo
