/*
 * Registry lookups by type code over two maps that later registrations overwrite; KindOf reads the
 * handler from the process-wide Compose() registry, and StoresRows and UniqueKeys answer false for
 * a code with no handler.
 */
#include "kyvo/core/index/handler.h"

#include "kyvo/core/index/primary_access.h"

namespace kyvo::core::index {

// Default for kinds that store no rows; a row-storing kind overrides it.
std::unique_ptr<PrimaryAccess> IndexHandler::OpenPrimary(const HandleDb&) { return nullptr; }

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

const IndexKind* KindOf(std::uint8_t code) {
  const IndexHandler* handler = Compose().GetHandler(code);
  // The pointer is into the registered handler's own IndexKind, valid while that handler stays
  // registered.
  return handler == nullptr ? nullptr : &handler->Kind();
}

bool StoresRows(std::uint8_t code) {
  const IndexKind* kind = KindOf(code);
  return kind != nullptr && kind->storesRows;
}

bool UniqueKeys(std::uint8_t code) {
  const IndexKind* kind = KindOf(code);
  return kind != nullptr && kind->uniqueKeys;
}

}  // namespace kyvo::core::index
