#include "kyvo/core/index/handler.h"

#include "kyvo/core/index/primary_access.h"

namespace kyvo::core::index {

Status IndexHandler::Delete(const HandleDb&, PageID&, ByteView, std::int64_t) {
  return Fail(ErrNotSupported);
}
Result<std::optional<Bytes>> IndexHandler::Search(const HandleDb&, PageID, ByteView,
                                                  std::int64_t) {
  return Fail(ErrNotSupported);
}
Status IndexHandler::Update(const HandleDb&, PageID&, ByteView, ByteView, std::uint64_t,
                            std::int64_t) {
  return Fail(ErrNotSupported);
}

Status IndexHandler::Remove(const HandleDb&, PageID&, ByteView, std::uint64_t) {
  return Fail(ErrNotSupported);
}
Result<std::vector<PageID>> IndexHandler::Pages(const HandleDb&, PageID) {
  return Fail(ErrNotSupported);
}

std::unique_ptr<PrimaryAccess> IndexHandler::OpenPrimary(const HandleDb&) { return nullptr; }

Status IDateEntry::Delete(const HandleDb&, ByteView, int, ByteView) {
  return Fail(ErrNotSupported);
}
Result<std::optional<Bytes>> IDateEntry::Search(const HandleDb&, ByteView, int, ByteView) {
  return Fail(ErrNotSupported);
}
Status IDateEntry::Update(const HandleDb&, ByteView, int, ByteView, std::uint64_t, ByteView) {
  return Fail(ErrNotSupported);
}

Result<int> IEntry::Compare(ByteView, ByteView) { return Fail(ErrNotSupported); }
Result<std::shared_ptr<IEntry>> IEntry::Deserialize(ByteView) { return Fail(ErrNotSupported); }
Result<std::uint16_t> IEntry::EntryLength() { return Fail(ErrNotSupported); }
Status IEntry::Insert(Bytes&, ByteView) { return Fail(ErrNotSupported); }
Result<std::optional<PageID>> IEntry::Search(ByteView, ByteView) { return Fail(ErrNotSupported); }
Result<Bytes> IEntry::Serialize(const IEntry&) { return Fail(ErrNotSupported); }

void ComposeType::registerEntry(std::uint8_t code, std::shared_ptr<IEntry> entry) {
  IndexEntry[code] = std::move(entry);
}

void ComposeType::RegisterHandler(std::uint8_t code, std::shared_ptr<IndexHandler> handler) {
  IndexHandlers[code] = std::move(handler);
}

IEntry* ComposeType::GetEntryHandler(std::uint8_t code) const {
  auto it = IndexEntry.find(code);
  return it == IndexEntry.end() ? nullptr : it->second.get();
}

IndexHandler* ComposeType::GetHandler(std::uint8_t code) const {
  auto it = IndexHandlers.find(code);
  return it == IndexHandlers.end() ? nullptr : it->second.get();
}

}  // namespace kyvo::core::index
