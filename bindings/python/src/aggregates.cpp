#include "aggregates.h"

#include <algorithm>

#include "boxRead.h"
#include "read/readApi.h"

namespace holap_python {

void checkGroupArguments(const CubeHandle& cube, const std::vector<int32_t>& by, int threads) {
  for (size_t i = 0; i < by.size(); i++) {
    if (by[i] < 0 || by[i] >= cube.ndim())
      throw BindingError(ErrorKind::kInput, formatMessage("by: the cube has no dimension %d", by[i]));
    for (size_t j = 0; j < i; j++)
      if (by[j] == by[i])
        throw BindingError(ErrorKind::kInput, formatMessage("by: dimension %d is given twice", by[i]));
  }
  if (threads < 0) throw BindingError(ErrorKind::kInput, "threads must be 0 (chosen) or more");
}

namespace {

// No numeric cell is further from zero than 2^31, so a box of at most 2^32
// cells always has a sum that fits in 64 bits.
constexpr int64_t kCellsWithoutOverflow = int64_t{1} << 32;

// Cells the library reads as numbers: 1 to 4 bytes, and 8 (signed 64-bit).
bool numericCells(const HolapCube* cube) {
  const int32_t cellSize = holap::cubeGrid(cube).cellSize;
  return cellSize <= 4 || cellSize == 8;
}

bool sumMayOverflow(const HolapCube* cube, const Box& box) {
  if (holap::cubeGrid(cube).cellSize == 8) return true;  // two cells may pass 64 bits
  int64_t cells = 1;
  for (size_t d = 0; d < box.low.size(); d++) {
    cells *= box.high[d] - box.low[d] + 1;
    if (cells > kCellsWithoutOverflow) return true;
  }
  return false;
}

// A failed box query of the library, told apart by its status and what the
// binding already knows: the binding has checked the box, the grouping
// dimensions and the thread count, so ERR_FAIL means cells that are not
// numbers, a system call that failed (a worker thread that could not
// start), a sum past 64 bits or a chunk that cannot be read. Only the last
// is the file's fault; the overflow, possible only on very large boxes, is
// ruled out by a walk over the box's stored chunks.
// A count never overflows, so its ERR_FAIL on numeric cells is the file's
// fault unless a system call failed.
[[noreturn]] void failBoxQuery(const HolapCube* cube, const Box& box, int status, bool summed = true) {
  std::string text = lastErrorText("the box query failed");
  ErrorKind kind = ErrorKind::kGeneral;
  if (status == ERR_DIM_RANGE)
    kind = ErrorKind::kCoordinate;
  else if (status == ERR_FAIL && numericCells(cube) && !lastErrorWasSystem() &&
           (!summed || !sumMayOverflow(cube, box) || boxHasUnreadableChunk(cube, box)))
    kind = ErrorKind::kFile;
  throw BindingError(kind, text);
}

GroupTotals totalsOf(const HolapBoxAggregate* groups, size_t count) {
  GroupTotals totals;
  totals.count.reserve(count);
  totals.sum.reserve(count);
  totals.minimum.reserve(count);
  totals.maximum.reserve(count);
  for (size_t g = 0; g < count; g++) {
    totals.count.push_back(groups[g].count);
    totals.sum.push_back(groups[g].sum);
    totals.minimum.push_back(groups[g].minimum);
    totals.maximum.push_back(groups[g].maximum);
  }
  return totals;
}

}  // namespace

GroupTotals aggregateBox(const HolapCube* cube, const Box& box, const std::vector<int>& by, int threads) {
  if (by.empty()) {
    HolapBoxAggregate total{};
    int status = holapBoxAggregateThreaded(cube, box.low.data(), box.high.data(), threads, &total);
    if (status != STATUS_OK) failBoxQuery(cube, box, status);
    return totalsOf(&total, 1);
  }
  std::vector<int32_t> dimensions(by.begin(), by.end());
  int64_t groupCount = 1;
  for (int d : by) groupCount *= box.high[d] - box.low[d] + 1;
  std::vector<HolapBoxAggregate> groups(static_cast<size_t>(groupCount));
  int status = holapBoxGroupBy(cube, box.low.data(), box.high.data(), static_cast<int>(dimensions.size()),
                               dimensions.data(), threads, groupCount, groups.data());
  if (status != STATUS_OK) failBoxQuery(cube, box, status);
  return totalsOf(groups.data(), groups.size());
}

int64_t countBox(const HolapCube* cube, const Box& box, int threads) {
  int64_t count = 0;
  int status = holapBoxCount(cube, box.low.data(), box.high.data(), threads, &count);
  if (status != STATUS_OK) failBoxQuery(cube, box, status, false);
  return count;
}

std::optional<std::vector<uint64_t>> storedBlocksIn(const HolapCube* cube, const Box& box,
                                                    const std::vector<int64_t>& blockChunks) {
  const holap::CubeGrid& grid = holap::cubeGrid(cube);
  const int n = grid.numDimensions;
  std::vector<int64_t> lowChunk(static_cast<size_t>(n)), highChunk(static_cast<size_t>(n));
  std::vector<int64_t> blocksAlong(static_cast<size_t>(n));
  int64_t first = 0, last = 0;
  for (int d = 0; d < n; d++) {
    lowChunk[d] = box.low[d] / grid.chunkSizes[d];
    highChunk[d] = box.high[d] / grid.chunkSizes[d];
    first += lowChunk[d] * grid.chunkStride[d];
    last += highChunk[d] * grid.chunkStride[d];
    blocksAlong[d] = (grid.chunksAlong[d] + blockChunks[d] - 1) / blockChunks[d];
  }
  holap::StoredChunks stored(cube, static_cast<uint32_t>(first), static_cast<uint32_t>(last));
  if (!stored.status().ok()) return std::nullopt;
  // Chunks come in chunk order, so a block's chunks come in runs: a number
  // is kept once a run, and the kept ones are made unique whenever they
  // have doubled, so they stay within twice the blocks found.
  std::vector<uint64_t> blocks;
  size_t unique = 0;
  auto compact = [&] {
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    unique = blocks.size();
  };
  holap::ChunkLocation location;
  while (stored.next(&location)) {
    int64_t rest = location.chunkNum;
    uint64_t block = 0;
    bool inside = true;
    for (int d = 0; d < n && inside; d++) {
      int64_t along = rest / grid.chunkStride[d];
      rest %= grid.chunkStride[d];
      inside = along >= lowChunk[d] && along <= highChunk[d];
      block = block * static_cast<uint64_t>(blocksAlong[d]) + static_cast<uint64_t>(along / blockChunks[d]);
    }
    if (!inside || (!blocks.empty() && blocks.back() == block)) continue;
    blocks.push_back(block);
    if (blocks.size() >= std::max<size_t>(2 * unique, 1 << 16)) compact();
  }
  if (!stored.status().ok()) return std::nullopt;
  compact();
  return blocks;
}

}  // namespace holap_python
