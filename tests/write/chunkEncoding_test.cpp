// The writer's choice of chunk encoding, pinned byte for byte: every chunk
// of many cubes (random ones of every density, and chunks built so that a
// mixed layout wins or nearly wins) is compared with the payload that a
// plain, unhurried statement of the encoder's rules gives. The writer may
// take any shortcut to its choice, but never to another choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "format/holapFormat.h"
#include "support/cubeFileCheck.h"
#include "support/testSupport.h"
#include "write/holapWriter.h"

namespace {

using holap::ChunkBatch;
using holap::CubeShape;
using holap::SortedCubeWriter;
using holap::Status;
using testing_support::readFile;
using testing_support::TempDir;

struct Cell {
  uint32_t offset;  // in the chunk
  std::string value;
};

struct Encoded {
  uint8_t encoding;
  std::string payload;
};

// The encoder's rules, stated plainly. The chunk is the smallest of its
// dense payload (up to its last cell inside the cube), its sparse entries,
// and the mixed layout that the greedy plan below finds; ties go to dense,
// then sparse.
//
// The plan starts from every value that holds a cell and drops values
// while that pays. A first sweep judges every value once, least dense
// slice first (density: the slice's core cells over its cells, at the
// start); later sweeps go dimension by dimension, in value order, until
// none drops; a dimension with more than MAX_MIXED_VALUES values then
// loses those with the fewest core cells, and the sweeps go on. A value is
// dropped when its slice costs more in the core than its core cells cost
// as sparse entries. The plan gives up as soon as even every remaining
// core cell saving its key width could not beat the best of dense and
// sparse.
class ReferenceEncoder {
 public:
  ReferenceEncoder(const CubeShape& shape, uint64_t chunk)
      : shape_(shape), k_(static_cast<int>(shape.chunkSizes.size())) {
    int64_t cellsPerChunk = 1;
    for (int32_t extent : shape.chunkSizes) cellsPerChunk *= extent;
    keyWidth_ = sparseKeyWidth(cellsPerChunk);
    entrySize_ = keyWidth_ + shape.cellSize;
    int64_t bits = 0;
    for (int32_t extent : shape.chunkSizes) {
      valueBase_.push_back(bits);
      bits += extent;
    }
    bitmapBytes_ = (bits + 7) / 8;
    // The chunk's last cell inside the cube.
    std::vector<int64_t> along(static_cast<size_t>(k_));
    for (int d = k_ - 1; d >= 0; d--) {
      int64_t chunks = (shape.dimensionSizes[d] + shape.chunkSizes[d] - 1) / shape.chunkSizes[d];
      along[d] = static_cast<int64_t>(chunk % static_cast<uint64_t>(chunks));
      chunk /= static_cast<uint64_t>(chunks);
    }
    int64_t last = 0;
    for (int d = 0; d < k_; d++) {
      int64_t inside = std::min<int64_t>(shape.chunkSizes[d], shape.dimensionSizes[d] - along[d] * shape.chunkSizes[d]);
      last = last * shape.chunkSizes[d] + inside - 1;
    }
    denseSize_ = (last + 1) * shape.cellSize;
  }

  Encoded encode(const std::vector<Cell>& cells) {
    cells_ = cells;
    const int64_t n = static_cast<int64_t>(cells.size());
    const int64_t sparseSize = n * entrySize_;
    const int64_t best = std::min(denseSize_, sparseSize);
    int64_t mixedSize = INT64_MAX;
    if (bitmapBytes_ + n * shape_.cellSize < best) mixedSize = planMixed(best);
    Encoded out;
    if (denseSize_ <= sparseSize && denseSize_ <= mixedSize) {
      out.encoding = CHUNK_DENSE;
      out.payload.assign(static_cast<size_t>(denseSize_), '\0');
      for (const Cell& cell : cells)
        out.payload.replace(cell.offset * cell.value.size(), cell.value.size(), cell.value);
    } else if (sparseSize <= mixedSize) {
      out.encoding = CHUNK_SPARSE;
      for (const Cell& cell : cells) out.payload += sparseEntry(cell);
    } else {
      out.encoding = CHUNK_MIXED;
      out.payload = mixedPayload();
    }
    return out;
  }

 private:
  std::vector<uint32_t> coordinatesOf(uint32_t offset) const {
    std::vector<uint32_t> c(static_cast<size_t>(k_));
    for (int d = k_ - 1; d >= 0; d--) {
      c[d] = offset % static_cast<uint32_t>(shape_.chunkSizes[d]);
      offset /= static_cast<uint32_t>(shape_.chunkSizes[d]);
    }
    return c;
  }

  std::string sparseEntry(const Cell& cell) const {
    std::string key(static_cast<size_t>(keyWidth_), '\0');
    for (int i = 0; i < keyWidth_; i++) key[i] = static_cast<char>(cell.offset >> (8 * i));
    return key + cell.value;
  }

  bool inCore(size_t i) const {
    for (int d = 0; d < k_; d++)
      if (!present_[d].count(coordinates_[i][d])) return false;
    return true;
  }

  // The core cells of the slice of value v in dimension d.
  int64_t coreCells(int d, uint32_t v) const {
    int64_t count = 0;
    for (size_t i = 0; i < cells_.size(); i++)
      if (coordinates_[i][d] == v && inCore(i)) count++;
    return count;
  }

  int64_t coreSize() const {
    int64_t size = 1;
    for (const auto& values : present_) size *= static_cast<int64_t>(values.size());
    return size;
  }

  int64_t coreCellCount() const {
    int64_t count = 0;
    for (size_t i = 0; i < cells_.size(); i++) count += inCore(i);
    return count;
  }

  // Whether dropping value v of dimension d pays.
  bool pays(int d, uint32_t v) const {
    int64_t sliceCells = coreSize() / static_cast<int64_t>(present_[d].size());
    return shape_.cellSize * sliceCells > entrySize_ * coreCells(d, v);
  }

  void drop(int d, uint32_t v) { present_[d].erase(v); }

  int64_t planMixed(int64_t best) {
    coordinates_.clear();
    present_.assign(static_cast<size_t>(k_), {});
    for (const Cell& cell : cells_) {
      coordinates_.push_back(coordinatesOf(cell.offset));
      for (int d = 0; d < k_; d++) present_[d].insert(coordinates_.back()[d]);
    }
    const int64_t sparseSize = static_cast<int64_t>(cells_.size()) * entrySize_;
    auto hopeless = [&] { return bitmapBytes_ + sparseSize - keyWidth_ * coreCellCount() >= best; };
    if (hopeless()) return INT64_MAX;
    struct Candidate {
      double density;
      int d;
      uint32_t value;
    };
    std::vector<Candidate> candidates;
    for (int d = 0; d < k_; d++) {
      int64_t sliceCells = coreSize() / static_cast<int64_t>(present_[d].size());
      for (uint32_t v : present_[d])
        candidates.push_back({static_cast<double>(coreCells(d, v)) / static_cast<double>(sliceCells), d, v});
    }
    // Equal densities keep the order that std::sort gives this sequence.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.density < b.density; });
    for (const Candidate& candidate : candidates) {
      if (!pays(candidate.d, candidate.value)) continue;
      drop(candidate.d, candidate.value);
      if (hopeless()) return INT64_MAX;
    }
    // Each dimension's values in the order in which the sweeps judge them:
    // value order, until values are cut to MAX_MIXED_VALUES (below).
    std::vector<std::vector<uint32_t>> lists;
    for (const auto& values : present_) lists.emplace_back(values.begin(), values.end());
    for (;;) {
      bool dropped = false;
      for (int d = 0; d < k_; d++) {
        std::vector<uint32_t> kept;
        for (uint32_t v : lists[d]) {
          if (!pays(d, v)) {
            kept.push_back(v);
            continue;
          }
          drop(d, v);
          dropped = true;
          if (hopeless()) return INT64_MAX;
        }
        lists[d] = kept;
      }
      if (dropped) continue;
      for (int d = 0; d < k_; d++) {
        std::vector<uint32_t>& list = lists[d];
        if (list.size() <= MAX_MIXED_VALUES) continue;
        // The values with the fewest core cells go, as std::nth_element
        // parts this list by core cells; the rest stay in its order.
        std::vector<int64_t> counts;
        for (uint32_t v : list) counts.push_back(coreCells(d, v));
        std::vector<size_t> order(list.size());
        for (size_t j = 0; j < order.size(); j++) order[j] = j;
        size_t excess = list.size() - MAX_MIXED_VALUES;
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess), order.end(),
                         [&](size_t a, size_t b) { return counts[a] < counts[b]; });
        std::vector<uint32_t> rest;
        for (size_t j = 0; j < order.size(); j++) {
          if (j < excess)
            drop(d, list[order[j]]);
          else
            rest.push_back(list[order[j]]);
        }
        list = rest;
        dropped = true;
        if (hopeless()) return INT64_MAX;
      }
      if (!dropped) break;
    }
    int64_t size = bitmapBytes_ + shape_.cellSize * coreSize() +
                   entrySize_ * (static_cast<int64_t>(cells_.size()) - coreCellCount());
    return size < best ? size : INT64_MAX;
  }

  std::string mixedPayload() const {
    std::string bitmap(static_cast<size_t>(bitmapBytes_), '\0');
    std::vector<std::map<uint32_t, int64_t>> rank(static_cast<size_t>(k_));
    for (int d = 0; d < k_; d++) {
      int64_t position = 0;
      for (uint32_t v : present_[d]) {
        int64_t bit = valueBase_[d] + v;
        bitmap[bit / 8] = static_cast<char>(bitmap[bit / 8] | (1 << (bit % 8)));
        rank[d][v] = position++;
      }
    }
    std::string core(static_cast<size_t>(coreSize() * shape_.cellSize), '\0');
    std::string sparse;
    for (size_t i = 0; i < cells_.size(); i++) {
      if (!inCore(i)) {
        sparse += sparseEntry(cells_[i]);
        continue;
      }
      int64_t index = 0;
      for (int d = 0; d < k_; d++)
        index = index * static_cast<int64_t>(present_[d].size()) + rank[d].at(coordinates_[i][d]);
      core.replace(static_cast<size_t>(index * shape_.cellSize), cells_[i].value.size(), cells_[i].value);
    }
    return bitmap + core + sparse;
  }

  const CubeShape& shape_;
  int k_;
  int keyWidth_;
  int64_t entrySize_;
  std::vector<int64_t> valueBase_;
  int64_t bitmapBytes_;
  int64_t denseSize_;
  std::vector<Cell> cells_;
  std::vector<std::vector<uint32_t>> coordinates_;
  std::vector<std::set<uint32_t>> present_;
};

// A cube's cells as a generator makes them: chunk-order keys, ascending,
// and a non-zero value for each.
struct Cube {
  CubeShape shape;
  std::vector<uint64_t> keys;
  std::string values;  // cellSize bytes each
};

// Whether the cell at `c` is stored, drawn from `random`.
using Fill = std::function<bool(std::mt19937& random, const std::vector<int32_t>& c)>;

Cube makeCube(const CubeShape& shape, const Fill& fill, std::mt19937& random) {
  holap::CubeGrid g;
  EXPECT_TRUE(holap::detail::gridOfShape(shape, &g).ok());
  Cube cube;
  cube.shape = shape;
  cube_check::forEachCell(shape.dimensionSizes, [&](const std::vector<int32_t>& c) {
    if (!fill(random, c)) return;
    uint64_t key;
    int bad;
    ASSERT_TRUE(holap::detail::chunkOrderKey(g, c.data(), &key, &bad));
    cube.keys.push_back(key);
  });
  std::sort(cube.keys.begin(), cube.keys.end());
  for (size_t i = 0; i < cube.keys.size(); i++) {
    std::string value(static_cast<size_t>(shape.cellSize), '\0');
    for (char& byte : value) byte = static_cast<char>(random() % 4 == 0 ? 0 : random());
    value[random() % value.size()] = static_cast<char>(1 + random() % 255);
    cube.values += value;
  }
  return cube;
}

// Chunks seen of each encoding.
using Tally = std::map<uint8_t, int>;

// Every chunk of the file at `path` against the reference; every chunk
// that holds cells is stored.
void expectReferenceChunks(const std::string& path, const Cube& cube, Tally* tally) {
  std::vector<std::string> faults;
  cube_check::CubeFile file = cube_check::parseCubeFile(readFile(path), &faults);
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  const uint64_t cellsPerChunk = static_cast<uint64_t>(file.cellsPerChunk);
  const size_t cellSize = static_cast<size_t>(cube.shape.cellSize);
  std::map<uint64_t, std::vector<Cell>> chunks;
  for (size_t i = 0; i < cube.keys.size(); i++)
    chunks[cube.keys[i] / cellsPerChunk].push_back(
        {static_cast<uint32_t>(cube.keys[i] % cellsPerChunk), cube.values.substr(i * cellSize, cellSize)});
  EXPECT_EQ(file.entries.size(), chunks.size());
  int wrong = 0;
  for (const auto& [chunk, cells] : chunks) {
    auto stored = file.entryOfChunk.find(static_cast<uint32_t>(chunk));
    if (stored == file.entryOfChunk.end()) {
      ADD_FAILURE() << "chunk " << chunk << " is not stored";
      continue;
    }
    const cube_check::Entry& entry = file.entries[stored->second];
    Encoded expected = ReferenceEncoder(cube.shape, chunk).encode(cells);
    (*tally)[expected.encoding]++;
    if ((entry.encoding != expected.encoding || entry.payload != expected.payload) && wrong++ < 3) {
      ADD_FAILURE() << "chunk " << chunk << " of " << cells.size() << " cells: encoding " << int{entry.encoding}
                    << " of " << entry.payload.size() << " bytes, expected " << int{expected.encoding} << " of "
                    << expected.payload.size();
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Writes `cube` as cells and as whole chunks (the build's ways), and checks both files.
void expectReferenceEncoding(const Cube& cube, const TempDir& dir, Tally* tally) {
  const CubeShape& shape = cube.shape;
  const size_t cellSize = static_cast<size_t>(shape.cellSize);
  SortedCubeWriter cells(shape);
  ASSERT_TRUE(cells.open(dir.file("cells.holap")).ok());
  if (!cube.keys.empty()) {
    ASSERT_TRUE(cells.add(cube.keys.data(), cube.values.data(), cube.keys.size()).ok());
  }
  ASSERT_TRUE(cells.commit().ok());
  expectReferenceChunks(dir.file("cells.holap"), cube, tally);

  holap::CubeGrid g;
  ASSERT_TRUE(holap::detail::gridOfShape(shape, &g).ok());
  SortedCubeWriter whole(shape);
  ASSERT_TRUE(whole.open(dir.file("whole.holap")).ok());
  ChunkBatch batch(shape);
  std::string layout;
  for (size_t from = 0; from < cube.keys.size();) {
    const uint64_t chunk = cube.keys[from] / g.cellsPerChunk;
    layout.assign(g.cellsPerChunk * cellSize, '\0');
    std::vector<uint32_t> offsets;
    size_t to = from;
    for (; to < cube.keys.size() && cube.keys[to] / g.cellsPerChunk == chunk; to++) {
      offsets.push_back(static_cast<uint32_t>(cube.keys[to] % g.cellsPerChunk));
      layout.replace(offsets.back() * cellSize, cellSize, cube.values, to * cellSize, cellSize);
    }
    Status status = chunk % 3 == 2
                        ? batch.addChunkCells(chunk, offsets.data(), &cube.values[from * cellSize], offsets.size())
                        : batch.addChunk(chunk, layout.data(), offsets.size(), chunk % 3 ? offsets.data() : nullptr);
    ASSERT_TRUE(status.ok()) << status.message;
    from = to;
  }
  ASSERT_TRUE(whole.add(batch).ok());
  ASSERT_TRUE(whole.commit().ok());
  EXPECT_TRUE(readFile(dir.file("cells.holap")) == readFile(dir.file("whole.holap")));
}

Fill withDensity(double density) {
  return [density](std::mt19937& random, const std::vector<int32_t>&) {
    return std::uniform_real_distribution<double>(0, 1)(random) < density;
  };
}

// `background` everywhere, and every cell of the box [low, high) that `inBox` draws.
Fill withBox(double background, std::vector<int32_t> low, std::vector<int32_t> high, double inBox) {
  return [=](std::mt19937& random, const std::vector<int32_t>& c) {
    bool inside = true;
    for (size_t d = 0; d < c.size(); d++) inside = inside && c[d] >= low[d] && c[d] < high[d];
    return std::uniform_real_distribution<double>(0, 1)(random) < (inside ? inBox : background);
  };
}

TEST(ChunkEncodingTest, RandomChunksOfEveryDensityAsTheRulesSay) {
  TempDir dir;
  struct Case {
    CubeShape shape;
    std::vector<double> densities;
  };
  const std::vector<Case> cases = {
      // The build benchmark's chunks, and their key width of 2 bytes.
      {{{64, 64, 32}, {32, 32, 16}, 4}, {0.01, 0.05, 0.2}},
      // Edge chunks, and cells of other sizes.
      {{{40, 36, 20}, {16, 12, 8}, 4}, {0.005, 0.05, 0.3, 0.6, 0.66, 0.7, 0.9, 1}},
      {{{40, 36, 20}, {16, 12, 8}, 2}, {0.02, 0.4, 0.75}},
      {{{100, 90}, {30, 30}, 1}, {0.01, 0.1, 0.3, 0.4, 0.8}},
      {{{1000}, {300}, 3}, {0.01, 0.3, 0.8}},
      {{{12, 10, 8, 6}, {6, 5, 4, 3}, 4}, {0.05, 0.5, 0.7}},
      {{{30, 26}, {15, 13}, 12}, {0.1, 0.6}},
      // Keys of 3 bytes.
      {{{64, 64, 32}, {64, 64, 32}, 4}, {0.002}},
      // A dimension much wider than its cells: its values are sorted, not tabled.
      {{{5000, 4}, {5000, 4}, 2}, {0.01, 0.2}},
      {{{4, 5000}, {4, 5000}, 2}, {0.01, 0.05}},
      {{{3, 3000, 3}, {3, 3000, 3}, 4}, {0.02}},
      // More values than a mixed bitmap may keep.
      {{{300, 3}, {300, 3}, 4}, {0.3, 0.6, 0.9}},
  };
  Tally tally;
  for (size_t c = 0; c < cases.size(); c++) {
    for (double density : cases[c].densities) {
      for (unsigned seed = 1; seed <= 2; seed++) {
        SCOPED_TRACE("case " + std::to_string(c) + ", density " + std::to_string(density) + ", seed " +
                     std::to_string(seed));
        std::mt19937 random(seed * 7919 + static_cast<unsigned>(c));
        expectReferenceEncoding(makeCube(cases[c].shape, withDensity(density), random), dir, &tally);
      }
    }
  }
  EXPECT_GT(tally[CHUNK_DENSE], 20);
  EXPECT_GT(tally[CHUNK_SPARSE], 20);
  EXPECT_GT(tally[CHUNK_MIXED], 20);
}

// Sparse chunks with a denser block inside: around the density at which a
// mixed layout starts to pay, it wins, loses or ties by a few bytes.
TEST(ChunkEncodingTest, SparseChunksWithADenseBlockAsTheRulesSay) {
  TempDir dir;
  struct Case {
    CubeShape shape;
    double background;
    std::vector<int32_t> low, high;
    std::vector<double> inBox;
  };
  const std::vector<Case> cases = {
      {{{32, 32, 16}, {32, 32, 16}, 4}, 0.05, {3, 5, 2}, {9, 11, 6}, {0.6, 0.67, 0.75, 0.9, 1}},
      {{{32, 32, 16}, {32, 32, 16}, 4}, 0.05, {30, 0, 0}, {32, 32, 16}, {0.7, 1}},
      {{{32, 32, 16}, {32, 32, 16}, 4}, 0.01, {0, 7, 3}, {32, 8, 4}, {0.5, 0.8, 1}},  // a line across the chunk
      {{{32, 32, 16}, {32, 32, 16}, 4}, 0.05, {4, 4, 4}, {5, 5, 12}, {1}},            // 8 cells in a row
      {{{32, 32, 16}, {32, 32, 16}, 1}, 0.1, {0, 0, 0}, {8, 8, 8}, {0.3, 0.5}},
      {{{64, 64}, {64, 64}, 4}, 0.03, {10, 10}, {30, 18}, {0.6, 0.7, 0.95}},
      {{{48, 40, 16}, {32, 32, 16}, 4}, 0.05, {28, 28, 0}, {40, 40, 16}, {0.8}},  // across chunks and an edge
      {{{200, 4}, {200, 4}, 4}, 0.02, {0, 0}, {150, 4}, {0.9, 1}},
      {{{4, 5000}, {4, 5000}, 2}, 0.01, {0, 100}, {4, 400}, {0.9, 1}},  // a dimension too wide to table
  };
  Tally tally;
  for (size_t c = 0; c < cases.size(); c++) {
    for (double inBox : cases[c].inBox) {
      for (unsigned seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("case " + std::to_string(c) + ", box density " + std::to_string(inBox) + ", seed " +
                     std::to_string(seed));
        std::mt19937 random(seed * 104729 + static_cast<unsigned>(c));
        const Case& k = cases[c];
        expectReferenceEncoding(makeCube(k.shape, withBox(k.background, k.low, k.high, inBox), random), dir, &tally);
      }
    }
  }
  EXPECT_GT(tally[CHUNK_SPARSE], 10);
  EXPECT_GT(tally[CHUNK_MIXED], 10);
}

}  // namespace
