// The data-entry kind of the time index (`TimeDataPage`), its entry codec
// (`IndexTimeEntry`, registered under index type 1) and the data page search by time.
//
// A time-series table keeps its rows in data pages (rows/data_page.h) in arrival
// order; each data page is named by one entry of the time index's page chain (layout in
// chain_util.h), which records the time of the row that opened the page:
//
// Time index entry (EntryLen = key width + 4; 12 bytes for the 8-byte time column):
//   offset 0          width key width  the key of the row that opened the data page; for
//                                      the time column the time as a big-endian number
//   offset key width  width 4          the data page id, big-endian (0 names no page)
//
// A row goes to the data page of the last entry whose time is not above the row's time,
// or to the first entry's page when the row is older than every entry. When that page is
// full, `TimeDataPage::Insert` opens a new data page and reports errNeedNewEntry so that
// the handler adds an entry for it.
//
// Decisions of this module:
// - Entries of equal time stand newest first (a new entry goes before equal ones), so
//   among the entries of the time found the search takes the first, not the last: the
//   last names the oldest page, which is full, and would make every further row of that
//   time open a data page of its own.
// - Times are read as big-endian signed 64-bit numbers from the first 8 bytes of a key
//   or entry. A key or entry key narrower than 8 bytes is read as if zero-padded on the
//   right, which keeps the bytewise order of such keys.
// - `CreateDataPage` stores the first row with its pk as the 8-byte prefix, like every
//   other stored row, so the lookup by pk finds it.
// - A stored row larger than any data page can hold fails with datapage::ErrRowTooLarge
//   before any page is made.
#ifndef KYVO_CORE_INDEX_TIMEINDEX_TIME_DATA_PAGE_H_
#define KYVO_CORE_INDEX_TIMEINDEX_TIME_DATA_PAGE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kyvo/common/error.h"
#include "kyvo/common/value.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core::index::timeindex {

// Width of the data page id behind the key part of an entry.
inline constexpr std::size_t kTimePageIDSize = 4;
// Bytes of a key or entry that hold the time.
inline constexpr std::size_t kTimeSize = 8;

// Reported by `TimeDataPage::Insert` when it opened a new data page that needs an index
// entry; callers recognise it by its message text.
inline const Error errNeedNewEntry =
    Error::Define("kyvo.timeindex.errNeedNewEntry", "need new index entry");

// The time held by the first 8 bytes of `key` (zero-padded on the right when shorter),
// read as a big-endian signed number.
std::int64_t keyTime(ByteView key);

// The data page for a row of time `key` among the `n` entries of `entryLen` bytes at the
// start of `entries`: the page id of the last entry whose time is not above the key's
// time (binary search), or of entry 0 when the key's time is below every entry. When
// several entries share that time, the first of them (the newest page) is taken. Returns
// 0 when there is no entry. `n` is clamped to the entries that `entries` holds.
PageID findDataPageByTime(ByteView entries, std::uint16_t entryLen, std::uint32_t n, ByteView key);

// Header of a time data page as a record; no operation reads or writes it.
struct TimeEntry {
  page::PageHdr Hdr;
  std::int64_t BeginTime = 0;
  std::int64_t EndTime = 0;
  std::uint32_t Count = 0;
};

// One row of a time data page as a record; no operation reads or writes it.
struct Row {
  std::int64_t TS = 0;
  std::uint8_t Flag = 0;
  Bytes Data;
};

// The data-entry kind of the time index. It keeps no state between calls (a fresh one
// serves every insert); its fields are part of the record but nothing uses them.
class TimeDataPage final : public IDateEntry {
 public:
  // Makes a new data page holding one stored row (`pk` big-endian, then `row`), saves it
  // and returns its id. `key` is not used.
  Result<PageID> CreateDataPage(const HandleDb& h, ByteView key, std::uint64_t pk,
                                ByteView row) override;

  // Appends the stored row (`pk` big-endian, then `row`) to the data page that
  // findDataPageByTime picks among the `count` entries of `entries`. When that page
  // cannot take the row (or no entry names a page) a new data page takes it; its id is
  // written big-endian just behind the last entry when `entries` has 4 bytes there, and
  // errNeedNewEntry is returned. Fails with the load error when the chosen data page
  // cannot be read, and with the data page's own errors when it cannot take the row.
  Status Insert(const HandleDb& h, std::span<std::uint8_t> entries, std::uint16_t entryLen,
                std::uint32_t count, ByteView key, std::uint64_t pk, ByteView row) override;

  timeindex::TimeEntry TimeEntry;
  std::vector<timeindex::Row> Rows;
};

// The entry codec of the time index: it names the kind's data-entry page object. The
// fields are part of the record but nothing reads or writes them.
class IndexTimeEntry final : public IEntry {
 public:
  // A new TimeDataPage.
  std::shared_ptr<IDateEntry> DataEntry() override;

  std::int64_t BeginTime = 0;
  std::int64_t LastTime = 0;
  std::uint32_t PageID = 0;
};

}  // namespace kyvo::core::index::timeindex

#endif  // KYVO_CORE_INDEX_TIMEINDEX_TIME_DATA_PAGE_H_
