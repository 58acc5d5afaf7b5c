#include "aggregates.h"

#include "holapBox.h"
#include "reports.h"

namespace holap_python {

namespace {

// A failed box query of the library: a chunk it could not read is the
// file's fault, anything else (a cell size that is not a number, a sum past
// 64 bits, memory) the query's.
[[noreturn]] void failBoxQuery(int status) {
  std::string text = takeReportText("the box query failed");
  ErrorKind kind = ErrorKind::kGeneral;
  if (status == ERR_DIM_RANGE)
    kind = ErrorKind::kCoordinate;
  else if (status == ERR_FAIL && text.find(" is unreadable ") != std::string::npos)
    kind = ErrorKind::kFile;
  throw BindingError(kind, text);
}

GroupTotals totalsOf(const HolapBoxAggregate* groups, size_t count) {
  GroupTotals totals;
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
  clearReports();
  if (by.empty()) {
    HolapBoxAggregate total{};
    int status = holapBoxAggregateThreaded(cube, box.low.data(), box.high.data(), threads, &total);
    if (status != STATUS_OK) failBoxQuery(status);
    return totalsOf(&total, 1);
  }
  std::vector<int32_t> dimensions(by.begin(), by.end());
  int64_t groupCount = 1;
  for (int d : by) groupCount *= box.high[d] - box.low[d] + 1;
  std::vector<HolapBoxAggregate> groups(static_cast<size_t>(groupCount));
  int status = holapBoxGroupBy(cube, box.low.data(), box.high.data(), static_cast<int>(dimensions.size()),
                               dimensions.data(), threads, groupCount, groups.data());
  if (status != STATUS_OK) failBoxQuery(status);
  return totalsOf(groups.data(), groups.size());
}

}  // namespace holap_python
