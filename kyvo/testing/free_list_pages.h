// A free list over an in-memory page store (memory_pages.h), for model tests of
// structures that free pages: freed pages leave the store (a later read of one fails, as
// a dangling link should) and are handed out again before new ids, as the file's free
// list does. `Account` checks that a structure's page list and the free list together
// are every page ever handed out, each in exactly one of them.
#ifndef KYVO_TESTING_FREE_LIST_PAGES_H_
#define KYVO_TESTING_FREE_LIST_PAGES_H_

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kyvo/testing/memory_pages.h"

namespace kyvo::testing {

class FreeListPages {
 public:
  // A handle bound to the store with this free list. Both must outlive every copy.
  core::page::HandleDb Handle() {
    core::page::HandleDb h = mem_.Handle();
    core::page::HandleDb inner = h;
    h.NewPage = [this] {
      if (!free_.empty()) {
        const core::page::PageID id = *free_.begin();
        free_.erase(free_.begin());
        return id;
      }
      ++handedOut_;
      return next_++;
    };
    h.FreePage = [this, inner](core::page::PageID id) {
      EXPECT_TRUE(free_.insert(id).second) << "page " << id << " freed twice";
      EXPECT_NE(mem_.Page(id), nullptr) << "page " << id << " freed but never written";
      inner.FreePage(id);
    };
    return h;
  }

  // Checks that `used` (a structure's page list) holds each page once, shares none with
  // the free list, and together with it covers every page handed out; and that the
  // store holds exactly the used pages.
  void Account(const std::vector<core::page::PageID>& used) const {
    const std::set<core::page::PageID> u(used.begin(), used.end());
    EXPECT_EQ(u.size(), used.size()) << "a page listed twice";
    for (core::page::PageID id : u) {
      EXPECT_FALSE(free_.contains(id)) << "page " << id << " both used and free";
    }
    EXPECT_EQ(u.size() + free_.size(), handedOut_) << "pages lost";
    EXPECT_EQ(mem_.PageCount(), u.size());
  }

  MemoryPages& mem() { return mem_; }
  const std::set<core::page::PageID>& freed() const { return free_; }

 private:
  MemoryPages mem_;
  std::set<core::page::PageID> free_;
  core::page::PageID next_ = 2;
  std::size_t handedOut_ = 0;
};

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_FREE_LIST_PAGES_H_
