/*
 * Helpers for singly linked chains of index pages, each page holding fixed-length entries after a
 * common header offset and pointing to the next page through Hdr.NextPage. walkIndexChain is the
 * shared traversal: it fetches each page, decodes its head and calls a callback, and chainPageIDs
 * and readIndexChain are built on it. removeChainEntry deletes one entry and unlinks and frees a
 * page once it empties. linkNewIndexPage and writeToNewIndexPage create a page and splice it into
 * a chain.
 */
#include "kyvo/core/index/chain_util.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

namespace kyvo::core::index {

using page::IndexHead;
using page::PageBuf;

std::uint32_t usableEntryCount(const IndexHead& head) {
  // A zero entry length would divide by zero, so such a page counts as having no entries.
  if (head.EntryLen == 0) return 0;
  const std::uint32_t fit = static_cast<std::uint32_t>(kChainEntryRoom / head.EntryLen);
  // The count is capped at what the entry area can hold, so a damaged Count cannot make readers
  // run past the page.
  return std::min(head.Count, fit);
}

bool chainPageConsistent(const IndexHead& head) {
  if (head.EntryLen == 0) return false;
  // The product is taken in 64 bits, so a large EntryLen times Count cannot wrap before the
  // comparison.
  const std::uint64_t used =
      kChainEntriesOffset + std::uint64_t{head.EntryLen} * std::uint64_t{head.Count};
  // A page passes only if its entries end exactly at UseSize and within the page.
  return used <= page::kPageSize && used == head.Hdr.UseSize;
}

bool chainPageHasRoom(const IndexHead& head) {
  // This asks whether one more entry of EntryLen fits after the bytes in use.
  return std::uint64_t{head.Hdr.UseSize} + head.EntryLen <= page::kPageSize;
}

Status walkIndexChain(const HandleDb& h, PageID first, const ChainPageFn& fn) {
  std::unordered_set<PageID> seen;
  // The walk ends at a zero next page, or when a page comes up a second time, which stops a cyclic
  // chain. In both cases it returns success.
  for (PageID id = first; id != 0 && seen.insert(id).second;) {
    Result<page::PageRef> buf = h.Fetch(id);
    if (!buf) return Fail(buf.error());
    const IndexHead head = IndexHead::Decode(**buf);
    // When the callback returns false, the walk stops early without an error.
    if (!fn(id, **buf, head)) break;
    id = head.Hdr.NextPage;
  }
  return {};
}

Result<std::vector<PageID>> chainPageIDs(const HandleDb& h, PageID first) {
  std::vector<PageID> ids;
  bool damaged = false;
  auto walked = walkIndexChain(h, first, [&](PageID id, const PageBuf&, const IndexHead& head) {
    // The first page that is not an index page ends the walk, and the ids gathered so far are
    // discarded in favour of ErrChainDamaged.
    if (head.Hdr.Type != page::PageTypeIndex) {
      damaged = true;
      return false;
    }
    ids.push_back(id);
    return true;
  });
  if (!walked) return Fail(walked.error());
  if (damaged) return Fail(ErrChainDamaged);
  return ids;
}

// Needs pos < Count on page id. prev must be the page linking to id, or 0 when id is the chain's
// first page.
Status removeChainEntry(const HandleDb& h, PageID& entryPage, PageID prev, PageID id,
                        std::uint32_t pos) {
  PageID next = 0;
  {
    Result<PageBuf*> buf = h.Modify(id, /*fresh=*/false);
    if (!buf) return Fail(buf.error());
    IndexHead head = IndexHead::Decode(**buf);
    const std::size_t el = head.EntryLen;
    std::uint8_t* entries = (*buf)->data() + kChainEntriesOffset;
    const std::size_t used = std::size_t{head.Count} * el;
    // Later entries shift down one slot. With Count 3, pos 0 and el 10, 20 bytes move from offset
    // 10 to 0, and then bytes 20 to 30 are zeroed.
    std::memmove(entries + pos * el, entries + (pos + 1) * el, used - (pos + 1) * el);
    std::fill(entries + used - el, entries + used, std::uint8_t{0});
    head.Count -= 1;
    head.Hdr.UseSize -= head.EntryLen;
    head.Encode(**buf);
    // A page that still holds entries stays linked.
    if (head.Count > 0) return {};
    next = head.Hdr.NextPage;
  }
  if (prev == 0) {
    // When the first page empties, the chain now starts at its successor, or becomes empty when
    // there is none.
    entryPage = next;
  } else {
    Result<PageBuf*> before = h.Modify(prev, /*fresh=*/false);
    if (!before) return Fail(before.error());
    page::PageHdr hdr = page::PageHdr::Decode(**before);
    hdr.NextPage = next;
    hdr.Encode(**before);
  }
  // The page is freed only after no link points to it.
  h.FreePage(id);
  return {};
}

Result<std::vector<ChainPage>> readIndexChain(const HandleDb& h, PageID first,
                                             std::uint16_t minEntryLen) {
  std::vector<ChainPage> pages;
  Status walked = walkIndexChain(h, first, [&](PageID id, const PageBuf& buf, const IndexHead& head) {
    ChainPage p;
    p.id = id;
    p.entryLen = head.EntryLen;
    // Pages whose entry length is below minEntryLen are still listed, with only id and entryLen
    // set.
    if (head.EntryLen >= minEntryLen) {
      p.count = usableEntryCount(head);
      const auto begin = buf.begin() + kChainEntriesOffset;
      p.entries.assign(begin, begin + std::size_t{p.count} * p.entryLen);
    }
    pages.push_back(std::move(p));
    return true;
  });
  if (!walked) return Fail(walked.error());
  return pages;
}

Result<PageID> linkNewIndexPage(const HandleDb& h, PageID after, std::uint16_t entryLen,
                                ByteView entries) {
  // Entries must be whole multiples of entryLen and fit the entry area. An empty view is accepted
  // and gives a page with Count 0.
  if (entryLen == 0 || entries.size() > kChainEntryRoom || entries.size() % entryLen != 0) {
    return Fail(ErrIndexEntryTooLong);
  }
  // Read the predecessor first so that a failure leaves no page behind.
  std::unique_ptr<PageBuf> prev;
  IndexHead prevHead;
  if (after != 0) {
    prev = page::NewPageBuf();
    if (auto st = h.ReadPage(after, *prev); !st) return Fail(st.error());
    prevHead = IndexHead::Decode(*prev);
  }

  const PageID id = h.NewPage();
  auto buf = page::NewPageBuf();
  IndexHead head;
  head.Hdr.Type = page::PageTypeIndex;
  head.Hdr.PageID = id;
  // The new page takes over the predecessor's next pointer, so it is spliced in directly after
  // `after` instead of being appended at the tail.
  head.Hdr.NextPage = after != 0 ? prevHead.Hdr.NextPage : 0;
  head.Hdr.UseSize = static_cast<std::uint32_t>(kChainEntriesOffset + entries.size());
  head.EntryLen = entryLen;
  head.Count = static_cast<std::uint32_t>(entries.size() / entryLen);
  head.IsLeaf = 1;
  head.Encode(*buf);
  std::copy(entries.begin(), entries.end(), buf->begin() + kChainEntriesOffset);
  // The new page is saved before the predecessor is relinked, so no saved link ever points to an
  // unwritten page.
  if (Status st = h.SavePage(id, *buf); !st) return Fail(st.error());

  if (after != 0) {
    prevHead.Hdr.NextPage = id;
    prevHead.Hdr.Encode(*prev);
    if (Status st = h.SavePage(after, *prev); !st) return Fail(st.error());
  }
  return id;
}

Status writeToNewIndexPage(const HandleDb& h, PageID& entryPage, ByteView entry,
                           PageID lastIdxPageID) {
  // EntryLen is 16 bits, so a longer entry cannot be described.
  if (entry.size() > std::numeric_limits<std::uint16_t>::max()) return Fail(ErrIndexEntryTooLong);
  // An empty chain gets a first page with no predecessor. Otherwise the page is linked after
  // lastIdxPageID, and entryPage keeps its value.
  const PageID after = entryPage == 0 ? 0 : lastIdxPageID;
  auto id = linkNewIndexPage(h, after, static_cast<std::uint16_t>(entry.size()), entry);
  if (!id) return Fail(id.error());
  if (entryPage == 0) entryPage = *id;
  return {};
}

}  // namespace kyvo::core::index
