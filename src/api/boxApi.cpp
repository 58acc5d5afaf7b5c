// The entry points of holap/box.h: aggregates, group-bys and slices over a
// box. Each failure is reported once (EntryReports) and kept as the thread's
// last error.
#include "holap/box.h"

#include "read/holapBox.h"
#include "util/holapStatus.h"

int holapBoxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxAggregate* result) {
  holap::EntryReports reports("holapBoxAggregate");
  return reports.finish(holap::boxAggregate(cube, low, high, result));
}

int holapBoxAggregateThreaded(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads,
                              HolapBoxAggregate* result) {
  holap::EntryReports reports("holapBoxAggregateThreaded");
  return reports.finish(holap::boxAggregateThreaded(cube, low, high, threads, result));
}

int holapBoxGroupBy(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                    const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  holap::EntryReports reports("holapBoxGroupBy");
  return reports.finish(
      holap::boxGroupBy(cube, low, high, groupDimensionCount, groupDimensions, threads, groupCount, groups));
}

int holapBoxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxCellCallback callback,
                  void* userData) {
  holap::EntryReports reports("holapBoxSlice");
  return reports.finish(holap::boxSlice(cube, low, high, callback, userData));
}

int holapBoxSliceToArray(const HolapCube* cube, const int32_t* low, const int32_t* high, int64_t capacity,
                         int32_t* coordinatesOut, int64_t* valuesOut, int64_t* found) {
  holap::EntryReports reports("holapBoxSliceToArray");
  return reports.finish(holap::boxSliceToArray(cube, low, high, capacity, coordinatesOut, valuesOut, found));
}
