// Temporary brute-force stand-ins for the measure reads, until they land on
// their branch.
#include <string.h>

#include <algorithm>

#include "boxRead.h"
#include "read/readApi.h"

namespace holap {

// The index must be below the number of measures, as it goes into schema.measures unchecked.
MeasureField measureField(const Schema& schema, size_t index) {
  return MeasureField{schema.measures[index].type, measureOffset(schema, index), schema.measures[index].scale};
}

namespace {
// A cell passes when, in each dimension with ranges, its coordinate lies in at least one of them,
// both ends included. A dimension with an empty list, or past the end of the lists, is
// unrestricted: with the one list {[2, 4]} on a 2-D cube, (3, 9) passes and (5, 9) does not.
bool selected(const CoordinateSelection& selection, const int32_t* at, int n) {
  for (int d = 0; d < n && d < static_cast<int>(selection.ranges.size()); d++) {
    if (selection.ranges[d].empty()) continue;
    bool in = false;
    for (auto& [lo, hi] : selection.ranges[d]) in = in || (at[d] >= lo && at[d] <= hi);
    if (!in) return false;
  }
  return true;
}
}  // namespace

// Collects over a box spanning the whole cube and filters afterwards, so the cost follows the
// cube, not the selection. The pointers given to visit point into a local list and must not be
// kept after the call.
Status visitStoredCells(const HolapCube* cube, const CoordinateSelection& selection,
                        const std::function<bool(const int32_t*, const unsigned char*)>& visit) {
  const HolapFileHeader* header = holapCubeHeader(cube);
  const int n = header->numDimensions;
  holap_python::Box box;
  for (int d = 0; d < n; d++) {
    box.low.push_back(0);
    box.high.push_back(header->dimensionSizes[d] - 1);
  }
  holap_python::CellList cells = holap_python::collectCells(cube, box);
  for (size_t i = 0; i < cells.count; i++) {
    const int32_t* at = cells.coordinates.data() + i * n;
    // An unselected cell short-circuits past visit and the loop goes on; a false from visit ends
    // it early, still with a default Status.
    if (selected(selection, at, n) && !visit(at, cells.values.data() + i * header->cellSize)) break;
  }
  return Status{};
}

// Fills one group per combination of kept coordinates of byDimensions, the last listed varying
// fastest. Groups that no cell reaches keep a count of 0, and an empty byDimensions gives a single
// total.
Status aggregateMeasure(const HolapCube* cube, const CoordinateSelection& selection,
                        const std::vector<int32_t>& byDimensions, const MeasureField& field, int,
                        std::vector<MeasureFigures>* groups) {
  const HolapFileHeader* header = holapCubeHeader(cube);
  const int n = header->numDimensions;
  // kept coordinates of each dimension, ascending
  std::vector<std::vector<int32_t>> kept(n);
  for (int d = 0; d < n; d++) {
    if (d < static_cast<int>(selection.ranges.size()) && !selection.ranges[d].empty()) {
      // Ranges must come ascending and disjoint, since the binary search below needs a sorted list
      // without repeats.
      for (auto& [lo, hi] : selection.ranges[d])
        for (int32_t c = lo; c <= hi; c++) kept[d].push_back(c);
    } else {
      for (int32_t c = 0; c < header->dimensionSizes[d]; c++) kept[d].push_back(c);
    }
  }
  size_t count = 1;
  for (int32_t d : byDimensions) count *= kept[d].size();
  groups->assign(count, MeasureFigures{});
  return visitStoredCells(cube, selection, [&](const int32_t* at, const unsigned char* cell) {
    size_t g = 0;
    for (int32_t d : byDimensions) {
      size_t pos = std::lower_bound(kept[d].begin(), kept[d].end(), at[d]) - kept[d].begin();
      // Mixed-radix index: with 3 and 4 kept coordinates, positions 2 and 1 give 2 * 4 + 1 = 9 of
      // 12 groups.
      g = g * kept[d].size() + pos;
    }
    MeasureFigures& f = (*groups)[g];
    const unsigned char* p = cell + field.offset;
    // Wide enough for both int64 and uint64 values.
    __int128 v = 0;
    double r = 0;
    bool real = false;
    switch (field.type) {
// Copied with memcpy because a field's offset in the cell need not be aligned. A kDecimal is taken
// as its stored integer, without applying field.scale.
#define CASE(T, C)           \
  case MeasureType::T: {     \
    C x;                     \
    memcpy(&x, p, sizeof x); \
    v = x;                   \
    break;                   \
  }
      CASE(kInt8, int8_t)
      CASE(kInt16, int16_t)
      CASE(kInt32, int32_t)
      CASE(kInt64, int64_t)
      CASE(kUInt8, uint8_t)
      CASE(kUInt16, uint16_t)
      CASE(kUInt32, uint32_t)
      CASE(kUInt64, uint64_t)
      CASE(kDecimal, int64_t)
#undef CASE
      case MeasureType::kFloat32: {
        float x;
        memcpy(&x, p, sizeof x);
        r = x;
        real = true;
        break;
      }
      case MeasureType::kFloat64: {
        memcpy(&r, p, sizeof r);
        real = true;
        break;
      }
    }
    // The first cell seeds the extremes; otherwise values 5 and 8 could report an initial 0 as
    // their minimum.
    if (f.count == 0) {
      f.min = f.max = v;
      f.realMin = f.realMax = r;
    }
    f.count++;
    if (real) {
      f.realSum += r;
      f.realMin = std::min(f.realMin, r);
      f.realMax = std::max(f.realMax, r);
    } else {
      f.sum += v;
      f.min = std::min(f.min, v);
      f.max = std::max(f.max, v);
    }
    return true;
  });
}

}  // namespace holap
