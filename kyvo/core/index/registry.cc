// Start-up registration of the library's index kinds.
#include <memory>

#include "kyvo/core/index/btree_handler.h"
#include "kyvo/core/index/compose_handler.h"
#include "kyvo/core/index/composepage/compose_entry_page.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/index/primary_handler.h"
#include "kyvo/core/index/time_handler.h"
#include "kyvo/core/index/timeindex/time_data_page.h"

namespace kyvo::core::index {
namespace {

ComposeType MakeRegistry() {
  ComposeType c;
  // Registration order follows the library's start-up sequence; it has no effect on the
  // result:
  //   BTreeHandler under 5 then 3; ComposeChainHandler under 4;
  //   IndexTimeEntry codec under 1, ComposeEntry codecs under 4 and 3;
  //   PrimaryHandler under 2; TimeIndexHandler under 1.
  auto btree = std::make_shared<BTreeHandler>();
  c.RegisterHandler(page::IndexTypeSecondary, btree);
  c.RegisterHandler(page::IndexTypeBTree, btree);
  c.RegisterHandler(page::IndexTypeCompose, std::make_shared<ComposeChainHandler>());
  c.registerEntry(page::IndexTypeTime, std::make_shared<timeindex::IndexTimeEntry>());
  c.registerEntry(page::IndexTypeCompose, std::make_shared<composepage::ComposeEntry>());
  c.registerEntry(page::IndexTypeBTree, std::make_shared<composepage::ComposeEntry>());
  c.RegisterHandler(page::IndexTypePrimary, std::make_shared<PrimaryHandler>());
  c.RegisterHandler(page::IndexTypeTime, std::make_shared<TimeIndexHandler>());
  return c;
}

}  // namespace

ComposeType& Compose() {
  static ComposeType registry = MakeRegistry();
  return registry;
}

}  // namespace kyvo::core::index
