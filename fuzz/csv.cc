// The CSV target: the input is a text as `kyvo import --format csv` reads it. Its
// records are read one by one with CsvReader; every record read must come back the same
// from what AppendCsvRecord (the writer of `dump --format csv`) writes of it, read again,
// so a dump always reads as what it was written from. Then the text is imported into
// table "t" of a fresh copy of the sample database, which checks the header, the field
// counts, the values and the keys, and inserts the rows.
#include "tools/kyvo/csv.h"

#include <sstream>
#include <string>
#include <vector>

#include "fuzz/run_tool.h"
#include "fuzz/sample_database.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/seed_corpus.h"
#include "fuzz/targets.h"

namespace kyvo::fuzz {
namespace {

// Records read one by one (the import reads them all).
constexpr std::size_t kMaxCsvRecords = 64;
constexpr std::string_view kImportStem = "csv";
constexpr std::string_view kImportFile = "csv.db";

// `fields` written as one record and read back: must give `fields` and nothing more.
Status CheckWrittenReadsBack(const std::vector<std::string>& fields) {
  std::string text;
  cli::AppendCsvRecord(text, fields);
  std::istringstream in(text);
  cli::CsvReader again(in);
  std::vector<std::string> back;
  Result<bool> got = again.Next(back);
  if (!got || !*got || back != fields) {
    return Fail("a record of " + std::to_string(fields.size()) +
                " fields does not read back from what the writer makes of it");
  }
  if (Result<bool> more = again.Next(back); !more || *more || again.bytesRead() != text.size()) {
    return Fail("the writer's record reads as more than one record");
  }
  return {};
}

}  // namespace

Result<CsvReport> RunCsv(std::string_view text) {
  Result<const SampleDatabase*> sample = Sample();
  if (!sample) return Fail(sample.error());
  CsvReport report;
  std::istringstream in{std::string(text)};
  cli::CsvReader reader(in);
  std::vector<std::string> fields;
  while (report.records < kMaxCsvRecords) {
    Result<bool> got = reader.Next(fields);
    if (!got) {
      report.malformed = true;
      break;
    }
    if (!*got) break;
    ++report.records;
    if (reader.bytesRead() > text.size()) return Fail("the reader took more bytes than given");
    if (Status st = CheckWrittenReadsBack(fields); !st) return Fail(st.error());
  }

  Result<ScratchDir*> scratch = ScratchDir::ForProcess();
  if (!scratch) return Fail(scratch.error());
  if (Status st = (*scratch)->Clear(kImportStem); !st) return Fail(st.error());
  Result<std::string> copy = (*scratch)->Write(kImportFile, (*sample)->bytes);
  if (!copy) return Fail(copy.error());
  report.importStatus =
      RunTool({"import", *copy, std::string(kSampleTable), "--format", "csv"}, text);
  if (Status st = (*scratch)->Clear(kImportStem); !st) return Fail(st.error());
  return report;
}

}  // namespace kyvo::fuzz
