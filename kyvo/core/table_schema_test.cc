/*
 * Tests a table's schema history: each accepted AddField or DropField appends one version listing
 * the active column positions, dropped columns stay as flagged entries and are revived in place,
 * and refused changes leave the schema text unchanged. The fixture creates tables in one directory
 * page over in-memory pages and rereads them through a second directory on the same pages, so each
 * test can compare the reloaded state with the live one. Later tests grow the serialized schema
 * text past its fixed area on the directory page and check the chain of overflow pages it spills
 * into.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/schema_text.h"
#include "kyvo/core/catalog/table_page.h"
#include "kyvo/core/table.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core {
namespace {

using page::PageID;
using testing::MemoryPages;
using types::FieldInfo;

class TableSchemaTest : public ::testing::Test {
 protected:
  Table* Make(const std::string& name, std::vector<FieldInfo> cols) {
    auto t = dir_.Create(name, cols);
    EXPECT_TRUE(t) << t.error().message();
    return *t;
  }
  Table* Person() { return Make("person", {{4, "_id"}, {6, "Name"}, {4, "Age"}}); }

  // The same table as read back by a fresh directory, as after reopening.
  const Table* Reloaded(const Table* t) {
    // Replaces any earlier reloaded directory, so a pointer from a previous call no longer points
    // into a live directory.
    reloaded_ = std::make_unique<TablePage>(mem_.Handle());
    EXPECT_TRUE(reloaded_->Init(2));
    return reloaded_->Find(t->Name());
  }

  static std::vector<std::uint8_t> Version(const Table* t, std::uint8_t n) {
    const SchemaVersion* v = t->getVersion(n);
    // A version that does not exist comes back as {255}, so a failed lookup cannot equal any real
    // version list.
    return v ? v->FieldIndices : std::vector<std::uint8_t>{255};
  }

  MemoryPages mem_;
  TablePage dir_{mem_.Handle()};
  std::unique_ptr<TablePage> reloaded_;
};

TEST_F(TableSchemaTest, VersionSequence) {
  Table* t = Person();
  using V = std::vector<std::uint8_t>;
  EXPECT_EQ(Version(t, 1), (V{0, 1, 2}));
  ASSERT_TRUE(t->AddField(6, "City"));
  EXPECT_EQ(Version(t, 2), (V{0, 1, 2, 3}));
  ASSERT_TRUE(t->AddField(3, "Score"));
  EXPECT_EQ(Version(t, 3), (V{0, 1, 2, 3, 4}));
  ASSERT_TRUE(t->DropField("Age"));
  // Dropping removes position 2 from the new version's order, but the column entry stays: its type
  // gains the high bit and findFieldIndex still finds it.
  EXPECT_EQ(Version(t, 4), (V{0, 1, 3, 4}));
  EXPECT_EQ(t->Fields()[2].FieldType, 4 | 0x80);
  EXPECT_FALSE(t->GetActiveFieldType("Age"));
  EXPECT_EQ(t->findFieldIndex("Age"), 2);
  ASSERT_TRUE(t->AddField(4, "Age"));
  // Reviving Age reuses entry 2 rather than appending entry 5, and places it last in the new
  // version's order.
  EXPECT_EQ(Version(t, 5), (V{0, 1, 3, 4, 2}));
  ASSERT_TRUE(t->DropField("City"));
  ASSERT_TRUE(t->DropField("Score"));
  EXPECT_EQ(Version(t, 6), (V{0, 1, 4, 2}));
  EXPECT_EQ(Version(t, 7), (V{0, 1, 2}));
  EXPECT_EQ(t->activeVersion(), 7);
  EXPECT_EQ(t->versions().size(), 7u);
  EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"_id", "Name", "Age"}));
  // FieldCount counts every entry, dropped ones included, while ActiveFieldCount counts only the
  // columns of the active version.
  EXPECT_EQ(t->info().FieldCount, 5);
  EXPECT_EQ(t->info().ActiveFieldCount, 3);
  EXPECT_EQ(t->GetActiveFieldType("Age"), types::FieldType{4});
  EXPECT_EQ(t->GetActiveFieldType("City"), std::nullopt);

  const Table* r = Reloaded(t);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->activeVersion(), 7);
  EXPECT_EQ(r->versions(), t->versions());
  EXPECT_EQ(r->serializeSchema(), t->serializeSchema());
  EXPECT_EQ(r->info(), t->info());
}

TEST_F(TableSchemaTest, RefusedChangesMakeNoVersion) {
  Table* t = Person();
  ASSERT_TRUE(t->DropField("Age"));
  const Bytes before = t->serializeSchema();
  auto exists = t->AddField(6, "Name");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "字段已存在");
  // Already dropped, never present and differently cased names are all refused, so name lookup is
  // exact and case-sensitive.
  for (const char* n : {"Age", "Nope", "name"}) {
    auto missing = t->DropField(n);
    ASSERT_FALSE(missing) << n;
    EXPECT_EQ(missing.error().message(), "字段不存在");
  }
  EXPECT_TRUE(Is(t->AddField(1, std::string(256, 'x')).error(), ErrFieldNameTooLong));
  // None of the refused calls above added a version, since the serialized text is byte-for-byte
  // unchanged.
  EXPECT_EQ(t->serializeSchema(), before);
  // 255 bytes is the longest accepted column name; 256 was refused just above.
  EXPECT_TRUE(t->AddField(1, std::string(255, 'x')));
}

TEST_F(TableSchemaTest, RevivalKeepsTheOldType) {
  Table* t = Person();
  ASSERT_TRUE(t->DropField("Name"));
  ASSERT_TRUE(t->AddField(9, "Name"));  // another type named: the column stays "32byte"
  EXPECT_EQ(t->Fields()[1].FieldType, 6);
  EXPECT_EQ(t->Fields().size(), 3u);
  // Reviving added no entry, so both counts are back to the original three.
  EXPECT_EQ(t->info().FieldCount, 3);
  EXPECT_EQ(t->info().ActiveFieldCount, 3);
  EXPECT_EQ(Reloaded(t)->Fields()[1].FieldType, 6);
}

TEST_F(TableSchemaTest, ColumnAndVersionLimits) {
  std::vector<FieldInfo> cols;
  for (int i = 0; i < 254; ++i) cols.push_back({1, "c" + std::to_string(i)});
  Table* wide = Make("wide", cols);
  ASSERT_TRUE(wide->AddField(1, "c254"));
  // 255 entries (c0 through c254) is the limit; a 256th is refused.
  EXPECT_TRUE(Is(wide->AddField(1, "c255").error(), ErrTooManyFields));
  // Reviving needs no new entry and is still possible at 255 entries.
  ASSERT_TRUE(wide->DropField("c0"));
  EXPECT_TRUE(wide->AddField(1, "c0"));
  EXPECT_EQ(Reloaded(wide)->Fields().size(), 255u);

  Table* t = Person();
  // Starting from one version, odd sizes drop Age and even sizes add it back, so each pass adds
  // exactly one version until there are 255.
  while (t->versions().size() < 255) {
    ASSERT_TRUE(t->versions().size() % 2 ? t->DropField("Age") : t->AddField(4, "Age"));
  }
  EXPECT_EQ(t->activeVersion(), 255);
  EXPECT_TRUE(Is(t->AddField(4, "More").error(), ErrTooManyVersions));
  // Once 255 versions exist, every change is refused, including a drop that would otherwise
  // succeed.
  EXPECT_TRUE(Is(t->DropField("Name").error(), ErrTooManyVersions));
  const Table* r = Reloaded(t);
  EXPECT_EQ(r->versions().size(), 255u);
  EXPECT_EQ(r->activeVersion(), 255);
  EXPECT_EQ(r->serializeSchema(), t->serializeSchema());
}

TEST_F(TableSchemaTest, RowTooLargeForADataPageIsRefused) {
  std::vector<FieldInfo> cols;
  for (int i = 0; i < 63; ++i) cols.push_back({9, "w" + std::to_string(i)});
  Table* t = Make("wide", cols);  // stored row: 8 + 1 + 16128 = 16137 bytes
  const auto versions = t->versions().size();
  EXPECT_TRUE(Is(t->AddField(9, "w256").error(), ErrRowTooLarge));  // 16393
  // A refused row-size change adds no version.
  EXPECT_EQ(t->versions().size(), versions);
  // 128 + 64 + 8 + 2 + 1 more bytes reach 16340 exactly; one byte more is refused.
  for (types::FieldType type : {8, 7, 4, 2, 1}) {
    ASSERT_TRUE(t->AddField(type, "t" + std::to_string(type)));
  }
  EXPECT_EQ(8 + t->calcRowDataSize(), 16340u);
  EXPECT_TRUE(Is(t->AddField(1, "last").error(), ErrRowTooLarge));
  // Reviving a dropped column counts its width too.
  ASSERT_TRUE(t->DropField("t1"));
  ASSERT_TRUE(t->AddField(1, "other"));
  // After t1 is dropped and "other" is added, the row is at 16340 again, so reviving t1 would need
  // one byte more than the limit.
  EXPECT_TRUE(Is(t->AddField(1, "t1").error(), ErrRowTooLarge));
}

// Makes the schema text exactly `length` bytes long with one AddField; the area of a
// three-column table holds C = 250 text bytes.
void GrowTo(Table* t, std::size_t length) {
  const std::size_t cur = t->serializeSchema().size();
  const std::size_t k = t->getVersion(t->activeVersion())->FieldIndices.size();
  // A column entry 2 + L, a version entry 2 + k + 1.
  ASSERT_TRUE(t->AddField(1, std::string(length - cur - 2 - 3 - k, 'n')));
  ASSERT_EQ(t->serializeSchema().size(), length);
}

TEST_F(TableSchemaTest, SchemaTextFillingTheAreaExactlyNeedsNoOverflow) {
  Table* t = Person();
  // The area's last 6 bytes are the trailer (a 4-byte page number and a 2-byte slot), so C =
  // FieldAllocateSize - 6 bytes of text fit.
  const std::size_t c = t->info().FieldAllocateSize - 6;
  GrowTo(t, c);
  EXPECT_EQ(t->info().FirstOverflow, 0u);
  EXPECT_EQ(t->info().LastOverflow, 0u);
  EXPECT_EQ(Reloaded(t)->serializeSchema(), t->serializeSchema());
}

TEST_F(TableSchemaTest, OneByteMoreGoesToAnOverflowPage) {
  Table* t = Person();
  const std::size_t c = t->info().FieldAllocateSize - 6;
  GrowTo(t, c + 1);
  const PageID ov = t->info().FirstOverflow;
  ASSERT_NE(ov, 0u);
  EXPECT_EQ(t->info().LastOverflow, ov);
  // The area's trailer names the overflow page and its slot at byte 20.
  const auto& dir = *mem_.Page(t->tablePageID());
  const std::size_t trailer = t->tableStartOffset() + 80 + c;
  EXPECT_EQ(LoadLE32(&dir[trailer]), ov);
  EXPECT_EQ(LoadLE16(&dir[trailer + 4]), 20);
  const auto& pg = *mem_.Page(ov);
  EXPECT_EQ(page::PageHdr::Decode(pg).Type, page::PageTypeOverflow);
  EXPECT_EQ(page::PageHdr::Decode(pg).UseSize, 20u);
  // Only the final byte of a text of C + 1 bytes spills, landing at the page's slot offset 20.
  EXPECT_EQ(pg[20], t->serializeSchema().back());
  // Each overflow page holds C text bytes from offset 20 and then a trailer; a zero page number
  // there ends the chain.
  EXPECT_EQ(LoadLE32(&pg[20 + c]), 0u);

  const Table* r = Reloaded(t);
  EXPECT_EQ(r->serializeSchema(), t->serializeSchema());
  EXPECT_EQ(r->info().FirstOverflow, ov);
}

TEST_F(TableSchemaTest, LongTextsUseAChainOfOverflowPages) {
  Table* t = Person();
  const std::size_t c = t->info().FieldAllocateSize - 6;
  // Growing past 3C bytes needs more than the area plus two pages, so at least three overflow
  // pages.
  for (int i = 0; t->serializeSchema().size() <= 3 * c; ++i) {
    ASSERT_TRUE(t->AddField(1, "column_" + std::to_string(i) + std::string(40, 'x')));
  }
  const PageID first = t->info().FirstOverflow;
  const PageID last = t->info().LastOverflow;
  ASSERT_NE(first, 0u);
  ASSERT_NE(first, last);

  // Walk the trailers: distinct pages, never self-linked, from first to last.
  std::vector<PageID> chain;
  // The cap of 10 keeps the walk finite if the links ever form a cycle.
  for (PageID id = first; id != 0 && chain.size() < 10;) {
    chain.push_back(id);
    const PageID next = LoadLE32(&(*mem_.Page(id))[20 + c]);
    ASSERT_NE(next, id);
    id = next;
  }
  EXPECT_EQ(chain.back(), last);
  EXPECT_EQ(chain.size(), 3u);
  EXPECT_EQ(std::set<PageID>(chain.begin(), chain.end()).size(), chain.size());

  const Table* r = Reloaded(t);
  EXPECT_EQ(r->serializeSchema(), t->serializeSchema());
  EXPECT_EQ(r->versions(), t->versions());

  // A later write reuses the chain and extends it at its end.
  const auto pages = mem_.PageCount();
  ASSERT_TRUE(t->DropField("Name"));
  EXPECT_EQ(t->info().FirstOverflow, first);
  // Overflow pages needed = ceil(size / C) - 1 for the area; for example, size 4C + 1 needs 5 - 1
  // = 4 pages, one more than the three already chained.
  const std::size_t needed = (t->serializeSchema().size() + c - 1) / c - 1;
  EXPECT_EQ(mem_.PageCount(), pages + (needed - chain.size()));
  EXPECT_EQ(Reloaded(t)->serializeSchema(), t->serializeSchema());
}

TEST_F(TableSchemaTest, CyclicOverflowChainsAreBounded) {
  Table* t = Person();
  const std::size_t c = t->info().FieldAllocateSize - 6;
  for (int i = 0; t->serializeSchema().size() <= 2 * c; ++i) {
    ASSERT_TRUE(t->AddField(1, "column_" + std::to_string(i) + std::string(40, 'x')));
  }
  const PageID first = t->info().FirstOverflow;
  const PageID last = t->info().LastOverflow;
  ASSERT_NE(first, last);
  // The second overflow page links back to the first.
  StoreLE32(&(*mem_.Page(last))[20 + c], first);
  StoreLE16(&(*mem_.Page(last))[20 + c + 4], 20);
  const Result<Bytes> text = readSchemaText(mem_.Handle(), t->tablePageID(),
                                            t->tableStartOffset() + 80, t->info().FieldAllocateSize);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 3 * c);  // the area and both pages once each
  EXPECT_NE(Reloaded(t), nullptr);
  // Writing again walks the damaged chain without looping.
  EXPECT_TRUE(t->DropField("Name"));
}

TEST_F(TableSchemaTest, FailedSchemaWriteKeepsTheChangeInMemory) {
  Table* t = Person();
  // With its directory page freed, the table cannot write its schema text back.
  mem_.Handle().FreePage(t->tablePageID());  // the directory page disappears
  auto st = t->AddField(1, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrEOF));
  // The write failed, yet the new version and the fourth column stay in memory; the change is not
  // undone.
  EXPECT_EQ(t->activeVersion(), 2);
  EXPECT_EQ(t->Fields().size(), 4u);
}

}  // namespace
}  // namespace kyvo::core
