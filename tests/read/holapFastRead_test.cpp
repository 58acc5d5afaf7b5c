// The fast read path answers what the value query answers, cell for cell,
// and fails cleanly on files that break the format.
#include "read/holapFastRead.h"
#include "read/holapBox.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "console/holapDataAccess.h"
#include "holap/status.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "util/mappedGuard.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::sparseEntries;
using fast_read_cubes::FastCube;
using fast_read_cubes::ModelCube;

using testing_support::CapturedReports;

namespace {

struct Answer {
  int status;
  std::string cell;  // cellSize bytes; only meaningful with STATUS_OK
  bool operator==(const Answer& other) const {
    return status == other.status && (status != STATUS_OK || cell == other.cell);
  }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  out << "status " << answer.status << " cell";
  for (unsigned char c : answer.cell) out << ' ' << static_cast<int>(c);
  return out;
}

Answer fastAnswer(const HolapCube* cube, const std::vector<int32_t>& coordinates) {
  int32_t cellSize = holapCubeHeader(cube)->cellSize;
  std::string cell(cellSize, '\x5a');
  int status = holapCubeGetCell(cube, coordinates.data(), cell.data());
  return {status, cell};
}

Answer valueQueryAnswer(HolapFileHeader* header, const std::vector<int32_t>& coordinates) {
  std::string cell(header->cellSize, '\x5a');
  int status = getHOLAPValue(header, coordinates.data(), cell.data());
  return {status, cell};
}

std::vector<Answer> batchAnswers(const HolapCube* cube, const std::vector<std::vector<int32_t>>& queries,
                                 int* result = nullptr) {
  const HolapFileHeader* header = holapCubeHeader(cube);
  std::vector<int32_t> flat;
  for (const auto& query : queries) flat.insert(flat.end(), query.begin(), query.end());
  std::string cells(queries.size() * header->cellSize, '\x5a');
  std::vector<int> statuses(queries.size(), 12345);
  int status =
      holapCubeGetCells(cube, static_cast<int64_t>(queries.size()), flat.data(), cells.data(), statuses.data());
  if (result) *result = status;
  std::vector<Answer> answers;
  for (size_t i = 0; i < queries.size(); i++)
    answers.push_back({statuses[i], cells.substr(i * header->cellSize, header->cellSize)});
  return answers;
}

std::vector<std::vector<int32_t>> everyCell(const ModelCube& model) {
  std::vector<std::vector<int32_t>> cells;
  for (int64_t i = 0; i < model.cellCount(); i++) cells.push_back(model.coordinatesOf(i));
  return cells;
}

// Every cell of a random cube laid out by the fixture: point and batch
// queries give the model's value and agree with the value query.
void checkAgainstModel(const ModelCube& model, const std::string& path) {
  FastCube cube(path);
  ASSERT_EQ(cube.status(), STATUS_OK);
  HolapFileHeader* valueHeader = nullptr;
  ASSERT_EQ(holapFileOpenReadOnly(path.c_str(), &valueHeader), STATUS_OK);
  std::vector<std::vector<int32_t>> cells = everyCell(model);
  std::mt19937 rng(static_cast<uint32_t>(model.cellCount()));
  std::shuffle(cells.begin(), cells.end(), rng);
  std::vector<Answer> batch = batchAnswers(cube.get(), cells);
  // A second batch answers from the chunks that the first located.
  std::vector<Answer> again = batchAnswers(cube.get(), cells);
  int mismatches = 0;
  for (size_t i = 0; i < cells.size() && mismatches < 5; i++) {
    Answer expected{STATUS_OK, model.bytes(model.value(cells[i]))};
    Answer point = fastAnswer(cube.get(), cells[i]);
    Answer valueQuery = valueQueryAnswer(valueHeader, cells[i]);
    bool same = point == expected && batch[i] == expected && again[i] == expected && valueQuery == expected;
    EXPECT_TRUE(same) << "cell " << ::testing::PrintToString(cells[i]) << ": expected " << expected << ", point "
                      << point << ", batch " << batch[i] << ", second batch " << again[i] << ", value query "
                      << valueQuery;
    if (!same) mismatches++;
  }
  holapFileClose(valueHeader);
}

TEST(HolapFastReadTest, RandomCubesInEveryEncodingAnswerEveryCell) {
  testing_support::TempDir dir;
  const double densities[] = {0.0, 0.02, 0.3, 1.0};
  const fast_read_cubes::Layout layouts[] = {fast_read_cubes::Layout::kRandom, fast_read_cubes::Layout::kDense,
                                             fast_read_cubes::Layout::kSparse, fast_read_cubes::Layout::kMixed};
  for (uint32_t seed = 0; seed < 48; seed++) {
    std::mt19937 rng(seed);
    ModelCube model = fast_read_cubes::randomShape(rng, 6, 3000, 1 + seed % 4);
    fast_read_cubes::fillRandom(model, rng, densities[seed / 4 % 4]);
    CubeFileBuilder builder;
    fast_read_cubes::layOut(model, builder, rng, layouts[seed / 16 % 4]);
    std::string path = dir.file("random" + std::to_string(seed) + ".holap");
    builder.writeTo(path);
    SCOPED_TRACE("seed " + std::to_string(seed));
    checkAgainstModel(model, path);
  }
}

TEST(HolapFastReadTest, RandomCubesFromTheWriterAnswerEveryCell) {
  testing_support::TempDir dir;
  const double densities[] = {0.0, 0.01, 0.1, 0.5, 1.0};
  for (uint32_t seed = 0; seed < 60; seed++) {
    std::mt19937 rng(seed + 1000);
    ModelCube model = fast_read_cubes::randomShape(rng, 6, seed % 10 == 9 ? 60000 : 4000, 1 + seed % 4);
    fast_read_cubes::fillRandom(model, rng, densities[seed / 4 % 5]);
    std::string path = dir.file("written" + std::to_string(seed) + ".holap");
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_EQ(fast_read_cubes::writeWithWriter(model, path), "");
    checkAgainstModel(model, path);
  }
}

// ---- Hand-built layouts ----

struct Query {
  std::vector<int32_t> coordinates;
  int status;
  int32_t value;  // a 4-byte cell, with STATUS_OK
};

struct LayoutCase {
  const char* name;
  std::function<void(CubeFileBuilder&)> build;
  std::vector<Query> queries;  // the value query fails where these fail
};

// One-dimensional cubes of 100 cells in chunks of 1, 4-byte cells: chunk n
// is cell n.
void line(CubeFileBuilder& cube) { cube.setHeader({100}, {1}, 4); }

std::vector<LayoutCase> layoutCases() {
  return {
      {"found after a move back from the start page",
       [](CubeFileBuilder& cube) {
         line(cube);
         for (uint32_t n : {0u, 2u, 5u}) cube.appendEntry(n, CHUNK_DENSE, cell32(100 + n));
         cube.setCursor(1, 0);
         cube.appendEntry(10, CHUNK_DENSE, cell32(110));
         cube.setIndex({0, 3});  // chunks 3 to 9 start at page 1
       },
       {{{5}, STATUS_OK, 105}, {{7}, STATUS_OK, 0}, {{3}, STATUS_OK, 0}, {{10}, STATUS_OK, 110}, {{11}, STATUS_OK, 0}}},
      {"a move back onto a page that a payload covers goes on backwards",
       [](CubeFileBuilder& cube) {
         cube.setHeader({10}, {1}, 4);
         cube.appendEntry(2, CHUNK_DENSE, cell32(22) + std::string(9000, '\0'));  // covers page 1
         cube.setCursor(2, 3000);
         cube.appendEntry(5, CHUNK_DENSE, cell32(55));
         cube.setIndex({0, 0, 2});
       },
       {{{2}, STATUS_OK, 22}, {{5}, STATUS_OK, 55}, {{3}, STATUS_OK, 0}, {{0}, STATUS_OK, 0}}},
      {"below the first stored chunk, from page 0",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.appendEntry(4, CHUNK_DENSE, cell32(44));
       },
       {{{0}, STATUS_OK, 0}, {{3}, STATUS_OK, 0}, {{4}, STATUS_OK, 44}, {{99}, STATUS_OK, 0}}},
      {"a last data page on which no entry begins",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.appendEntry(1, CHUNK_DENSE, cell32(11));
         cube.setNumDataPages(3);
       },
       {{{1}, STATUS_OK, 11}, {{2}, STATUS_OK, 0}, {{99}, STATUS_OK, 0}}},
      {"entries with an empty payload read as zeros",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.appendEntry(1, CHUNK_DENSE, "");
         cube.appendEntry(2, CHUNK_SPARSE, "");
         cube.appendEntry(3, CHUNK_MIXED, "");  // lacks its bitmap
         cube.appendEntry(4, CHUNK_DENSE, cell32(44));
       },
       {{{1}, STATUS_OK, 0}, {{2}, STATUS_OK, 0}, {{3}, ERR_FAIL, 0}, {{4}, STATUS_OK, 44}}},
      {"a header in the last 9 bytes of a data area, its payload on the next page",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.setCursor(0, HOLAP_DATA_AREA_SIZE - CHUNK_ENTRY_HEADER_SIZE);
         cube.appendEntry(6, CHUNK_DENSE, cell32(66));
         cube.appendEntry(7, CHUNK_SPARSE, sparseEntries(0, {{0, cell32(77)}}));
       },
       {{{6}, STATUS_OK, 66}, {{7}, STATUS_OK, 77}, {{8}, STATUS_OK, 0}}},
      {"a mixed bitmap and core that cross a page end",
       [](CubeFileBuilder& cube) {
         cube.setHeader({200}, {200}, 4);
         cube.setCursor(0, 4060);  // the 25-byte bitmap starts at 4069
         cube.appendEntry(0, CHUNK_MIXED,
                          cube_fixture::mixedPayload({200}, {{3, 150, 199}}, denseCells({31, 1501, 1991}),
                                                     sparseEntries(1, {{7, cell32(71)}, {151, cell32(1511)}})));
       },
       {{{3}, STATUS_OK, 31},
        {{150}, STATUS_OK, 1501},
        {{199}, STATUS_OK, 1991},
        {{7}, STATUS_OK, 71},
        {{151}, STATUS_OK, 1511},
        {{0}, STATUS_OK, 0},
        {{198}, STATUS_OK, 0}}},
      {"sparse entries that cross a page end",
       [](CubeFileBuilder& cube) {
         cube.setHeader({300}, {300}, 4);
         cube.setCursor(0, 4070);  // 9 payload bytes on the first page: entry 1 is cut
         cube.appendEntry(0, CHUNK_SPARSE,
                          sparseEntries(2, {{5, cell32(50)}, {260, cell32(2600)}, {299, cell32(2990)}}));
       },
       {{{5}, STATUS_OK, 50},
        {{260}, STATUS_OK, 2600},
        {{299}, STATUS_OK, 2990},
        {{6}, STATUS_OK, 0},
        {{259}, STATUS_OK, 0}}},
      {"a sparse key cut by a page end",
       [](CubeFileBuilder& cube) {
         cube.setHeader({300}, {300}, 4);
         cube.setCursor(0, 4072);  // 7 payload bytes on the first page: entry 1's key is cut
         cube.appendEntry(0, CHUNK_SPARSE,
                          sparseEntries(2, {{5, cell32(50)}, {260, cell32(2600)}, {299, cell32(2990)}}));
       },
       {{{5}, STATUS_OK, 50}, {{260}, STATUS_OK, 2600}, {{299}, STATUS_OK, 2990}, {{261}, STATUS_OK, 0}}},
      {"firstEntryOffset values that name no entry move the search forward",
       [](CubeFileBuilder& cube) {
         line(cube);
         for (int32_t page = 0; page < 6; page++) cube.putEntryAt(page, 0, 4, 0, CHUNK_DENSE, cell32(900 + page));
         const int32_t odd[] = {3, 4096, -8, 4082 + 8, 4087 + 8};
         for (int32_t page = 0; page < 5; page++) cube.page(page).setBase(page).setFirstEntry(odd[page]);
         cube.page(5).setBase(5).setFirstEntry(8);
         cube.setIndex({0, 1, 2, 3, 4, 5});
       },
       {{{5}, STATUS_OK, 905}, {{0}, STATUS_OK, 0}, {{2}, STATUS_OK, 0}, {{6}, STATUS_OK, 0}}},
      {"baseChunkNum and relChunkNum add modulo 2^32",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.page(0).setBase(0xFFFFFFF0u);
         cube.appendEntry(3, CHUNK_DENSE, cell32(33));
         cube.appendEntry(8, CHUNK_DENSE, cell32(88));
         cube.setIndex({3});
       },
       {{{3}, STATUS_OK, 33}, {{8}, STATUS_OK, 88}, {{4}, STATUS_OK, 0}}},
      {"a sparse payload too short for one entry reads as zeros",
       [](CubeFileBuilder& cube) {
         cube.setHeader({8}, {8}, 4);
         cube.appendEntry(0, CHUNK_SPARSE, "\x01\x02\x03");
       },
       {{{0}, STATUS_OK, 0}, {{1}, STATUS_OK, 0}}},
      {"a negative payloadSize on the wanted entry",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.appendEntry(1, CHUNK_DENSE, cell32(11));
         cube.putEntryAt(0, 13, -20, 1, CHUNK_DENSE, "");
         cube.setCursor(1, 0);
         cube.appendEntry(9, CHUNK_DENSE, cell32(99));
       },
       {{{1}, STATUS_OK, 11}, {{2}, ERR_FAIL, 0}, {{9}, STATUS_OK, 99}}},
      {"a negative payloadSize on an entry that the search passes",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.appendEntry(1, CHUNK_DENSE, cell32(11));
         cube.putEntryAt(0, 13, -13, 1, CHUNK_DENSE, "");  // would jump back onto itself
       },
       {{{1}, STATUS_OK, 11}, {{3}, ERR_FAIL, 0}, {{0}, STATUS_OK, 0}}},
      {"a payload that runs past the last data page",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.appendEntry(1, CHUNK_DENSE, cell32(11));
         cube.putEntryAt(0, 13, 4088, 1, CHUNK_DENSE, cell32(22));
       },
       {{{1}, STATUS_OK, 11}, {{2}, ERR_FAIL, 0}}},
      {"an unknown encoding",
       [](CubeFileBuilder& cube) {
         line(cube);
         cube.appendEntry(1, 7, cell32(11));
         cube.appendEntry(2, 0, "");
         cube.appendEntry(3, CHUNK_DENSE, cell32(33));
       },
       {{{1}, ERR_FAIL, 0}, {{2}, ERR_FAIL, 0}, {{3}, STATUS_OK, 33}}},
      {"a dense payload shorter than its chunk",
       [](CubeFileBuilder& cube) {
         cube.setHeader({8}, {4}, 4);
         cube.appendEntry(0, CHUNK_DENSE, denseCells({1, 2, 3}));
       },
       {{{2}, STATUS_OK, 3}, {{3}, ERR_FAIL, 0}}},
      {"a mixed payload shorter than its bitmap and core",
       [](CubeFileBuilder& cube) {
         cube.setHeader({4, 3}, {4, 3}, 4);
         cube.appendEntry(0, CHUNK_MIXED, cube_fixture::mixedPayload({4, 3}, {{0, 2}, {1}}, cell32(5), ""));
       },
       {{{0, 1}, ERR_FAIL, 0}, {{1, 1}, ERR_FAIL, 0}}},
      {"a mixed chunk with 129 present values in one dimension",
       [](CubeFileBuilder& cube) {
         cube.setHeader({200}, {200}, 1);
         std::vector<int32_t> present;
         for (int32_t v = 0; v < 129; v++) present.push_back(v);
         cube.appendEntry(0, CHUNK_MIXED, cube_fixture::mixedPayload({200}, {present}, std::string(129, '\x07'), ""));
       },
       {{{0}, ERR_FAIL, 0}, {{150}, ERR_FAIL, 0}}},
  };
}

// The box over the whole cube walks the chunks' stored cells rather than
// querying them one by one: it fails exactly when some point query fails,
// and otherwise sums what the point queries read.
void expectBoxAgreesWithPointQueries(const HolapCube* cube, const CubeFileBuilder& builder) {
  ModelCube shape;
  shape.dimensionSizes = builder.dimensionSizes();
  int64_t sum = 0;
  bool allRead = true;
  for (int64_t i = 0; i < shape.cellCount(); i++) {
    std::vector<int32_t> coordinates = shape.coordinatesOf(i);
    int32_t value = 0;
    if (holapCubeGetCell(cube, coordinates.data(), &value) != STATUS_OK) allRead = false;
    sum += value;
  }
  std::vector<int32_t> low(shape.numDimensions(), 0), high;
  for (int32_t size : shape.dimensionSizes) high.push_back(size - 1);
  HolapBoxAggregate aggregate;
  int status = holapBoxAggregate(cube, low.data(), high.data(), &aggregate);
  if (!allRead) {
    EXPECT_EQ(status, ERR_FAIL);
  } else {
    ASSERT_EQ(status, STATUS_OK);
    EXPECT_EQ(aggregate.sum, sum);
  }
}

TEST(HolapFastReadTest, HandBuiltLayoutsAnswerAsTheValueQueryDoes) {
  testing_support::TempDir dir;
  CapturedReports reports;
  int caseNumber = 0;
  for (const LayoutCase& layout : layoutCases()) {
    SCOPED_TRACE(layout.name);
    CubeFileBuilder builder;
    layout.build(builder);
    std::string path = dir.file("case" + std::to_string(caseNumber++) + ".holap");
    builder.writeTo(path);
    FastCube cube(path);
    ASSERT_EQ(cube.status(), STATUS_OK);
    HolapFileHeader* valueHeader = nullptr;
    ASSERT_EQ(holapFileOpenReadOnly(path.c_str(), &valueHeader), STATUS_OK);
    std::vector<std::vector<int32_t>> coordinates;
    for (const Query& query : layout.queries) coordinates.push_back(query.coordinates);
    std::vector<Answer> batch = batchAnswers(cube.get(), coordinates);
    // A second batch answers from the chunks that the first located.
    std::vector<Answer> again = batchAnswers(cube.get(), coordinates);
    for (size_t i = 0; i < layout.queries.size(); i++) {
      const Query& query = layout.queries[i];
      SCOPED_TRACE("cell " + ::testing::PrintToString(query.coordinates));
      Answer expected{query.status, cell32(query.value).substr(0, builder.cellSize())};
      EXPECT_EQ(fastAnswer(cube.get(), query.coordinates), expected);
      EXPECT_EQ(batch[i], expected);
      EXPECT_EQ(again[i], expected) << "second batch";
      Answer valueQuery = valueQueryAnswer(valueHeader, query.coordinates);
      if (query.status == STATUS_OK)
        EXPECT_EQ(valueQuery, expected);
      else
        EXPECT_NE(valueQuery.status, STATUS_OK) << "the value query answers " << valueQuery;
    }
    holapFileClose(valueHeader);
    expectBoxAgreesWithPointQueries(cube.get(), builder);
  }
}

TEST(HolapFastReadTest, AFailedQueryNamesTheChunkAndLeavesTheCellAlone) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  line(builder);
  builder.appendEntry(1, CHUNK_DENSE, cell32(11));
  builder.putEntryAt(0, 13, -20, 1, CHUNK_DENSE, "");
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  CapturedReports reports;
  int32_t cell = 0x5a5a5a5a;
  int32_t coordinates[] = {2};
  EXPECT_EQ(holapCubeGetCell(cube.get(), coordinates, &cell), ERR_FAIL);
  EXPECT_EQ(cell, 0x5a5a5a5a);
  EXPECT_NE(reports.text().find("holapCubeGetCell: chunk 2 is unreadable (data page 0, position 13): "
                                "the entry's payloadSize is negative"),
            std::string::npos)
      << reports.text();
}

TEST(HolapFastReadTest, OutOfRangeCoordinatesAreRefusedAndNamed) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({4, 5}, {2, 2}, 4);
  builder.appendEntry(0, CHUNK_DENSE, denseCells({1, 2, 3, 4}));
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  CapturedReports reports;
  const std::vector<int32_t> bad[] = {{4, 0}, {-1, 0}, {0, 5}, {0, -7}};
  for (const auto& coordinates : bad) {
    SCOPED_TRACE(::testing::PrintToString(coordinates));
    Answer answer = fastAnswer(cube.get(), coordinates);
    EXPECT_EQ(answer.status, ERR_DIM_RANGE);
    EXPECT_EQ(answer.cell, std::string(4, '\x5a'));
  }
  std::string text = reports.text();
  EXPECT_NE(text.find("holapCubeGetCell: coordinate 4 of dimension 0 is outside 0 to 3"), std::string::npos) << text;
  EXPECT_NE(text.find("holapCubeGetCell: coordinate -7 of dimension 1 is outside 0 to 4"), std::string::npos) << text;
}

TEST(HolapFastReadTest, ABatchGivesEachQueryItsOwnStatus) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  line(builder);
  builder.appendEntry(1, CHUNK_DENSE, cell32(11));
  builder.appendEntry(3, CHUNK_DENSE, cell32(33));
  builder.putEntryAt(0, 26, -1, 4, CHUNK_DENSE, "");  // chunk 5: broken; no search passes it
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  CapturedReports reports;

  int result = 0;
  std::vector<Answer> answers = batchAnswers(cube.get(), {{3}, {100}, {1}, {3}, {0}, {-1}}, &result);
  EXPECT_EQ(result, ERR_DIM_RANGE);
  EXPECT_EQ(answers[0], (Answer{STATUS_OK, cell32(33)}));
  EXPECT_EQ(answers[1], (Answer{ERR_DIM_RANGE, ""}));
  EXPECT_EQ(answers[1].cell, std::string(4, '\x5a'));  // untouched
  EXPECT_EQ(answers[2], (Answer{STATUS_OK, cell32(11)}));
  EXPECT_EQ(answers[3], (Answer{STATUS_OK, cell32(33)}));
  EXPECT_EQ(answers[4], (Answer{STATUS_OK, cell32(0)}));
  EXPECT_EQ(answers[5], (Answer{ERR_DIM_RANGE, ""}));

  answers = batchAnswers(cube.get(), {{5}, {1}, {5}, {2}}, &result);
  EXPECT_EQ(result, ERR_FAIL);
  EXPECT_EQ(answers[0].status, ERR_FAIL);
  EXPECT_EQ(answers[0].cell, std::string(4, '\x5a'));
  EXPECT_EQ(answers[1], (Answer{STATUS_OK, cell32(11)}));
  EXPECT_EQ(answers[2].status, ERR_FAIL);
  EXPECT_EQ(answers[3], (Answer{STATUS_OK, cell32(0)}));

  answers = batchAnswers(cube.get(), {{1}, {2}}, &result);
  EXPECT_EQ(result, STATUS_OK);
  EXPECT_EQ(holapCubeGetCells(cube.get(), 0, nullptr, nullptr, nullptr), STATUS_OK);
  std::string text = reports.text();
  EXPECT_NE(text.find("holapCubeGetCells: query 1 (one of 2 out of range): coordinate 100 of dimension 0 "
                      "is outside 0 to 99"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("holapCubeGetCells: chunk 5 is unreadable"), std::string::npos) << text;
}

// A batch answers as point queries do, whatever its size and however its
// queries fall: one cube with a sparse chunk of each kind the batches search
// their own way (keys ascending in one piece, across a page end, in a
// section too long to join, unordered and repeated, one past the chunk, a
// payload shorter than an entry), a dense chunk across a page end and a
// chunk not stored; every cell asked for once and many again, with
// coordinates out of range, in batches cut at the sizes around the windows.
TEST(HolapFastReadTest, BatchesAnswerAsPointQueriesWhateverTheirCut) {
  testing_support::TempDir dir;
  std::mt19937 rng(23);
  CubeFileBuilder builder;
  builder.setHeader({8000}, {1000}, 4);
  auto ascending = [&](int count, uint32_t last) {
    std::set<uint32_t> keys;
    while (static_cast<int>(keys.size()) < count) keys.insert(rng() % 1000);
    std::vector<std::pair<uint32_t, std::string>> entries;
    for (uint32_t key : keys) entries.push_back({key, cell32(static_cast<int32_t>(rng() % 90000 + 1))});
    if (last) entries.push_back({last, cell32(77)});
    return sparseEntries(2, entries);
  };
  std::vector<std::pair<uint32_t, std::string>> unordered;
  for (int i = 0; i < 200; i++) unordered.push_back({rng() % 300, cell32(1000 + i)});
  std::vector<int32_t> dense(1000);
  for (int32_t& value : dense) value = static_cast<int32_t>(rng() % 90000 + 1);
  builder.appendEntry(0, CHUNK_SPARSE, ascending(500, 0));  // in one piece
  builder.appendEntry(1, CHUNK_SPARSE, ascending(300, 0));  // across the end of page 0
  builder.appendEntry(2, CHUNK_SPARSE, ascending(800, 0));  // 4800 bytes, across a page end
  builder.appendEntry(3, CHUNK_SPARSE, sparseEntries(2, unordered));
  builder.appendEntry(4, CHUNK_DENSE, denseCells(dense));  // across a page end
  builder.appendEntry(6, CHUNK_SPARSE, ascending(40, 1500));
  builder.appendEntry(7, CHUNK_SPARSE, "abc");
  builder.writeTo(dir.file("c.holap"));

  std::vector<std::vector<int32_t>> queries;
  for (int32_t x = 0; x < 8000; x++) queries.push_back({x});
  for (int i = 0; i < 6000; i++) queries.push_back({static_cast<int32_t>(rng() % 8000)});
  for (int32_t x : {-1, 8000, 1 << 30}) queries.push_back({x});
  std::shuffle(queries.begin(), queries.end(), rng);
  std::vector<Answer> expected;
  {
    FastCube cube(dir.file("c.holap"));
    ASSERT_EQ(cube.status(), STATUS_OK);
    CapturedReports quiet;
    for (const auto& query : queries) expected.push_back(fastAnswer(cube.get(), query));
  }
  std::set<int32_t> chunksWithValues;
  for (size_t i = 0; i < queries.size(); i++)
    if (expected[i].status == STATUS_OK && expected[i].cell != cell32(0)) chunksWithValues.insert(queries[i][0] / 1000);
  EXPECT_EQ(chunksWithValues, (std::set<int32_t>{0, 1, 2, 3, 4, 6}));
  for (size_t cut : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{65}, size_t{1000}, queries.size()}) {
    FastCube cube(dir.file("c.holap"));
    CapturedReports quiet;
    for (int round = 0; round < 2; round++) {  // the chunks unknown, then located and their keys checked
      for (size_t begin = 0; begin < queries.size(); begin += cut) {
        std::vector<std::vector<int32_t>> part(queries.begin() + begin,
                                               queries.begin() + std::min(queries.size(), begin + cut));
        std::vector<Answer> answers = batchAnswers(cube.get(), part);
        for (size_t i = 0; i < part.size(); i++)
          ASSERT_EQ(answers[i], expected[begin + i])
              << "batches of " << cut << ", round " << round << ", coordinate " << part[i][0];
      }
    }
  }
}

// A threaded batch gives the cells, statuses, status and report that one
// thread gives, for every count of threads and batches below and above the
// size worth threads: over a cube with sparse, dense, missing and two
// unreadable chunks, with queries out of range scattered among the others.
TEST(HolapFastReadTest, ThreadedBatchesAnswerAsOneThreadDoes) {
  testing_support::TempDir dir;
  std::mt19937 rng(41);
  CubeFileBuilder builder;
  builder.setHeader({64, 1000}, {8, 100}, 4);
  std::vector<int32_t> dense(800);
  for (int32_t& value : dense) value = static_cast<int32_t>(rng() % 90000 + 1);
  for (uint32_t chunk = 0; chunk < 80; chunk += 3) {
    if (chunk % 2 == 0) {
      builder.appendEntry(chunk, CHUNK_DENSE, denseCells(dense));
      continue;
    }
    std::set<uint32_t> keys;
    while (keys.size() < 60) keys.insert(rng() % 800);
    std::vector<std::pair<uint32_t, std::string>> entries;
    for (uint32_t key : keys) entries.push_back({key, cell32(static_cast<int32_t>(chunk * 1000 + key))});
    builder.appendEntry(chunk, CHUNK_SPARSE, sparseEntries(2, entries));
  }
  builder.appendEntry(77, CHUNK_DENSE, "abc");  // too short: unreadable
  builder.appendEntry(79, CHUNK_DENSE, "abcdef");
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  ASSERT_EQ(cube.status(), STATUS_OK);

  for (int64_t count : {int64_t{5}, int64_t{32767}, int64_t{200003}}) {
    std::vector<int32_t> queries;
    for (int64_t i = 0; i < count; i++) {
      queries.push_back(static_cast<int32_t>(rng() % 64));
      queries.push_back(static_cast<int32_t>(rng() % 1000));
    }
    for (int64_t at : {count / 3, count / 2, count - 1}) queries[2 * at + (at % 2)] = -1 - static_cast<int32_t>(at % 7);
    if (count > 100) queries[2 * (count / 4)] = 60, queries[2 * (count / 4) + 1] = 999;  // in chunk 79
    std::string expectedCells(count * 4, '\x5a');
    std::vector<int> expectedStatuses(count, 12345);
    std::string expectedReport;
    int expected;
    {
      CapturedReports reports;
      expected = holapCubeGetCells(cube.get(), count, queries.data(), expectedCells.data(), expectedStatuses.data());
      expectedReport = reports.text();
    }
    EXPECT_EQ(expected, count > 100 ? ERR_FAIL : ERR_DIM_RANGE);
    for (int threads : {0, 1, 2, 3, 16}) {
      SCOPED_TRACE(std::to_string(count) + " queries, " + std::to_string(threads) + " threads");
      std::string cells(count * 4, '\x5a');
      std::vector<int> statuses(count, 12345);
      CapturedReports reports;
      EXPECT_EQ(holapCubeGetCellsThreaded(cube.get(), count, queries.data(), cells.data(), statuses.data(), threads),
                expected);
      EXPECT_EQ(statuses, expectedStatuses);
      EXPECT_TRUE(cells == expectedCells);
      std::string report = reports.text();
      const std::string name = "holapCubeGetCellsThreaded";
      for (size_t at; (at = report.find(name)) != std::string::npos;)
        report.replace(at, name.size(), "holapCubeGetCells");
      EXPECT_EQ(report, expectedReport);
    }
  }
  EXPECT_EQ(holapCubeGetCellsThreaded(cube.get(), 0, nullptr, nullptr, nullptr, 0), STATUS_OK);
}

// Once a sparse chunk's keys were found to ascend, a batch searches from
// each key's window: the answers stay those of the stored entries however
// the keys lie in the chunk, whatever share of a chunk a batch asks for.
TEST(HolapFastReadTest, BatchesFindTheEntriesOfAscendingKeysWhereverTheyLie) {
  constexpr int32_t kCells = 4096;
  testing_support::TempDir dir;
  std::mt19937 rng(31);
  auto every = [](int count, uint32_t first, uint32_t step) {
    std::vector<uint32_t> keys;
    for (int i = 0; i < count; i++) keys.push_back(first + static_cast<uint32_t>(i) * step);
    return keys;
  };
  auto random = [&](int count) {
    std::set<uint32_t> keys;
    while (static_cast<int>(keys.size()) < count) keys.insert(rng() % kCells);
    return std::vector<uint32_t>(keys.begin(), keys.end());
  };
  const std::vector<std::vector<uint32_t>> chunks = {
      every(205, 7, 20), random(205),       every(300, 0, 1), every(300, kCells - 300, 1), {kCells - 1},
      {0, kCells - 1},   every(33, 100, 3), random(600),      every(kCells, 0, 1),
  };
  CubeFileBuilder builder;
  builder.setHeader({static_cast<int32_t>(chunks.size()) * kCells}, {kCells}, 4);
  std::map<int32_t, std::string> stored;
  for (size_t c = 0; c < chunks.size(); c++) {
    std::vector<std::pair<uint32_t, std::string>> entries;
    for (uint32_t key : chunks[c]) {
      const int32_t cell = static_cast<int32_t>(c) * kCells + static_cast<int32_t>(key);
      entries.push_back({key, cell32(cell + 1)});
      stored[cell] = cell32(cell + 1);
    }
    builder.appendEntry(static_cast<uint32_t>(c), CHUNK_SPARSE, sparseEntries(2, entries));
  }
  builder.writeTo(dir.file("c.holap"));

  std::vector<std::vector<int32_t>> queries;
  for (int32_t x = 0; x < static_cast<int32_t>(chunks.size()) * kCells; x++) queries.push_back({x});
  for (int i = 0; i < 5000; i++) queries.push_back({static_cast<int32_t>(rng() % kCells)});  // one chunk
  std::shuffle(queries.begin(), queries.end(), rng);
  for (size_t cut : {size_t{3}, size_t{64}, size_t{16384}, queries.size()}) {
    FastCube cube(dir.file("c.holap"));
    for (int round = 0; round < 2; round++) {  // the keys unchecked, then known to ascend
      for (size_t begin = 0; begin < queries.size(); begin += cut) {
        std::vector<std::vector<int32_t>> part(queries.begin() + begin,
                                               queries.begin() + std::min(queries.size(), begin + cut));
        std::vector<Answer> answers = batchAnswers(cube.get(), part);
        for (size_t i = 0; i < part.size(); i++) {
          auto found = stored.find(part[i][0]);
          ASSERT_EQ(answers[i], (Answer{STATUS_OK, found == stored.end() ? cell32(0) : found->second}))
              << "batches of " << cut << ", round " << round << ", cell " << part[i][0];
          if (i % 97 == 0) {
            ASSERT_EQ(answers[i], fastAnswer(cube.get(), part[i]));
          }
        }
      }
    }
  }
}

TEST(HolapFastReadTest, ABatchLocatesEachChunkOnce) {
  testing_support::TempDir dir;
  std::mt19937 rng(7);
  ModelCube model;
  model.dimensionSizes = {60, 50};
  model.chunkSizes = {7, 9};
  model.cellSize = 2;
  fast_read_cubes::fillRandom(model, rng, 0.5);
  CubeFileBuilder builder;
  fast_read_cubes::layOut(model, builder, rng);
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  std::vector<std::vector<int32_t>> queries;
  std::set<uint32_t> chunks;
  std::uniform_int_distribution<int32_t> x(0, 59), y(0, 49);
  for (int i = 0; i < 3000; i++) {
    queries.push_back({x(rng), y(rng)});
    chunks.insert(model.chunkNumber(queries.back()));
  }
  holapChunkCountersReset();
  std::vector<Answer> answers = batchAnswers(cube.get(), queries);
  EXPECT_EQ(holapChunkLookupCount(), static_cast<int64_t>(chunks.size()));
  for (size_t i = 0; i < queries.size(); i++)
    ASSERT_EQ(answers[i], (Answer{STATUS_OK, model.bytes(model.value(queries[i]))})) << i;
}

// A file cut at any page boundary up to its last data page cannot be
// opened; cut inside the last data page, the payload that runs past the end
// fails its queries. No query answers a byte the file does not hold.
TEST(HolapFastReadTest, TruncationIsAnErrorNeverZeros) {
  testing_support::TempDir dir;
  ModelCube model;
  model.dimensionSizes = {3000};
  model.chunkSizes = {3000};
  model.cellSize = 4;
  for (int32_t i = 0; i < 3000; i++) model.values.push_back(i + 1);
  CubeFileBuilder builder;
  std::mt19937 rng(1);
  fast_read_cubes::layOut(model, builder, rng, fast_read_cubes::Layout::kDense);
  ASSERT_EQ(builder.numDataPages(), 3);
  const int64_t full = static_cast<int64_t>(builder.bytes().size());
  const int64_t lastPageStart = 3 * HOLAP_PAGE_SIZE;
  // The payload's 12000 bytes end 3840 bytes into the last data page; the
  // zeros after them may be cut.
  const int64_t payloadEnd =
      lastPageStart + HOLAP_PAGE_HEADER_SIZE + CHUNK_ENTRY_HEADER_SIZE + 12000 - 2 * HOLAP_DATA_AREA_SIZE;
  std::string path = dir.file("short.holap");
  for (int64_t length : {int64_t{HOLAP_PAGE_SIZE}, int64_t{2 * HOLAP_PAGE_SIZE}, int64_t{2 * HOLAP_PAGE_SIZE + 100},
                         lastPageStart, lastPageStart + 100, payloadEnd - 1, payloadEnd, full}) {
    SCOPED_TRACE("length " + std::to_string(length));
    builder.setFileLength(length);
    builder.writeTo(path);
    CapturedReports reports;
    FastCube cube(path);
    if (length < lastPageStart + HOLAP_PAGE_HEADER_SIZE) {
      EXPECT_EQ(cube.status(), ERR_FAIL);
      std::string expected = path + " is " + std::to_string(length) + " bytes long, but its header implies at least " +
                             std::to_string(lastPageStart + HOLAP_PAGE_HEADER_SIZE) + " bytes";
      EXPECT_NE(reports.text().find(expected), std::string::npos) << reports.text();
      continue;
    }
    ASSERT_EQ(cube.status(), STATUS_OK);
    for (int32_t x : {0, 1018, 1019, 2000, 2999}) {
      Answer answer = fastAnswer(cube.get(), {x});
      if (length < payloadEnd) {
        EXPECT_EQ(answer.status, ERR_FAIL) << x;
      } else {
        EXPECT_EQ(answer, (Answer{STATUS_OK, cell32(x + 1)})) << x;
      }
    }
    if (length < payloadEnd) {
      EXPECT_NE(reports.text().find("the payload runs past the end of the file"), std::string::npos);
    }
  }
}

TEST(HolapFastReadTest, ACubeWithoutDataPagesHoldsZeros) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({5, 5}, {2, 2}, 4);
  builder.writeTo(dir.file("empty.holap"));
  FastCube cube(dir.file("empty.holap"));
  ASSERT_EQ(cube.status(), STATUS_OK);
  EXPECT_EQ(holapCubeHeader(cube.get())->numDataPages, 0);
  EXPECT_EQ(fastAnswer(cube.get(), {4, 4}), (Answer{STATUS_OK, cell32(0)}));
  EXPECT_EQ(batchAnswers(cube.get(), {{0, 0}, {1, 3}})[1], (Answer{STATUS_OK, cell32(0)}));
}

TEST(HolapFastReadTest, OpenRefusesMissingAndInvalidFiles) {
  testing_support::TempDir dir;
  CapturedReports reports;
  HolapCube* cube = reinterpret_cast<HolapCube*>(&dir);
  EXPECT_EQ(holapCubeOpen(dir.file("missing.holap").c_str(), &cube), ERR_FAIL);
  EXPECT_EQ(cube, nullptr);
  CubeFileBuilder builder;
  builder.setHeader({5}, {0}, 4);
  builder.writeTo(dir.file("bad.holap"));
  EXPECT_EQ(holapCubeOpen(dir.file("bad.holap").c_str(), &cube), ERR_FAIL);
  EXPECT_EQ(cube, nullptr);
  // Each failed open makes one report, the catalog's, which names the file.
  EXPECT_EQ(reports.text(), "DB_SYS_ERR: holapFileOpenReadOnly: " + dir.file("missing.holap") +
                                ": cannot open ERR_NO: 2 ERR_DESC: No such file or directory\n"
                                "DB_USR_ERR: holapFileOpenReadOnly: " +
                                dir.file("bad.holap") + " is not a holap cube file (chunkSizes[0] is 0, below 1)\n");
  EXPECT_EQ(holapCubeClose(nullptr), STATUS_OK);
}

// Every allocation that opening makes can fail; each failure is reported
// and leaves nothing open or allocated (the sanitizer build checks leaks).
TEST(HolapFastReadTest, FailedAllocationsFailTheOpenOrTheBatchCleanly) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  line(builder);
  builder.appendEntry(1, CHUNK_DENSE, cell32(11));
  builder.writeTo(dir.file("c.holap"));
  CapturedReports reports;
  faultReset();
  HolapCube* cube = nullptr;
  ASSERT_EQ(holapCubeOpen(dir.file("c.holap").c_str(), &cube), STATUS_OK);
  long allocations = faultCallCount(FAULT_CALLOC);
  ASSERT_EQ(holapCubeClose(cube), STATUS_OK);
  for (long nth = 1; nth <= allocations; nth++) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    faultReset();
    faultArm(FAULT_CALLOC, nth, ENOMEM);
    cube = reinterpret_cast<HolapCube*>(&builder);
    EXPECT_NE(holapCubeOpen(dir.file("c.holap").c_str(), &cube), STATUS_OK);
    EXPECT_EQ(cube, nullptr);
  }
  faultReset();
  FastCube open(dir.file("c.holap"));
  faultArm(FAULT_CALLOC, 1, ENOMEM);
  int result = STATUS_OK;
  std::vector<Answer> answers = batchAnswers(open.get(), {{1}, {2}}, &result);
  faultReset();
  EXPECT_EQ(result, ERR_NOMEM);
  EXPECT_EQ(answers[0].status, ERR_NOMEM);
  EXPECT_EQ(answers[1].status, ERR_NOMEM);
  EXPECT_NE(reports.text().find("holapCubeGetCells: call to calloc failed"), std::string::npos);
  // A point query allocates nothing.
  faultArm(FAULT_CALLOC, 1, ENOMEM);
  EXPECT_EQ(fastAnswer(open.get(), {1}), (Answer{STATUS_OK, cell32(11)}));
  EXPECT_EQ(faultCallCount(FAULT_CALLOC), 0);
  faultReset();
}

TEST(HolapFastReadTest, ConcurrentQueriesOnOneCubeGetTheirOwnAnswers) {
  testing_support::TempDir dir;
  std::mt19937 rng(11);
  ModelCube model;
  model.dimensionSizes = {40, 30, 20};
  model.chunkSizes = {6, 7, 5};
  model.cellSize = 4;
  fast_read_cubes::fillRandom(model, rng, 0.4);
  CubeFileBuilder builder;
  fast_read_cubes::layOut(model, builder, rng);
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  ASSERT_EQ(cube.status(), STATUS_OK);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 local(t);
      std::uniform_int_distribution<int64_t> pick(0, model.cellCount() - 1);
      std::vector<std::vector<int32_t>> queries;
      for (int i = 0; i < 4000; i++) {
        std::vector<int32_t> coordinates = model.coordinatesOf(pick(local));
        int32_t cell = 0;
        if (holapCubeGetCell(cube.get(), coordinates.data(), &cell) != STATUS_OK || cell != model.value(coordinates))
          wrong++;
        queries.push_back(coordinates);
      }
      std::vector<Answer> answers = batchAnswers(cube.get(), queries);
      for (size_t i = 0; i < queries.size(); i++)
        if (!(answers[i] == Answer{STATUS_OK, model.bytes(model.value(queries[i]))})) wrong++;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- The chunk layer ----

TEST(HolapFastReadChunkTest, FindChunkTellsStoredNotStoredAndCorrupt) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  line(builder);
  builder.appendEntry(1, CHUNK_DENSE, cell32(11));
  builder.appendEntry(4, CHUNK_SPARSE, std::string(5000, '\0'));
  builder.appendEntry(6, 9, cell32(0));
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));

  holap::ChunkLocation one = holap::findChunk(cube.get(), 1);
  EXPECT_EQ(one.state, holap::ChunkState::kStored);
  EXPECT_EQ(one.page, 0);
  EXPECT_EQ(one.position, 0);
  EXPECT_EQ(one.encoding, CHUNK_DENSE);
  EXPECT_EQ(one.payloadSize, 4);
  holap::ChunkLocation four = holap::findChunk(cube.get(), 4);
  EXPECT_EQ(four.state, holap::ChunkState::kStored);
  EXPECT_EQ(four.position, 13);
  EXPECT_EQ(four.payloadSize, 5000);
  EXPECT_EQ(holap::findChunk(cube.get(), 2).state, holap::ChunkState::kNotStored);
  EXPECT_EQ(holap::findChunk(cube.get(), 99).state, holap::ChunkState::kNotStored);
  holap::ChunkLocation six = holap::findChunk(cube.get(), 6);
  EXPECT_EQ(six.state, holap::ChunkState::kCorrupt);
  EXPECT_EQ(holap::locationStatus(six).code, ERR_FAIL);
  EXPECT_EQ(holap::locationStatus(six).message, "the entry's encoding is not 1, 2 or 3");
}

// A cube remembers where each search found a chunk; the later lookups of the
// chunk, by point, batch and box queries alike, must find the same thing,
// and a broken chunk must fail and be reported every time.
TEST(HolapFastReadChunkTest, LaterLookupsFindWhatTheFirstSearchFound) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  line(builder);
  builder.appendEntry(1, CHUNK_DENSE, cell32(11));
  // Chunks of one cell have keys of no bytes: every entry of chunk 4 is its
  // cell, and 1300 of them carry its payload over to the next page.
  std::string entries;
  for (int i = 0; i < 1300; i++) entries += cell32(44);
  builder.appendEntry(4, CHUNK_SPARSE, entries);
  builder.appendEntry(6, 9, cell32(0));
  builder.appendEntry(90, CHUNK_DENSE, cell32(90));
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  CapturedReports reports;

  for (uint32_t chunk : {1u, 2u, 4u, 6u, 89u, 90u}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    holap::ChunkLocation first = holap::findChunk(cube.get(), chunk);
    for (int again = 0; again < 2; again++) {
      holap::ChunkLocation later = holap::findChunk(cube.get(), chunk);
      EXPECT_EQ(later.state, first.state);
      EXPECT_EQ(later.chunkNum, chunk);
      EXPECT_EQ(later.page, first.page);
      EXPECT_EQ(later.position, first.position);
      EXPECT_EQ(later.encoding, first.encoding);
      EXPECT_EQ(later.payloadSize, first.payloadSize);
      EXPECT_EQ(holap::locationStatus(later).message, holap::locationStatus(first).message);
    }
  }
  EXPECT_EQ(holap::findChunk(cube.get(), 4).page, 0);
  EXPECT_EQ(holap::findChunk(cube.get(), 90).page, 1);  // after the sparse payload's 5200 bytes

  const std::vector<std::vector<int32_t>> queries = {{1}, {2}, {4}, {6}, {89}, {90}, {1}, {4}, {6}};
  const std::vector<Answer> expected = {{STATUS_OK, cell32(11)}, {STATUS_OK, cell32(0)},  {STATUS_OK, cell32(44)},
                                        {ERR_FAIL, ""},          {STATUS_OK, cell32(0)},  {STATUS_OK, cell32(90)},
                                        {STATUS_OK, cell32(11)}, {STATUS_OK, cell32(44)}, {ERR_FAIL, ""}};
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (size_t i = 0; i < queries.size(); i++)
      EXPECT_EQ(fastAnswer(cube.get(), queries[i]), expected[i]) << "query " << i;
    EXPECT_EQ(batchAnswers(cube.get(), queries), expected);
  }
  std::string text = reports.text();
  size_t pointReports = 0;
  for (size_t at = text.find("holapCubeGetCell: chunk 6 is unreadable"); at != std::string::npos;
       at = text.find("holapCubeGetCell: chunk 6 is unreadable", at + 1))
    pointReports++;
  EXPECT_EQ(pointReports, 4u) << text;
}

// The last data page's entries end where the file is cut. A file that ends
// before the header of the page's first entry, or inside an earlier payload
// with entries after it, lacks entries: the chunks from there on fail, never
// read as not stored. A file that stops after its last entry, or inside the
// zeros after it, reads as it was written.
TEST(HolapFastReadTest, ACutLastDataPageFailsTheChunksItLacks) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({10}, {1}, 4);
  builder.appendEntry(2, CHUNK_DENSE, cell32(20));              // data-area position 0
  builder.appendEntry(5, CHUNK_DENSE, cell32(50) + cell32(0));  // position 13, payload to 30
  builder.appendEntry(7, CHUNK_DENSE, cell32(70));              // position 30, payload to 43
  builder.appendEntry(10, CHUNK_DENSE, "");                     // closes the page: position 43 to 52
  const int64_t area = HOLAP_PAGE_SIZE + HOLAP_PAGE_HEADER_SIZE;
  std::string path = dir.file("cut.holap");
  struct Case {
    int64_t length;
    bool opens;
    std::vector<Answer> answers;  // of chunks 2, 5 and 7
  };
  const Answer failed{ERR_FAIL, ""};
  const std::vector<Case> cases = {
      {area + 4, false, {}},                                                 // inside the first entry's header
      {area, false, {}},                                                     // before it
      {area + 13 + 9 + 2, true, {{STATUS_OK, cell32(20)}, failed, failed}},  // inside chunk 5's payload
      {area + 30 + 9 + 4, true, {{STATUS_OK, cell32(20)}, {STATUS_OK, cell32(50)}, {STATUS_OK, cell32(70)}}},
      {area + 30 + 9 + 4 + 5, false, {}},  // inside the closing header, not zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    builder.setFileLength(c.length);
    builder.writeTo(path);
    CapturedReports reports;
    FastCube cube(path);
    if (!c.opens) {
      EXPECT_EQ(cube.status(), ERR_FAIL);
      EXPECT_NE(reports.text().find("the entry header at byte"), std::string::npos) << reports.text();
      continue;
    }
    ASSERT_EQ(cube.status(), STATUS_OK) << reports.text();
    std::vector<Answer> answers;
    for (int32_t x : {2, 5, 7}) answers.push_back(fastAnswer(cube.get(), {x}));
    EXPECT_EQ(answers, c.answers);
    bool cut = c.answers[2].status != STATUS_OK;
    EXPECT_EQ(fastAnswer(cube.get(), {9}), cut ? failed : (Answer{STATUS_OK, cell32(0)}));
    holap::StoredChunks chunks(cube.get(), 0, 9);
    EXPECT_EQ(!chunks.status().ok(), cut);
  }
  // The zeros after the last entry may be cut anywhere.
  builder.setFileLength(area + 30 + 9 + 4 + 5);
  builder.poke32(area + 43, 0).poke(area + 47, std::string(1, '\0'));
  builder.writeTo(path);
  FastCube zeros(path);
  ASSERT_EQ(zeros.status(), STATUS_OK);
  EXPECT_EQ(fastAnswer(zeros.get(), {7}), (Answer{STATUS_OK, cell32(70)}));
}

// A dense chunk that has been located once is read straight from the
// mapping, by point and batch queries; the cells that this cannot serve (one
// across a page end, one past a short payload, one past the end of the file)
// must still be read as before, by the first query and by every later one.
TEST(HolapFastReadChunkTest, RememberedDenseChunksReadEveryCellAsBefore) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({8, 8}, {4, 4}, 4);
  std::vector<int32_t> values(16);
  for (int i = 0; i < 16; i++) values[i] = 100 + i;
  // Chunk 0's payload starts at data-area position 4059: cell 7 lies across
  // the end of page 0.
  builder.setCursor(0, 4050);
  builder.appendEntry(0, CHUNK_DENSE, denseCells(values));
  builder.appendEntry(1, CHUNK_DENSE, denseCells({201, 202}));  // reaches offsets 0 and 1 only
  for (int i = 0; i < 16; i++) values[i] = 300 + i;
  cube_fixture::Place three = builder.appendEntry(3, CHUNK_DENSE, denseCells(values));
  // The file ends after the first 10 cells of chunk 3.
  builder.setFileLength((three.page + 1) * HOLAP_PAGE_SIZE + HOLAP_PAGE_HEADER_SIZE + three.position +
                        CHUNK_ENTRY_HEADER_SIZE + 10 * 4);
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  ASSERT_EQ(cube.status(), STATUS_OK);
  CapturedReports reports;

  struct Case {
    std::vector<int32_t> coordinates;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {{0, 0}, {STATUS_OK, cell32(100)}}, {{1, 2}, {STATUS_OK, cell32(106)}}, {{1, 3}, {STATUS_OK, cell32(107)}},
      {{2, 0}, {STATUS_OK, cell32(108)}}, {{3, 3}, {STATUS_OK, cell32(115)}}, {{0, 4}, {STATUS_OK, cell32(201)}},
      {{0, 5}, {STATUS_OK, cell32(202)}}, {{0, 6}, {ERR_FAIL, ""}},           {{4, 0}, {STATUS_OK, cell32(0)}},
      {{4, 4}, {ERR_FAIL, ""}},  // chunk 3 runs past the file
      {{6, 5}, {ERR_FAIL, ""}},           {{6, 6}, {ERR_FAIL, ""}},           {{7, 7}, {ERR_FAIL, ""}},
  };
  std::vector<std::vector<int32_t>> queries;
  std::vector<Answer> expected;
  for (const Case& c : cases) {
    queries.push_back(c.coordinates);
    expected.push_back(c.expected);
  }
  for (int round = 0; round < 3; round++) {
    for (const Case& c : cases)
      EXPECT_EQ(fastAnswer(cube.get(), c.coordinates), c.expected)
          << "round " << round << ", cell " << ::testing::PrintToString(c.coordinates);
    EXPECT_EQ(batchAnswers(cube.get(), queries), expected) << "round " << round;
  }
  EXPECT_NE(reports.text().find("the dense payload does not reach the cell"), std::string::npos);
  EXPECT_NE(reports.text().find("the payload runs past the end of the file"), std::string::npos);
}

TEST(HolapFastReadChunkTest, APayloadViewReadsAcrossPagesAndAPayloadPastTheFileFails) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({3000}, {3000}, 4);
  std::string payload;
  for (int i = 0; i < 9000; i++) payload.push_back(static_cast<char>(i % 251));
  builder.appendEntry(0, CHUNK_DENSE, payload);
  builder.writeTo(dir.file("c.holap"));
  {
    FastCube cube(dir.file("c.holap"));
    holap::ChunkLocation location = holap::findChunk(cube.get(), 0);
    ASSERT_EQ(location.state, holap::ChunkState::kStored);
    holap::PayloadView view(location);
    EXPECT_EQ(view.size(), 9000);
    // Payload bytes 0..4078 lie on page 0, 4079..8166 on page 1, the rest on page 2.
    std::string copied(9000, '\x01');
    view.copy(0, 9000, reinterpret_cast<unsigned char*>(copied.data()));
    EXPECT_EQ(copied, payload);
    EXPECT_EQ(view.byte(4079), payload[4079]);
    EXPECT_EQ(view.key(4077, 4), decodeFixed32(reinterpret_cast<const unsigned char*>(payload.data()) + 4077));
    EXPECT_EQ(view.contiguous(4077, 4), nullptr);  // crosses a page end
    EXPECT_NE(view.contiguous(4075, 4), nullptr);
  }
  builder.setFileLength(3 * HOLAP_PAGE_SIZE + 500);  // the payload's last page is cut short
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  holap::ChunkLocation location = holap::findChunk(cube.get(), 0);
  EXPECT_EQ(location.state, holap::ChunkState::kCorrupt);
  EXPECT_EQ(holap::locationStatus(location).message, "the payload runs past the end of the file");
}

// The walk over a chunk's cells gives, in in-chunk order, exactly the cells
// that the point query reads as stored, over a whole chunk or a range.
TEST(HolapFastReadChunkTest, TheCellWalkVisitsWhatPointQueriesRead) {
  testing_support::TempDir dir;
  for (uint32_t seed = 0; seed < 24; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 100);
    ModelCube model = fast_read_cubes::randomShape(rng, 4, 2000, 1 + seed % 4);
    fast_read_cubes::fillRandom(model, rng, seed % 3 == 0 ? 0.05 : 0.6);
    CubeFileBuilder builder;
    fast_read_cubes::layOut(model, builder, rng);
    std::string path = dir.file("walk" + std::to_string(seed) + ".holap");
    builder.writeTo(path);
    FastCube cube(path);
    const holap::CubeGrid& grid = holap::cubeGrid(cube.get());
    for (int64_t chunk = 0; chunk < model.chunkCount(); chunk++) {
      holap::ChunkLocation location = holap::findChunk(cube.get(), static_cast<uint32_t>(chunk));
      ASSERT_NE(location.state, holap::ChunkState::kCorrupt);
      int32_t first[MAX_DIMENSIONS], extent[MAX_DIMENSIONS];
      holap::chunkBounds(grid, static_cast<uint32_t>(chunk), first, extent);
      // A random range of in-chunk positions, and the whole chunk.
      int32_t low[MAX_DIMENSIONS], high[MAX_DIMENSIONS];
      for (int d = 0; d < model.numDimensions(); d++) {
        std::uniform_int_distribution<int32_t> pick(0, extent[d] - 1);
        low[d] = pick(rng);
        high[d] = std::max(low[d], pick(rng));
      }
      for (bool whole : {true, false}) {
        std::vector<std::pair<int64_t, int64_t>> visited;
        auto visit = [&](int64_t offset, const unsigned char* cell) {
          visited.emplace_back(offset, model.valueOf(cell));
          return true;
        };
        holap::Status status =
            whole ? holap::forEachStoredCell(location, visit) : holap::forEachStoredCell(location, low, high, visit);
        ASSERT_EQ(status.code, STATUS_OK) << status.message;
        // Every non-zero cell of the model in range is visited, in order,
        // with its value; zeros may be visited (stored zeros) or not.
        std::vector<std::pair<int64_t, int64_t>> expected;
        int n = model.numDimensions();
        for (int64_t i = 0; i < model.cellCount(); i++) {
          std::vector<int32_t> c = model.coordinatesOf(i);
          if (model.chunkNumber(c) != chunk) continue;
          bool inRange = true;
          for (int d = 0; d < n && !whole; d++)
            inRange = inRange && c[d] - first[d] >= low[d] && c[d] - first[d] <= high[d];
          if (inRange && model.values[i] != 0) expected.emplace_back(model.inChunkOffset(c), model.values[i]);
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::pair<int64_t, int64_t>> nonZero;
        for (size_t i = 0; i < visited.size(); i++) {
          if (i > 0) {
            ASSERT_LT(visited[i - 1].first, visited[i].first);
          }
          if (visited[i].second != 0) nonZero.push_back(visited[i]);
        }
        ASSERT_EQ(nonZero, expected) << "chunk " << chunk << (whole ? " whole" : " range");
      }
    }
  }
}

// Keys that do not ascend: the walk gives the entries that the point query's
// binary search finds, and no other.
TEST(HolapFastReadChunkTest, TheCellWalkOverUnorderedSparseKeysFollowsTheSearch) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({10}, {10}, 4);
  builder.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{2, cell32(1)}, {2, cell32(2)}, {1, cell32(3)}}));
  builder.writeTo(dir.file("c.holap"));
  FastCube cube(dir.file("c.holap"));
  holap::ChunkLocation location = holap::findChunk(cube.get(), 0);
  std::map<int64_t, int32_t> visited;
  auto visit = [&](int64_t offset, const unsigned char* cell) {
    visited[offset] = decodeInt32(cell);
    return true;
  };
  ASSERT_TRUE(holap::forEachStoredCell(location, visit).ok());
  std::map<int64_t, int32_t> searched;
  for (int32_t x = 0; x < 10; x++) {
    Answer answer = fastAnswer(cube.get(), {x});
    ASSERT_EQ(answer.status, STATUS_OK);
    if (int32_t v = decodeInt32(reinterpret_cast<const unsigned char*>(answer.cell.data()))) searched[x] = v;
  }
  EXPECT_EQ(visited, searched);
}

}  // namespace

// The one-pass location (shifts for extents that are powers of two) agrees
// with the chunk number and in-chunk offset on every cell.
TEST(HolapFastReadChunkTest, LocateCellAgreesWithChunkNumberAndOffset) {
  testing_support::TempDir dir;
  for (uint32_t seed = 0; seed < 16; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 300);
    ModelCube model = fast_read_cubes::randomShape(rng, 4, 3000, 4);
    if (seed % 2 == 0)  // extents that are powers of two, at most the size
      for (size_t d = 0; d < model.chunkSizes.size(); d++) {
        int32_t extent = 1;
        while (extent * 2 <= model.dimensionSizes[d] && rng() % 3 != 0) extent *= 2;
        model.chunkSizes[d] = extent;
      }
    fast_read_cubes::fillRandom(model, rng, 0.1);
    CubeFileBuilder builder;
    fast_read_cubes::layOut(model, builder, rng);
    std::string path = dir.file("locate" + std::to_string(seed) + ".holap");
    builder.writeTo(path);
    FastCube cube(path);
    const holap::CubeGrid& grid = holap::cubeGrid(cube.get());
    const int n = grid.numDimensions;
    int32_t coordinates[MAX_DIMENSIONS] = {0};
    for (;;) {
      uint32_t chunkNum = 0;
      int64_t offset = -1;
      holap::locateCell(grid, coordinates, &chunkNum, &offset);
      ASSERT_EQ(chunkNum, holap::chunkNumberOf(grid, coordinates));
      ASSERT_EQ(offset, holap::inChunkOffsetOf(grid, coordinates));
      int d = n - 1;
      while (d >= 0 && ++coordinates[d] == grid.dimensionSizes[d]) coordinates[d--] = 0;
      if (d < 0) break;
    }
  }
}

// A file that changes while it is opened, at a fixed moment of the pass that
// maps where entries begin (its searches for data and holes): the open fails
// with "FILE changed while it was being read", and no signal ends the
// process. Each open runs in a child process, so that a SIGBUS that got
// through shows as the child's death rather than the end of the tests.
namespace {

enum class Change {
  kNone,       // the file stays; an armed ENXIO says only holes follow
  kShrink,     // cut to its header page while the pass reads data page 0
  kRewritten,  // truncated, its header page written anew, the rest to come
  kHoleAtEnd,  // its data pages after the first replaced by a hole, the size kept
};

struct OpenRace {
  const char* name;
  Change change;
  long atSeek;  // the search for data or holes before which the file changes
  int status;
  bool pageLost;  // whether the guard met a lost page
};

struct RaceContext {
  std::string path;
  Change change;
  long atSeek;
  std::string headerPage;
};

void changeFile(FaultKind kind, long call, void* context) {
  const RaceContext& race = *static_cast<const RaceContext*>(context);
  if (kind != FAULT_SEEK_HOLES || call != race.atSeek) return;
  struct stat before;
  if (stat(race.path.c_str(), &before) != 0) _exit(90);
  bool done = true;
  switch (race.change) {
    case Change::kNone:
      break;
    case Change::kShrink:
      done = truncate(race.path.c_str(), HOLAP_PAGE_SIZE) == 0;
      break;
    case Change::kRewritten: {
      int fd = open(race.path.c_str(), O_WRONLY | O_TRUNC);
      done = fd >= 0 &&
             write(fd, race.headerPage.data(), race.headerPage.size()) == static_cast<ssize_t>(race.headerPage.size());
      if (fd >= 0) close(fd);
      break;
    }
    case Change::kHoleAtEnd:
      done = truncate(race.path.c_str(), holap::dataPageOffset(1)) == 0 &&
             truncate(race.path.c_str(), before.st_size) == 0;
      break;
  }
  if (!done) _exit(91);
}

// What the child's open gave: "STATUS FAULTS MESSAGE".
struct RaceOutcome {
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
  std::string line;
};

RaceOutcome openWhileChanging(const RaceContext& race, bool armEnxio) {
  int channel[2];
  EXPECT_EQ(pipe(channel), 0);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    faultReset();
    if (armEnxio) faultArm(FAULT_SEEK_HOLES, 1, ENXIO);
    faultObserve(changeFile, const_cast<RaceContext*>(&race));
    unsigned long long faultsBefore = holapGuardFaultCount(nullptr);
    HolapCube* cube = nullptr;
    int status = holapCubeOpen(race.path.c_str(), &cube);
    unsigned long long lost = holapGuardFaultCount(nullptr) - faultsBefore;
    faultReset();
    std::string line =
        std::to_string(status) + (lost ? " lost " : " kept ") + (status == STATUS_OK ? "" : holapLastError());
    if (cube) {
      int32_t cell = -1, x = 0;
      status = holapCubeGetCell(cube, &x, &cell);
      line += "cell " + std::to_string(status) + " " + std::to_string(cell);
    }
    holapCubeClose(cube);
    ssize_t written = write(channel[1], line.data(), line.size());
    _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 92);
  }
  close(channel[1]);
  RaceOutcome outcome;
  char buffer[1024];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0) outcome.line.append(buffer, static_cast<size_t>(got));
  close(channel[0]);
  int wstatus = 0;
  EXPECT_EQ(waitpid(child, &wstatus, 0), child);
  outcome.exited = WIFEXITED(wstatus);
  outcome.exitCode = outcome.exited ? WEXITSTATUS(wstatus) : -1;
  outcome.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return outcome;
}

}  // namespace

TEST(HolapFastReadOpenRaceTest, AFileChangedDuringTheOpenFailsItWithoutASignal) {
  testing_support::TempDir dir;
  ModelCube model;
  model.dimensionSizes = {3000};
  model.chunkSizes = {1000};
  model.cellSize = 4;
  for (int32_t i = 0; i < 3000; i++) model.values.push_back(i + 1);
  CubeFileBuilder builder;
  std::mt19937 rng(1);
  fast_read_cubes::layOut(model, builder, rng, fast_read_cubes::Layout::kDense);
  ASSERT_GE(builder.numDataPages(), 3);
  const std::string bytes = builder.bytes();
  const std::string path = dir.file("changing.holap");
  const std::string changed = path + " changed while it was being read";
  // The pass asks first where data begins (1), then where that data ends
  // (2), then nothing more while the data runs on.
  const OpenRace races[] = {
      {"unchanged, only holes after data page 0", Change::kNone, 1, STATUS_OK, false},
      {"shrunk under the read of data page 0", Change::kShrink, 2, ERR_READ, true},
      {"truncated and being rewritten", Change::kRewritten, 1, ERR_READ, false},
      {"data after page 0 become a hole, the size kept", Change::kHoleAtEnd, 1, ERR_READ, false},
  };
  for (const OpenRace& race : races) {
    SCOPED_TRACE(race.name);
    testing_support::writeFile(path, bytes);
    // An old modification time, so that a change within the same clock tick shows.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    RaceContext context{path, race.change, race.atSeek, bytes.substr(0, HOLAP_PAGE_SIZE)};
    RaceOutcome outcome = openWhileChanging(context, race.change == Change::kNone);
    EXPECT_EQ(outcome.signal, 0) << strsignal(outcome.signal);
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0);
    std::string expected = std::to_string(race.status) + (race.pageLost ? " lost " : " kept ");
    if (race.status == STATUS_OK)
      // ENXIO from an unchanged file: no data from there on, so none is stored.
      expected += "cell 0 0";
    else
      expected += changed;
    EXPECT_EQ(outcome.line, expected);
  }
}
