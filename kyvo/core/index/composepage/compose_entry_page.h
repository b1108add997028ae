// The data-entry kind of the compose chain index (`ComposeEntryPage`) and its entry codec
// (`ComposeEntry`), registered under index types 4 and 3.
//
// A compose index stores no rows: each entry of its chain pages pairs a key with the pk
// of a row, and a scan hands out pks that the caller resolves through the table's primary
// index. Entries stand in ascending key order within a page (`compareComposeKey`).
//
// Compose index entry (EntryLen = key width + 8):
//   offset 0          width key width  the key: the row's bytes of the index's column
//   offset key width  width 8          the row's pk, big-endian unsigned
//
// Key order: the key part is compared as a sequence of 8-byte big-endian unsigned words,
// word by word; the bytes behind the last whole word (all bytes of a key narrower than 8)
// are then compared one by one as unsigned bytes. The result is the plain bytewise order
// of the key parts, so whole words and trailing bytes agree with each other and with the
// bytewise bounds of a range scan.
#ifndef KYVO_CORE_INDEX_COMPOSEPAGE_COMPOSE_ENTRY_PAGE_H_
#define KYVO_CORE_INDEX_COMPOSEPAGE_COMPOSE_ENTRY_PAGE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/core/index/handler.h"

namespace kyvo::core::index::composepage {

// Width of the pk behind the key part of an entry.
inline constexpr std::size_t kComposePKSize = 8;

// `CreateDataPage` of the compose index: it has no data pages.
inline const Error ErrNoDataPages =
    Error::Define("kyvo.composepage.ErrNoDataPages", "compose index does not create data pages");

// The entry area handed to `Insert` cannot hold one more entry, or the entries are too
// short to carry a pk.
inline const Error ErrEntryArea =
    Error::Define("kyvo.composepage.ErrEntryArea", "compose index: entry area too small");

// Compares the key part of an entry, `entryKey`, with `key` over entryKey.size() bytes
// (a shorter `key` reads as zero-padded); negative, zero or positive.
int compareComposeKey(ByteView entryKey, ByteView key);

// The data-entry kind of the compose index. Stateless; one shared instance serves all.
class ComposeEntryPage final : public IDateEntry {
 public:
  // Always fails with ErrNoDataPages: entries carry pks, rows live elsewhere.
  Result<PageID> CreateDataPage(const HandleDb& h, ByteView key, std::uint64_t pk,
                                ByteView row) override;

  // Places one entry (the first entryLen - 8 bytes of `key`, zero-padded, then `pk`
  // big-endian) among the `count` sorted entries at the start of `entries`, before the
  // first entry whose key is not below `key`. `row` is not used; updating the page header
  // is the caller's job. Fails with ErrEntryArea when `entries` has no room for
  // count + 1 entries or entryLen is below 8.
  Status Insert(const HandleDb& h, std::span<std::uint8_t> entries, std::uint16_t entryLen,
                std::uint32_t count, ByteView key, std::uint64_t pk, ByteView row) override;
};

// The entry codec of the compose index: it names the kind's data-entry page object. The
// fields are part of the record but nothing reads or writes them.
class ComposeEntry final : public IEntry {
 public:
  // The shared ComposeEntryPage.
  std::shared_ptr<IDateEntry> DataEntry() override;

  std::vector<std::uint64_t> Keys;
  std::uint64_t PKID = 0;
};

}  // namespace kyvo::core::index::composepage

#endif  // KYVO_CORE_INDEX_COMPOSEPAGE_COMPOSE_ENTRY_PAGE_H_
