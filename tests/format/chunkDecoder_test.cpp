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
  std::string fault;
  std::map<int64_t, int32_t> cells;
};

int32_t cellValue(const unsigned char* cell) { return decodeInt32(cell); }

class CollectRuns : public CellRuns {
 public:
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    for (int64_t i = 0; i < count; i++)
      if (int32_t v = cellValue(cells + 4 * i)) found[first + i] = v;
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
  if (search.outcome != EntrySearch::kFound) return {"search outcome " + std::to_string(search.outcome), {}};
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
    LayoutFault fault;
    int64_t at = cellPosition(image.grid, layout, payload, offset, &fault);
    if (fault != LayoutFault::kNone) return {layoutFaultText(fault, false), {}};
    if (at < 0) continue;
    unsigned char cell[4];
    payload.copy(at, 4, cell);
    if (int32_t v = cellValue(cell)) decoded.cells[offset] = v;
  }
  CollectRuns runs;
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
         b.setHeader({8}, {4}, 4).appendEntry(1, CHUNK_DENSE, denseCells({1, 2, 3, 4}));
       },
       0,
       {"", {}}},
      {"dense payload across three pages",
       [](CubeFileBuilder& b) {
         std::vector<int32_t> cells(3000);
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
         b.setHeader({4, 3}, {4, 3}, 4)
             .appendEntry(0, CHUNK_MIXED, mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({1, 2, 3}), ""));
       },
       0,
       {"the mixed payload is shorter than its bitmap and dense core", {}}},
      {"more than 128 present values",
       [](CubeFileBuilder& b) {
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
  std::vector<int32_t> cells(3000, 1);
  builder.setHeader({3000}, {3000}, 4).appendEntry(0, CHUNK_DENSE, denseCells(cells));
  Image image(builder);
  PayloadBytes payload = PayloadBytes::mapped(image.data(), image.length(), payloadAreaStart(0, 0), 12000);
  ChunkLayout layout;
  ASSERT_EQ(parseLayout(image.grid, CHUNK_DENSE, payload, &layout), LayoutFault::kNone);
  CollectRuns runs;
  ASSERT_EQ(walkRuns(image.grid, 0, layout, payload, nullptr, nullptr, runs), LayoutFault::kNone);
  // 4079 bytes on page 0: 1019 whole cells, one cell across the boundary,
  // then 1021 whole cells on page 1 and the rest on page 2.
  EXPECT_EQ(runs.found.size(), 3000u);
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
  unsigned char page[HOLAP_PAGE_SIZE];
  encodeHeaderPage(header, index.data(), page);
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

// The binary search of the value query, written plainly: probe (lo + hi) / 2,
// stop at an equal key or when lo meets mid.
int64_t plainSearch(const std::vector<int32_t>& keys, int32_t key) {
  int64_t lo = 0, hi = static_cast<int64_t>(keys.size());
  for (;;) {
    int64_t mid = (lo + hi) / 2;
    if (keys[mid] == key) return mid;
    if (lo == mid) return -1;
    if (keys[mid] > key)
      hi = mid;
    else
      lo = mid;
  }
}

// The branch-free searches give the plain search's entry on any keys
// (unordered, repeated, negative as 4-byte keys read signed), one key or
// four in lock step; on keys that ascend strictly, so does the quicker one.
TEST(ChunkDecoderTest, TheSearchesFindWhatThePlainBinarySearchFinds) {
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; round++) {
    const int64_t count = 1 + static_cast<int64_t>(rng() % (round < 1500 ? 40 : 700));
    const int kind = round % 3;  // 0: random, 1: ascending, 2: ascending with faults
    std::uniform_int_distribution<int32_t> pick(kind == 0 ? -8 : -100000, kind == 0 ? 40 : 100000);
    std::vector<int32_t> keys(static_cast<size_t>(count));
    for (int32_t& key : keys) key = pick(rng);
    if (kind > 0) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    if (kind == 2 && keys.size() > 1) {  // a repeated or a swapped key
      size_t at = rng() % (keys.size() - 1);
      if (rng() % 2)
        keys[at + 1] = keys[at];
      else
        std::swap(keys[at], keys[at + 1]);
    }
    const int64_t n = static_cast<int64_t>(keys.size());
    auto keyAt = [&](int64_t i) { return keys[static_cast<size_t>(i)]; };
    const bool ascending = std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<int32_t>()) == keys.end();
    ASSERT_EQ(sparseKeysAscend(keyAt, n), ascending) << "round " << round;
    for (int q = 0; q < 8; q++) {
      int32_t wanted[4];
      for (int32_t& w : wanted) w = rng() % 2 ? keys[rng() % keys.size()] : pick(rng);
      int64_t lanes[4], quick[4];
      runSparseSearches<4>(keyAt, n, wanted, lanes);
      findAscendingKeys<4>(keyAt, n, wanted, quick);
      for (int l = 0; l < 4; l++) {
        const int64_t expected = plainSearch(keys, wanted[l]);
        ASSERT_EQ(runSparseSearch(keyAt, n, wanted[l]), expected) << "round " << round << ", key " << wanted[l];
        ASSERT_EQ(lanes[l], expected) << "round " << round << ", lane " << l;
        if (ascending) {
          ASSERT_EQ(quick[l], expected) << "round " << round << ", key " << wanted[l];
        }
      }
    }
  }
}

// The search from a key's window finds the plain search's entry on keys
// that ascend strictly however they lie in the chunk: spread evenly,
// clustered at either end, at random, beyond the chunk's cells, few or one;
// for stored keys, the first and the last, keys between them and outside.
TEST(ChunkDecoderTest, TheSearchFromAKeysWindowFindsWhatThePlainSearchFinds) {
  constexpr int32_t kSpan = 4096;
  std::mt19937 rng(11);
  auto randomKeys = [&](int count, int32_t low, int32_t high) {
    std::set<int32_t> keys;
    while (static_cast<int>(keys.size()) < count) keys.insert(low + static_cast<int32_t>(rng() % (high - low)));
    return std::vector<int32_t>(keys.begin(), keys.end());
  };
  auto everyNth = [](int count, int32_t first, int32_t step) {
    std::vector<int32_t> keys;
    for (int i = 0; i < count; i++) keys.push_back(first + i * step);
    return keys;
  };
  const std::vector<std::pair<const char*, std::vector<int32_t>>> layouts = {
      {"spread evenly", everyNth(205, 3, 20)},
      {"random", randomKeys(205, 0, kSpan)},
      {"clustered at the start", everyNth(300, 0, 1)},
      {"clustered at the end", everyNth(300, kSpan - 300, 1)},
      {"two clusters",
       [&] {
         std::vector<int32_t> keys = everyNth(100, 0, 1), high = everyNth(100, kSpan - 100, 1);
         keys.insert(keys.end(), high.begin(), high.end());
         return keys;
       }()},
      {"every cell", everyNth(kSpan, 0, 1)},
      {"beyond the chunk", everyNth(100, kSpan - 50, 7)},
      {"negative and beyond", everyNth(120, -2000, 97)},
      {"one entry", {1234}},
      {"two entries", {5, 4000}},
      {"as many as a window", randomKeys(KeyGuess::kNearEntries, 0, kSpan)},
      {"one more than a window", randomKeys(KeyGuess::kNearEntries + 1, 0, kSpan)},
  };
  for (const auto& [name, keys] : layouts) {
    const int64_t n = static_cast<int64_t>(keys.size());
    auto keyAt = [&](int64_t i) { return keys[static_cast<size_t>(i)]; };
    ASSERT_TRUE(sparseKeysAscend(keyAt, n)) << name;
    const KeyGuess guess(n, kSpan);
    std::vector<int32_t> wanted = {keys.front(), keys.back(), keys.front() - 1, keys.back() + 1, 0, kSpan - 1,
                                   -1,           kSpan,       INT32_MIN,        INT32_MAX};
    for (int32_t key : keys) wanted.insert(wanted.end(), {key, key - 1, key + 1});
    for (int i = 0; i < 2000; i++) wanted.push_back(static_cast<int32_t>(rng() % kSpan));
    while (wanted.size() % 4 != 0) wanted.push_back(keys.front());
    for (size_t w = 0; w < wanted.size(); w += 4) {
      int64_t lanes[4], one;
      findAscendingKeysNear<4>(keyAt, guess, &wanted[w], lanes);
      findAscendingKeysNear<1>(keyAt, guess, &wanted[w], &one);
      for (int l = 0; l < 4; l++)
        ASSERT_EQ(lanes[l], plainSearch(keys, wanted[w + l])) << name << ", key " << wanted[w + l];
      ASSERT_EQ(one, lanes[0]) << name;
    }
  }
}

}  // namespace
