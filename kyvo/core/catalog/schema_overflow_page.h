// An in-memory page object for schema overflow pages: a whole page image seen as a
// PageHdr (20 bytes) followed by 16364 bytes of data, with a copy of the page handle.
// The table writes the continuation of its schema text through it, and the directory
// reads it back through it.
#ifndef KYVO_CORE_CATALOG_SCHEMA_OVERFLOW_PAGE_H_
#define KYVO_CORE_CATALOG_SCHEMA_OVERFLOW_PAGE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "kyvo/common/error.h"
#include "kyvo/core/page/page.h"

namespace kyvo::core {

class HeapPage {
 public:
  // The page's header as the image holds it.
  page::PageHdr Hdr() const { return page::PageHdr::Decode(*info_); }
  // The id the object was made or loaded with.
  page::PageID ID() const { return id_; }

  // The object's 16384-byte page image, for reading and writing in place.
  std::span<std::uint8_t> Get() { return *info_; }
  std::span<const std::uint8_t> Get() const { return *info_; }

  // Writes the page image with SavePage under ID(). The id the object was made or loaded
  // with is used rather than the header's PageID, so a damaged header cannot redirect the
  // write onto another page.
  Status Save() const;

 private:
  friend HeapPage NewHeapPage(page::HandleDb handle, std::uint8_t pageType);
  friend Result<HeapPage> LoadHeapPage(page::HandleDb handle, page::PageID id);

  HeapPage(page::HandleDb handle, page::PageID id)
      : handle_(std::move(handle)), id_(id), info_(page::NewPageBuf()) {}

  page::HandleDb handle_;
  page::PageID id_ = 0;
  std::unique_ptr<page::PageBuf> info_;
};

// Takes a page with NewPage and returns an object whose image is zero except for its
// header (Type `pageType`, the new PageID, UseSize 20). Nothing is written yet.
HeapPage NewHeapPage(page::HandleDb handle, std::uint8_t pageType);

// Reads page `id` into a new object; a failed read returns the read's error.
Result<HeapPage> LoadHeapPage(page::HandleDb handle, page::PageID id);

}  // namespace kyvo::core

#endif  // KYVO_CORE_CATALOG_SCHEMA_OVERFLOW_PAGE_H_
