#include "fuzz/image_mutator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/index_meta_page.h"
#include "kyvo/core/catalog/table_info.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/core/page/page.h"

namespace kyvo::fuzz {
namespace {

using core::kHeaderPageSize;
using core::page::kPageSize;

// A field of an on-disk record: its offset and width in bytes (1, 2, 4 or 8).
struct Field {
  std::size_t offset;
  std::size_t width;
};

constexpr std::array<Field, 10> kHeaderFields = {{
    {core::header_off::kMagic, 4},
    {core::header_off::kVersion, 4},
    {core::header_off::kPageSize, 4},
    {core::header_off::kNextFreePage, 4},
    {core::header_off::kTablePage, 4},
    {core::header_off::kTableCount, 4},
    {core::header_off::kFreePageStart, 4},
    {core::header_off::kFreePageCount, 4},
    {core::header_off::kGlobalFlags, 8},
    {core::header_off::kComment, 1},
}};

constexpr std::array<Field, 9> kPageFields = {{
    {core::page::hdr_off::kType, 1},
    {core::page::hdr_off::kPageID, 4},
    {core::page::hdr_off::kPrePage, 4},
    {core::page::hdr_off::kNextPage, 4},
    {core::page::hdr_off::kUseSize, 4},
    {core::page::hdr_off::kIndexType, 1},
    {core::page::hdr_off::kEntryLen, 2},
    {core::page::hdr_off::kCount, 4},
    {core::page::hdr_off::kIsLeaf, 1},
}};

constexpr std::array<Field, 16> kTableInfoFields = {{
    {core::table_info::kFlag, 1},
    {core::table_info::kFieldCount, 1},
    {core::table_info::kActiveFieldCount, 1},
    {core::table_info::kTotalRows, 8},
    {core::table_info::kFirstHeap, 4},
    {core::table_info::kLastHeap, 4},
    {core::table_info::kFirstData, 4},
    {core::table_info::kLastData, 4},
    {core::table_info::kRowSize, 2},
    {core::table_info::kFieldAllocateSize, 2},
    {core::table_info::kIndexCount, 1},
    {core::table_info::kFirstIndexID, 4},
    {core::table_info::kLastIndexID, 4},
    {core::table_info::kFirstOverflow, 4},
    {core::table_info::kLastOverflow, 4},
    // The schema text's first bytes: active version and column count.
    {core::table_info::kSize, 2},
}};

constexpr std::array<Field, 7> kIndexMetaFields = {{
    {core::index_meta::kIndexType, 1},
    {core::index_meta::kFieldCnt, 1},
    {core::index_meta::kFieldIDs, 1},
    {core::index_meta::kFieldIDs + 1, 1},
    {core::index_meta::kEntryPage, 4},
    {core::index_meta::kNextMetaID, 4},
    {core::index_meta::kFlag, 1},
}};

// The most records a field mutation walks past on one page.
constexpr std::size_t kMaxRecordWalk = 256;
// The longest window handed to the generic mutator.
constexpr std::size_t kMaxWindow = 64;
// Window starts fall in this many first bytes of a page more often than not.
constexpr std::size_t kPageFront = 160;

using Rng = std::minstd_rand;

std::size_t Below(Rng& rng, std::size_t n) {
  return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The whole pages after the header.
std::size_t PageCount(std::size_t size) {
  return size < kHeaderPageSize ? 0 : (size - kHeaderPageSize) / kPageSize;
}

// The file offset of page `id` (1-based).
std::size_t PageStart(std::size_t id) { return kHeaderPageSize + (id - 1) * kPageSize; }

std::uint64_t LoadLE(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

void StoreLE(std::uint8_t* p, std::size_t width, std::uint64_t v) {
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A value worth trying in a field of `width` bytes holding `old`, in a file of `pages`
// pages.
std::uint64_t Interesting(Rng& rng, std::size_t width, std::uint64_t old, std::size_t pages) {
  const std::uint64_t max = width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
  switch (Below(rng, 9)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 1 + Below(rng, pages + 2);  // a page of the file, or just past it
    case 3:
      return (old + 1) & max;
    case 4:
      return (old - 1) & max;
    case 5:
      return max;
    case 6:
      return max >> 1;
    case 7:
      return (max >> 1) + 1;
    default:
      return rng() & max;
  }
}

// The fields of records on the page at `page` (its header already read), as offsets
// from the file start: table records of a directory page, index records of a catalog
// page. Empty for other pages.
std::vector<Field> RecordFields(const std::uint8_t* page) {
  std::vector<Field> fields;
  const std::uint8_t type = page[core::page::hdr_off::kType];
  const std::size_t used =
      std::min<std::size_t>(LoadLE32(page + core::page::hdr_off::kUseSize), kPageSize);
  if (type == core::page::PageTypeTable) {
    std::size_t o = core::table_info::kFirstRecord;
    for (std::size_t n = 0; n < kMaxRecordWalk && o + core::table_info::kSize <= used; ++n) {
      for (const Field& f : kTableInfoFields) {
        if (o + f.offset + f.width <= kPageSize) fields.push_back({o + f.offset, f.width});
      }
      o += core::table_info::kSize + LoadLE16(page + o + core::table_info::kFieldAllocateSize);
    }
  } else if (type == core::page::PageTypeIndexMeta) {
    for (std::size_t o = core::index_meta::kFirstRecord;
         o + core::index_meta::kSize <= used && fields.size() < kMaxRecordWalk;
         o += core::index_meta::kSize) {
      for (const Field& f : kIndexMetaFields) fields.push_back({o + f.offset, f.width});
    }
  }
  return fields;
}

// Sets one field of the header, a page header or a record to an interesting value.
void MutateField(std::uint8_t* data, std::size_t size, Rng& rng) {
  const std::size_t pages = PageCount(size);
  const std::size_t target = Below(rng, pages + 1);  // 0: the header
  Field f{};
  std::size_t base = 0;
  if (target == 0) {
    f = kHeaderFields[Below(rng, kHeaderFields.size())];
  } else {
    base = PageStart(target);
    std::vector<Field> fields(kPageFields.begin(), kPageFields.end());
    if (Below(rng, 2) == 0) {
      std::vector<Field> records = RecordFields(data + base);
      if (!records.empty()) fields = std::move(records);
    }
    f = fields[Below(rng, fields.size())];
  }
  std::uint8_t* p = data + base + f.offset;
  StoreLE(p, f.width, Interesting(rng, f.width, LoadLE(p, f.width), pages));
}

// Writes a big-endian page id or pk at a random place of a page's front.
void MutateBigEndian(std::uint8_t* data, std::size_t size, Rng& rng) {
  const std::size_t pages = PageCount(size);
  const std::size_t base = PageStart(1 + Below(rng, pages));
  const bool wide = Below(rng, 2) == 0;
  const std::size_t width = wide ? 8 : 4;
  const std::size_t at = core::page::kIndexHeadSize + Below(rng, kPageFront);
  const std::uint64_t v = Interesting(rng, width, 0, pages);
  if (wide) {
    StoreBE64(data + base + at, v);
  } else {
    StoreBE32(data + base + at, static_cast<std::uint32_t>(v));
  }
}

// Hands a short window of one page (or of the header) to the generic mutator; the
// window keeps its place and length.
void MutateWindow(std::uint8_t* data, std::size_t size, Rng& rng, ByteMutator generic) {
  const std::size_t pages = PageCount(size);
  const std::size_t target = Below(rng, pages + 1);
  const std::size_t base = target == 0 ? 0 : PageStart(target);
  const std::size_t span = target == 0 ? kHeaderPageSize : kPageSize;
  const std::size_t at = Below(rng, 3) != 0 ? Below(rng, kPageFront) : Below(rng, span);
  const std::size_t len = std::min(1 + Below(rng, kMaxWindow), span - at);
  std::array<std::uint8_t, kMaxWindow> window{};
  std::memcpy(window.data(), data + base + at, len);
  const std::size_t got = std::min(generic(window.data(), len, len), len);
  std::memcpy(data + base + at, window.data(), got);
}

// Copies one page over another, appends a copy of a page, or cuts the file; returns
// the new size.
std::size_t MutatePages(std::uint8_t* data, std::size_t size, std::size_t maxSize, Rng& rng) {
  const std::size_t pages = PageCount(size);
  const std::size_t from = 1 + Below(rng, pages);
  switch (Below(rng, 3)) {
    case 0: {
      const std::size_t to = 1 + Below(rng, pages);
      if (to != from) std::memmove(data + PageStart(to), data + PageStart(from), kPageSize);
      return size;
    }
    case 1:
      if (PageStart(pages + 1) + kPageSize > maxSize) return size;
      std::memmove(data + PageStart(pages + 1), data + PageStart(from), kPageSize);
      return PageStart(pages + 1) + kPageSize;
    default:
      // Whole pages mostly; sometimes a cut inside a page or the header.
      if (Below(rng, 4) == 0) return Below(rng, size);
      return PageStart(from);
  }
}

}  // namespace

std::size_t MutateImage(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                        unsigned int seed, ByteMutator generic) {
  Rng rng(seed);
  if (PageCount(size) == 0 || size > maxSize) return generic(data, size, maxSize);
  const std::size_t choice = Below(rng, 100);
  if (choice < 35) {
    MutateField(data, size, rng);
  } else if (choice < 75) {
    MutateWindow(data, size, rng, generic);
  } else if (choice < 85) {
    MutateBigEndian(data, size, rng);
  } else if (choice < 95) {
    return MutatePages(data, size, maxSize, rng);
  } else {
    return generic(data, size, maxSize);
  }
  return size;
}

std::size_t CrossOverImages(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b,
                            std::size_t bSize, std::uint8_t* out, std::size_t maxOut,
                            unsigned int seed) {
  Rng rng(seed);
  const std::size_t size = std::min(aSize, maxOut);
  std::memcpy(out, a, size);
  const std::size_t pages = std::min(PageCount(size), PageCount(bSize));
  for (std::size_t id = 1; id <= pages; ++id) {
    if (Below(rng, 2) == 0) std::memcpy(out + PageStart(id), b + PageStart(id), kPageSize);
  }
  return size;
}

}  // namespace kyvo::fuzz
