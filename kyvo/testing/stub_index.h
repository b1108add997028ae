// A recording index handler for tests of code that dispatches rows to indexes before the
// real index kinds exist. Register it under an unused code (200 and up) at test start.
#ifndef KYVO_TESTING_STUB_INDEX_H_
#define KYVO_TESTING_STUB_INDEX_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kyvo/core/index/handler.h"

namespace kyvo::testing {

class StubIndex : public core::index::IndexHandler {
 public:
  struct Call {
    core::page::PageID entryPage;
    Bytes key;
    std::uint64_t pk;
    Bytes row;
    std::size_t keyLen;
  };

  // Registers a fresh stub under `code` and returns it; the registry keeps it alive.
  static std::shared_ptr<StubIndex> Register(std::uint8_t code) {
    auto stub = std::make_shared<StubIndex>();
    core::index::Compose().RegisterHandler(code, stub);
    return stub;
  }

  // A secondary kind: holds no rows, keys may repeat.
  const core::index::IndexKind& Kind() const override {
    static constexpr core::index::IndexKind kKind{.name = "stub"};
    return kKind;
  }

  Result<core::page::PageID> Insert(const core::page::HandleDb& h, core::page::PageID& entryPage,
                                    core::index::ByteView key, std::uint64_t pk,
                                    core::index::ByteView row, std::size_t keyLen) override {
    calls.push_back(
        Call{entryPage, Bytes(key.begin(), key.end()), pk, Bytes(row.begin(), row.end()), keyLen});
    if (fail && writeBeforeFailing) {
      // A structure that fails halfway: it has taken a page and written it.
      const core::page::PageID id = h.NewPage();
      if (Result<core::page::PageBuf*> buf = h.Modify(id, /*fresh=*/true)) (*buf)->fill(0xAB);
    }
    if (fail) return Fail(*fail);
    if (newEntryPage != 0) entryPage = newEntryPage;
    return entryPage;
  }
  Status Remove(const core::page::HandleDb&, core::page::PageID&, core::index::ByteView key,
                std::uint64_t pk) override {
    removed.push_back({Bytes(key.begin(), key.end()), pk});
    if (fail) return Fail(*fail);
    return {};
  }
  Result<std::vector<core::page::PageID>> Pages(const core::page::HandleDb&,
                                                core::page::PageID) override {
    return std::vector<core::page::PageID>{};
  }
  Result<std::vector<core::page::PageID>> GetDataPageIDs(const core::page::HandleDb&,
                                                         core::page::PageID) override {
    return std::vector<core::page::PageID>();
  }
  Status RangeScan(const core::page::HandleDb&, core::page::PageID, core::index::KeyBound,
                   core::index::KeyBound, bool, bool, bool, const core::index::Visit&) override {
    return {};
  }
  std::vector<Bytes> ReadDataPageRows(const core::page::HandleDb&, core::page::PageID) override {
    return {};
  }

  std::vector<Call> calls;
  // The (key, pk) of each Remove call.
  std::vector<std::pair<Bytes, std::uint64_t>> removed;
  // When set, Insert and Remove record the call and fail with this error.
  std::optional<Error> fail;
  // With `fail`: Insert takes a new page and writes it before it fails.
  bool writeBeforeFailing = false;
  // When not 0, Insert reports this page as the index's new entry page.
  core::page::PageID newEntryPage = 0;
};

}  // namespace kyvo::testing

#endif  // KYVO_TESTING_STUB_INDEX_H_
