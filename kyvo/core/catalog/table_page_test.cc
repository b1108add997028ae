/*
 * Tests the table directory and the schema text. `TablePage` runs over an in-memory page store: it
 * creates tables, lays out their records and schema text on directory pages, and chains a new
 * directory page when one is full. `Reload` builds a second `TablePage` over the same pages, so a
 * reload sees exactly what `dir_` wrote, the way a reopened database would. The schema-text tests
 * encode and parse columns and versions, and check how far a parse gets on text that is cut short.
 */
#include "kyvo/core/catalog/table_page.h"

#include <gtest/gtest.h>

#include <string>

#include "kyvo/common/endian.h"
#include "kyvo/core/catalog/schema_text.h"
#include "kyvo/core/util/bytes.h"
#include "kyvo/testing/memory_pages.h"

namespace kyvo::core {
namespace {

using page::PageHdr;
using testing::MemoryPages;
using types::FieldInfo;

// Columns as comparable pairs (type, name).
std::vector<std::pair<int, std::string>> Cols(const std::vector<FieldInfo>& fields) {
  // Pairs of (type code, name) let EXPECT_EQ compare whole column lists in order.
  std::vector<std::pair<int, std::string>> out;
  for (const FieldInfo& f : fields) out.emplace_back(f.FieldType, f.FieldName);
  return out;
}

std::vector<FieldInfo> ThreeColumns() { return {{4, "_id"}, {6, "Name"}, {4, "Age"}}; }

// Makes `n` columns of type code 1, named by their index and padded with 'x' to `nameLen`; for
// example, Columns(3, 4) gives "0xxx", "1xxx" and "2xxx". The names stay distinct because their
// digits differ and 'x' is not a digit.
std::vector<FieldInfo> Columns(std::size_t n, std::size_t nameLen = 1) {
  std::vector<FieldInfo> cols;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    // std::max keeps an index that is longer than `nameLen` whole instead of cutting it.
    name.resize(std::max(nameLen, name.size()), 'x');
    cols.push_back({1, name});
  }
  return cols;
}

class TablePageTest : public ::testing::Test {
 protected:
  // A fresh directory reading the same pages, as after reopening the database.
  std::unique_ptr<TablePage> Reload() {
    auto tp = std::make_unique<TablePage>(mem_.Handle());
    // The first Create puts the directory at page 2 (FirstTableLayout), so a reload starts its
    // walk there.
    EXPECT_TRUE(tp->Init(2));
    return tp;
  }

  // `mem_` is declared before `dir_` so that it is constructed first, because `dir_` takes its
  // handle.
  MemoryPages mem_;
  TablePage dir_{mem_.Handle()};
};

TEST_F(TablePageTest, FirstTableLayout) {
  ASSERT_TRUE(dir_.Init(0));
  auto t = dir_.Create("person", ThreeColumns());
  ASSERT_TRUE(t);
  const auto& pg = *mem_.Page(2);
  const PageHdr h = PageHdr::Decode(pg);
  EXPECT_EQ(h.Type, page::PageTypeTable);
  EXPECT_EQ(h.PageID, 2u);
  // 356 = 20-byte page header + 80-byte record + 256-byte schema area, which matches the record
  // decoded at 20..99 and FieldAllocateSize.
  EXPECT_EQ(h.UseSize, 356u);  // R = 17, area 256, record at 20
  const TableInfo info = TableInfo::Decode(std::span(pg).subspan(20, 80));
  EXPECT_EQ((*t)->info(), info);
  EXPECT_EQ(util::BytesToString(info.Name), "person");
  EXPECT_EQ(info.FieldCount, 3);
  EXPECT_EQ(info.ActiveFieldCount, 3);
  EXPECT_EQ(info.TotalRows, 0u);
  // The table's own pages follow directory page 2 in allocation order: data 3, heap 4, index meta
  // 5.
  EXPECT_EQ(info.FirstData, 3u);
  EXPECT_EQ(info.LastData, 3u);
  EXPECT_EQ(info.FirstHeap, 4u);
  EXPECT_EQ(info.FirstIndexID, 5u);
  EXPECT_EQ(info.LastIndexID, 5u);
  EXPECT_EQ(info.RowSize, 48);
  EXPECT_EQ(info.FieldAllocateSize, 256);
  EXPECT_EQ(info.FirstOverflow, 0u);
  EXPECT_EQ(PageHdr::Decode(*mem_.Page(3)).Type, page::PageTypeData);
  // A UseSize of 20 is the header alone, so the new data page holds no rows.
  EXPECT_EQ(PageHdr::Decode(*mem_.Page(3)).UseSize, 20u);
  EXPECT_EQ(PageHdr::Decode(*mem_.Page(4)).Type, page::PageTypeHeap);
  EXPECT_EQ(PageHdr::Decode(*mem_.Page(5)).Type, page::PageTypeIndexMeta);

  // The schema text: active version 1, three columns, one version [0,1,2]; zero trailer.
  const Bytes text(pg.begin() + 100, pg.begin() + 100 + 28);
  // Each column is stored as its type byte, its name length and then the name bytes. After the
  // columns come the version count, each version's id, its position count and its positions, and
  // the rest of the allocated area is zero.
  const Bytes want = {1, 3,   4,   3,   '_', 'i', 'd', 6, 4, 'N', 'a', 'm', 'e', 4,
                      3, 'A', 'g', 'e', 1,   1,   3,   0, 1, 2,   0,   0,   0,   0};
  EXPECT_EQ(text, want);
  EXPECT_EQ(LoadLE32(&pg[100 + 250]), 0u);

  auto second = dir_.Create("other", ThreeColumns());
  ASSERT_TRUE(second);
  // The second record starts where the first one's 356 bytes end, and its pages continue after
  // page 5.
  EXPECT_EQ((*second)->tableStartOffset(), 356);
  EXPECT_EQ((*second)->info().FirstData, 6u);
}

TEST_F(TablePageTest, CreationErrorsComeInOrderAndWriteNothing) {
  ASSERT_TRUE(dir_.Init(0));
  ASSERT_TRUE(dir_.Create("taken", ThreeColumns()));
  // The page count and the save count taken here let the end of the test prove that no rejected
  // create allocated or wrote anything.
  const auto pages = mem_.PageCount();
  const auto saves = mem_.Saves();
  // The name limit is 24 bytes (25 is rejected) and the column limit is 254 (255 is rejected). A
  // 256-byte name is too long while 254 is accepted. Names clash whatever their type codes, and 64
  // empty names clash as well.
  struct Case {
    std::string name;
    std::vector<FieldInfo> cols;
    const Error* want;
    const char* message;
  } cases[] = {
      {std::string(25, 'n'), {}, &ErrTableNameTooLong, "表名过长"},
      {"taken", {}, &ErrTableExists, "表已存在"},
      {"new", {}, &ErrInvalidFieldCount, "字段数量非法"},
      {"new", Columns(255), &ErrInvalidFieldCount, "字段数量非法"},
      {"new", {{1, std::string(8200, 'a')}}, &ErrFieldAllocateTooLarge, "字段分配空间过大"},
      // Passes the 16384 check but cannot fit a page with its header and record.
      {"new", {{1, std::string(8140, 'a')}}, &ErrFieldAllocateTooLarge, "字段分配空间过大"},
      {"new", {{1, std::string(256, 'a')}}, &ErrFieldNameTooLong, nullptr},
      {"new", {{1, "a"}, {2, "a"}}, &ErrFieldExists, nullptr},
      {"new", std::vector<FieldInfo>(64, {9, ""}), &ErrFieldExists, nullptr},
  };
  for (const Case& c : cases) {
    auto r = dir_.Create(c.name, c.cols);
    ASSERT_FALSE(r) << c.name;
    // Is matches the error's kind; the message is printed only when the match fails.
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().message();
    // Only the cases that carry a message check its exact text.
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // 64 distinct 256-byte columns: 8 + 1 + 16384 bytes per stored row.
  std::vector<FieldInfo> wide;
  // Type code 9 takes 256 bytes, so 8 + 1 + 64 × 256 = 16393 is over the 16340 limit.
  for (int i = 0; i < 64; ++i) wide.push_back({9, "w" + std::to_string(i)});
  EXPECT_TRUE(Is(dir_.Create("wide", wide).error(), ErrRowTooLarge));
  EXPECT_EQ(mem_.PageCount(), pages);
  EXPECT_EQ(mem_.Saves(), saves);
  EXPECT_EQ(dir_.tables().size(), 1u);

  // The name test is case-sensitive; 254 columns and a 24-byte name are accepted.
  EXPECT_TRUE(dir_.Create("Taken", ThreeColumns()));
  EXPECT_TRUE(dir_.Create(std::string(24, 'n'), Columns(254)));
  // An empty table name is accepted.
  EXPECT_TRUE(dir_.Create("", ThreeColumns()));
  // 63 columns of 256 bytes plus a uint8 fit: 8 + 1 + 16128 + 1 <= 16340.
  wide.resize(63);
  // 63 columns of 256 bytes plus a 1-byte column make 16138 bytes, which is under the limit.
  wide.push_back({1, "small"});
  EXPECT_TRUE(dir_.Create("wide", wide));
}

TEST_F(TablePageTest, TwentyFourByteNameIsStoredWithoutTerminator) {
  ASSERT_TRUE(dir_.Init(0));
  const std::string name(24, 'q');
  ASSERT_TRUE(dir_.Create(name, ThreeColumns()));
  // The 24-byte name fills its field completely, so the Flag byte comes right after it.
  EXPECT_EQ((*mem_.Page(2))[20 + 24], 0);  // Flag, right after the full name
  auto loaded = Reload();
  ASSERT_NE(loaded->Find(name), nullptr);
  EXPECT_EQ(loaded->Find(name)->Name(), name);
  // Lookup compares the whole name, so a 23-byte prefix finds nothing.
  EXPECT_EQ(loaded->Find(name.substr(0, 23)), nullptr);
}

TEST_F(TablePageTest, FullDirectoryPageChainsANewOne) {
  ASSERT_TRUE(dir_.Init(0));
  // 24 columns of 254-byte names: R = 6145, area 12290; a second one cannot share the
  // page.
  ASSERT_TRUE(dir_.Create("a", Columns(24, 254)));
  auto b = dir_.Create("b", Columns(24, 254));
  ASSERT_TRUE(b);
  const PageHdr first = PageHdr::Decode(*mem_.Page(2));
  ASSERT_NE(first.NextPage, 0u);
  EXPECT_EQ((*b)->tablePageID(), first.NextPage);
  // The record starts right after the 20-byte header of the new directory page.
  EXPECT_EQ((*b)->tableStartOffset(), 20);
  EXPECT_EQ(dir_.lastPageID(), first.NextPage);
  // The new directory page is taken before the table's own pages.
  EXPECT_EQ((*b)->info().FirstData, first.NextPage + 1);

  auto loaded = Reload();
  ASSERT_EQ(loaded->tables().size(), 2u);
  // The reload reaches the second table only by following NextPage from page 2.
  EXPECT_EQ(Cols(loaded->tables()[1]->Fields()), Cols((*b)->Fields()));
  EXPECT_EQ(loaded->lastPageID(), first.NextPage);
}

TEST_F(TablePageTest, ReopenRestoresTablesInCreationOrder) {
  ASSERT_TRUE(dir_.Init(0));
  for (const char* n : {"t1", "t2", "t3"}) ASSERT_TRUE(dir_.Create(n, ThreeColumns()));
  auto loaded = Reload();
  ASSERT_EQ(loaded->tables().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Table& got = *loaded->tables()[i];
    const Table& want = *dir_.tables()[i];
    EXPECT_EQ(got.Name(), want.Name());
    EXPECT_EQ(got.info(), want.info());
    EXPECT_EQ(Cols(got.Fields()), Cols(want.Fields()));
    EXPECT_EQ(got.versions(), want.versions());
    // A newly created table's active schema version is 1.
    EXPECT_EQ(got.activeVersion(), 1);
    EXPECT_EQ(got.tableStartOffset(), want.tableStartOffset());
  }
}

TEST_F(TablePageTest, DeletedRecordsAreSkipped) {
  ASSERT_TRUE(dir_.Init(0));
  ASSERT_TRUE(dir_.Create("gone", ThreeColumns()));
  ASSERT_TRUE(dir_.Create("kept", ThreeColumns()));
  (*mem_.Page(2))[20 + 24] = 0x80;
  // The byte written just above is the first record's Flag; 0x80 sets the deleted bit.
  auto loaded = Reload();
  ASSERT_EQ(loaded->tables().size(), 1u);
  EXPECT_EQ(loaded->tables()[0]->Name(), "kept");
  // The deleted record still takes up its space, so the kept record stays at 356.
  EXPECT_EQ(loaded->tables()[0]->tableStartOffset(), 356);
  // The name of a deleted table can be taken again.
  EXPECT_TRUE(loaded->Create("gone", ThreeColumns()));
}

TEST_F(TablePageTest, DamagedDirectoryLoadsQuietly) {
  ASSERT_TRUE(dir_.Init(0));
  ASSERT_TRUE(dir_.Create("t", ThreeColumns()));
  auto& pg = *mem_.Page(2);
  StoreLE32(&pg[12], 2);  // NextPage names the page itself
  // The reload returns with the one table instead of reading it twice through the self-link.
  EXPECT_EQ(Reload()->tables().size(), 1u);

  // A schema area shorter than 2 bytes gives a table without columns or versions.
  StoreLE32(&pg[12], 0);
  // The 16-bit record field at offset 58 and the 32-bit word at 16 (set to 101 = 20 + 80 + 1) are
  // cut so that one byte follows the record.
  StoreLE16(&pg[20 + 58], 1);
  StoreLE32(&pg[16], 20 + 80 + 1);
  auto loaded = Reload();
  ASSERT_EQ(loaded->tables().size(), 1u);
  EXPECT_TRUE(loaded->tables()[0]->Fields().empty());
  EXPECT_TRUE(loaded->tables()[0]->versions().empty());
  // With no versions parsed, the active version reads as 0.
  EXPECT_EQ(loaded->tables()[0]->activeVersion(), 0);
}

TEST_F(TablePageTest, CreateReturnsTheReadErrorOfTheLastPage) {
  // A directory page that was never written: the load fails, the create after it too.
  Status loaded = dir_.Init(7);
  // Page 7 was never written, so loading the directory hits ErrEOF.
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), ErrEOF));
  EXPECT_TRUE(dir_.tables().empty());
  auto r = dir_.Create("t", ThreeColumns());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  // The failed create allocated no page.
  EXPECT_EQ(mem_.PageCount(), 0u);
}

TEST(SchemaTextTest, RoundTrip) {
  // Bit 7 of a type code and an empty name both survive the round trip.
  std::vector<FieldInfo> fields{{4, "_id"}, {6 | 0x80, "Name"}, {3, ""}};
  std::vector<SchemaVersion> versions{{1, {0, 1}}, {2, {0}}, {3, {0, 2}}};
  const SchemaText s = ParseSchemaText(EncodeSchemaText(3, fields, versions));
  EXPECT_EQ(s.activeVersion, 3);
  EXPECT_EQ(Cols(s.fields), Cols(fields));
  EXPECT_EQ(s.versions, versions);
}

TEST(SchemaTextTest, ShortTextsParseAsFarAsTheyGo) {
  // Worked example for "column name cut": the second column's head is 6, 9 but its name is
  // missing, so the versions start at the next byte. That gives count 1, id 1, one position,
  // position 0, which is {1, {0}}. In "positions cut", version 1 claims 5 positions; the missing
  // ones are filled with zeros, and the next entry starts at byte 2, giving {2, {0}}.
  struct Case {
    const char* what;
    Bytes text;
    std::vector<FieldInfo> fields;
    std::vector<SchemaVersion> versions;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"one byte", {5}, {}, {}},
      {"column head cut: versions start there", {1, 2, 4, 1, 'a', 6}, {{4, "a"}}, {}},
      {"column name cut: versions start after its head",
       {1, 2, 4, 1, 'a', 6, 9, 1, 1, 1, 0},
       {{4, "a"}},
       {{1, {0}}}},
      {"no version count", {1, 1, 4, 1, 'a'}, {{4, "a"}}, {}},
      {"version without count byte", {1, 1, 4, 1, 'a', 2, 1, 1, 0, 7}, {{4, "a"}}, {{1, {0}}}},
      {"version positions cut: zero-filled, next entry after its head",
       {1, 1, 4, 1, 'a', 2, 1, 5, 2, 1, 0},
       {{4, "a"}},
       {{1, {0, 0, 0, 0, 0}}, {2, {0}}}},
  };
  for (const Case& c : cases) {
    const SchemaText s = ParseSchemaText(c.text);
    EXPECT_EQ(Cols(s.fields), Cols(c.fields)) << c.what;
    EXPECT_EQ(s.versions, c.versions) << c.what;
  }
}

}  // namespace
}  // namespace kyvo::core
