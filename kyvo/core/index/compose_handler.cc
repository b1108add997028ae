/*
 * Implements the compose chain index on top of the shared chain helpers. Insert and Remove walk
 * the chain read-only with walkIndexChain to pick one page, and then change only that page.
 * RangeScan instead loads the whole chain with readIndexChain and merges the sorted in-range runs
 * of every page. Each entry is a key followed by a trailing 8-byte big-endian pk, so a page's key
 * width is EntryLen minus kComposePKSize. Insert uses only consistent pages of the new entry's
 * width, and leaves placing the entry within a page to the data-entry kind from getDataEntry.
 */
#include "kyvo/core/index/compose_handler.h"

#include <algorithm>
#include <compare>
#include <queue>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/chain_util.h"
#include "kyvo/core/index/composepage/compose_entry_page.h"

namespace kyvo::core::index {
namespace {

using composepage::kComposePKSize;
using page::IndexHead;
using page::PageBuf;

// One chain page held in memory during a range scan.
using pageData = ChainPage;

// Orders keys bytewise as unsigned bytes over the shorter length, then the shorter
// sequence first.
int composeCmp(ByteView a, ByteView b) {
  // Example: {0x7F} against {0x7F, 0x00} ties on the common byte, so the shorter key orders first
  // and the result is -1.
  const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A position inside the in-range run of entries of one chain page.
struct Cursor {
  // An index into the loaded pages vector (chain position), not a PageID.
  std::size_t page;
  std::uint32_t pos;
};

}  // namespace

const IndexKind& ComposeChainHandler::Kind() const {
  static constexpr IndexKind kKind{.name = "compose chain",
                                   .storesRows = false,
                                   .uniqueKeys = false,
                                   .keyStandsFirst = false,
                                   .scanWithinBounds = true,
                                   .shape = IndexShape::kChain};
  return kKind;
}

Result<std::vector<PageID>> ComposeChainHandler::GetDataPageIDs(const HandleDb&, PageID) {
  return std::vector<PageID>();
}

std::vector<Bytes> ComposeChainHandler::ReadDataPageRows(const HandleDb&, PageID) { return {}; }

Status ComposeChainHandler::Remove(const HandleDb& h, PageID& entryPage, ByteView key,
                                   std::uint64_t pk) {
  // prev trails the walk by one page, so targetPrev ends up being the page whose NextPage is
  // target, as removeChainEntry requires; it is 0 when target is the first page.
  PageID prev = 0, target = 0, targetPrev = 0;
  std::uint32_t pos = 0;
  auto walked = walkIndexChain(h, entryPage, [&](PageID id, const PageBuf& buf, const IndexHead& hd) {
    // Inconsistent pages and pages too short to hold a pk are not searched, but they still become
    // prev.
    if (chainPageConsistent(hd) && hd.EntryLen >= kComposePKSize) {
      const std::size_t el = hd.EntryLen;
      const std::size_t keyLen = el - kComposePKSize;
      const std::uint8_t* entries = buf.data() + kChainEntriesOffset;
      auto keyCmp = [&](std::uint32_t i) {
        return composepage::compareComposeKey(ByteView(entries + i * el, keyLen), key);
      };
      std::uint32_t lo = 0, hi = hd.Count;
      while (lo < hi) {  // first entry whose key is not below `key`
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (keyCmp(mid) < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      // Equal keys sit together on a sorted page, so only the run starting at lo needs to be
      // checked for the pk.
      for (std::uint32_t i = lo; i < hd.Count && keyCmp(i) == 0; ++i) {
        if (LoadBE64(entries + i * el + keyLen) == pk) {
          target = id;
          targetPrev = prev;
          pos = i;
          // Returning false ends the walk; the page is changed only afterwards, by
          // removeChainEntry.
          return false;
        }
      }
    }
    prev = id;
    return true;
  });
  // A read error is reported before not-found, because the unread part of the chain might hold the
  // entry.
  if (!walked) return Fail(walked.error());
  if (target == 0) return Fail(ErrEntryNotFound);
  return removeChainEntry(h, entryPage, targetPrev, target, pos);
}

Result<std::vector<PageID>> ComposeChainHandler::Pages(const HandleDb& h, PageID entryPage) {
  return chainPageIDs(h, entryPage);
}

std::shared_ptr<IDateEntry> ComposeChainHandler::getDataEntry() const {
  IEntry* codec = Compose().GetEntryHandler(page::IndexTypeCompose);
  return codec == nullptr ? nullptr : codec->DataEntry();
}

Result<PageID> ComposeChainHandler::Insert(const HandleDb& h, PageID& entryPage, ByteView key,
                                           std::uint64_t pk, ByteView row, std::size_t keyLen) {
  const std::shared_ptr<IDateEntry> de = getDataEntry();
  if (de == nullptr) return Fail(ErrNoDataEntry);
  // Because the room is 16352 bytes, any size that passes this check fits the uint16 cast; for
  // example, a 24-byte key gives el 32.
  if (keyLen + kComposePKSize > kChainEntryRoom) return Fail(ErrIndexEntryTooLong);
  const auto el = static_cast<std::uint16_t>(keyLen + kComposePKSize);

  // The first page with room takes the entry; the walk only reads, the page is changed
  // in place afterwards.
  PageID last = 0;
  PageID target = 0;
  auto walked = walkIndexChain(h, entryPage, [&](PageID id, const PageBuf&, const IndexHead& hd) {
    // If every page is full, last (the final page visited) is where the new page gets linked.
    last = id;
    // Pages of another width or with an inconsistent header are treated as full.
    if (!chainPageConsistent(hd) || hd.EntryLen != el || !chainPageHasRoom(hd)) return true;
    target = id;
    return false;
  });
  if (!walked) return Fail(walked.error());
  if (target != 0) {
    Result<PageBuf*> buf = h.Modify(target, /*fresh=*/false);
    if (!buf) return Fail(buf.error());
    IndexHead head = IndexHead::Decode(**buf);
    // The area spans the current entries plus one free slot; for example, Count 3 and el 16 give
    // 64 bytes from offset 32. chainPageHasRoom guarantees that the slot fits.
    auto area = std::span(**buf).subspan(kChainEntriesOffset, (std::size_t{head.Count} + 1) * el);
    if (auto st = de->Insert(h, area, el, head.Count, key, pk, row); !st) return Fail(st.error());
    // The header is updated only after the insert succeeds, which keeps UseSize = 32 + el * Count.
    head.Count += 1;
    head.Hdr.UseSize += el;
    head.Encode(**buf);
    return entryPage;
  }

  Bytes entry(el, 0);
  // A key longer than keyLen is cut to keyLen, and a shorter one keeps the zero padding the entry
  // was created with.
  std::copy_n(key.begin(), std::min(key.size(), keyLen), entry.begin());
  StoreBE64(entry.data() + keyLen, pk);
  // Working on a copy means entryPage changes only when the new page was written.
  PageID first = entryPage;
  if (auto st = writeToNewIndexPage(h, first, entry, last); !st) return Fail(st.error());
  entryPage = first;
  return entryPage;
}

Status ComposeChainHandler::RangeScan(const HandleDb& h, PageID entryPage, KeyBound start,
                                      KeyBound end, bool startInclusive, bool endInclusive,
                                      bool reverse, const Visit& visit) {
  if (entryPage == 0) return {};
  // The whole chain is read before anything is visited, so a read error is returned before any pk
  // has been handed out.
  Result<std::vector<pageData>> chain = readIndexChain(h, entryPage, kComposePKSize);
  if (!chain) return Fail(chain.error());
  const std::vector<pageData>& pages = *chain;

  auto keyOf = [&](const Cursor& c) {
    const pageData& p = pages[c.page];
    return p.Entry(c.pos).first(p.entryLen - kComposePKSize);
  };
  auto belowStart = [&](ByteView k) {
    if (!start) return false;
    const int c = composeCmp(k, *start);
    return c < 0 || (c == 0 && !startInclusive);
  };
  auto aboveEnd = [&](ByteView k) {
    if (!end) return false;
    const int c = composeCmp(k, *end);
    return c > 0 || (c == 0 && !endInclusive);
  };
  // Total order of the merged output: key, then chain position, then page position.
  auto order = [&](const Cursor& a, const Cursor& b) {
    if (int c = composeCmp(keyOf(a), keyOf(b)); c != 0) return c;
    // Equal keys are ordered by chain position and then page position, so the order is total and a
    // reverse scan gives exactly the reverse sequence.
    if (a.page != b.page) return a.page < b.page ? -1 : 1;
    return a.pos == b.pos ? 0 : (a.pos < b.pos ? -1 : 1);
  };
  // The heap's top is the smallest cursor going forward, the largest going backward.
  auto after = [&](const Cursor& a, const Cursor& b) {
    // std::priority_queue keeps on top the element no other comes before, so forward scans pop the
    // smallest cursor first.
    return reverse ? order(a, b) < 0 : order(a, b) > 0;
  };
  std::priority_queue<Cursor, std::vector<Cursor>, decltype(after)> heap(after);

  // Each page's entries are sorted, so its in-range entries form one run [lo, hi).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const pageData& p = pages[i];
    auto keyAt = [&](std::uint32_t j) { return p.Entry(j).first(p.entryLen - kComposePKSize); };
    std::uint32_t lo = 0, hi = p.count;
    while (lo < hi) {  // first entry not below the start bound
      const std::uint32_t mid = lo + (hi - lo) / 2;
      // On a sorted page belowStart flips from true to false only once, so a binary search finds
      // that point.
      if (belowStart(keyAt(mid)))
        lo = mid + 1;
      else
        hi = mid;
    }
    const std::uint32_t runLo = lo;
    hi = p.count;
    while (lo < hi) {  // first entry above the end bound
      const std::uint32_t mid = lo + (hi - lo) / 2;
      // This search starts from runLo, because no entry before it can be in range.
      if (aboveEnd(keyAt(mid)))
        hi = mid;
      else
        lo = mid + 1;
    }
    runs[i] = {runLo, lo};
    // A reverse scan starts each page at its last in-range entry; an empty run adds no cursor.
    if (runLo < lo) heap.push(Cursor{i, reverse ? lo - 1 : runLo});
  }

  while (!heap.empty()) {
    const Cursor c = heap.top();
    heap.pop();
    // Only the trailing pk bytes are handed out. If visit returns false, the scan ends with
    // success.
    if (!visit(pages[c.page].Entry(c.pos).last(kComposePKSize))) return {};
    const auto [lo, hi] = runs[c.page];
    // Each page has at most one cursor in the heap, and it moves only within that page's run.
    if (!reverse && c.pos + 1 < hi) heap.push(Cursor{c.page, c.pos + 1});
    if (reverse && c.pos > lo) heap.push(Cursor{c.page, c.pos - 1});
  }
  return {};
}

}  // namespace kyvo::core::index
