#include "aggregates.h"

#include "boxRead.h"
#include "read/readApi.h"

namespace holap_python {

namespace {

// No numeric cell is further from zero than 2^31, so a box of at most 2^32
// cells always has a sum that fits in 64 bits.
constexpr int64_t kCellsWithoutOverflow = int64_t{1} << 32;

bool sumMayOverflow(const Box& box) {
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
[[noreturn]] void failBoxQuery(const HolapCube* cube, const Box& box, int status) {
  std::string text = lastErrorText("the box query failed");
  ErrorKind kind = ErrorKind::kGeneral;
  if (status == ERR_DIM_RANGE)
    kind = ErrorKind::kCoordinate;
  else if (status == ERR_FAIL && holap::cubeGrid(cube).cellSize <= 4 && !lastErrorWasSystem() &&
           (!sumMayOverflow(box) || boxHasUnreadableChunk(cube, box)))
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

}  // namespace holap_python
