// An in-memory page store for tests of page-owning code: a `HandleDb` whose pages live
// in a map instead of a file and page cache. Allocation starts at page 2 like a real
// file; reading a page that was never saved fails with ErrEOF, as on disk. Like the page
// cache, `Fetch` shares the stored image and `Modify` changes it in place, copying it
// first while a fetched reference is still held.
#ifndef KYVO_TESTING_MEMORY_PAGES_H_
#define KYVO_TESTING_MEMORY_PAGES_H_

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "kyvo/core/page/page.h"

namespace kyvo::testing {

class MemoryPages {
 public:
  // A handle bound to this store. The store must outlive every copy of the handle.
  core::page::HandleDb Handle() {
    core::page::HandleDb h;
    h.NewPage = [this] { return next_++; };
    h.FreePage = [this](core::page::PageID id) { pages_.erase(id); };
    h.SavePage = [this](core::page::PageID id, std::span<const std::uint8_t> b) -> Status {
      ++saves_;
      core::page::PageBuf* p = writable(id, /*fresh=*/true);
      std::memcpy(p->data(), b.data(), std::min(b.size(), core::page::kPageSize));
      return {};
    };
    h.ReadPage = [this](core::page::PageID id, std::span<std::uint8_t> b) -> Status {
      ++reads_;
      auto it = pages_.find(id);
      if (it == pages_.end()) return Fail(ErrEOF);
      std::memcpy(b.data(), it->second->data(), std::min(b.size(), core::page::kPageSize));
      return {};
    };
    h.Fetch = [this](core::page::PageID id) -> Result<core::page::PageRef> {
      ++reads_;
      auto it = pages_.find(id);
      if (it == pages_.end()) return Fail(ErrEOF);
      return core::page::PageRef(it->second);
    };
    h.Modify = [this](core::page::PageID id, bool fresh) -> Result<core::page::PageBuf*> {
      if (!fresh && !pages_.contains(id)) return Fail(ErrEOF);
      ++saves_;
      return writable(id, fresh);
    };
    return h;
  }

  // Direct access to a saved page image, or nullptr; tests use it to inspect or damage
  // pages. Images fetched before keep what they held only when the page is changed
  // through the handle, not through this pointer.
  core::page::PageBuf* Page(core::page::PageID id) {
    auto it = pages_.find(id);
    return it == pages_.end() ? nullptr : it->second.get();
  }

  std::size_t PageCount() const { return pages_.size(); }
  // The ids of the pages the store holds (allocated and not freed, once saved).
  std::set<core::page::PageID> PageIDs() const {
    std::set<core::page::PageID> ids;
    for (const auto& entry : pages_) ids.insert(entry.first);
    return ids;
  }
  core::page::PageID NextPageID() const { return next_; }
  int Reads() const { return reads_; }
  int Saves() const { return saves_; }

 private:
  // The stored image of `id` for changing, made when missing (zeroed when `fresh`), and
  // copied first when a fetched reference still shares it.
  core::page::PageBuf* writable(core::page::PageID id, bool fresh) {
    auto& p = pages_[id];
    if (!p) {
      p = core::page::PageImage::Make(/*zeroed=*/true);
    } else if (!p.Exclusive()) {
      core::page::PageImage copy = core::page::PageImage::Make(/*zeroed=*/fresh);
      if (!fresh) *copy = *p;
      p = std::move(copy);
    } else if (fresh) {
      p->fill(0);
    }
    return p.get();
  }

  std::map<core::page::PageID, core::page::PageImage> pages_;
  core::page::PageID next_ = 2;
  int reads_ = 0;
  int saves_ = 0;
};

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_MEMORY_PAGES_H_
