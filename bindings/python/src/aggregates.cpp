#include "aggregates.h"

#include <string.h>

#include <algorithm>
#include <thread>

#include "boxRead.h"
#include "holapBox.h"
#include "reports.h"
#include "threads.h"

namespace holap_python {

namespace {

constexpr int kChunksPerAutomaticThread = 16;
constexpr int kMostThreads = 256;

// A failed box query of the library: a chunk it could not read is the
// file's fault, anything else (a sum past 64 bits, memory) the query's.
[[noreturn]] void failBoxQuery(int status) {
  std::string text = takeReportText("the box query failed");
  ErrorKind kind = ErrorKind::kGeneral;
  if (status == ERR_DIM_RANGE)
    kind = ErrorKind::kCoordinate;
  else if (status == ERR_FAIL && text.find(" is unreadable ") != std::string::npos)
    kind = ErrorKind::kFile;
  throw BindingError(kind, text);
}

class Totals {
 public:
  explicit Totals(size_t groups) : count_(groups, 0), sum_(groups, 0), minimum_(groups, 0), maximum_(groups, 0) {}

  // False when the group's sum leaves 64 bits.
  bool add(size_t group, int64_t count, int64_t sum, int64_t minimum, int64_t maximum) {
    if (count == 0) return true;
    if (__builtin_add_overflow(sum_[group], sum, &sum_[group])) return false;
    if (count_[group] == 0 || minimum < minimum_[group]) minimum_[group] = minimum;
    if (count_[group] == 0 || maximum > maximum_[group]) maximum_[group] = maximum;
    count_[group] += count;
    return true;
  }

  bool merge(const Totals& other) {
    for (size_t g = 0; g < count_.size(); g++)
      if (!add(g, other.count_[g], other.sum_[g], other.minimum_[g], other.maximum_[g])) return false;
    return true;
  }

  GroupTotals take() { return GroupTotals{std::move(count_), std::move(sum_), std::move(minimum_), std::move(maximum_)}; }

 private:
  std::vector<int64_t> count_, sum_, minimum_, maximum_;
};

const char* const kSumOverflow = "the sum of the box does not fit in 64 bits";

// The whole part in one group, through the library's aggregate.
void aggregatePart(const HolapCube* cube, const Box& part, Totals& totals) {
  clearReports();
  HolapBoxAggregate result{};
  int status = holapBoxAggregate(cube, part.low.data(), part.high.data(), &result);
  if (status != STATUS_OK) failBoxQuery(status);
  if (!totals.add(0, result.count, result.sum, result.minimum, result.maximum))
    throw BindingError(ErrorKind::kGeneral, kSumOverflow);
}

// Groups along `by`, through the library's slice.
struct GroupSlice {
  const Box& box;
  const std::vector<int>& by;
  const std::vector<int64_t>& groupStride;
  Totals& totals;
  bool overflow = false;
};

int addToGroup(void* userData, const int32_t* coordinates, int64_t value) {
  auto& slice = *static_cast<GroupSlice*>(userData);
  size_t group = 0;
  for (size_t i = 0; i < slice.by.size(); i++) {
    int d = slice.by[i];
    group += static_cast<size_t>((coordinates[d] - slice.box.low[d]) * slice.groupStride[i]);
  }
  if (!slice.totals.add(group, 1, value, value, value)) {
    slice.overflow = true;
    return 1;
  }
  return 0;
}

void groupPart(const HolapCube* cube, const Box& box, const Box& part, const std::vector<int>& by,
               const std::vector<int64_t>& groupStride, Totals& totals) {
  clearReports();
  GroupSlice slice{box, by, groupStride, totals};
  int status = holapBoxSlice(cube, part.low.data(), part.high.data(), addToGroup, &slice);
  if (status != STATUS_OK) failBoxQuery(status);
  if (slice.overflow) throw BindingError(ErrorKind::kGeneral, kSumOverflow);
}

}  // namespace

int threadsFor(int threads, int64_t chunks) {
  if (threads > 0) return std::min(threads, kMostThreads);
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int64_t useful = std::max<int64_t>(1, chunks / kChunksPerAutomaticThread);
  return static_cast<int>(std::min<int64_t>({cores, useful, kMostThreads}));
}

GroupTotals aggregateBox(const HolapCube* cube, const Box& box, const std::vector<int>& by, int threads) {
  const holap::CubeGrid& grid = holap::cubeGrid(cube);
  if (grid.cellSize > 4)
    throw BindingError(ErrorKind::kGeneral,
                       formatMessage("cells of %d bytes are not numbers (aggregates need 1 to 4 bytes)", grid.cellSize));
  std::vector<int64_t> groupStride(by.size());
  size_t groups = 1;
  for (size_t i = by.size(); i-- > 0;) {
    groupStride[i] = static_cast<int64_t>(groups);
    groups *= static_cast<size_t>(box.high[by[i]] - box.low[by[i]] + 1);
  }
  std::vector<Box> parts = splitBox(grid, box, threadsFor(threads, chunksInBox(grid, box)));
  std::vector<Totals> partTotals(parts.size(), Totals(groups));
  runOnThreads(static_cast<int>(parts.size()), [&](int i) {
    if (by.empty())
      aggregatePart(cube, parts[i], partTotals[i]);
    else
      groupPart(cube, box, parts[i], by, groupStride, partTotals[i]);
  });
  for (size_t i = 1; i < parts.size(); i++)
    if (!partTotals[0].merge(partTotals[i])) throw BindingError(ErrorKind::kGeneral, kSumOverflow);
  return partTotals[0].take();
}

}  // namespace holap_python
