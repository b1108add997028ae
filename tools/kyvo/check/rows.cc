/*
 * Checks data pages slot by slot and gathers their live rows, then helps the index checks compare
 * entries with those rows. CheckDataPage walks the length-prefixed slots from the slots offset up
 * to the page's UseSize, tracking pk order and range, and returns rows whose images have been run
 * through RowImageProblem. AddRows merges those rows into a pk-keyed RowMap and flags repeats.
 * CheckIndexEntry tests each secondary entry for a unique pk and a key that matches its row, and
 * KeyText formats keys for messages.
 */
#include "tools/kyvo/check/rows.h"

#include <algorithm>
#include <optional>

#include "kyvo/common/endian.h"
#include "kyvo/core/rows/data_page.h"
#include "tools/kyvo/output.h"

namespace kyvo::cli::check {

namespace layout = core::index::datapage::layout;
using core::page::kPageSize;
using core::page::PageHdr;

std::vector<StoredRow> CheckDataPage(Context& ctx, const TableModel& t, PageID id,
                                     const std::string& where) {
  std::vector<StoredRow> rows;
  auto buf = core::page::NewPageBuf();
  // A page that fails to load or whose header check fails yields no rows to the caller.
  if (!ctx.Load(id, *buf, where)) return rows;
  const std::string at = where + ", data " + PageName(id);
  if (!CheckPageHeader(ctx, *buf, id, core::page::PageTypeData, where)) return rows;
  const PageHdr h = PageHdr::Decode(*buf);
  if (h.PrePage != 0 || h.NextPage != 0) {
    ctx.Problem(at + ": PrePage/NextPage are " + std::to_string(h.PrePage) + "/" +
                std::to_string(h.NextPage) + ", data pages are not chained");
  }
  // UseSize marks the end of the used area; outside the slots' start and the page end no slot can
  // be read at all.
  const std::uint32_t dataEnd = h.UseSize;
  const std::uint32_t count = LoadLE32(buf->data() + layout::kCountOff);
  if (dataEnd < layout::kSlotsOff || dataEnd > kPageSize) {
    ctx.Problem(at + ": end of data " + std::to_string(dataEnd) + " outside 40..16384");
    return rows;
  }

  std::size_t o = layout::kSlotsOff;
  std::uint32_t slots = 0;
  std::optional<std::uint64_t> minPK, maxPK, lastPK;
  bool ordered = true;
  // Each slot is a little-endian 32-bit word, whose masked bits give a length, followed by that
  // many bytes: a big-endian pk, then the row image.
  for (; slots < count; ++slots) {
    if (o + layout::kLenWordSize > dataEnd) {
      ctx.Problem(at + ": count says " + std::to_string(count) + " slots, the used area holds " +
                  std::to_string(slots));
      break;
    }
    const std::uint32_t word = LoadLE32(buf->data() + o);
    const std::size_t len = word & layout::kLengthMask;
    // Written as a subtraction from dataEnd so a huge length cannot overflow a sum; the check just
    // above guarantees dataEnd - o is at least the word size.
    if (len > dataEnd - o - layout::kLenWordSize) {
      ctx.Problem(at + ": slot " + std::to_string(slots) + " of " + std::to_string(len) +
                  " bytes runs past the end of data");
      break;
    }
    const std::uint8_t* row = buf->data() + o + layout::kLenWordSize;
    // The cursor moves past the slot before the short-slot test, so a short slot is skipped rather
    // than read again.
    o += layout::kLenWordSize + len;
    if (len < layout::kPKSize) {
      ctx.Problem(at + ": slot " + std::to_string(slots) + " holds " + std::to_string(len) +
                  " bytes, too short for a pk");
      continue;
    }
    // Deleted slots still take part in the range and order checks, because those run before the
    // deleted bit is tested.
    const std::uint64_t pk = LoadBE64(row);
    minPK = std::min(minPK.value_or(pk), pk);
    maxPK = std::max(maxPK.value_or(pk), pk);
    // Strictly ascending: a repeated pk also breaks the order, so 3, 5, 5 counts as unordered.
    if (lastPK && pk <= *lastPK) ordered = false;
    lastPK = pk;
    if ((word & layout::kDeletedBit) != 0) continue;
    if (len == layout::kPKSize) {
      ctx.Problem(at + ": row with pk " + std::to_string(pk) + " has no row image");
      continue;
    }
    StoredRow r{pk, Bytes(row + layout::kPKSize, row + len)};
    if (std::optional<std::string> p = RowImageProblem(t, r.image)) {
      ctx.Repeated(t.label + " rows", at + ": pk " + std::to_string(pk) + ": " + *p);
    }
    rows.push_back(std::move(r));
  }
  // Only when every counted slot was read must they end exactly at UseSize; an early break has
  // already reported its own problem.
  if (slots == count && o != dataEnd) {
    ctx.Problem(at + ": end of data is " + std::to_string(dataEnd) + " but its " +
                std::to_string(count) + " slots end at " + std::to_string(o));
  }
  if (!ordered) ctx.Problem(at + ": pks do not ascend along the page");
  // The recorded range is compared only when some slot held a pk, so an empty page's recorded
  // bounds go unchecked.
  if (minPK && (LoadBE64(buf->data() + layout::kMinPKOff) != *minPK ||
                LoadBE64(buf->data() + layout::kMaxPKOff) != *maxPK)) {
    ctx.Problem(
        at + ": recorded pk range " + std::to_string(LoadBE64(buf->data() + layout::kMinPKOff)) +
        ".." + std::to_string(LoadBE64(buf->data() + layout::kMaxPKOff)) +
        " differs from the rows' " + std::to_string(*minPK) + ".." + std::to_string(*maxPK));
  }
  return rows;
}

void AddRows(Context& ctx, std::vector<StoredRow> rows, RowMap& map, const std::string& where) {
  for (StoredRow& r : rows) {
    // try_emplace keeps the first image stored for a pk; a later row with that pk is reported and
    // its image discarded.
    auto [it, fresh] = map.try_emplace(r.pk, std::move(r.image));
    if (!fresh) {
      ctx.Repeated(where + " rows",
                   where + ": pk " + std::to_string(it->first) + " is stored twice");
    }
  }
}

void CheckIndexEntry(Context& ctx, const std::string& where, const TableModel& t,
                     const core::IndexMeta& meta, const RowMap* rows,
                     std::span<const std::uint8_t> key, std::uint64_t pk,
                     std::set<std::uint64_t>& seen) {
  const std::string kind = IndexLabel(t, meta) + " entries";
  // A repeated pk is reported and goes no further, so only its first entry has its key compared.
  if (!seen.insert(pk).second) {
    ctx.Repeated(kind, where + ": pk " + std::to_string(pk) + " has more than one entry");
    return;
  }
  // Without the primary index's rows only pk uniqueness can be checked.
  if (rows == nullptr) return;
  auto it = rows->find(pk);
  if (it == rows->end()) {
    ctx.Repeated(kind, where + ": entry names pk " + std::to_string(pk) +
                           ", which the primary index does not hold");
    return;
  }
  // The expected key is cut from the stored row image the way the engine cuts it, then compared
  // byte for byte with the entry's key.
  std::optional<Bytes> want = IndexKey(t, meta, it->second);
  if (!want) {
    ctx.Repeated(kind, where + ": entry for pk " + std::to_string(pk) +
                           ", whose row has no value for the indexed column");
  } else if (!std::equal(want->begin(), want->end(), key.begin(), key.end())) {
    ctx.Repeated(kind, where + ": entry for pk " + std::to_string(pk) + " holds key " +
                           KeyText(key) + ", the row holds " + KeyText(*want));
  }
}

std::string KeyText(std::span<const std::uint8_t> key) {
  // Eight bytes ending in 0x2A after seven zero bytes print as 42; a key of any other length
  // prints as 0x followed by its hex.
  if (key.size() == 8) return std::to_string(LoadBE64(key.data()));
  return "0x" + HexString(key);
}

}  // namespace kyvo::cli::check
