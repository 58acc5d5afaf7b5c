// The entry points of holap/box.h: aggregates, group-bys and slices over a
// box. Each checks its arguments, reports a failure once and keeps it as the
// thread's last error (entryGuard.h). Their reads of the mapping run under
// the SIGBUS guard (holap/guard.h), as the cube's queries do, and each
// answer is checked at its end against the file's identity taken at the
// open (holap::unchangedAnswer).
#include "holap/box.h"

#include <utility>

#include "api/entryGuard.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "util/holapStatus.h"

namespace {

// The cube and the box every box query needs.
holap::Status requireBox(const HolapCube* cube, const int32_t* low, const int32_t* high) {
  return holap::requirePointers({{"cube", cube}, {"low", low}, {"high", high}});
}

// The status of an aggregate answered into `answer`, checked against the
// file's identity; *result takes the answer only when it stands.
holap::Status keepAnswer(const HolapCube* cube, holap::Status answered, const HolapBoxAggregate& answer,
                         HolapBoxAggregate* result) {
  holap::Status status = holap::unchangedAnswer(cube, std::move(answered));
  if (status.ok()) *result = answer;
  return status;
}

}  // namespace

int holapBoxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxAggregate* result) {
  return holap::runEntry("holapBoxAggregate", [&] {
    holap::Status arguments = requireBox(cube, low, high);
    if (arguments.ok()) arguments = holap::requirePointers({{"result", result}});
    if (!arguments.ok()) return arguments;
    HolapBoxAggregate answer = *result;
    return keepAnswer(cube, holap::readGuarded(cube, [&] { return holap::boxAggregate(cube, low, high, &answer); }),
                      answer, result);
  });
}

int holapBoxAggregateThreaded(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads,
                              HolapBoxAggregate* result) {
  return holap::runEntry("holapBoxAggregateThreaded", [&] {
    holap::Status arguments = requireBox(cube, low, high);
    if (arguments.ok()) arguments = holap::requirePointers({{"result", result}});
    // A negative thread count is refused beneath, where the Python package's calls meet it too.
    if (!arguments.ok()) return arguments;
    HolapBoxAggregate answer = *result;
    return keepAnswer(
        cube, holap::readGuarded(cube, [&] { return holap::boxAggregateThreaded(cube, low, high, threads, &answer); }),
        answer, result);
  });
}

int holapBoxCount(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads, int64_t* count) {
  return holap::runEntry("holapBoxCount", [&] {
    holap::Status arguments = requireBox(cube, low, high);
    if (arguments.ok()) arguments = holap::requirePointers({{"count", count}});
    if (!arguments.ok()) return arguments;
    int64_t answer = 0;
    holap::Status status = holap::unchangedAnswer(cube, holap::boxCount(cube, low, high, threads, &answer));
    if (status.ok()) *count = answer;
    return status;
  });
}

int holapBoxGroupBy(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                    const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  return holap::runEntry("holapBoxGroupBy", [&] {
    holap::Status arguments = requireBox(cube, low, high);
    if (arguments.ok()) arguments = holap::requireNotNegative("groupDimensionCount", groupDimensionCount);
    if (arguments.ok()) arguments = holap::requireNotNegative("groupCount", groupCount);
    // The counts' other bounds (at least one group dimension, as many groups
    // as the box has) are checked beneath against the cube.
    if (arguments.ok() && groupDimensionCount > 0)
      arguments = holap::requirePointers({{"groupDimensions", groupDimensions}});
    if (arguments.ok()) arguments = holap::requirePointers({{"groups", groups}});
    if (!arguments.ok()) return arguments;
    return holap::unchangedAnswer(cube, holap::readGuarded(cube, [&] {
                                    return holap::boxGroupBy(cube, low, high, groupDimensionCount, groupDimensions,
                                                             threads, groupCount, groups);
                                  }));
  });
}

int holapBoxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxCellCallback callback,
                  void* userData) {
  return holap::runEntry("holapBoxSlice", [&] {
    holap::Status arguments = requireBox(cube, low, high);
    if (arguments.ok() && !callback) arguments = holap::requirePointers({{"callback", nullptr}});
    if (!arguments.ok()) return arguments;
    return holap::unchangedAnswer(
        cube, holap::readGuarded(cube, [&] { return holap::boxSlice(cube, low, high, callback, userData); }));
  });
}

int holapBoxSliceToArray(const HolapCube* cube, const int32_t* low, const int32_t* high, int64_t capacity,
                         int32_t* coordinatesOut, int64_t* valuesOut, int64_t* found) {
  return holap::runEntry("holapBoxSliceToArray", [&] {
    holap::Status arguments = requireBox(cube, low, high);
    if (arguments.ok()) arguments = holap::requireNotNegative("capacity", capacity);
    // Arrays of no room may be null: the call then only counts.
    if (arguments.ok() && capacity > 0)
      arguments = holap::requirePointers({{"coordinatesOut", coordinatesOut}, {"valuesOut", valuesOut}});
    if (arguments.ok()) arguments = holap::requirePointers({{"found", found}});
    if (!arguments.ok()) return arguments;
    return holap::unchangedAnswer(cube, holap::readGuarded(cube, [&] {
                                    return holap::boxSliceToArray(cube, low, high, capacity, coordinatesOut, valuesOut,
                                                                  found);
                                  }));
  });
}
