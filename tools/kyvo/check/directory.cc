/*
 * Walks the table directory chain from its first page, claiming each directory page and scanning
 * its records in order. Each live record (flag high bit clear) goes to CheckRecord. CheckRecord
 * claims the table's first data and heap pages, gathers the schema text from the record's chunk
 * slot and any overflow pages, and parses that text strictly into a TableModel. Every fault
 * becomes a problem line in the Context. A failed claim or load ends a walk, so a cycle or a page
 * reached twice stops it. The returned models carry the parsed columns, the versions and schemaOk
 * for the caller.
 */
#include "tools/kyvo/check/directory.h"

#include <algorithm>
#include <set>
#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/page/page.h"
#include "kyvo/core/util/bytes.h"

namespace kyvo::cli::check {

namespace {

using core::page::kPageHdrSize;
using core::page::kPageSize;
using core::page::PageHdr;
namespace ti = core::table_info;
namespace chunk = core::schema_chunk;

bool AllZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// Collects the schema text of `t` from its chunk slots, the first on directory page
// `dirBuf`, checking the overflow pages on the way. Returns false when the chain is
// broken, so the text is incomplete.
bool CollectSchemaText(Context& ctx, TableModel& t, const PageBuf& dirBuf, std::size_t start,
                       Bytes& text) {
  const std::size_t alloc = t.info.FieldAllocateSize;
  const std::string where = t.label + ": schema text";
  std::vector<PageID> overflow;
  auto buf = core::page::NewPageBuf();
  const PageBuf* page = &dirBuf;
  bool complete = true;
  // chunks counts the pages visited, the directory page being the first. Each round appends one
  // slot's text and then follows the trailer's next page and start offset.
  for (std::size_t chunks = 1;; ++chunks) {
    const std::int64_t end = chunk::SlotTextEnd(start, alloc);
    // A start off the page, or a slot whose text end is not past its start, cannot be read. The
    // text gathered so far is kept but marked incomplete.
    if (start >= kPageSize || end <= static_cast<std::int64_t>(start)) {
      ctx.Problem(where + ": chunk slot at offset " + std::to_string(start) + " of " +
                  std::to_string(alloc) + " bytes does not fit its page");
      complete = false;
      break;
    }
    text.insert(text.end(), page->begin() + start, page->begin() + end);
    // The trailer sits right after the slot's text and must end within the page.
    if (end + static_cast<std::int64_t>(chunk::kTrailerSize) >
        static_cast<std::int64_t>(kPageSize)) {
      ctx.Problem(where + ": chunk slot at offset " + std::to_string(start) +
                  " leaves no room for its trailer");
      complete = false;
      break;
    }
    const std::uint8_t* trailer = page->data() + end;
    const PageID next = LoadLE32(trailer + chunk::kNextPage);
    const std::size_t nextStart = LoadLE16(trailer + chunk::kNextStart);
    if (next == 0) break;
    if (chunks >= chunk::kMaxChunks) {
      ctx.Problem(where + ": more than " + std::to_string(chunk::kMaxChunks) + " chunks");
      complete = false;
      break;
    }
    const std::string pageWhere = where + ", overflow " + PageName(next);
    // Claiming before loading stops a chain that links back to a page already seen, whether an
    // earlier overflow page or the directory page itself.
    if (!ctx.Claim(next, t.label + " schema overflow page", where) ||
        !ctx.Load(next, *buf, where)) {
      complete = false;
      break;
    }
    overflow.push_back(next);
    // Header faults are reported, but the chunk is still read so the rest of the text can be
    // checked.
    CheckPageHeader(ctx, *buf, next, core::page::PageTypeOverflow, where);
    const PageHdr h = PageHdr::Decode(*buf);
    // The overflow page's header is expected to be bare: UseSize equal to the header size and no
    // list links.
    if (h.UseSize != kPageHdrSize || h.PrePage != 0 || h.NextPage != 0) {
      ctx.Problem(pageWhere + ": header has UseSize " + std::to_string(h.UseSize) + ", PrePage " +
                  std::to_string(h.PrePage) + ", NextPage " + std::to_string(h.NextPage) +
                  " (expected 20, 0, 0)");
    }
    if (nextStart != chunk::kOverflowStart) {
      ctx.Problem(pageWhere + ": chunk starts at offset " + std::to_string(nextStart) +
                  ", expected " + std::to_string(chunk::kOverflowStart));
    }
    // Later chunks are read from buf, which is reused on each step; dirBuf serves only the first
    // chunk.
    page = buf.get();
    start = nextStart;
  }

  const PageID first = overflow.empty() ? 0 : overflow.front();
  const PageID last = overflow.empty() ? 0 : overflow.back();
  // The record's overflow ends are compared only for a whole chain, since a broken one would name
  // the wrong last page. With no overflow, both must be 0.
  if (complete && (t.info.FirstOverflow != first || t.info.LastOverflow != last)) {
    ctx.Problem(
        t.label + ": FirstOverflow/LastOverflow are " + std::to_string(t.info.FirstOverflow) + "/" +
        std::to_string(t.info.LastOverflow) + " but the schema text continues on " +
        (overflow.empty() ? std::string("no overflow page")
                          : "pages " + std::to_string(first) + " to " + std::to_string(last)));
  }
  return complete;
}

// Parses the schema text strictly, reporting every fault; fills the table's columns,
// versions and active version. Returns whether the text was whole and consistent enough
// to check rows by.
bool ParseSchema(Context& ctx, TableModel& t, std::span<const std::uint8_t> text) {
  const std::string where = t.label + ": schema text";
  if (text.size() < 2) {
    ctx.Problem(where + " is shorter than 2 bytes");
    return false;
  }
  // Byte 0 is the active version and byte 1 the column count. Each column then has a type byte, a
  // name length and the name, followed by a version count. Each version has its number, a length
  // and that many column positions, and zero padding follows. For example, 01 01 T 01 'a' 01 01 01
  // 00 is active version 1, one column a, and version 1 holding position 0.
  t.activeVersion = text[0];
  const std::size_t n = text[1];
  std::size_t p = 2;
  std::set<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    // Checks that the entry's two leading bytes and its name both lie within the text before
    // reading them.
    if (p + 2 > text.size() || p + 2 + text[p + 1] > text.size()) {
      ctx.Problem(where + " ends inside column entry " + std::to_string(i));
      return false;
    }
    core::types::FieldInfo f;
    f.FieldType = text[p];
    f.FieldName.assign(text.begin() + p + 2, text.begin() + p + 2 + text[p + 1]);
    p += 2 + text[p + 1];
    // The type is looked up with the dropped bit cleared, so a dropped column still gets its type
    // checked.
    const auto code = static_cast<core::types::FieldType>(f.FieldType & ~core::types::kDroppedBit);
    // Unknown types and duplicate names are reported, but parsing goes on and the column is kept,
    // so the positions in the versions still line up.
    if (core::types::LookupType(code) == nullptr) {
      ctx.Problem(where + ": column " + Quote(f.FieldName) + " has unknown type code " +
                  std::to_string(code));
    }
    if (!names.insert(f.FieldName).second) {
      ctx.Problem(where + ": column name " + Quote(f.FieldName) + " appears twice");
    }
    t.fields.push_back(std::move(f));
  }
  if (p >= text.size()) {
    ctx.Problem(where + " ends before its version count");
    return false;
  }
  const std::size_t versionCount = text[p++];
  std::set<std::uint8_t> numbers;
  for (std::size_t j = 0; j < versionCount; ++j) {
    if (p + 2 > text.size() || p + 2 + text[p + 1] > text.size()) {
      ctx.Problem(where + " ends inside version entry " + std::to_string(j));
      return false;
    }
    core::SchemaVersion v;
    v.Version = text[p];
    v.FieldIndices.assign(text.begin() + p + 2, text.begin() + p + 2 + text[p + 1]);
    p += 2 + text[p + 1];
    const std::string vwhere = where + ": version " + std::to_string(v.Version);
    if (!numbers.insert(v.Version).second) {
      ctx.Problem(vwhere + " appears more than once (rows use the first)");
    }
    std::set<std::uint8_t> seen;
    for (std::uint8_t pos : v.FieldIndices) {
      // A position at or past the column count is reported and kept out of the duplicate check, so
      // t.fields is indexed only with valid positions.
      if (pos >= n) {
        ctx.Problem(vwhere + " names column position " + std::to_string(pos) + " of " +
                    std::to_string(n));
      } else if (!seen.insert(pos).second) {
        ctx.Problem(vwhere + " holds column " + Quote(t.fields[pos].FieldName) + " twice");
      }
    }
    t.versions.push_back(std::move(v));
  }
  // Everything after the last version entry, to the end of the gathered text, must be zero.
  if (!AllZero(text.subspan(p))) {
    ctx.Problem(where + " has non-zero bytes after its last version entry");
  }

  bool ok = true;
  const core::SchemaVersion* active = core::FindVersion(t.versions, t.activeVersion);
  if (active == nullptr) {
    ctx.Problem(where + ": active version " + std::to_string(t.activeVersion) +
                " is not among the versions");
    ok = false;
  } else {
    if (t.versions.back().Version != t.activeVersion) {
      ctx.Problem(where + ": active version " + std::to_string(t.activeVersion) +
                  " is not the newest version " + std::to_string(t.versions.back().Version));
    }
    // Each column's dropped bit must match its absence from the active version. With a live, b
    // dropped and an active version of [0, 1], b is reported; with [1], both are.
    for (std::size_t pos = 0; pos < t.fields.size(); ++pos) {
      const bool dropped = core::util::IsHighBitSet(t.fields[pos].FieldType);
      const auto hits = std::count(active->FieldIndices.begin(), active->FieldIndices.end(), pos);
      if (dropped && hits > 0) {
        ctx.Problem(where + ": dropped column " + Quote(t.fields[pos].FieldName) +
                    " is in the active version");
      } else if (!dropped && hits == 0) {
        ctx.Problem(where + ": live column " + Quote(t.fields[pos].FieldName) +
                    " is missing from the active version");
      }
    }
  }
  const auto live = std::count_if(t.fields.begin(), t.fields.end(), [](const auto& f) {
    return !core::util::IsHighBitSet(f.FieldType);
  });
  // The record's counts are compared even when ok is false, using whatever columns were parsed.
  if (t.info.FieldCount != t.fields.size() || t.info.ActiveFieldCount != live) {
    ctx.Problem(t.label + ": record counts " + std::to_string(t.info.FieldCount) + " columns (" +
                std::to_string(t.info.ActiveFieldCount) + " active), the schema text has " +
                std::to_string(t.fields.size()) + " (" + std::to_string(live) + " active)");
  }
  // Only a truncated text or a missing active version makes the schema unusable for rows; the
  // other faults are only reported.
  return ok;
}

// Checks an empty page made with the table (its first data page or its heap page).
void CheckTablePage(Context& ctx, const TableModel& t, PageID first, PageID last, std::uint8_t type,
                    const std::string& what) {
  // Both ids are reported when they differ, but only first is claimed and checked.
  if (first != last) {
    ctx.Problem(t.label + ": " + what + " is page " + std::to_string(first) +
                " but its last page is " + std::to_string(last) + " (both are set once)");
  }
  const std::string where = t.label + ": " + what;
  auto buf = core::page::NewPageBuf();
  // A failed claim skips the load, so a page owned elsewhere is not read again for this table.
  if (!ctx.Claim(first, t.label + " " + what, where) || !ctx.Load(first, *buf, where)) return;
  CheckPageHeader(ctx, *buf, first, type, where);
}

// Checks one live record at offset `o` of directory page `buf` and its schema.
TableModel CheckRecord(Context& ctx, const PageBuf& buf, PageID id, std::size_t o) {
  TableModel t;
  t.info = core::TableInfo::Decode(std::span(buf).subspan(o));
  t.label = "table " + Quote(core::util::BytesToString(t.info.Name));
  const std::string at = t.label + " (" + PageName(id) + " offset " + std::to_string(o) + ")";
  // Only records with bit 7 clear reach here, so any nonzero flag is reported.
  if ((t.info.Flag & 0x7F) != 0) {
    ctx.Problem(at + ": flag byte " + std::to_string(t.info.Flag) + " has bits besides bit 7");
  }
  if (!AllZero(std::span(buf).subspan(o + 61, 3))) {
    ctx.Problem(at + ": reserved bytes of the record are not zero");
  }
  if (t.info.DeletedRows > t.info.TotalRows) {
    ctx.Problem(at + ": DeletedRows " + std::to_string(t.info.DeletedRows) +
                " exceeds TotalRows " + std::to_string(t.info.TotalRows));
  }
  if (t.info.FieldAllocateSize < ti::kMinAllocateSize) {
    ctx.Problem(at + ": schema area of " + std::to_string(t.info.FieldAllocateSize) +
                " bytes is below the minimum " + std::to_string(ti::kMinAllocateSize));
  }
  CheckTablePage(ctx, t, t.info.FirstData, t.info.LastData, core::page::PageTypeData,
                 "first data page");
  CheckTablePage(ctx, t, t.info.FirstHeap, t.info.LastHeap, core::page::PageTypeHeap, "heap page");
  // The index catalog ids are only compared with each other; nothing here claims or reads that
  // page.
  if (t.info.FirstIndexID != t.info.LastIndexID) {
    ctx.Problem(t.label + ": index catalog is page " + std::to_string(t.info.FirstIndexID) +
                " but its last page is recorded as " + std::to_string(t.info.LastIndexID) +
                " (both are set once)");
  }

  Bytes text;
  // The schema slot starts right after the fixed-size record, inside the same directory page.
  if (CollectSchemaText(ctx, t, buf, o + ti::kSize, text)) {
    t.schemaOk = ParseSchema(ctx, t, text);
  }
  // When the chain is broken, ParseSchema never runs and schemaOk keeps its initial value.
  if (!t.schemaOk) ctx.Problem(t.label + ": rows not checked against the schema");
  return t;
}

}  // namespace

std::vector<TableModel> CheckDirectory(Context& ctx, PageID first, std::uint32_t tableCount) {
  std::vector<TableModel> tables;
  if (first == 0) {
    // A file cut off while it was being made holds its header alone: an empty database,
    // whose directory page the next open for writing makes.
    if (tableCount != 0) {
      ctx.Problem("header: TablePage is 0 but TableCount is " + std::to_string(tableCount));
    }
    return tables;
  }
  std::uint64_t records = 0;
  std::set<std::string> names;
  auto buf = core::page::NewPageBuf();
  // Follows NextPage until it is 0. Since each page is claimed first, a chain that loops back
  // stops at the repeated page with a problem.
  for (PageID id = first; id != 0;) {
    const std::string where = "table directory " + PageName(id);
    if (!ctx.Claim(id, "table directory page", "table directory") ||
        !ctx.Load(id, *buf, "table directory")) {
      break;
    }
    CheckPageHeader(ctx, *buf, id, core::page::PageTypeTable, "table directory");
    const PageHdr h = PageHdr::Decode(*buf);
    if (h.PrePage != 0) ctx.Problem(where + ": PrePage is " + std::to_string(h.PrePage));
    // With UseSize out of range no record is read, but NextPage is still followed.
    if (h.UseSize < kPageHdrSize || h.UseSize > kPageSize) {
      ctx.Problem(where + ": UseSize " + std::to_string(h.UseSize) + " outside 20..16384");
    } else {
      std::size_t o = kPageHdrSize;
      bool fits = true;
      // Each record takes kSize bytes plus its schema area, which is read from the record itself,
      // so the next record begins at o + kSize + area.
      while (o + ti::kSize <= h.UseSize) {
        // Records that are not live are counted too, since TableCount is compared against every
        // record the pages hold.
        ++records;
        const std::size_t area = LoadLE16(buf->data() + o + ti::kFieldAllocateSize);
        // A schema area running past UseSize ends this page's scan. The leftover check below is
        // then skipped, since o no longer marks a record boundary.
        if (o + ti::kSize + area > h.UseSize) {
          ctx.Problem(where + ": record at offset " + std::to_string(o) + " has a schema area of " +
                      std::to_string(area) + " bytes that runs past UseSize " +
                      std::to_string(h.UseSize));
          fits = false;
          break;
        }
        // A record whose flag has the high bit set is not live. It is skipped here but stays
        // counted.
        if (!core::util::IsHighBitSet((*buf)[o + ti::kFlag])) {
          TableModel t = CheckRecord(ctx, *buf, id, o);
          const std::string name = core::util::BytesToString(t.info.Name);
          // Both tables sharing one name are kept and checked; only the later one is reported.
          if (!names.insert(name).second) {
            ctx.Problem(t.label +
                        ": another live table has the same name (lookups find the "
                        "first)");
          }
          tables.push_back(std::move(t));
        }
        o += ti::kSize + area;
      }
      // Trailing bytes too few to hold a whole record mean UseSize does not end on a record
      // boundary.
      if (fits && o != h.UseSize) {
        ctx.Problem(where + ": UseSize " + std::to_string(h.UseSize) + " leaves " +
                    std::to_string(h.UseSize - o) + " bytes that hold no whole record");
      }
    }
    id = h.NextPage;
  }
  if (records != tableCount) {
    ctx.Problem("header: TableCount is " + std::to_string(tableCount) + ", the directory holds " +
                std::to_string(records) + " table records");
  }
  return tables;
}

}  // namespace kyvo::cli::check
