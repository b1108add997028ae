/*
 * Tests the database object on real files in a scratch directory: a new or empty file becomes a
 * database, creating a table updates the header in memory and on disk, a reopen restores tables,
 * schema versions, indexes and rows, and files that are not databases are refused. Each test opens
 * with DB::Open, works through the returned object and ends with Close. Several tests read the raw
 * file to check header fields at fixed little-endian offsets. Descriptor counts taken before and
 * after a failed open show that the file handle was released.
 */
#include "kyvo/core/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyvo/common/endian.h"
#include "kyvo/core/index/handler.h"
#include "kyvo/core/util/bytes.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::core {
namespace {

using testing::ScratchDir;

// Reads the whole file as bytes; if the file cannot be opened the stream fails, the two iterators
// compare equal at once, and the result is empty.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts the entries of /proc/self/fd, so it works only where that directory exists. The iterator
// holds its own descriptor while counting, but it does so in every call, so two counts can still
// be compared.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(DBTest, OpenCreatesANewFile) {
  ScratchDir dir;
  const std::string path = dir.File("new.db");
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  const HeaderPage& h = (*db)->header();
  EXPECT_EQ(h.Magic, Magic);
  // A fresh database puts the table directory on page 2 and hands out pages from 3.
  EXPECT_EQ(h.TablePage, 2u);
  EXPECT_EQ(h.NextFreePage, 3u);
  EXPECT_EQ(h.TableCount, 0u);
  EXPECT_EQ(util::BytesToString(h.Comment), "kyvo");
  // The header on disk already names the directory page.
  const auto onDisk = ReadFile(path);
  ASSERT_GE(onDisk.size(), 4096u);
  // Offset 16 of the header holds TablePage as a little-endian 32-bit value, so the directory page
  // is on disk before any flush.
  EXPECT_EQ(LoadLE32(&onDisk[16]), 2u);
  EXPECT_TRUE((*db)->tables().tables().empty());
  EXPECT_EQ((*db)->FindTable("x"), nullptr);
  ASSERT_TRUE((*db)->Close());
  EXPECT_TRUE((*db)->Close());  // a second close does nothing
  // 4096 + 2 * 16384 = 36864 bytes: the 4096-byte header followed by two 16384-byte pages,
  // matching NextFreePage 3 with page 0 as the header.
  EXPECT_EQ(std::filesystem::file_size(path), 4096u + 2 * 16384u);
}

TEST(DBTest, CreateTableCountsItInTheHeader) {
  ScratchDir dir;
  const std::string path = dir.File("t.db");
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  const std::int64_t before = (*db)->header().ModifyTime;
  auto t = (*db)->CreateTable("person", {{4, "_id"}, {6, "Name"}, {4, "Age"}});
  ASSERT_TRUE(t);
  // The table takes pages from NextFreePage 3 onward, so NextFreePage goes from 3 to 6.
  EXPECT_EQ((*t)->info().FirstData, 3u);
  EXPECT_EQ((*t)->info().FirstIndexID, 5u);
  EXPECT_EQ((*db)->header().TableCount, 1u);
  EXPECT_GE((*db)->header().ModifyTime, before);
  EXPECT_EQ((*db)->header().NextFreePage, 6u);
  // The header reaches the file with the write-back of the pages it describes.
  ASSERT_TRUE((*db)->Flush());
  const auto onDisk = ReadFile(path);
  // Offset 20 holds TableCount and offset 12 holds NextFreePage; both reach the file only through
  // the Flush.
  EXPECT_EQ(LoadLE32(&onDisk[20]), 1u);
  EXPECT_EQ(LoadLE32(&onDisk[12]), 6u);
  EXPECT_EQ((*db)->FindTable("person"), *t);

  auto again = (*db)->CreateTable("person", {{4, "_id"}});
  ASSERT_FALSE(again);
  // A duplicate name is refused with this exact message, and TableCount stays at 1.
  EXPECT_EQ(again.error().message(), "表已存在");
  EXPECT_EQ((*db)->header().TableCount, 1u);
  ASSERT_TRUE((*db)->Close());
}

TEST(DBTest, ReopenRestoresTablesSchemasAndRows) {
  ScratchDir dir;
  const std::string path = dir.File("round.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    auto t = (*db)->CreateTable("person", {{4, "_id"}, {6, "Name"}, {4, "Age"}});
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->CreateIndex("pk_person", page::IndexTypePrimary, {0}));
    for (std::uint64_t id = 1; id <= 3; ++id) {
      auto pk = (*t)->InsertRow({{"_id", id}, {"Name", ToBytes("n")}, {"Age", id * 10}});
      ASSERT_TRUE(pk) << pk.error().message();
      // With _id given explicitly, InsertRow returns that value as the primary key.
      EXPECT_EQ(*pk, id);
    }
    ASSERT_TRUE((*t)->AddField(6, "City"));
    ASSERT_TRUE((*t)->DropField("Age"));
    ASSERT_TRUE((*db)->CreateTable("other", {{1, "a"}}));
    ASSERT_TRUE((*db)->Close());
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->header().TableCount, 2u);
  ASSERT_EQ((*db)->tables().tables().size(), 2u);
  Table* t = (*db)->FindTable("person");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TotalRows(), 3u);
  // Creation, AddField and DropField each add a schema version, so the active version is 3.
  EXPECT_EQ(t->activeVersion(), 3);
  EXPECT_EQ(t->versions().size(), 3u);
  EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"_id", "Name", "City"}));
  // Fields() still lists the dropped column: index 2 is Age, type 4, with bit 0x80 set by the
  // drop.
  EXPECT_EQ(t->Fields()[2].FieldType, 4 | 0x80);
  ASSERT_EQ(t->indexMeta().metas().size(), 1u);
  EXPECT_NE(t->indexMeta().metas()[0].EntryPage, 0u);

  // The rows come back through the primary index, decoded under their own version.
  index::IndexHandler* primary = index::Compose().GetHandler(page::IndexTypePrimary);
  ASSERT_NE(primary, nullptr);
  std::vector<std::uint64_t> ids;
  auto dps = primary->GetDataPageIDs(t->handle(), t->indexMeta().metas()[0].EntryPage);
  ASSERT_TRUE(dps);
  for (page::PageID dp : *dps) {
    for (const Bytes& stored : primary->ReadDataPageRows(t->handle(), dp)) {
      // The first 8 bytes of each stored entry come before the row image and are skipped.
      const auto row = t->deserializeRow(std::span(stored).subspan(8));
      ASSERT_EQ(row.size(), 2u);  // _id, Name: Age dropped since
      ids.push_back(std::get<std::uint64_t>(row[0].Value));
    }
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  // The automatic key continues after the highest stored key, 3, so the row given only _id 4 gets
  // key 4.
  auto pk = t->InsertRow({{"_id", std::uint64_t{4}}});
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, 4u);
  ASSERT_TRUE((*db)->Close());
}

TEST(DBTest, FailedOpenClosesTheFile) {
  ScratchDir dir;
  const std::string path = dir.File("short.db");
  // 22 bytes is less than the 4096-byte header, so the open fails with ErrNotDatabase.
  std::ofstream(path) << "too short for a header";
  const std::size_t fds = OpenDescriptors();
  auto db = DB::Open(path);
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), ErrNotDatabase));
  EXPECT_EQ(OpenDescriptors(), fds);

  // A path whose directory does not exist cannot be created, so the open fails.
  auto missingDir = DB::Open(dir.File("no/such/dir.db"));
  EXPECT_FALSE(missingDir);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that is not a kyvo database is refused with an error saying what is wrong, and
// left byte for byte as it was; an empty file becomes a new database.
TEST(DBTest, OpenRefusesFilesThatAreNoDatabaseAndLeavesThemAlone) {
  ScratchDir dir;
  const std::string good = dir.File("good.db");
  {
    auto db = DB::Open(good);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->CreateTable("t", {{4, "_id"}}));
    ASSERT_TRUE((*db)->Close());
  }
  const std::vector<std::uint8_t> database = ReadFile(good);
  // Copies the good database and overwrites one 32-bit little-endian header field, leaving every
  // other byte as it was.
  auto patched = [&](std::size_t offset, std::uint32_t v) {
    std::vector<std::uint8_t> b = database;
    StoreLE32(b.data() + offset, v);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* says;
  } cases[] = {
      {"5 bytes", {'h', 'e', 'l', 'l', 'o'}, "the file is 5 bytes, shorter than its 4096-byte header"},
      {"one byte short of a header", std::vector<std::uint8_t>(4095, 0), "4095 bytes"},
      {"text", std::vector<std::uint8_t>(20000, 'x'), "starts with the bytes 78787878, not \"KYVO\""},
      {"zeros", std::vector<std::uint8_t>(4096, 0), "starts with the bytes 00000000"},
      {"magic of another format", patched(header_off::kMagic, 0x464C457F), "7f454c46"},
      {"format version 2", patched(header_off::kVersion, 2), "format version 2"},
      {"page size 4096", patched(header_off::kPageSize, 4096), "page size 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("bad.db");
    WriteFile(path, c.bytes);
    const std::size_t fds = OpenDescriptors();
    auto db = DB::Open(path);
    ASSERT_FALSE(db);
    EXPECT_TRUE(Is(db.error(), ErrNotDatabase));
    EXPECT_NE(db.error().message().find("not a kyvo database: "), std::string::npos)
        << db.error().message();
    EXPECT_NE(db.error().message().find(c.says), std::string::npos) << db.error().message();
    // A refused open must not write: the file keeps exactly the bytes the test wrote.
    EXPECT_EQ(ReadFile(path), c.bytes);
    EXPECT_EQ(OpenDescriptors(), fds);
  }

  // The file the bad ones were made from still opens; an empty file becomes a database.
  auto db = DB::Open(good);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_NE((*db)->FindTable("t"), nullptr);
  ASSERT_TRUE((*db)->Close());
  const std::string empty = dir.File("empty.db");
  // A zero-length file is treated as a new database, not refused as too short.
  WriteFile(empty, {});
  auto fresh = DB::Open(empty);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ((*fresh)->header().Magic, Magic);
  ASSERT_TRUE((*fresh)->Close());
}

}  // namespace
}  // namespace kyvo::core
