// The JSON lines target: the input is a block of lines as `kyvo import` reads them. Each
// line is parsed with ParseJsonLine and every member value converted for every column
// type as import converts it; every value import accepts must come back the same through
// what `kyvo dump --format jsonl` prints of it (the promise that a dump can be imported
// again). Then the block is imported into table "t" of a fresh copy of the sample
// database, which checks the names and keys and inserts the rows.
#include <string>
#include <vector>

#include "fuzz/run_tool.h"
#include "fuzz/sample_database.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/seed_corpus.h"
#include "fuzz/targets.h"
#include "tools/kyvo/jsonl.h"
#include "tools/kyvo/output.h"
#include "tools/kyvo/values.h"

namespace kyvo::fuzz {
namespace {

// Lines parsed one by one (the import reads them all).
constexpr std::size_t kMaxJsonLines = 64;
// The column types a value is converted for: the registry's codes, and an unknown one.
constexpr core::types::FieldType kMaxCode = 11;
constexpr std::string_view kImportStem = "import";
constexpr std::string_view kImportFile = "import.db";

// `v` as dump shows it: byte values without their trailing zero bytes.
Value Trimmed(const Value& v) {
  if (const auto* b = std::get_if<Bytes>(&v)) {
    const std::span<const std::uint8_t> kept = cli::TrimZeros(*b);
    return Bytes(kept.begin(), kept.end());
  }
  return v;
}

// The value `stored` that import made for a column of type `code` must import as the
// same value from the JSON that dump prints of it.
Status CheckDumpImportsBack(const Value& stored, core::types::FieldType code,
                            std::string_view column) {
  const std::string line = "{\"c\": " + cli::JsonValue(cli::Shown(stored, code)) + "}";
  Result<cli::JsonObject> back = cli::ParseJsonLine(line);
  if (!back || back->size() != 1) return Fail("dump prints " + line + ", which does not parse");
  Result<Value> again = cli::ValueFromJson(back->front().second, code, column);
  if (!again) {
    return Fail("dump prints " + line + ", which does not import: " + again.error().message());
  }
  if (Trimmed(*again) != Trimmed(stored)) {
    return Fail("dump prints " + line + " for type " + std::to_string(code) +
                ", which imports as another value");
  }
  return {};
}

}  // namespace

Result<JsonLinesReport> RunJsonLines(std::string_view text) {
  Result<const SampleDatabase*> sample = Sample();
  if (!sample) return Fail(sample.error());
  JsonLinesReport report;
  std::string_view rest = text;
  while (!rest.empty() && report.lines < kMaxJsonLines) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    ++report.lines;
    if (cli::IsBlankLine(line)) continue;
    Result<cli::JsonObject> obj = cli::ParseJsonLine(line);
    if (!obj) continue;
    ++report.objects;
    for (const auto& [name, value] : *obj) {
      for (core::types::FieldType code = 1; code <= kMaxCode; ++code) {
        Result<Value> v = cli::ValueFromJson(value, code, name);
        if (!v) continue;
        ++report.converted;
        if (Status st = CheckDumpImportsBack(*v, code, name); !st) return Fail(st.error());
      }
    }
  }

  Result<ScratchDir*> scratch = ScratchDir::ForProcess();
  if (!scratch) return Fail(scratch.error());
  if (Status st = (*scratch)->Clear(kImportStem); !st) return Fail(st.error());
  Result<std::string> copy = (*scratch)->Write(kImportFile, (*sample)->bytes);
  if (!copy) return Fail(copy.error());
  report.importStatus = RunTool({"import", *copy, std::string(kSampleTable)}, text);
  if (Status st = (*scratch)->Clear(kImportStem); !st) return Fail(st.error());
  return report;
}

}  // namespace kyvo::fuzz
