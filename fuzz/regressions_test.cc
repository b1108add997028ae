// The fuzz targets in the ordinary test command, without clang or libFuzzer:
//
//   - every input kept under fuzz/regressions/<target>/ (each once crashed, hung, leaked
//     or broke an invariant) runs through its target again; the sanitizer build of the
//     tests runs them under AddressSanitizer and UndefinedBehaviorSanitizer too;
//   - the seed corpus runs through the targets, which must reach what they exercise: a
//     sound database opens, is scanned through every index, takes its changes and still
//     passes the checker; sound expressions and JSON lines are accepted by the tool,
//     faulty ones refused; value conversion inputs keep the codec and the value path in
//     agreement;
//   - database image inputs decode to the files they stand for, and the image mutator
//     stays within its bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/image_input.h"
#include "fuzz/image_mutator.h"
#include "fuzz/seed_corpus.h"
#include "fuzz/targets.h"
#include "kyvo/core/catalog/table_info.h"
#include "kyvo/core/db.h"
#include "kyvo/core/file/file.h"
#include "kyvo/core/page/header_page.h"
#include "kyvo/testing/scratch_dir.h"

namespace kyvo::fuzz {
namespace {

// The kept inputs of `target`, sorted by name.
std::vector<std::filesystem::path> Regressions(const std::string& target) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = std::filesystem::path(KYVO_FUZZ_DIR) / "regressions" / target;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Bytes ReadInput(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string_view AsText(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Runs every kept input of `target` through `run`, which must succeed.
template <class Run>
void ReplayRegressions(const std::string& target, Run run) {
  for (const std::filesystem::path& file : Regressions(target)) {
    SCOPED_TRACE(file.string());
    const Bytes input = ReadInput(file);
    const auto result = run(input);
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
}

TEST(FuzzRegressions, ReplayEveryKeptInput) {
  ReplayRegressions("database_image", [](const Bytes& in) { return RunDatabaseImage(in); });
  ReplayRegressions("where_expr", [](const Bytes& in) { return RunWhereExpr(AsText(in)); });
  ReplayRegressions("json_lines", [](const Bytes& in) { return RunJsonLines(AsText(in)); });
  ReplayRegressions("csv", [](const Bytes& in) { return RunCsv(AsText(in)); });
  ReplayRegressions("value_conversion", [](const Bytes& in) { return RunValueConversion(in); });
  ReplayRegressions("operations", [](const Bytes& in) { return RunOperationsInput(in); });
}

TEST(FuzzSeeds, SoundDatabasesAreReadThroughAndStaySound) {
  kyvo::testing::ScratchDir dir;
  Result<std::vector<Seed>> seeds = DatabaseSeeds(dir.path().string());
  ASSERT_TRUE(seeds) << seeds.error().message();
  ASSERT_FALSE(seeds->empty());
  for (const Seed& seed : *seeds) {
    SCOPED_TRACE(seed.name);
    Result<ImageReport> r = RunDatabaseImage(seed.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->opened);
    EXPECT_EQ(r->toolErrors, 0u);
    EXPECT_TRUE(r->closed);
    EXPECT_TRUE(r->checked);
    // The target's own changes (a row, a column added and dropped, an index) keep a
    // sound file sound.
    EXPECT_EQ(r->problems, 0u);
    if (seed.name == "empty.db") continue;
    EXPECT_GT(r->tables, 0u);
    EXPECT_GT(r->rows, 0u);
    EXPECT_GT(r->indexScans, 0u);
    // A row per table, and one through the mapping layer where the first table can be
    // synchronised to the target's record type.
    EXPECT_GE(r->inserted, r->tables);
  }
}

TEST(FuzzSeeds, DamagedImagesAreRefusedOrReadWithoutHarm) {
  kyvo::testing::ScratchDir dir;
  Result<std::vector<Seed>> seeds = DatabaseSeeds(dir.path().string());
  ASSERT_TRUE(seeds) << seeds.error().message();
  const Bytes& sample = std::find_if(seeds->begin(), seeds->end(), [](const Seed& s) {
                          return s.name == "sample.db";
                        })->bytes;
  // Where the sample's structures lie: the first directory record, the first table's
  // catalog page and its primary index's root.
  const std::string path = dir.File("sample.db");
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(sample.data()),
            static_cast<std::streamsize>(sample.size()));
  }
  core::page::PageID directory = 0;
  core::page::PageID catalog = 0;
  core::page::PageID root = 0;
  {
    Result<std::unique_ptr<core::DB>> db = core::DB::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    const core::Table& t = *(*db)->tables().tables().front();
    directory = t.tablePageID();
    catalog = t.info().FirstIndexID;
    root = t.indexMeta().metas().front().EntryPage;
    ASSERT_TRUE((*db)->Close());
  }
  const std::size_t record = core::PageOffset(directory) + core::table_info::kFirstRecord;

  // The sample with the `width` bytes at `offset` set to `value`, little-endian.
  auto patched = [&](std::size_t offset, std::size_t width, std::uint64_t value) {
    Bytes b = sample;
    for (std::size_t i = 0; i < width; ++i)
      b[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    Bytes image;
    bool opens;
  };
  Bytes badMagic = sample;
  badMagic[0] = 'X';
  Bytes cutInPage(sample.begin(), sample.begin() + 4096 + 3 * 16384 + 100);
  const std::vector<Case> cases = {
      {"nothing", {}, true},  // an empty file becomes a new database
      {"short header", Bytes(100, 'K'), false},
      {"bad magic", badMagic, false},
      // The cut leaves a page the open loads (directory, catalog) unreadable: the open
      // fails rather than show the tables read so far.
      {"cut inside a page", cutInPage, false},
      // Counts that claim far more than the file holds must not size allocations.
      {"row count of 2^64 - 1", patched(record + core::table_info::kTotalRows, 8, ~0ull), true},
      {"NextFreePage of 2^32 - 1", patched(core::header_off::kNextFreePage, 4, 0xffffffff), true},
      {"free list of 2^32 - 1 pages through a live page",
       patched(core::header_off::kFreePageStart, 8, 0xffffffff00000000ull | catalog), true},
      {"schema area of 65535 bytes",
       patched(record + core::table_info::kFieldAllocateSize, 2, 0xffff), true},
      {"catalog UseSize of 2^32 - 1",
       patched(core::PageOffset(catalog) + core::page::hdr_off::kUseSize, 4, 0xffffffff), true},
      {"index root of 2^32 - 1 entries",
       patched(core::PageOffset(root) + core::page::hdr_off::kCount, 4, 0xffffffff), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImageReport> r = RunDatabaseImage(c.image);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->opened, c.opens);
    EXPECT_TRUE(r->checked);
    // Every damaged image shows in the check.
    if (!c.image.empty()) {
      EXPECT_GT(r->problems, 0u);
    }
  }
}

TEST(FuzzSeeds, ExpressionsReachTheDumpCommand) {
  for (const Seed& seed : WhereSeeds()) {
    SCOPED_TRACE(seed.name + ": " + std::string(AsText(seed.bytes)));
    Result<WhereReport> r = RunWhereExpr(AsText(seed.bytes));
    ASSERT_TRUE(r) << r.error().message();
    if (r->parsed) {
      EXPECT_GT(r->comparisons, 0u);
      EXPECT_NE(r->dumpStatus, -1);
    } else {
      EXPECT_EQ(r->dumpStatus, -1);
    }
  }
  struct Case {
    const char* expr;
    bool parsed;
    int dumpStatus;
  };
  const Case cases[] = {
      {"ID>=5 and ID<9", true, 0},
      {"b32 == \"city-1\" or (b16 like 'name-1%' and not ID gt 20)", true, 0},
      {"Score>=90", true, 2},  // no such column
      {"A = 'x", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result<WhereReport> r = RunWhereExpr(c.expr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->parsed, c.parsed);
    EXPECT_EQ(r->dumpStatus, c.dumpStatus);
  }
}

TEST(FuzzSeeds, JsonLinesReachTheImportCommand) {
  for (const Seed& seed : JsonLinesSeeds()) {
    SCOPED_TRACE(seed.name + ": " + std::string(AsText(seed.bytes)));
    Result<JsonLinesReport> r = RunJsonLines(AsText(seed.bytes));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(r->lines, 0u);
    EXPECT_NE(r->importStatus, -1);
  }
  struct Case {
    const char* text;
    std::size_t objects;
    int importStatus;
  };
  const Case cases[] = {
      {R"({"ID": 100, "i8": 255, "i16": -32768, "b16": "x"})", 1, 0},
      {"{\"i32\": 1}\n\n{\"b32\": {\"hex\": \"00ff\"}}\n", 2, 0},
      {R"({"nope": 1})", 1, 2},  // no such column
      {R"({"i32": 12,})", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<JsonLinesReport> r = RunJsonLines(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->objects, c.objects);
    EXPECT_EQ(r->importStatus, c.importStatus);
  }
}

TEST(FuzzSeeds, CsvTextsReachTheImportCommand) {
  struct Case {
    std::size_t seed;
    std::size_t records;
    bool malformed;
    int importStatus;
  };
  // By seed: imported, imported across an empty line, refused for a fraction, an
  // unknown column, a repeated column, a short record, an open quote, quotes in the
  // wrong places, a repeated key.
  const Case cases[] = {{0, 2, false, 0}, {1, 4, false, 0}, {3, 2, false, 2}, {4, 2, false, 2},
                        {5, 2, false, 2}, {6, 2, false, 2}, {7, 1, true, 2},  {8, 1, true, 2},
                        {9, 1, true, 2},  {10, 3, false, 2}};
  const std::vector<Seed> seeds = CsvSeeds();
  for (const Case& c : cases) {
    SCOPED_TRACE(seeds[c.seed].name);
    Result<CsvReport> r = RunCsv(AsText(seeds[c.seed].bytes));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->records, c.records);
    EXPECT_EQ(r->malformed, c.malformed);
    EXPECT_EQ(r->importStatus, c.importStatus);
  }
  Result<CsvReport> multiLine = RunCsv(AsText(seeds[2].bytes));
  ASSERT_TRUE(multiLine);
  EXPECT_EQ(multiLine->importStatus, 0);
}

TEST(FuzzSeeds, ConversionInputsKeepCodecAndValuesInAgreement) {
  for (const Seed& seed : ValueConversionSeeds()) {
    SCOPED_TRACE(seed.name);
    Result<ConversionReport> r = RunValueConversion(seed.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(r->conversions, 0u);
    EXPECT_GT(r->encodes, 0u);
    EXPECT_GT(r->decodes, 0u);
  }
  // Any bytes decode to an input, the empty input included.
  for (const Bytes& odd : {Bytes{}, Bytes(1, 0xff), Bytes(4096, 0xff)}) {
    Result<ConversionReport> r = RunValueConversion(odd);
    EXPECT_TRUE(r) << r.error().message();
  }
}

TEST(ImageInput, SparseFilesDecodeToTheFilesTheyStandFor) {
  kyvo::testing::ScratchDir dir;
  Result<std::vector<Seed>> seeds = DatabaseSeeds(dir.path().string());
  ASSERT_TRUE(seeds) << seeds.error().message();
  Bytes noisy(3 * 16384, 0);
  for (std::size_t i = 0; i < noisy.size(); i += 7) noisy[i] = static_cast<std::uint8_t>(i);
  Bytes looksLikeAFile(75, 0);  // a first run of 75 zeros and 89 bytes, encoded "KYVO..."
  looksLikeAFile.push_back('V');
  looksLikeAFile.push_back('O');
  looksLikeAFile.resize(75 + 89, 1);
  std::vector<std::pair<std::string, Bytes>> files = {
      {"empty", {}},
      {"zeros", Bytes(100000, 0)},
      {"noisy", noisy},
      {"looks like a file", looksLikeAFile},
  };
  for (const Seed& s : *seeds) files.push_back({s.name, s.bytes});
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    const Bytes sparse = EncodeSparseImage(file);
    EXPECT_EQ(DecodeImageInput(sparse), file);
    ASSERT_FALSE(sparse.empty());
    EXPECT_NE(std::string_view(AsText(sparse)).substr(0, 4), "KYVO");  // never a file as it is
    if (file.size() > 4 && file[0] == 'K') {
      EXPECT_EQ(DecodeImageInput(file), file);  // a file as it is
      EXPECT_LT(sparse.size(), file.size() / 3) << "database files are mostly zeros";
    }
  }
}

TEST(ImageInput, DecodingStopsAtTheLargestFile) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t size;
  };
  const Case cases[] = {
      {"a skip of 2^35", {0xff, 0xff, 0xff, 0xff, 0x7f, 0}, kMaxImageBytes},
      {"a literal run longer than the input", {0, 0x90, 0x01, 'a', 'b'}, 2},
      {"a run without its length", {5}, 5},
      {"runs past the largest file",
       {0xff, 0xff, 0xff, 0x01, 3, 'a', 'b', 'c', 4, 0},
       kMaxImageBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeImageInput(c.input).size(), c.size);
  }
}

// A generic mutator that flips the first byte and keeps the size.
std::size_t FlipFirst(std::uint8_t* data, std::size_t size, std::size_t /*maxSize*/) {
  if (size > 0) data[0] ^= 0xff;
  return size;
}

TEST(ImageMutator, StaysWithinItsBoundsAndChangesTheImage) {
  kyvo::testing::ScratchDir dir;
  Result<std::vector<Seed>> seeds = DatabaseSeeds(dir.path().string());
  ASSERT_TRUE(seeds) << seeds.error().message();
  const Bytes& image = seeds->front().bytes;
  const std::size_t maxSize = image.size() + 2 * 16384;
  std::size_t changed = 0;
  constexpr unsigned kRounds = 2000;
  for (unsigned seed = 0; seed < kRounds; ++seed) {
    Bytes buf = image;
    buf.resize(maxSize);
    const std::size_t size = MutateImage(buf.data(), image.size(), maxSize, seed, FlipFirst);
    ASSERT_LE(size, maxSize);
    if (size != image.size() || !std::equal(image.begin(), image.end(), buf.begin())) ++changed;
  }
  // Some mutations write the value a field already holds; most change something.
  EXPECT_GT(changed, kRounds / 2);

  // Through the input form: decoded, mutated, encoded again.
  const Bytes sparse = EncodeSparseImage(image);
  for (unsigned seed = 0; seed < kRounds / 10; ++seed) {
    Bytes buf = sparse;
    buf.resize(sparse.size() + 4096);
    const std::size_t size =
        MutateImageInput(buf.data(), sparse.size(), buf.size(), seed, FlipFirst);
    ASSERT_LE(size, buf.size());
    EXPECT_LE(DecodeImageInput(std::span(buf.data(), size)).size(), image.size() + 2 * 16384);
  }

  Bytes other = seeds->back().bytes;
  Bytes out(image.size());
  EXPECT_EQ(CrossOverImages(image.data(), image.size(), other.data(), other.size(), out.data(),
                            out.size(), 7),
            image.size());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4096, image.begin()));
}

}  // namespace
}  // namespace kyvo::fuzz
