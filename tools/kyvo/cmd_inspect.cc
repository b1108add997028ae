// The read-only inspection commands: info, tables and schema.
//
// `tables` and `schema` count the live rows from the table record's counters (rows
// inserted less rows deleted), which costs no scan; `check` verifies the count against
// the primary index.
#include <ctime>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kyvo/core/index/handler.h"
#include "kyvo/core/util/bytes.h"
#include "tools/kyvo/commands.h"
#include "tools/kyvo/database.h"
#include "tools/kyvo/output.h"
#include "tools/kyvo/values.h"

namespace kyvo::cli {

namespace {

// A time in nanoseconds since 1970-01-01 UTC as ISO 8601 with nanoseconds.
std::string TimeText(std::int64_t ns) {
  // Truncating division leaves a negative remainder for times before 1970, so one second moves
  // into the fraction to keep it in 0..999999999. For example, ns = -1 gives secs -1 and frac
  // 999999999, printed as 1969-12-31T23:59:59.999999999Z.
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fails when the seconds have no calendar date it can express; the raw nanosecond count
  // is shown then instead.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(ns) + " ns";
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // The fraction is left-padded to nine digits: frac 5000 prints as ".000005000".
  std::string f = std::to_string(frac);
  return std::string(date) + "." + std::string(9 - f.size(), '0') + f + "Z (" + std::to_string(ns) +
         " ns)";
}

// Text of a name or comment: as is when UTF-8, else 0x + hex.
std::string Printable(std::string_view s) {
  // The view is reinterpreted as bytes because IsValidUtf8 and HexString take byte spans.
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return IsValidUtf8(b) ? std::string(s) : "0x" + HexString(b);
}

// An index type as "<code> (<the kind's name>)", or "<code> (unknown)" for a code with no
// kind.
std::string IndexTypeName(std::uint8_t type) {
  // KindOf yields null for a code no kind registers, which is what selects "unknown".
  const core::index::IndexKind* kind = core::index::KindOf(type);
  return std::to_string(type) + " (" + std::string(kind != nullptr ? kind->name : "unknown") + ")";
}

// Prints rows of cells in aligned columns, two blanks apart, without trailing blanks.
// Columns listed in `right` are right-aligned.
void PrintAligned(std::ostream& out, const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& right = {}) {
  // Rows may differ in length; each column's width is the largest DisplayWidth of its cells over
  // all rows.
  std::vector<std::size_t> widths;
  for (const auto& r : rows) {
    if (widths.size() < r.size()) widths.resize(r.size(), 0);
    for (std::size_t i = 0; i < r.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(r[i]));
    }
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) line += "  ";
      // This cannot underflow, since widths[i] is the maximum over every row, this one included.
      const std::size_t pad = widths[i] - DisplayWidth(r[i]);
      const bool alignRight = i < right.size() && right[i];
      if (alignRight) line.append(pad, ' ');
      line += r[i];
      if (!alignRight) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
}

std::string ColumnName(const core::Table& t, std::size_t pos) {
  const auto& fields = t.Fields();
  // A position past the field list gives a placeholder rather than an out-of-range index.
  if (pos >= fields.size()) return "#" + std::to_string(pos) + " (no such column)";
  return Printable(fields[pos].FieldName);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<int> RunInfo(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  // The header is read from the file itself, so info works even on a file with no tables.
  Result<core::HeaderPage> h = ReadHeaderOf(path);
  if (!h) return Fail(h.error());
  std::error_code ec;
  // The error_code overload turns a failure into a message instead of an exception.
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(Quoted(path) + ": " + ec.message());

  std::size_t live = 0;
  // With TablePage 0 the database is not opened: live stays 0 and the file's own header is shown.
  if (h->TablePage != 0) {
    Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kRead);
    if (!db) return Fail(db.error());
    // This counts the tables the catalog holds, shown beside the header's TableCount.
    live = (*db)->tables().tables().size();
    // The header as the engine sees it: the committed one, should a crashed commit have
    // left the file's own header half written.
    *h = (*db)->header();
    // The database is closed before printing; a failed close fails the command.
    if (Status st = CloseDb(**db, path); !st) return Fail(st.error());
  }

  // A trailing partial page counts as a whole page; a file no larger than the header page gives 0.
  const std::uint64_t pages =
      size > core::kHeaderPageSize
          ? (size - core::kHeaderPageSize + core::page::kPageSize - 1) / core::page::kPageSize
          : 0;
  const std::string comment = core::util::BytesToString(h->Comment);
  // The allocated count guards NextFreePage ≤ 2 so the unsigned subtraction cannot wrap.
  std::vector<std::vector<std::string>> rows = {
      {"file:", path},
      {"file size:", std::to_string(size) + " bytes"},
      {"pages:", std::to_string(pages) + " in the file (page 1 included), " +
                     std::to_string(h->NextFreePage > 2 ? h->NextFreePage - 2 : 0) +
                     " allocated (pages 2 to NextFreePage - 1)"},
      {"magic:", "KYVO"},
      {"version:", std::to_string(h->Version)},
      {"page size:", std::to_string(h->PageSize)},
      {"next free page:", std::to_string(h->NextFreePage)},
      {"table page:", std::to_string(h->TablePage)},
      {"table count:", std::to_string(h->TableCount) + " (" + std::to_string(live) + " live)"},
      {"created:", TimeText(h->CreateTime)},
      // ModifyTime changes only when a table is created (it starts as the creation time),
      // so it says when the last table was added, not when the file last changed.
      {"table added:", TimeText(h->ModifyTime)},
      {"free pages:",
       std::to_string(h->FreePageCount) + " (list head " + std::to_string(h->FreePageStart) + ")"},
      {"global flags:", std::to_string(h->GlobalFlags)},
      {"comment:", Printable(comment)},
  };
  PrintAligned(io.out, rows);
  return 0;
}

Result<int> RunTables(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kRead);
  if (!db) return Fail(db.error());
  // The header row comes first, so it takes part in the column widths.
  std::vector<std::vector<std::string>> rows = {{"name", "rows", "columns"}};
  for (const auto& t : (*db)->tables().tables()) {
    std::vector<std::string> names;
    for (const std::string& n : t->GetActiveFieldNames()) names.push_back(Printable(n));
    rows.push_back({Printable(t->Name()), std::to_string(t->TotalRows()), Join(names)});
  }
  if (Status st = CloseDb(**db, path); !st) return Fail(st.error());
  // Only the rows column is right-aligned.
  PrintAligned(io.out, rows, {false, true, false});
  return 0;
}

Result<int> RunSchema(const ParsedArgs& a, Io& io) {
  const std::string& path = a.args[0];
  Result<std::unique_ptr<core::DB>> db = OpenExisting(path, Access::kRead);
  if (!db) return Fail(db.error());
  Result<core::Table*> found = FindTable(**db, a.args[1], path);
  if (!found) return Fail(found.error());
  const core::Table& t = **found;

  // Output is collected here and written only after CloseDb succeeds, so a failed close prints no
  // partial schema.
  std::ostringstream out;
  out << "table " << Printable(t.Name()) << ": " << t.TotalRows() << " rows, " << t.Fields().size()
      << " columns (" << t.GetActiveFieldNames().size() << " active)\n";

  out << "\ncolumns:\n";
  // The unnamed fourth column marks a field whose type has its high bit set as dropped.
  std::vector<std::vector<std::string>> cols = {{"  #", "name", "type", ""}};
  for (std::size_t i = 0; i < t.Fields().size(); ++i) {
    const core::types::FieldInfo& f = t.Fields()[i];
    cols.push_back({"  " + std::to_string(i), Printable(f.FieldName), TypeName(f.FieldType),
                    core::util::IsHighBitSet(f.FieldType) ? "dropped" : ""});
  }
  PrintAligned(out, cols);

  out << "\nversions (active " << static_cast<int>(t.activeVersion()) << "):\n";
  std::vector<std::vector<std::string>> versions;
  for (const core::SchemaVersion& v : t.versions()) {
    std::vector<std::string> names;
    for (std::uint8_t pos : v.FieldIndices) {
      std::string n = ColumnName(t, pos);
      // The position is checked against the field list before the dropped test indexes it.
      if (pos < t.Fields().size() && core::util::IsHighBitSet(t.Fields()[pos].FieldType)) {
        n += " (dropped)";
      }
      names.push_back(n);
    }
    // The active version is marked with " *".
    versions.push_back(
        {"  " + std::to_string(v.Version) + (v.Version == t.activeVersion() ? " *" : ""),
         Join(names)});
  }
  PrintAligned(out, versions);

  out << "\nindexes:\n";
  std::vector<std::vector<std::string>> indexes = {{"  name", "type", "columns", "entry page"}};
  for (const core::IndexMeta& m : t.indexMeta().metas()) {
    // Deleted index entries stay in the metas list, so they are skipped here.
    if (m.IsDeleted()) continue;
    std::vector<std::string> names;
    // The loop stops at the smaller of FieldCnt and the stored ids, so a count above the ids never
    // reads past them.
    for (std::size_t i = 0; i < m.FieldCnt && i < m.FieldIDs.size(); ++i) {
      names.push_back(ColumnName(t, m.FieldIDs[i]));
    }
    indexes.push_back({"  " + Printable(m.Name()), IndexTypeName(m.IndexType), Join(names),
                       std::to_string(m.EntryPage)});
  }
  // A size of 1 means only the header row, so there is no live index.
  if (indexes.size() == 1) {
    out << "  (none)\n";
  } else {
    PrintAligned(out, indexes);
  }
  // The close comes before any output, as in RunInfo and RunTables.
  if (Status st = CloseDb(**db, path); !st) return Fail(st.error());
  io.out << out.str();
  return 0;
}

}  // namespace kyvo::cli
