/*
 * Builds random cubes as a plain array of cell values and turns them into cube files, so that what
 * a reader returns can be checked against the array. A shape is drawn first, then filled, then
 * laid out chunk by chunk through the fixture builder or handed cell by cell to the cube writer.
 * The payload functions walk a chunk's offsets in ascending order and map each back to cube
 * coordinates, so they all rest on the same row-major arithmetic. Zero stands for an empty cell
 * throughout. All randomness comes from the caller's generator, so the order of draws decides the
 * result.
 */
#include "fastReadCubes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "write/holapWriter.h"

namespace fast_read_cubes {

// A failed open is kept in status_ and not reported here, so a test can also expect an error.
FastCube::FastCube(const std::string& path) { status_ = holapCubeOpen(path.c_str(), &cube_); }
// The close runs whether or not the open succeeded, and must return STATUS_OK in both cases.
FastCube::~FastCube() { EXPECT_EQ(holapCubeClose(cube_), STATUS_OK); }

int64_t ModelCube::cellCount() const {
  int64_t count = 1;
  for (int32_t size : dimensionSizes) count *= size;
  return count;
}

int64_t ModelCube::chunkCount() const {
  int64_t count = 1;
  // Rounds up so that a partial chunk at the edge counts: size 10 with extent 4 gives (10 + 3) / 4
  // = 3 chunks.
  for (int d = 0; d < numDimensions(); d++) count *= (dimensionSizes[d] + chunkSizes[d] - 1) / chunkSizes[d];
  return count;
}

// Counts the full extents, so an edge chunk has as many offsets as any other, some of them outside
// the cube.
int64_t ModelCube::cellsPerChunk() const {
  int64_t count = 1;
  for (int32_t extent : chunkSizes) count *= extent;
  return count;
}

// With sizes {3, 4}, coordinates {2, 1} give 2 * 4 + 1 = 9. Coordinates must lie inside the cube,
// as nothing checks them.
int64_t ModelCube::cellIndex(const std::vector<int32_t>& coordinates) const {
  int64_t index = 0;
  for (int d = 0; d < numDimensions(); d++) index = index * dimensionSizes[d] + coordinates[d];
  return index;
}

// Undoes cellIndex by peeling off the fastest dimension first: with sizes {3, 4}, 9 gives 9 % 4 =
// 1, then 9 / 4 = 2.
std::vector<int32_t> ModelCube::coordinatesOf(int64_t cellIndex) const {
  std::vector<int32_t> coordinates(numDimensions());
  for (int d = numDimensions() - 1; d >= 0; d--) {
    coordinates[d] = static_cast<int32_t>(cellIndex % dimensionSizes[d]);
    cellIndex /= dimensionSizes[d];
  }
  return coordinates;
}

std::string ModelCube::bytes(int64_t value) const {
  return cube_fixture::cellBytes(static_cast<uint64_t>(value), cellSize);
}

int64_t ModelCube::valueOf(const unsigned char* bytes) const {
  if (cellSize == 4) return decodeInt32(bytes);
  if (cellSize == 8) {
    uint64_t value = 0;
    // Assembled unsigned, so that shifting the top byte cannot overflow a signed type; the cast
    // then restores the sign.
    for (int i = 0; i < 8; i++) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return static_cast<int64_t>(value);
  }
  return decodeKey(bytes, cellSize);
}

// Numbers chunks row-major over the chunk grid. Sizes {10, 6} with extents {4, 3} make a 3 by 2
// grid, and cell {9, 4} is in grid place {2, 1}, so its number is 2 * 2 + 1 = 5.
uint32_t ModelCube::chunkNumber(const std::vector<int32_t>& coordinates) const {
  int64_t number = 0;
  for (int d = 0; d < numDimensions(); d++) {
    int64_t along = (dimensionSizes[d] + chunkSizes[d] - 1) / chunkSizes[d];
    number = number * along + coordinates[d] / chunkSizes[d];
  }
  return static_cast<uint32_t>(number);
}

// Uses the full extents even in an edge chunk. With extents {4, 3}, cell {9, 4} has positions {1,
// 1} and offset 1 * 3 + 1 = 4.
int64_t ModelCube::inChunkOffset(const std::vector<int32_t>& coordinates) const {
  int64_t offset = 0;
  for (int d = 0; d < numDimensions(); d++) offset = offset * chunkSizes[d] + coordinates[d] % chunkSizes[d];
  return offset;
}

ModelCube randomShape(std::mt19937& rng, int maxDimensions, int64_t maxCells, int32_t cellSize) {
  ModelCube model;
  model.cellSize = cellSize;
  int dimensions = std::uniform_int_distribution<int>(1, maxDimensions)(rng);
  // Sizes with a product near maxCells at most.
  double perDimension = std::pow(static_cast<double>(maxCells), 1.0 / dimensions);
  // Each size is capped at the root of maxCells: 100 cells in 2 dimensions allow up to 10 each.
  // The floor of 1 keeps the range below valid.
  int32_t largest = std::max(1, static_cast<int32_t>(perDimension));
  for (int d = 0; d < dimensions; d++) {
    int32_t size = std::uniform_int_distribution<int32_t>(1, largest)(rng);
    // The extent never exceeds the size; when they are equal, the dimension is one chunk wide.
    int32_t extent = std::uniform_int_distribution<int32_t>(1, size)(rng);
    model.dimensionSizes.push_back(size);
    model.chunkSizes.push_back(extent);
  }
  model.values.assign(model.cellCount(), 0);
  return model;
}

namespace {

// Never returns zero, because a zero would turn a cell meant to be present into an empty one.
int64_t randomValue(int32_t cellSize, std::mt19937& rng) {
  if (cellSize == 4) {
    int32_t value = 0;
    while (value == 0) value = static_cast<int32_t>(rng());
    return value;
  }
  if (cellSize == 8) {
    // Signed values past 32 bits in both directions, small enough that
    // the sum of any box of a test cube fits 64 bits.
    int64_t value = 0;
    while (value == 0) value = std::uniform_int_distribution<int64_t>(-(int64_t{1} << 44), int64_t{1} << 44)(rng);
    return value;
  }
  // Narrow cells are unsigned, matching valueOf: one byte gives 1 to 255, two bytes 1 to 65535.
  int64_t top = (int64_t{1} << (8 * cellSize)) - 1;
  return std::uniform_int_distribution<int64_t>(1, top)(rng);
}

// The chunk's first coordinates.
std::vector<int32_t> chunkOrigin(const ModelCube& model, uint32_t chunk) {
  int n = model.numDimensions();
  std::vector<int32_t> origin(n);
  int64_t rest = chunk;
  // Reverses chunkNumber. On the 3 by 2 grid with extents {4, 3}, chunk 5 gives 5 % 2 = 1 and then
  // 2 % 3 = 2, so the origin is {8, 3}.
  for (int d = n - 1; d >= 0; d--) {
    int64_t along = (model.dimensionSizes[d] + model.chunkSizes[d] - 1) / model.chunkSizes[d];
    origin[d] = static_cast<int32_t>(rest % along) * model.chunkSizes[d];
    rest /= along;
  }
  return origin;
}

// In-chunk positions of an offset.
std::vector<int32_t> positionsOf(const ModelCube& model, int64_t offset) {
  int n = model.numDimensions();
  std::vector<int32_t> positions(n);
  for (int d = n - 1; d >= 0; d--) {
    positions[d] = static_cast<int32_t>(offset % model.chunkSizes[d]);
    offset /= model.chunkSizes[d];
  }
  return positions;
}

// The value of the chunk's cell at `offset`, and whether it lies in the cube.
bool cellAt(const ModelCube& model, const std::vector<int32_t>& origin, int64_t offset, int64_t* value) {
  std::vector<int32_t> positions = positionsOf(model, offset);
  for (int d = 0; d < model.numDimensions(); d++) {
    positions[d] += origin[d];
    // Edge chunks reach past the cube: with size 10 and extent 4, the chunk at 8 has positions 2
    // and 3 outside. *value is then left unset, so callers must test the result before reading it.
    if (positions[d] >= model.dimensionSizes[d]) return false;
  }
  *value = model.value(positions);
  return true;
}

bool chunkHasValue(const ModelCube& model, uint32_t chunk) {
  std::vector<int32_t> origin = chunkOrigin(model, chunk);
  for (int64_t offset = 0; offset < model.cellsPerChunk(); offset++) {
    int64_t value;
    if (cellAt(model, origin, offset, &value) && value != 0) return true;
  }
  return false;
}

}  // namespace

// Discards earlier values and resizes to the current shape. The density must be between 0 and 1;
// at 1 no cell stays zero.
void fillRandom(ModelCube& model, std::mt19937& rng, double density) {
  std::bernoulli_distribution present(density);
  model.values.assign(model.cellCount(), 0);
  for (int64_t& value : model.values) value = present(rng) ? randomValue(model.cellSize, rng) : 0;
}

// Writes a value for every offset, including zeros and places outside the cube, so that a cell's
// byte position is its offset times cellSize.
std::string densePayload(const ModelCube& model, uint32_t chunk, std::mt19937& rng) {
  std::vector<int32_t> origin = chunkOrigin(model, chunk);
  std::string payload;
  for (int64_t offset = 0; offset < model.cellsPerChunk(); offset++) {
    int64_t value;
    if (!cellAt(model, origin, offset, &value)) value = randomValue(model.cellSize, rng);
    payload += model.bytes(value);
  }
  return payload;
}

// Leaves out zero cells and those outside the cube, so a chunk without values passes an empty
// list. Entries come in ascending offset order, with a key width set by the chunk extents.
std::string sparsePayload(const ModelCube& model, uint32_t chunk) {
  std::vector<int32_t> origin = chunkOrigin(model, chunk);
  std::vector<std::pair<uint32_t, std::string>> entries;
  for (int64_t offset = 0; offset < model.cellsPerChunk(); offset++) {
    int64_t value;
    if (cellAt(model, origin, offset, &value) && value != 0)
      entries.emplace_back(static_cast<uint32_t>(offset), model.bytes(value));
  }
  return cube_fixture::sparseEntries(cube_fixture::keyWidthFor(model.chunkSizes), entries);
}

std::string mixedPayload(const ModelCube& model, uint32_t chunk, std::mt19937& rng) {
  return mixedPayload(model, chunk, rng, 0.6, false);
}

std::string mixedPayload(const ModelCube& model, uint32_t chunk, std::mt19937& rng, double presentShare,
                         bool shadowedEntries) {
  // The core is the cross product of the positions chosen in each dimension. With extents {2, 3}
  // and chosen {1} and {0, 2}, it holds offsets 3 and 5; the non-zero cells among 0, 1, 2 and 4
  // become sparse entries.
  int n = model.numDimensions();
  std::vector<int32_t> origin = chunkOrigin(model, chunk);
  std::vector<std::vector<int32_t>> present(n);
  std::vector<std::vector<bool>> isPresent(n);
  std::bernoulli_distribution choose(presentShare);
  std::bernoulli_distribution shadow(0.3);
  for (int d = 0; d < n; d++) {
    isPresent[d].assign(model.chunkSizes[d], false);
    // Stops choosing at MAX_MIXED_VALUES. If a dimension ends up with none, the core is empty and
    // all non-zero cells become entries.
    for (int32_t v = 0; v < model.chunkSizes[d] && present[d].size() < MAX_MIXED_VALUES; v++) {
      if (!choose(rng)) continue;
      present[d].push_back(v);
      isPresent[d][v] = true;
    }
  }
  std::string core;
  std::vector<std::pair<uint32_t, std::string>> entries;
  for (int64_t offset = 0; offset < model.cellsPerChunk(); offset++) {
    std::vector<int32_t> positions = positionsOf(model, offset);
    bool inCore = true;
    for (int d = 0; d < n; d++) inCore = inCore && isPresent[d][positions[d]];
    int64_t value;
    bool inCube = cellAt(model, origin, offset, &value);
    // Offsets ascend row-major, so core cells come in core order.
    if (inCore) {
      // Core cells have no keys, so a zero inside the cube must be written too, or later cells
      // would shift.
      core += model.bytes(inCube ? value : randomValue(model.cellSize, rng));
      // An entry that the core hides: no point query reads it.
      if (shadowedEntries && shadow(rng))
        entries.emplace_back(static_cast<uint32_t>(offset), model.bytes(randomValue(model.cellSize, rng)));
    } else if (inCube && value != 0)
      entries.emplace_back(static_cast<uint32_t>(offset), model.bytes(value));
  }
  return cube_fixture::mixedPayload(model.chunkSizes, present, core,
                                    cube_fixture::sparseEntries(cube_fixture::keyWidthFor(model.chunkSizes), entries));
}

void layOut(const ModelCube& model, cube_fixture::CubeFileBuilder& builder, std::mt19937& rng, Layout layout) {
  builder.setHeader(model.dimensionSizes, model.chunkSizes, model.cellSize);
  std::bernoulli_distribution storeEmpty(0.2);
  std::uniform_int_distribution<int> pick(0, 2);
  bool any = false;
  for (int64_t chunk = 0; chunk < model.chunkCount(); chunk++) {
    uint32_t number = static_cast<uint32_t>(chunk);
    // The draw happens only for chunks without a value; about one in five of those is stored
    // anyway.
    if (!chunkHasValue(model, number) && !storeEmpty(rng)) continue;
    Layout chosen = layout;
    // Relies on kRandom being first in Layout: 1 + pick gives 1 to 3, which are the three real
    // encodings.
    if (chosen == Layout::kRandom) chosen = static_cast<Layout>(1 + pick(rng));
    switch (chosen) {
      case Layout::kDense:
        builder.appendEntry(number, CHUNK_DENSE, densePayload(model, number, rng));
        break;
      case Layout::kSparse:
        builder.appendEntry(number, CHUNK_SPARSE, sparsePayload(model, number));
        break;
      default:
        builder.appendEntry(number, CHUNK_MIXED, mixedPayload(model, number, rng));
        break;
    }
    any = true;
  }
  if (!any) builder.setNumDataPages(1);  // a cube keeps at least one data page
}

// Stops at the first cell the writer refuses, without calling write. Zero cells are not added, so
// an all-zero model still writes a cube, with no cells.
std::string writeWithWriter(const ModelCube& model, const std::string& path) {
  holap::CubeWriter writer(holap::CubeShape{model.dimensionSizes, model.chunkSizes, model.cellSize});
  for (int64_t i = 0; i < model.cellCount(); i++) {
    if (model.values[i] == 0) continue;
    std::vector<int32_t> coordinates = model.coordinatesOf(i);
    std::string bytes = model.bytes(model.values[i]);
    holap::Status status = writer.addCell(coordinates.data(), bytes.data());
    if (!status.ok()) return status.message;
  }
  holap::Status status = writer.write(path);
  return status.ok() ? std::string() : status.message;
}

}  // namespace fast_read_cubes
