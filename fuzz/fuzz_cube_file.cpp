// The input as a ".holap" file: loaded as the catalog loads a cube, then
// queried by a spread of coordinates (corners, cells of the chunks that the
// page index names, pseudo-random and out-of-range ones) through the value
// query and through the fast read path, one cell at a time and in a batch,
// whose answers must agree.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzzSupport.h"
#include "holapCatalog.h"
#include "holapDataAccess.h"
#include "holapFastRead.h"
#include "utils.h"

namespace {

constexpr int kMaxQueries = 48;
// The value query rereads its pages every time (up to every data page of the
// file for one search), so it answers only the first of them.
constexpr size_t kValueQueries = 24;
// Cells wider than this are queried once only, so that one input stays fast.
constexpr int32_t kWideCell = 1 << 16;

[[noreturn]] void mismatch(const char* what) {
  fprintf(stderr, "fuzz_cube_file: %s\n", what);
  abort();
}

// A small deterministic generator, so that a crash reproduces.
struct Random {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
};

std::vector<std::vector<int32_t>> querySpread(const HolapFileHeader& header, uint64_t seed) {
  const int dims = header.numDimensions;
  std::vector<std::vector<int32_t>> queries;
  std::vector<int32_t> low(dims, 0), high(dims);
  for (int d = 0; d < dims; d++) high[d] = header.dimensionSizes[d] - 1;
  queries.push_back(low);
  queries.push_back(high);
  Random random{seed};
  // Cells of the chunks named by the page index, where the stored data lies.
  std::vector<int64_t> chunksAlong(dims);
  for (int d = 0; d < dims; d++)
    chunksAlong[d] = (header.dimensionSizes[d] + static_cast<int64_t>(header.chunkSizes[d]) - 1) / header.chunkSizes[d];
  for (int32_t k = 0; k < header.numDataPages && queries.size() < kValueQueries - 2; k++) {
    for (uint32_t delta : {0u, 1u}) {
      int64_t chunk = static_cast<uint32_t>(header.pageIndex[k]) + delta;
      std::vector<int32_t> cell(dims);
      for (int d = dims - 1; d >= 0; d--) {
        int64_t along = chunk % chunksAlong[d];
        chunk /= chunksAlong[d];
        int64_t coordinate = along * header.chunkSizes[d] + random.next() % header.chunkSizes[d];
        cell[d] = static_cast<int32_t>(std::min<int64_t>(coordinate, high[d]));
      }
      queries.push_back(cell);
    }
  }
  while (queries.size() < kMaxQueries) {
    std::vector<int32_t> cell(dims);
    for (int d = 0; d < dims; d++) {
      uint32_t pick = random.next();
      if (pick % 97 == 0) {
        cell[d] = pick % 2 ? -1 : header.dimensionSizes[d];  // out of range
      } else {
        cell[d] = static_cast<int32_t>(pick % static_cast<uint32_t>(header.dimensionSizes[d]));
      }
    }
    queries.push_back(cell);
  }
  return queries;
}

// The value query must leave the cell buffer alone unless it succeeds.
void queryValues(const HolapFileHeader& header, const std::vector<std::vector<int32_t>>& queries) {
  const size_t count = header.cellSize > kWideCell ? 1 : std::min(queries.size(), kValueQueries);
  std::vector<unsigned char> cell(static_cast<size_t>(header.cellSize) + 1);
  for (size_t i = 0; i < count; i++) {
    memset(cell.data(), 0xA5, cell.size());
    int status = getHOLAPValue(&header, queries[i].data(), cell.data());
    if (status != STATUS_OK && status != ERR_DIM_RANGE && status != ERR_FAIL) mismatch("unknown query status");
    if (cell.back() != 0xA5) mismatch("the query wrote past the cell");
    if (status != STATUS_OK)
      for (unsigned char byte : cell)
        if (byte != 0xA5) mismatch("a failed query wrote the cell");
  }
}

void queryFastPath(const std::string& path, const std::vector<std::vector<int32_t>>& queries, int32_t cellSize) {
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) return;
  const size_t count = cellSize > kWideCell ? 1 : queries.size();
  std::vector<unsigned char> cells(count * static_cast<size_t>(cellSize));
  std::vector<int> statuses(count);
  for (size_t i = 0; i < count; i++)
    statuses[i] = holapCubeGetCell(cube, queries[i].data(), cells.data() + i * cellSize);

  if (count > 1) {
    const int dims = holapCubeHeader(cube)->numDimensions;
    std::vector<int32_t> flat;
    for (size_t i = 0; i < count; i++) flat.insert(flat.end(), queries[i].begin(), queries[i].begin() + dims);
    std::vector<unsigned char> batchCells(cells.size());
    std::vector<int> batchStatuses(count);
    holapCubeGetCells(cube, static_cast<int64_t>(count), flat.data(), batchCells.data(), batchStatuses.data());
    for (size_t i = 0; i < count; i++) {
      if (batchStatuses[i] != statuses[i]) mismatch("a batch status differs from the point query's");
      if (statuses[i] == STATUS_OK &&
          memcmp(batchCells.data() + i * cellSize, cells.data() + i * cellSize, cellSize) != 0)
        mismatch("a batch cell differs from the point query's");
    }
  }
  holapCubeClose(cube);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::silenceReports();
  fuzz_support::MemoryFile file(data, size);
  HolapFileHeader* header = nullptr;
  if (holapFileOpenReadOnly(file.path().c_str(), &header) != STATUS_OK) return 0;

  uint64_t seed = size;
  for (size_t i = 0; i < size; i += 509) seed = seed * 31 + data[i];
  std::vector<std::vector<int32_t>> queries = querySpread(*header, seed);
  queryValues(*header, queries);
  queryFastPath(file.path(), queries, header->cellSize);
  holapFileClose(header);
  return 0;
}
