// One definition of a sound file: every rule of the scan, each with a fixture
// of a few bytes, and for each the proof that its level is the readers'
// behaviour. On a file without errors the value query, the fast path and the
// box slice answer exactly the cells the file holds, and the scan (dump)
// yields those cells; on a file with an error the value query fails on some
// cell or answers a cell with a value that was not written.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/holapDataAccess.h"
#include "format/holapFormat.h"
#include "format/holapGrid.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "scan/holapScan.h"
#include "support/cubeFixture.h"
#include "support/testSupport.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::mixedPayload;
using cube_fixture::sparseEntries;
using testing_support::CapturedReports;
using testing_support::TempDir;

namespace {

using Cells = std::map<std::vector<int32_t>, int64_t>;

// A cell's bytes as the box queries give them: signed for 4 bytes.
int64_t cellValue(const unsigned char* cell, int cellSize) {
  // Four-byte cells pass through int32_t so that the bytes of -1 come back as -1 and not as
  // 4294967295; narrower cells stay unsigned.
  uint32_t value = decodeKey(cell, cellSize);
  return cellSize == 4 ? static_cast<int64_t>(static_cast<int32_t>(value)) : static_cast<int64_t>(value);
}

// Every cell of the cube, in row-major order.
std::vector<std::vector<int32_t>> everyCell(const HolapFileHeader& header) {
  std::vector<std::vector<int32_t>> cells;
  std::vector<int32_t> cell(header.numDimensions, 0);
  for (;;) {
    cells.push_back(cell);
    // Counts like an odometer: the last coordinate goes up first, and one that reaches its size
    // returns to 0 and carries to the dimension before it. In a 10 x 7 cube (0, 6) is followed by
    // (1, 0), and the carry out of dimension 0 ends the loop after 70 cells. Each dimension needs
    // a size of at least 1, or its coordinate would never meet the size.
    int d = header.numDimensions - 1;
    while (d >= 0 && ++cell[d] == header.dimensionSizes[d]) cell[d--] = 0;
    if (d < 0) return cells;
  }
}

// The cells of chunk `chunk` that lie in the cube, each set to value(offset).
Cells chunkCells(const CubeFileBuilder& cube, uint32_t chunk, const std::function<int64_t(uint32_t)>& value) {
  HolapFileHeader header = cube.header();
  holap::CubeGrid grid = holap::gridOf(header);
  Cells cells;
  std::vector<int32_t> coordinates(header.numDimensions);
  for (uint32_t offset = 0; offset < grid.cellsPerChunk; offset++)
    if (holap::cellCoordinates(grid, chunk, offset, coordinates.data())) {
      // A cell that is not stored reads as 0, so zeros are left out of the map. The comparisons
      // with the dump and the box slice rely on this, as both are expected to yield nonzero cells
      // only.
      int64_t v = value(offset);
      if (v != 0) cells[coordinates] = v;
    }
  return cells;
}

// On a coordinate present in two parts, insert keeps the first value. The callers pass cells of
// different chunks, so no two parts share a coordinate.
Cells merged(std::vector<Cells> parts) {
  Cells all;
  for (const Cells& part : parts) all.insert(part.begin(), part.end());
  return all;
}

// The result of one scan. Errors and notes share one list, in the order they are reported, while
// `errors` counts the errors alone and so decides which half of the test applies.
struct Findings {
  std::vector<std::string> lines;  // "f: error: ..." and "f: note: ..."
  uint64_t errors = 0;
  Cells dumped;
};

// Scans the image in memory, without a file. The same `record` serves as the callback for errors
// and for notes, which keeps the two kinds interleaved in `lines` as they were found.
Findings scanOf(const std::string& bytes) {
  Findings findings;
  auto record = [&](const holap::ScanViolation& v) { findings.lines.push_back(holap::formatFinding("f", v)); };
  // The cell callback receives bare pointers, so cell size and dimension count are taken from the
  // image's header here. The length checks keep these reads inside an image too short to hold
  // them.
  int cellSize = bytes.size() >= HOLAP_PAGE_SIZE
                     ? decodeInt32(reinterpret_cast<const unsigned char*>(bytes.data()) + HEADER_CELL_SIZE_OFFSET)
                     : 0;
  int dimensions = bytes.size() >= 4 ? decodeInt32(reinterpret_cast<const unsigned char*>(bytes.data())) : 0;
  HolapScanSummary summary{};
  holap::scanImage(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), record, &summary,
      [&](const int32_t* c, const unsigned char* cell) {
        findings.dumped[std::vector<int32_t>(c, c + dimensions)] = cellValue(cell, cellSize);
      },
      record);
  findings.errors = summary.violations;
  // Ties the summary to the callbacks: a finding that is counted but not reported, or the reverse,
  // fails here. The test chooses its expectations by the error count, so that count has to match
  // the lines.
  EXPECT_EQ(summary.violations + summary.notes, findings.lines.size());
  return findings;
}

// What the readers answer on the file, against the cells it was meant to hold.
struct ReaderAnswers {
  int64_t valueQueryWrong = 0;  // cells failed or answered with another value
  int64_t fastPathWrong = 0;
  bool boxExact = false;  // the box slice over the whole cube gave exactly `written`
};

// Callback for the box slice. `userData` is a pair of the map to fill and the number of
// dimensions, since the coordinates arrive as a pointer without a length. They are copied into the
// map's key.
int collectCell(void* userData, const int32_t* coordinates, int64_t value) {
  auto* state = static_cast<std::pair<Cells*, int>*>(userData);
  (*state->first)[std::vector<int32_t>(coordinates, coordinates + state->second)] = value;
  return 0;
}

// Writes the cube to a temporary file, opens it once for the value query and once for the fast
// path, and asks both for every cell of the cube. Cells that were never written are asked too, so
// a value that turns up where none belongs counts as wrong just like a lost one.
ReaderAnswers askTheReaders(const CubeFileBuilder& cube, const Cells& written) {
  TempDir dir;
  std::string path = dir.file("c.holap");
  cube_fixture::OpenCube open = cube.open(path);
  HolapFileHeader* header = open.header();
  // Stays in scope until the function returns, and so spans the fast open and all the queries
  // below, many of which are meant to fail.
  CapturedReports quiet;
  HolapCube* fast = nullptr;
  // The fast open may refuse a faulty file. That is not a test failure in itself: each cell then
  // counts as wrong for the fast path, and `boxExact` stays false.
  bool fastOpen = holapCubeOpen(path.c_str(), &fast) == STATUS_OK;
  ReaderAnswers answers;
  std::vector<unsigned char> cell(static_cast<size_t>(header->cellSize));
  for (const std::vector<int32_t>& coordinates : everyCell(*header)) {
    auto it = written.find(coordinates);
    int64_t expected = it == written.end() ? 0 : it->second;
    // The status is tested first, so the buffer is compared only after a successful query. A
    // failed one may leave the bytes of an earlier cell in it.
    if (getHOLAPValue(header, coordinates.data(), cell.data()) != STATUS_OK ||
        cellValue(cell.data(), header->cellSize) != expected)
      answers.valueQueryWrong++;
    if (!fastOpen || holapCubeGetCell(fast, coordinates.data(), cell.data()) != STATUS_OK ||
        cellValue(cell.data(), header->cellSize) != expected)
      answers.fastPathWrong++;
  }
  if (fastOpen) {
    std::vector<int32_t> low(header->numDimensions, 0), high(header->numDimensions);
    // Both corners belong to the box, hence the size less 1: for the 10 x 7 cube it runs from (0,
    // 0) to (9, 6).
    for (int d = 0; d < header->numDimensions; d++) high[d] = header->dimensionSizes[d] - 1;
    Cells boxed;
    std::pair<Cells*, int> state{&boxed, header->numDimensions};
    // Equality of the maps checks both directions at once: no written cell is missing, and no zero
    // or unwritten cell is delivered.
    answers.boxExact =
        holapBoxSlice(fast, low.data(), high.data(), collectCell, &state) == STATUS_OK && boxed == written;
    holapCubeClose(fast);
  }
  return answers;
}

// One row of the table. `build` gets a fresh builder whose header is already set and may replace
// that header; `written` runs after it, because the coordinates depend on the final grid.
// `boxWalkAgrees` matters only for a file without errors.
struct RuleCase {
  const char* name;
  std::function<void(CubeFileBuilder&)> build;           // on a 10 x 7 cube in 4 x 3 chunks of 4-byte cells
  std::vector<std::string> findings;                     // every finding, in order
  std::function<Cells(const CubeFileBuilder&)> written;  // the cells the file holds or was meant to hold
  bool boxWalkAgrees = true;
};

// A full chunk of the default cube: 12 cells of 4 bytes make 48 bytes, and the 9-byte entry header
// brings the entry to 57. A second entry on the page therefore starts at position 57 of the data
// area, which is page offset 65 after the 8 bytes of page header words. The fixtures and the
// expected texts below use these numbers.
std::string twelveFives() { return denseCells(std::vector<int32_t>(12, 5)); }
// An edge chunk gives fewer than 12 cells, because offsets outside the cube are dropped: chunk 8
// of the default cube yields just (9, 6) and (8, 6).
Cells fives(const CubeFileBuilder& c, uint32_t chunk) {
  return chunkCells(c, chunk, [](uint32_t) { return 5; });
}
// For fixtures in which every cell is expected to read as zero, whether or not an entry was
// appended.
Cells nothing(const CubeFileBuilder&) { return {}; }
// Chunk n of a cube of one-cell chunks holding `value`.
Cells one(const CubeFileBuilder& c, uint32_t chunk, int64_t value) {
  return chunkCells(c, chunk, [=](uint32_t) { return value; });
}

// The note every appended fixture carries: zero padding after the last
// entry of a page whose baseChunkNum names its first entry.
std::string padding(int page, uint32_t base) {
  // Has to match the scan's wording to the letter, since findings are compared as whole strings.
  // Offset 0 is the place of baseChunkNum in the page.
  return "f: note: data page " + std::to_string(page) +
         " offset 0: the zeros after the last entry read as entries of chunk " + std::to_string(base) +
         " (baseChunkNum), below the entries before them: every search passes them";
}

// The 1-D cube of 100 one-cell chunks with one data page, baseChunkNum 50,
// and the entries of chunks 10 and 20 (relChunkNum -40 and -30).
void hundredChunksBase50(CubeFileBuilder& c) {
  // Zero bytes read as an entry with payloadSize 0 and relChunkNum 0, which names chunk 50 here.
  // With this page alone, a search for chunk 50 passes 10 and 20 and then stops at those zeros,
  // whose encoding 0 is not a known one. That makes it an error, unless a further page draws the
  // search away.
  c.setHeader({100}, {1}, 4);
  c.page(0).setBase(50);
  c.appendEntry(10, CHUNK_DENSE, cell32(7));
  c.appendEntry(20, CHUNK_DENSE, cell32(9));
}
Cells chunks10And20(const CubeFileBuilder& c) { return merged({one(c, 10, 7), one(c, 20, 9)}); }

// Each row is independent of the others. The grouping into notes, errors and truncation is for the
// reader only: the test goes by the error count of the scan, so a row whose finding changes level
// must also meet the other set of expectations.
const RuleCase kRuleCases[] = {
    // ---- notes: unusual, but every query answers the written cells ----
    {"a file as our writer closes it: no finding",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);  // the number of chunks: the padding reads as chunk 9
       // The entry is stored relative to the base set above, as 4 - 9 = -5. The default grid has 3
       // x 3 = 9 chunks, so the zeros after it name a chunk that no query asks for, and no note
       // appears.
       c.appendEntry(4, CHUNK_DENSE, twelveFives());
     },
     {},
     [](const CubeFileBuilder& c) { return fives(c, 4); }},
    {"zero padding below the entries before it",
     [](CubeFileBuilder& c) { c.appendEntry(4, CHUNK_DENSE, twelveFives()); },
     {padding(0, 4)},
     [](const CubeFileBuilder& c) { return fives(c, 4); }},
    {"zero padding that names a chunk no search reaches",
     [](CubeFileBuilder& c) {
       hundredChunksBase50(c);
       // Page 1 begins with chunk 40, so a search for chunk 50 starts there and never sees the
       // zeros of page 0. Page 1 itself has base 100, the number of chunks, which keeps its own
       // padding out of the findings.
       c.setCursor(1, 0);
       c.page(1).setBase(100);
       c.appendEntry(40, CHUNK_DENSE, cell32(11));
     },
     {"f: note: data page 0 offset 0: baseChunkNum 50 is not the chunk number of the page's first entry, 10",
      "f: note: data page 0 offset 0: the zeros after the last entry read as entries of chunk 50 (baseChunkNum), "
      "which no search for that chunk reaches"},
     [](const CubeFileBuilder& c) {
       return merged({chunks10And20(c), one(c, 40, 11)});
     }},
    {"the last data area closed by an entry past the chunk count",
     [](CubeFileBuilder& c) {
       c.appendEntry(4, CHUNK_DENSE, twelveFives());
       c.appendEntry(9, 0, std::string(3, '\xee'));  // neither its encoding nor its payload is read
       c.page(0).putData(4000, "\x77");              // nor what follows it
     },
     {"f: note: data page 0 offset 65: chunk 9 is not below the number of chunks, 9: no query reads this entry or "
      "what follows it on the page"},
     [](const CubeFileBuilder& c) { return fives(c, 4); }},
    {"a closing entry with a payload size that would run past the data pages",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       c.appendEntry(4, CHUNK_DENSE, twelveFives());
       // Placed straight after the first entry, with payloadSize -1 and relChunkNum 1000, so it
       // names chunk 9 + 1000 = 1009. The chunk number is judged before the size; in the other
       // order this would be the error for a negative payloadSize.
       c.putEntryAt(0, 57, -1, 1000, CHUNK_DENSE, "");
     },
     {"f: note: data page 0 offset 65: chunk 1009 is not below the number of chunks, 9: no query reads this entry "
      "or what follows it on the page"},
     [](const CubeFileBuilder& c) { return fives(c, 4); }},
    {"closing entries past the chunk count on two pages, the second lower",
     [](CubeFileBuilder& c) {
       c.appendEntry(4, CHUNK_DENSE, twelveFives());
       c.appendEntry(500, CHUNK_DENSE, "");
       c.setCursor(1, 0);
       c.page(1).setBase(9);
       // Chunk 20 comes after 500 and still draws no complaint about order, because entries past
       // the chunk count take no part in the ordering rule.
       c.appendEntry(20, CHUNK_DENSE, "");
     },
     {"f: note: data page 0 offset 65: chunk 500 is not below the number of chunks, 9: no query reads this entry "
      "or what follows it on the page",
      "f: note: data page 1 offset 8: chunk 20 is not below the number of chunks, 9: no query reads this entry or "
      "what follows it on the page"},
     [](const CubeFileBuilder& c) { return fives(c, 4); }},
    {"a page after an entry past the chunk count goes on with higher chunks",
     [](CubeFileBuilder& c) {
       c.appendEntry(4, CHUNK_DENSE, twelveFives());
       c.appendEntry(9, CHUNK_DENSE, "");
       c.setCursor(1, 0);
       // Chunk 6 is measured against chunk 4, the last one inside the cube, and not against the
       // closing 9. Page 0 gets no padding note, since nothing after its closing entry is read.
       c.appendEntry(6, CHUNK_DENSE, twelveFives());
     },
     {"f: note: data page 0 offset 65: chunk 9 is not below the number of chunks, 9: no query reads this entry or "
      "what follows it on the page",
      padding(1, 6)},
     [](const CubeFileBuilder& c) {
       return merged({fives(c, 4), fives(c, 6)});
     }},
    {"a page index of another form that still starts each search well",
     [](CubeFileBuilder& c) {
       c.appendEntry(0, CHUNK_DENSE, twelveFives());
       c.setCursor(1, 0);
       c.page(1).setBase(9);
       c.appendEntry(5, CHUNK_DENSE, twelveFives());
       c.setIndex({0, 3});  // chunk 5 still starts at page 1, chunks 3 and 4 end as not stored
     },
     {"f: note: page index entry 1 is 3, but the first entry that begins on data page 1 is chunk 5", padding(0, 0)},
     [](const CubeFileBuilder& c) {
       return merged({fives(c, 0), fives(c, 5)});
     }},
    {"a decreasing page index that still starts each search well",
     [](CubeFileBuilder& c) {
       c.appendEntry(0, CHUNK_DENSE, twelveFives());
       c.setCursor(1, 0);
       c.appendEntry(5, CHUNK_DENSE, twelveFives());
       c.setCursor(2, 0);
       c.page(2).setBase(9);
       c.appendEntry(8, CHUNK_DENSE, twelveFives());
       c.setIndex({0, 8, 5});  // searches from page 0 or 1 walk forward to their chunk
     },
     {"f: note: page index entry 1 is 8, but the first entry that begins on data page 1 is chunk 5",
      "f: note: page index entry 2 (5) is below entry 1 (8)",
      "f: note: page index entry 2 is 5, but the first entry that begins on data page 2 is chunk 8", padding(0, 0),
      padding(1, 5)},
     [](const CubeFileBuilder& c) {
       return merged({fives(c, 0), fives(c, 5), fives(c, 8)});
     }},
    {"no entry begins on data page 0",
     [](CubeFileBuilder& c) {
       c.setCursor(1, 0);
       c.page(1).setBase(9);
       c.appendEntry(2, CHUNK_DENSE, twelveFives());
     },
     {"f: note: data page 0 offset 4: no entry begins on data page 0, although chunks are stored"},
     [](const CubeFileBuilder& c) { return fives(c, 2); }},
    {"firstEntryOffset outside the data area reads as no entry",
     [](CubeFileBuilder& c) {
       c.appendEntry(0, CHUNK_DENSE, twelveFives());
       // The data area begins at page offset 8, so 5 points into the header words. The page then
       // counts as having no entries, chunk 0 is not found, and its cells read as zeros; that is
       // why the row expects no cells although one chunk was appended.
       c.page(0).setFirstEntry(5);
     },
     {"f: note: data page 0 offset 4: firstEntryOffset 5 lies outside the data area: read as no entry beginning on "
      "this page"},
     nothing},
    {"the file stops right after the last entry",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       c.appendEntry(4, CHUNK_DENSE, twelveFives());
       // Cuts the file at the exact end of the entry: header page, 8 bytes of header words and 57
       // bytes of entry. No byte of an entry is missing, so this is not a truncation.
       c.setFileLength(HOLAP_PAGE_SIZE + 8 + 57);
     },
     {},
     [](const CubeFileBuilder& c) { return fives(c, 4); }},
    {"an empty dense payload",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       // Length 0 is a case of its own: the cells read as zeros and it stays a note, whereas the
       // dense payloads of 44 and 12 bytes further down are errors.
       c.appendEntry(4, CHUNK_DENSE, "");
     },
     {"f: note: data page 0 offset 8: dense payload of 0 bytes: the chunk's cells read as zeros"},
     nothing},
    {"a sparse section ending in part of an entry",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       // A sparse entry here is a 1-byte key and a 4-byte cell. The section has 7 bytes, one whole
       // entry and 2 left over.
       c.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{3, cell32(1)}}) + "ab");
     },
     {"f: note: data page 0 offset 8: the last 2 bytes of the sparse section are not a whole entry of 5 bytes: no "
      "query reads them"},
     [](const CubeFileBuilder& c) { return chunkCells(c, 0, [](uint32_t o) { return o == 3 ? 1 : 0; }); }},
    {"a sparse key beyond the chunk",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       c.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{2, cell32(4)}, {12, cell32(1)}}));
     },
     {"f: note: data page 0 offset 8: sparse key 12 is not below cellsPerChunk 12: no query looks it up"},
     [](const CubeFileBuilder& c) { return chunkCells(c, 0, [](uint32_t o) { return o == 2 ? 4 : 0; }); },
     // The box walk refuses such a key today; it should pass over it, as
     // the point queries never look it up.
     false},
    {"a mixed chunk's sparse key of a core cell",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       // The core holds rows 1 and 3 and columns 0 and 2 of the 4 x 3 chunk, at offsets 1*3+0 = 3,
       // 5, 9 and 11 with the values 1 to 4. The sparse section gives offset 3 the value 9, but
       // the core answers first, so the cell is expected to read 1.
       c.appendEntry(
           0, CHUNK_MIXED,
           mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({1, 2, 3, 4}), sparseEntries(1, {{3, cell32(9)}})));
     },
     {"f: note: data page 0 offset 8: sparse key 3 names a cell of the dense core: queries read that cell from the "
      "core"},
     [](const CubeFileBuilder& c) {
       return chunkCells(c, 0, [](uint32_t o) { return o == 3 ? 1 : o == 5 ? 2 : o == 9 ? 3 : o == 11 ? 4 : 0; });
     }},

    // ---- errors: some query fails or answers a value that was not written ----
    {"zero padding that names a chunk a query asks for",
     hundredChunksBase50,
     {"f: note: data page 0 offset 0: baseChunkNum 50 is not the chunk number of the page's first entry, 10",
      "f: error: data page 0 offset 0: the zeros after the last entry read as an entry of chunk 50 (baseChunkNum) "
      "with encoding 0, which a query for that chunk finds"},
     chunks10And20},
    {"zero padding that a search for a stored chunk takes for its entry",
     [](CubeFileBuilder& c) {
       c.setHeader({100}, {1}, 4);
       // The zeros on page 0 now name chunk 30, which is really stored on page 1. With an index of
       // {10, 30} the search would start at page 1 and miss them; the index set below sends it
       // through page 0, where it stops at the zeros.
       c.page(0).setBase(30);
       c.appendEntry(10, CHUNK_DENSE, cell32(7));
       c.setCursor(1, 0);
       c.page(1).setBase(100);
       c.appendEntry(30, CHUNK_DENSE, cell32(3));
       c.setIndex({10, 10});  // the search for 30 starts at page 0
     },
     {"f: note: data page 0 offset 0: baseChunkNum 30 is not the chunk number of the page's first entry, 10",
      "f: note: page index entry 1 is 10, but the first entry that begins on data page 1 is chunk 30",
      "f: error: the search for chunk 30 starts at data page 0, as the page index says, and takes the zeros after "
      "the last entry of data page 0 for it; its entry is on data page 1"},
     [](const CubeFileBuilder& c) {
       return merged({one(c, 10, 7), one(c, 30, 3)});
     }},
    {"a page index that keeps the search from a stored chunk",
     [](CubeFileBuilder& c) {
       c.appendEntry(0, CHUNK_DENSE, twelveFives());
       c.setCursor(1, 0);
       c.appendEntry(5, CHUNK_DENSE, twelveFives());
       // Adds a third page on which no entry begins. A search that starts there has nothing to
       // walk through and cannot go back to page 1.
       c.setNumDataPages(3);
       c.setIndex({0, 0, 5});  // the search for 5 starts at the entry-less last page
     },
     {"f: note: page index entry 1 is 0, but the first entry that begins on data page 1 is chunk 5",
      "f: note: page index entry 2 is 5, but no entry begins on data page 2, so it would equal entry 1 (0)",
      "f: error: the search for chunk 5 starts at data page 2, as the page index says, and ends without finding "
      "it; its entry is on data page 1",
      padding(0, 0), padding(1, 5)},
     [](const CubeFileBuilder& c) {
       return merged({fives(c, 0), fives(c, 5)});
     }},
    {"firstEntryOffset leaving no room for a header",
     [](CubeFileBuilder& c) {
       c.appendEntry(0, CHUNK_DENSE, twelveFives());
       // A header needs 9 bytes, and from 4088 to the page end at 4096 there are 8.
       c.page(0).setFirstEntry(4088);
     },
     {"f: error: data page 0 offset 4: firstEntryOffset 4088 leaves no room for an entry header before the end of "
      "the data area"},
     [](const CubeFileBuilder& c) { return fives(c, 0); }},
    {"firstEntryOffset inside a continued payload",
     [](CubeFileBuilder& c) {
       c.setHeader({80, 30}, {40, 30}, 4);
       // One chunk has 40 x 30 = 1200 cells, so 4800 bytes and 4809 with the header. Page 0 takes
       // 4088 of them and 721 go on to page 1, ending at page offset 729. Chunk 1 starts there,
       // while the 108 set below lands inside chunk 0's payload.
       c.appendEntry(0, CHUNK_DENSE, std::string(4800, '\1'));  // ends at position 721 of page 1
       c.appendEntry(1, CHUNK_DENSE, std::string(4800, '\2'));
       c.page(1).setFirstEntry(108);
     },
     {"f: error: data page 1 offset 4: firstEntryOffset 108 points into the payload continued from the previous "
      "page, which ends at page offset 729"},
     [](const CubeFileBuilder& c) {
       // Each cell consists of four equal bytes, so its value does not depend on byte order.
       return merged({chunkCells(c, 0, [](uint32_t) { return 0x01010101; }),
                      chunkCells(c, 1, [](uint32_t) { return 0x02020202; })});
     }},
    {"an entry header across the data area's end",
     [](CubeFileBuilder& c) {
       c.page(0).setFirstEntry(8).setBase(0);
       // 9 + 4071 bytes fill the data area up to position 4080, leaving 8 bytes. The payload is
       // far longer than the chunk's 48 bytes, which is no finding for a dense chunk.
       c.putEntryAt(0, 0, 4071, 0, CHUNK_DENSE, std::string(4071, '\1'));  // ends at 4080
       // Chunk 1's header, with no room for its encoding byte, and its payload.
       c.page(0).putData(4080, std::string("\x30\0\0\0\x01\0\0\0", 8));
       c.page(1).putData(1, twelveFives());
     },
     {"f: error: data page 0 offset 4088: entry header at page offset 4088 runs past the end of the data area"},
     [](const CubeFileBuilder& c) {
       return merged({chunkCells(c, 0, [](uint32_t) { return 0x01010101; }), fives(c, 1)});
     }},
    {"a negative payloadSize",
     [](CubeFileBuilder& c) {
       // This entry is put in place raw, so the page's first entry offset and base are set by
       // hand.
       c.page(0).setFirstEntry(8).setBase(0);
       c.putEntryAt(0, 0, -5, 0, CHUNK_DENSE, "");
     },
     {"f: error: data page 0 offset 8: payloadSize -5 is negative"},
     nothing},
    {"a payload past the last data page",
     [](CubeFileBuilder& c) {
       c.appendEntry(0, CHUNK_DENSE, twelveFives());
       // Overwrites payloadSize of the first entry, which lies right after the header page and the
       // 8 bytes of page header words. The single data page has 4079 bytes left after the entry
       // header, fewer than 5000.
       c.poke32(HOLAP_PAGE_SIZE + 8, 5000);
     },
     {"f: error: data page 0 offset 8: payload of 5000 bytes runs past the end of the last data page"},
     [](const CubeFileBuilder& c) { return fives(c, 0); }},
    {"entries out of chunk order",
     [](CubeFileBuilder& c) {
       c.appendEntry(5, CHUNK_DENSE, twelveFives());
       // Searches walk forward and give up at a higher chunk number, so one for chunk 2 ends at
       // chunk 5 and its cells read as zeros.
       c.appendEntry(2, CHUNK_DENSE, twelveFives());
     },
     {"f: error: data page 0 offset 65: chunk 2 does not follow chunk 5: entries must be in strictly increasing "
      "chunk order"},
     [](const CubeFileBuilder& c) {
       return merged({fives(c, 5), fives(c, 2)});
     }},
    {"the same chunk twice",
     [](CubeFileBuilder& c) {
       c.appendEntry(3, CHUNK_DENSE, twelveFives());
       c.appendEntry(3, CHUNK_DENSE, denseCells(std::vector<int32_t>(12, 6)));
     },
     {"f: error: data page 0 offset 65: chunk 3 does not follow chunk 3: entries must be in strictly increasing "
      "chunk order"},
     // Written twice: the query finds the first entry, the second is lost.
     [](const CubeFileBuilder& c) { return chunkCells(c, 3, [](uint32_t) { return 6; }); }},
    {"an unknown encoding",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       c.appendEntry(0, 7, twelveFives());
     },
     {"f: error: data page 0 offset 8: encoding 7 is not 1 (dense), 2 (mixed) or 3 (sparse)"},
     [](const CubeFileBuilder& c) { return fives(c, 0); }},
    {"bytes after the last entry",
     [](CubeFileBuilder& c) {
       c.appendEntry(0, CHUNK_DENSE, twelveFives());
       // Position 57 would start the next entry, and 4 bytes on is its relChunkNum. Setting the
       // low byte to 1 gives an entry of chunk 0 + 1 with payloadSize 0 and encoding 0. The zeros
       // after that still read as chunk 0, hence the padding note as well.
       c.page(0).putData(57 + 4, "\x01");  // the query takes them for an entry of chunk 1
     },
     {"f: error: data page 0 offset 65: encoding 0 is not 1 (dense), 2 (mixed) or 3 (sparse)", padding(0, 0)},
     [](const CubeFileBuilder& c) { return fives(c, 0); }},
    {"a short dense payload",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       // 11 cells make 44 bytes; the last cell, at offset 11, would need bytes 44 to 47.
       c.appendEntry(0, CHUNK_DENSE, denseCells(std::vector<int32_t>(11, 1)));
     },
     {"f: error: data page 0 offset 8: dense payload of 44 bytes does not reach the 48 bytes that its cells inside "
      "the cube need"},
     [](const CubeFileBuilder& c) { return chunkCells(c, 0, [](uint32_t o) { return o < 11 ? 1 : 0; }); }},
    {"a dense edge chunk short of its last cell in the cube",
     // Chunk 8 spans 8..11 x 6..8; its last cell in the cube, (9, 6), has offset 3.
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       // The values 2 and 3 fall on offsets 1 and 2, that is (8, 7) and (8, 8), outside the cube.
       // Reaching offset 3 takes (3 + 1) * 4 = 16 bytes, and 12 are present.
       c.appendEntry(8, CHUNK_DENSE, denseCells({1, 2, 3}));
     },
     {"f: error: data page 0 offset 8: dense payload of 12 bytes does not reach the 16 bytes that its cells inside "
      "the cube need"},
     [](const CubeFileBuilder& c) { return chunkCells(c, 8, [](uint32_t o) { return o == 0 ? 1 : 0; }); }},
    {"a mixed payload shorter than its bitmap",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       // The bitmap has one bit for each value of each dimension: 4 + 3 = 7 bits, rounded up to 1
       // byte.
       c.appendEntry(0, CHUNK_MIXED, "");
     },
     {"f: error: data page 0 offset 8: mixed payload of 0 bytes is shorter than its bitmap of 1 bytes"},
     nothing},
    {"a mixed payload shorter than its dense core",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       // The bitmap marks 2 x 2 core cells, so 1 + 16 = 17 bytes are needed; three cells give 1 +
       // 12 = 13.
       c.appendEntry(0, CHUNK_MIXED, mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({1, 2, 3}), ""));
     },
     {"f: error: data page 0 offset 8: mixed payload of 13 bytes is shorter than its bitmap and dense core of 17 "
      "bytes"},
     [](const CubeFileBuilder& c) {
       return chunkCells(c, 0, [](uint32_t o) { return o == 3 ? 1 : o == 5 ? 2 : o == 9 ? 3 : 0; });
     }},
    {"more than 128 present values",
     [](CubeFileBuilder& c) {
       c.setHeader({200}, {150}, 1);
       std::vector<int32_t> all;
       for (int v = 0; v < 150; v++) all.push_back(v);
       c.page(0).setBase(2);
       // All 150 values of the only dimension are marked present, above the limit of 128. The
       // payload is otherwise complete, one byte for each core cell, so nothing but the count is
       // reported.
       c.appendEntry(0, CHUNK_MIXED, mixedPayload({150}, {all}, std::string(150, '\1'), ""));
     },
     {"f: error: data page 0 offset 8: mixed chunk has more than 128 values of dimension 0 in its dense core"},
     [](const CubeFileBuilder& c) { return chunkCells(c, 0, [](uint32_t) { return 1; }); }},
    {"sparse keys out of order",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       // Queries look keys up by halving. From the middle key 3, a search for 5 turns right and
       // one for 1 turns left, and both miss. Key 1 breaks the order as well, but only the first
       // break in the section is reported.
       c.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{5, cell32(1)}, {3, cell32(2)}, {1, cell32(3)}}));
     },
     {"f: error: data page 0 offset 8: sparse key 3 does not ascend from the previous key 5"},
     [](const CubeFileBuilder& c) {
       return chunkCells(c, 0, [](uint32_t o) { return o == 5 ? 1 : o == 3 ? 2 : o == 1 ? 3 : 0; });
     }},
    {"a sparse key repeated",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       c.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{5, cell32(1)}, {5, cell32(2)}}));
     },
     {"f: error: data page 0 offset 8: sparse key 5 does not ascend from the previous key 5"},
     // One cell written twice: the query answers the second copy here, but
     // which copy its halving meets depends on the entries around them.
     [](const CubeFileBuilder& c) { return chunkCells(c, 0, [](uint32_t o) { return o == 5 ? 1 : 0; }); }},

    // ---- truncation: a missing byte is not a zero ----
    {"a file that ends before its last data page",
     [](CubeFileBuilder& c) {
       c.appendEntry(0, CHUNK_DENSE, twelveFives());
       c.setCursor(1, 0);
       c.page(1).setBase(9);
       c.appendEntry(5, CHUNK_DENSE, twelveFives());
       // Keeps the header page and data page 0, and drops all of page 1, where chunk 5 is stored.
       c.setFileLength(2 * HOLAP_PAGE_SIZE);
     },
     {"f: error: truncated: the file is 8192 bytes and ends before its last data page, which begins at byte 8192 "
      "with 8 bytes of header words"},
     [](const CubeFileBuilder& c) {
       return merged({fives(c, 0), fives(c, 5)});
     }},
    {"a payload running past the end of the file",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       c.appendEntry(4, CHUNK_DENSE, twelveFives());
       // Of the 57 bytes of the entry 40 remain: the whole header and 31 of the 48 payload bytes.
       c.setFileLength(HOLAP_PAGE_SIZE + 8 + 40);
     },
     {"f: error: data page 0 offset 8: truncated: the payload of 48 bytes runs past the end of the file, at byte "
      "4144"},
     [](const CubeFileBuilder& c) { return fives(c, 4); }},
    {"an entry header past the end of the file",
     [](CubeFileBuilder& c) {
       c.page(0).setBase(9);
       c.appendEntry(4, CHUNK_DENSE, twelveFives());
       // Leaves 4 bytes of the entry, its payloadSize word; the chunk number and the encoding are
       // gone.
       c.setFileLength(HOLAP_PAGE_SIZE + 12);
     },
     {"f: error: data page 0 offset 8: truncated: the entry header at page offset 8 runs past the end of the file, "
      "at byte 4108"},
     [](const CubeFileBuilder& c) { return fives(c, 4); }},
};

// Builds each row, scans its bytes and puts the same cube to the readers. The checks do not stop
// the loop, so one run shows every row that disagrees, with its name in the trace.
TEST(HolapScanRulesTest, EachRuleHasTheLevelOfWhatTheReadersDo) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    CubeFileBuilder cube;
    cube.setHeader({10, 7}, {4, 3}, 4);
    c.build(cube);
    Findings findings = scanOf(cube.bytes());
    EXPECT_EQ(findings.lines, c.findings);
    Cells written = c.written(cube);
    ReaderAnswers answers = askTheReaders(cube, written);
    // Without errors all routes must give exactly the written cells, whatever notes there are.
    if (findings.errors == 0) {
      EXPECT_EQ(findings.dumped, written) << "the scan yields other cells than the file holds";
      EXPECT_EQ(answers.valueQueryWrong, 0) << "the value query fails on a file without errors";
      EXPECT_EQ(answers.fastPathWrong, 0) << "the fast path fails on a file without errors";
      if (c.boxWalkAgrees) {
        EXPECT_TRUE(answers.boxExact) << "the box slice differs on a file without errors";
      }
    } else {
      // One wrong cell from the value query is enough to justify the error level. The fast path
      // and the box slice are not checked here, since they may refuse such a file or read it
      // otherwise.
      EXPECT_GT(answers.valueQueryWrong, 0) << "an error, yet the value query answers every written cell";
    }
  }
}

}  // namespace
