/*
 * Creates, loads and saves HeapPage objects. NewHeapPage takes a fresh page id and stamps only a
 * header into a zeroed image, writing nothing. LoadHeapPage fills a new image from disk. Save
 * writes the image back under the stored id.
 */
#include "kyvo/core/catalog/schema_overflow_page.h"

#include <utility>

namespace kyvo::core {

Status HeapPage::Save() const { return handle_.SavePage(id_, *info_); }

HeapPage NewHeapPage(page::HandleDb handle, std::uint8_t pageType) {
  const page::PageID id = handle.NewPage();
  HeapPage p(std::move(handle), id);
  page::PageHdr{.Type = pageType, .PageID = id, .UseSize = page::kPageHdrSize}.Encode(*p.info_);
  return p;
}

Result<HeapPage> LoadHeapPage(page::HandleDb handle, page::PageID id) {
  HeapPage p(std::move(handle), id);
  Status st = p.handle_.ReadPage(id, *p.info_);
  if (!st) return Fail(st.error());
  return p;
}

}  // namespace kyvo::core
