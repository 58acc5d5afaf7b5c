// The decoder over file images built byte by byte: every encoding, a payload
// across pages, and every fault it names, one small fixture each.
#include "format/chunkDecoder.h"
#include "format/entryStarts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "console/holapCatalog.h"
#include "format/headerPage.h"
#include "support/cubeFixture.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::mixedPayload;
using cube_fixture::sparseEntries;

namespace {

using namespace holap;

// A file image with its header decoded and its entry-start map built.
struct Image {
  // The members are filled in declaration order, so the image has its own copy of the bytes before
  // the body runs. The page view is local to the constructor; decode makes its own over the same
  // bytes.
  explicit Image(const CubeFileBuilder& builder) : bytes(builder.bytes()), header(builder.header()) {
    grid = gridOf(header);
    MemoryPages pages(data(), length(), header.numDataPages);
    EXPECT_EQ(starts.build(pages, grid.totalChunks), 0);
  }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
  int64_t length() const { return static_cast<int64_t>(bytes.size()); }

  std::string bytes;
  HolapFileHeader header;
  CubeGrid grid;
  EntryStarts starts;
};

// What decoding one chunk gives: a fault's name, or its cells by in-chunk
// offset (zero cells left out).
struct Decoded {
  // Empty means no fault. A chunk that is not stored and a stored chunk of zeros therefore look
  // the same here.
  std::string fault;
  std::map<int64_t, int32_t> cells;
};

int32_t cellValue(const unsigned char* cell) { return decodeInt32(cell); }

class CollectRuns : public CellRuns {
 public:
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    // Zero cells are skipped here as in decode, since the two maps are compared whole and one
    // extra zero entry would make them differ.
    for (int64_t i = 0; i < count; i++)
      if (int32_t v = cellValue(cells + 4 * i)) found[first + i] = v;
    // Counts calls, not cells; sparse cells are not counted.
    runs++;
    return true;
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override {
    if (int32_t v = cellValue(cell)) found[offset] = v;
    return true;
  }
  std::map<int64_t, int32_t> found;
  int runs = 0;
};

// Looks chunk `chunk` up, parses its payload in place and reads every cell
// both by lookup and by the walk, which must agree.
Decoded decode(const Image& image, uint32_t chunk) {
  MemoryPages pages(image.data(), image.length(), image.header.numDataPages);
  EntrySearch search = lookupEntry(pages, image.starts, 0, chunk);
  Decoded decoded;
  if (search.outcome == EntrySearch::kNotStored) return decoded;
  // Any other outcome leaves no entry to read, so its number becomes the fault's text, as in
  // "search outcome 2".
  if (search.outcome != EntrySearch::kFound) return {"search outcome " + std::to_string(search.outcome), {}};
  // This must come before the payload is mapped: the mapping takes payloadSize, and the fixtures
  // hold sizes of -5 and 5000 that have to be stopped here.
  EntryFault entryFault =
      checkFoundEntry(search.header, search.page, search.position, image.header.numDataPages, image.length());
  if (entryFault != EntryFault::kNone) return {entryFaultText(entryFault), {}};
  PayloadBytes payload = PayloadBytes::mapped(
      image.data(), image.length(), payloadAreaStart(search.page, search.position), search.header.payloadSize);
  ChunkLayout layout;
  if (LayoutFault fault = parseLayout(image.grid, search.header.encoding, payload, &layout);
      fault != LayoutFault::kNone)
    return {layoutFaultText(fault, false), {}};
  for (int64_t offset = 0; offset < image.grid.cellsPerChunk; offset++) {
    // Read right after the call, so cellPosition has to set it on success as well as on a fault.
    LayoutFault fault;
    int64_t at = cellPosition(image.grid, layout, payload, offset, &fault);
    if (fault != LayoutFault::kNone) return {layoutFaultText(fault, false), {}};
    // A negative position without a fault means no cell is stored at that offset, which counts as
    // zero and is left out.
    if (at < 0) continue;
    // The cell is copied out because its four bytes may lie on two pages. In the 3000-cell payload
    // page 0 holds 4079 bytes, which is 1019 cells and 3 bytes of the next one.
    unsigned char cell[4];
    payload.copy(at, 4, cell);
    if (int32_t v = cellValue(cell)) decoded.cells[offset] = v;
  }
  CollectRuns runs;
  // Reached once all the lookups have passed, so the cases that expect a fault are judged without
  // the walk.
  LayoutFault walked = walkRuns(image.grid, chunk, layout, payload, nullptr, nullptr, runs);
  EXPECT_EQ(walked, LayoutFault::kNone);
  EXPECT_EQ(runs.found, decoded.cells) << "the walk and the lookups differ";
  return decoded;
}

struct Case {
  const char* name;
  std::function<void(CubeFileBuilder&)> build;
  uint32_t chunk;
  Decoded expected;
};

TEST(ChunkDecoderTest, EveryEncodingAndEveryFault) {
  // In-chunk offsets run with the last dimension fastest. In the mixed case, of shape 4 by 3, the
  // core crosses values 1 and 3 with 0 and 2, giving 1 * 3 + 0 = 3, then 5, 9 and 11. The sparse
  // entries 2 and 10 are the cells (0, 2) and (3, 1), which lie outside the core.
  const std::vector<Case> cases = {
      {"dense",
       [](CubeFileBuilder& b) {
         b.setHeader({4}, {4}, 4).appendEntry(0, CHUNK_DENSE, denseCells({5, 0, 7, 8}));
       },
       0,
       {"", {{0, 5}, {2, 7}, {3, 8}}}},
      {"sparse, keys 1 byte",
       [](CubeFileBuilder& b) {
         b.setHeader({12}, {12}, 4)
             .appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{2, cell32(20)}, {5, cell32(50)}, {10, cell32(9)}}));
       },
       0,
       {"", {{2, 20}, {5, 50}, {10, 9}}}},
      {"mixed, core and sparse entries",  // values 1, 3 of dimension 0 and 0, 2 of dimension 1 in the core
       [](CubeFileBuilder& b) {
         b.setHeader({4, 3}, {4, 3}, 4)
             .appendEntry(0, CHUNK_MIXED,
                          mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({1, 2, 3, 4}),
                                       sparseEntries(1, {{2, cell32(22)}, {10, cell32(33)}})));
       },
       0,
       {"", {{3, 1}, {5, 2}, {9, 3}, {11, 4}, {2, 22}, {10, 33}}}},
      {"not stored",
       [](CubeFileBuilder& b) {
         // A size of 8 in chunks of 4 makes chunks 0 and 1. Chunk 1 is written and chunk 0 is
         // asked for.
         b.setHeader({8}, {4}, 4).appendEntry(1, CHUNK_DENSE, denseCells({1, 2, 3, 4}));
       },
       0,
       {"", {}}},
      {"dense payload across three pages",
       [](CubeFileBuilder& b) {
         std::vector<int32_t> cells(3000);
         // No cell is zero and no two are alike, so a cell lost or moved at a page boundary would
         // show.
         for (int i = 0; i < 3000; i++) cells[i] = i + 1;
         b.setHeader({3000}, {3000}, 4).appendEntry(0, CHUNK_DENSE, denseCells(cells));
       },
       0,
       {"",
        [] {
          std::map<int64_t, int32_t> m;
          for (int i = 0; i < 3000; i++) m[i] = i + 1;
          return m;
        }()}},
      {"unknown encoding",
       [](CubeFileBuilder& b) {
         b.setHeader({4}, {4}, 4).appendEntry(0, 7, denseCells({1, 2, 3, 4}));
       },
       0,
       {"the entry's encoding is not 1, 2 or 3", {}}},
      {"negative payload size",
       [](CubeFileBuilder& b) {
         b.setHeader({4}, {4}, 4).setNumDataPages(1).putEntryAt(0, 0, -5, 0, CHUNK_DENSE, "");
         b.page(0).setFirstEntry(8);
       },
       0,
       {"the entry's payloadSize is negative", {}}},
      {"a negative payload size before the chunk",
       [](CubeFileBuilder& b) {
         // Chunks of 1 put chunk 2 behind the bad entry of chunk 0. The search has to get past
         // that entry's size, so the search itself ends in a fault; in the case above the chunk is
         // found first and its entry refused afterwards.
         b.setHeader({4}, {1}, 4).setNumDataPages(1).putEntryAt(0, 0, -5, 0, CHUNK_DENSE, "");
         b.page(0).setFirstEntry(8);
       },
       2,
       {"search outcome 2", {}}},
      {"payload past the last data page",
       [](CubeFileBuilder& b) {
         b.setHeader({4}, {4}, 4).setNumDataPages(1).putEntryAt(0, 0, 5000, 0, CHUNK_DENSE, "");
         b.page(0).setFirstEntry(8);
       },
       0,
       {"the payload runs past the last data page", {}}},
      {"payload past the end of the file",
       [](CubeFileBuilder& b) {
         b.setHeader({4}, {4}, 4).appendEntry(0, CHUNK_DENSE, denseCells({1, 2, 3, 4}));
         // Four cells take 16 bytes and the file ends after 15 of them. The page count is
         // untouched, so it is the file's length that refuses the payload.
         b.setFileLength(HOLAP_PAGE_SIZE + HOLAP_PAGE_HEADER_SIZE + CHUNK_ENTRY_HEADER_SIZE + 15);
       },
       0,
       {"the payload runs past the end of the file", {}}},
      {"mixed shorter than its bitmap",
       [](CubeFileBuilder& b) {
         b.setHeader({4, 3}, {4, 3}, 4).appendEntry(0, CHUNK_MIXED, "");
       },
       0,
       {"the mixed payload is shorter than its bitmap", {}}},
      {"mixed shorter than its core",
       [](CubeFileBuilder& b) {
         // Two values in each dimension make a core of 2 * 2 = 4 cells, or 16 bytes; three cells
         // give 12.
         b.setHeader({4, 3}, {4, 3}, 4)
             .appendEntry(0, CHUNK_MIXED, mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({1, 2, 3}), ""));
       },
       0,
       {"the mixed payload is shorter than its bitmap and dense core", {}}},
      {"more than 128 present values",
       [](CubeFileBuilder& b) {
         // One value past the limit of 128. The core is left empty as well, so the expected fault
         // shows that the number of values is checked before the core's length.
         std::vector<int32_t> all(129);
         for (int i = 0; i < 129; i++) all[i] = i;
         b.setHeader({129}, {129}, 4).appendEntry(0, CHUNK_MIXED, mixedPayload({129}, {all}, "", ""));
       },
       0,
       {"the mixed chunk has more than 128 present values in one dimension", {}}},
      {"dense payload short of the chunk",
       [](CubeFileBuilder& b) {
         b.setHeader({4}, {4}, 4).appendEntry(0, CHUNK_DENSE, denseCells({1, 2}));
       },
       0,
       {"the dense payload does not reach the cell", {}}},
  };
  for (const Case& c : cases) {
    CubeFileBuilder builder;
    c.build(builder);
    Image image(builder);
    Decoded decoded = decode(image, c.chunk);
    EXPECT_EQ(decoded.fault, c.expected.fault) << c.name;
    EXPECT_EQ(decoded.cells, c.expected.cells) << c.name;
  }
}

TEST(ChunkDecoderTest, ARunNeverCrossesAPageBoundary) {
  CubeFileBuilder builder;
  // CollectRuns drops zeros, so with all ones the 3000 cells found below prove that none was
  // missed.
  std::vector<int32_t> cells(3000, 1);
  builder.setHeader({3000}, {3000}, 4).appendEntry(0, CHUNK_DENSE, denseCells(cells));
  Image image(builder);
  // The entry is the first one appended, at page 0 and position 0, so no search is needed; 12000
  // is 3000 cells of 4 bytes.
  PayloadBytes payload = PayloadBytes::mapped(image.data(), image.length(), payloadAreaStart(0, 0), 12000);
  ChunkLayout layout;
  ASSERT_EQ(parseLayout(image.grid, CHUNK_DENSE, payload, &layout), LayoutFault::kNone);
  CollectRuns runs;
  ASSERT_EQ(walkRuns(image.grid, 0, layout, payload, nullptr, nullptr, runs), LayoutFault::kNone);
  // 4079 bytes on page 0: 1019 whole cells, one cell across the boundary,
  // then 1021 whole cells on page 1 and the rest on page 2.
  EXPECT_EQ(runs.found.size(), 3000u);
  // One run for each of the three pages is the least that can cover the payload. The bound is a
  // minimum because a cell across a boundary may come as a run of its own.
  EXPECT_GE(runs.runs, 3);
}

TEST(ChunkDecoderTest, TheHeaderPageDecodesWhatItEncodes) {
  HolapFileHeader header{};
  header.numDimensions = 2;
  header.dimensionSizes[0] = 10;
  header.dimensionSizes[1] = 20;
  header.chunkSizes[0] = 5;
  header.chunkSizes[1] = 4;
  header.cellSize = 4;
  header.numDataPages = 800;
  std::vector<int32_t> index(800);
  for (int i = 0; i < 800; i++) index[i] = i * 3;
  // Left uninitialised, so the zero expected at the reserved offset has to be written by
  // encodeHeaderPage.
  unsigned char page[HOLAP_PAGE_SIZE];
  encodeHeaderPage(header, index.data(), page);
  // Starts zeroed, while the values expected below are not zero, so a checked field that decoding
  // skipped would fail.
  HolapFileHeader decoded{};
  decodeHeaderPage(page, &decoded);
  EXPECT_EQ(decoded.numDimensions, 2);
  EXPECT_EQ(decoded.dimensionSizes[1], 20);
  EXPECT_EQ(decoded.chunkSizes[1], 4);
  EXPECT_EQ(decoded.cellSize, 4);
  EXPECT_EQ(decoded.numDataPages, 800);
  EXPECT_EQ(decodeInt32(page + HEADER_INDEX_OFFSET + 4 * 762), 762 * 3);
  EXPECT_EQ(decodeInt32(page + HEADER_RESERVED_OFFSET), 0);
}

}  // namespace
