#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/index_meta_page.h"
#include "kyvo/core/index/btree/primary.h"
#include "kyvo/core/rows/data_page.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core {
namespace {

using index::datapage::DataPage;
using page::PageID;

// Columns _id (int64) and Name (32byte), one version holding both.
struct Schema {
  std::vector<types::FieldInfo> fields{{4, "_id"}, {6, "Name"}};
  std::vector<SchemaVersion> versions{{1, {0, 1}}};
};

Bytes Image(std::uint64_t id) {
  Bytes img(1 + 8 + 32, 0);
  img[0] = 1;
  StoreBE64(&img[1], id);
  img[9] = 'n';
  img[10] = static_cast<std::uint8_t>(id);
  return img;
}

Bytes Stored(std::uint64_t pk, const Bytes& image) {
  Bytes s(8 + image.size());
  StoreBE64(s.data(), pk);
  std::copy(image.begin(), image.end(), s.begin() + 8);
  return s;
}

class ResolveByPKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = mem_.Handle();
    // Record every page read so tests can see which pages a lookup touched.
    h_.ReadPage = [this, read = h_.ReadPage](PageID id, std::span<std::uint8_t> b) {
      reads_.push_back(id);
      return read(id, b);
    };
    h_.Fetch = [this, fetch = h_.Fetch](PageID id) {
      reads_.push_back(id);
      return fetch(id);
    };
    cat_ = IndexMetaPage(h_);
    ASSERT_TRUE(cat_.Init(0));
  }

  // Inserts the row with key column `id` under `pk` through the catalog.
  void Insert(std::uint64_t pk, std::uint64_t id) {
    // A moved entry page is recorded on a copy, which then replaces the catalog, as the
    // table does.
    IndexMetaPage next = cat_;
    ASSERT_TRUE(cat_.InsertRow(schema_.fields, pk, Image(id), 1, schema_.versions,
                               [&](std::size_t at, PageID entry) { return next.setEntryPage(at, entry); }));
    cat_ = next;
  }

  // Points index `name` at `entry` the way the catalog records it, and reloads.
  void SetEntryPage(const IndexMeta& m, PageID entry) {
    IndexMeta copy = m;
    copy.EntryPage = entry;
    ASSERT_TRUE(cat_.saveMeta(copy));
    ASSERT_TRUE(cat_.Init(cat_.hdr().PageID));
  }

  std::optional<Bytes> Resolve(std::uint64_t pk) { return cat_.ResolveByPK(pk, schema_.fields); }

  testing::MemoryPages mem_;
  page::HandleDb h_;
  IndexMetaPage cat_;
  Schema schema_;
  std::vector<PageID> reads_;
};

// Rows share data pages (about 300 of these per page); after the directory of data
// pages is built, a hit reads exactly one data page.
TEST_F(ResolveByPKTest, PrimaryTreeFindsEveryRowWithOnePageRead) {
  ASSERT_TRUE(cat_.CreateIndex("pk_t", page::IndexTypePrimary, Bytes{0}));
  constexpr std::uint64_t kRows = 1000;
  for (std::uint64_t pk = 1; pk <= kRows; ++pk) Insert(pk, pk);
  const auto dps = index::btree::GetDataPageIDs(h_, cat_.metas()[0].EntryPage).value();
  ASSERT_EQ(dps.size(), 4u) << "rows are packed";

  EXPECT_EQ(Resolve(1), Stored(1, Image(1)));  // builds the directory
  for (std::uint64_t pk = 1; pk <= kRows; ++pk) {
    reads_.clear();
    ASSERT_EQ(Resolve(pk), Stored(pk, Image(pk))) << pk;
    EXPECT_EQ(reads_.size(), 1u) << pk;
  }
  // Misses read no page at all, or one of the data pages.
  const std::set<PageID> listed(dps.begin(), dps.end());
  for (std::uint64_t pk : {std::uint64_t{0}, kRows + 1, ~std::uint64_t{0}}) {
    reads_.clear();
    EXPECT_FALSE(Resolve(pk).has_value()) << pk;
    for (PageID id : reads_) EXPECT_TRUE(listed.contains(id)) << "read page " << id;
  }
}

TEST_F(ResolveByPKTest, DirectoryIsKeptCurrentByInserts) {
  ASSERT_TRUE(cat_.CreateIndex("pk_t", page::IndexTypePrimary, Bytes{0}));
  Insert(1, 1);
  EXPECT_FALSE(Resolve(2).has_value());
  for (std::uint64_t pk = 2; pk <= 700; ++pk) {
    Insert(pk, pk);
    reads_.clear();
    ASSERT_EQ(Resolve(pk), Stored(pk, Image(pk))) << pk;
    ASSERT_EQ(reads_.size(), 1u) << "no rebuild after insert " << pk;
  }
}

// An explicit key 42 for the first row, then keys equal to the pks: the page holding
// pk 1 sorts last, so the pk ranges along the list are not monotonic.
TEST_F(ResolveByPKTest, KeysOutOfPkOrderAreFoundByTheFallbackWalk) {
  ASSERT_TRUE(cat_.CreateIndex("pk_t", page::IndexTypePrimary, Bytes{0}));
  Insert(1, 42);
  for (std::uint64_t pk = 2; pk <= 30; ++pk) Insert(pk, pk);
  Insert(31, 7000);
  Insert(32, 50);

  EXPECT_EQ(Resolve(1), Stored(1, Image(42)));
  EXPECT_EQ(Resolve(31), Stored(31, Image(7000)));
  EXPECT_EQ(Resolve(32), Stored(32, Image(50)));
  for (std::uint64_t pk = 2; pk <= 30; ++pk) EXPECT_EQ(Resolve(pk), Stored(pk, Image(pk))) << pk;
  EXPECT_FALSE(Resolve(33).has_value());
  EXPECT_FALSE(Resolve(0).has_value());
}

TEST_F(ResolveByPKTest, CatalogWithoutPrimaryOrTimeIndexResolvesNothing) {
  ASSERT_TRUE(cat_.CreateIndex("by_name", page::IndexTypeSecondary, Bytes{1}));
  Insert(1, 1);
  EXPECT_FALSE(Resolve(1).has_value());

  IndexMetaPage empty(h_);
  ASSERT_TRUE(empty.Init(0));
  EXPECT_FALSE(empty.ResolveByPK(1, schema_.fields).has_value());
}

TEST_F(ResolveByPKTest, UnreadableDataPagesAreSkipped) {
  ASSERT_TRUE(cat_.CreateIndex("pk_t", page::IndexTypePrimary, Bytes{0}));
  for (std::uint64_t pk = 1; pk <= 1000; ++pk) Insert(pk, pk);
  const auto dps = index::btree::GetDataPageIDs(h_, cat_.metas()[0].EntryPage).value();
  ASSERT_GE(dps.size(), 3u);
  std::optional<Bytes> onSecond = Resolve(500);
  ASSERT_TRUE(onSecond.has_value());
  h_.FreePage(dps[1]);  // the rows of the second page are gone
  EXPECT_FALSE(Resolve(500).has_value());
  for (std::uint64_t pk : {1, 4, 999, 1000}) EXPECT_EQ(Resolve(pk), Stored(pk, Image(pk))) << pk;
}

// The time-index branch on entry pages built here: IndexHead, entries of 8-byte time and
// 4-byte big-endian data page id, chained through NextPage.
class ResolveByTimeIndexTest : public ResolveByPKTest {
 protected:
  PageID DataPageWith(std::initializer_list<std::uint64_t> pks) {
    DataPage dp = DataPage::New(h_);
    for (auto pk : pks) EXPECT_TRUE(dp.AppendRow(Stored(pk, Image(pk))));
    EXPECT_TRUE(dp.Save());
    return dp.PageID();
  }
  // An entry page naming `dataPages` (0 = an entry without a data page).
  PageID EntryPage(std::initializer_list<PageID> dataPages, PageID next = 0,
                   std::uint16_t entryLen = 12) {
    const PageID id = h_.NewPage();
    auto buf = page::NewPageBuf();
    page::IndexHead hd;
    hd.Hdr.Type = page::PageTypeIndex;
    hd.Hdr.PageID = id;
    hd.Hdr.NextPage = next;
    hd.EntryLen = entryLen;
    hd.IsLeaf = 1;
    std::size_t off = page::kIndexHeadSize;
    for (PageID dp : dataPages) {
      StoreBE64(buf->data() + off, 1000 + hd.Count);
      StoreBE32(buf->data() + off + entryLen - 4, dp);
      off += entryLen;
      ++hd.Count;
    }
    hd.Hdr.UseSize = static_cast<std::uint32_t>(off);
    hd.Encode(*buf);
    EXPECT_TRUE(h_.SavePage(id, *buf));
    return id;
  }
};

TEST_F(ResolveByTimeIndexTest, WalksEntryPagesInOrder) {
  const PageID a = DataPageWith({1, 2, 3});
  const PageID b = DataPageWith({4, 5});
  const PageID c = DataPageWith({6});
  const PageID second = EntryPage({b, c}, 0, 16);  // entries need not be 12 bytes
  const PageID first = EntryPage({a, 0}, second);
  auto m = cat_.CreateIndex("pk_ts", page::IndexTypeTime, Bytes{0});
  ASSERT_TRUE(m);
  SetEntryPage(*m, first);

  for (std::uint64_t pk = 1; pk <= 6; ++pk) EXPECT_EQ(Resolve(pk), Stored(pk, Image(pk))) << pk;
  EXPECT_FALSE(Resolve(7).has_value());
  EXPECT_FALSE(Resolve(0).has_value());
}

TEST_F(ResolveByTimeIndexTest, DamagedChainsAreBoundedAndUnreadableOnesFail) {
  const PageID a = DataPageWith({1});
  const PageID b = DataPageWith({2});
  auto m = cat_.CreateIndex("pk_ts", page::IndexTypeTime, Bytes{0});
  ASSERT_TRUE(m);

  // A chain that loops back to its first page ends at the page seen twice.
  const PageID first = h_.NewPage();
  const PageID second = EntryPage({b}, first);
  {
    auto buf = page::NewPageBuf();
    ASSERT_TRUE(h_.ReadPage(EntryPage({a}, second), *buf));
    StoreLE32(buf->data() + page::hdr_off::kPageID, first);
    ASSERT_TRUE(h_.SavePage(first, *buf));
  }
  SetEntryPage(*m, first);
  EXPECT_EQ(Resolve(2), Stored(2, Image(2)));
  EXPECT_FALSE(Resolve(3).has_value());

  // A count larger than the page holds reads only what fits; a missing next page fails
  // the lookup, which names the read error; an entry page of 0 resolves nothing.
  // The catalog is loaded again after each damage, as a reopened file would be: the
  // access path keeps what it learnt of the pages while the file is open.
  StoreLE32(mem_.Page(second)->data() + page::hdr_off::kCount, 0xFFFFFFFFu);
  ASSERT_TRUE(cat_.Init(cat_.hdr().PageID));
  EXPECT_EQ(Resolve(2), Stored(2, Image(2)));
  EXPECT_FALSE(Resolve(3).has_value());
  ASSERT_NE(cat_.primaryAccess(), nullptr);
  EXPECT_TRUE(cat_.primaryAccess()->LastLookupError()) << "a plain miss";
  StoreLE32(mem_.Page(second)->data() + page::hdr_off::kNextPage, 99999);
  ASSERT_TRUE(cat_.Init(cat_.hdr().PageID));
  EXPECT_FALSE(Resolve(2).has_value());
  ASSERT_NE(cat_.primaryAccess(), nullptr);
  Status why = cat_.primaryAccess()->LastLookupError();
  ASSERT_FALSE(why) << "the miss names the unreadable page";
  EXPECT_TRUE(Is(why.error(), ErrEOF));
  StoreLE32(mem_.Page(second)->data() + page::hdr_off::kNextPage, first);
  StoreLE16(mem_.Page(second)->data() + page::hdr_off::kEntryLen, 0);
  ASSERT_TRUE(cat_.Init(cat_.hdr().PageID));
  EXPECT_FALSE(Resolve(2).has_value()) << "entries of length 0 name no page";
  SetEntryPage(*m, 0);
  EXPECT_FALSE(Resolve(1).has_value());
}

TEST_F(ResolveByTimeIndexTest, FirstPrimaryOrTimeRecordDecides) {
  auto t = cat_.CreateIndex("pk_ts", page::IndexTypeTime, Bytes{0});
  auto p = cat_.CreateIndex("pk_t", page::IndexTypePrimary, Bytes{0});
  ASSERT_TRUE(t && p);
  SetEntryPage(*t, EntryPage({DataPageWith({1})}));
  // The primary tree (second record) names a page holding pk 2; it is never asked.
  auto tree = index::btree::BTreePKInsert(0, Bytes(8, 2), DataPageWith({2}), h_);
  ASSERT_TRUE(tree);
  SetEntryPage(*p, tree->root);

  EXPECT_EQ(Resolve(1), Stored(1, Image(1)));
  EXPECT_FALSE(Resolve(2).has_value());
}

}  // namespace
}  // namespace kyvo::core
