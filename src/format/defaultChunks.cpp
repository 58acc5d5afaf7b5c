#include "format/defaultChunks.h"

#include <math.h>

#include <algorithm>
#include <numeric>

namespace holap {

namespace {

// Half to even, whatever the floating-point rounding mode: the extents
// depend on nothing but the shape.
double roundHalfToEven(double x) {
  double below = floor(x);
  double fraction = x - below;
  if (fraction > 0.5) return below + 1;
  if (fraction < 0.5) return below;
  return fmod(below, 2.0) == 0 ? below : below + 1;
}

}  // namespace

std::vector<int32_t> defaultChunks(const std::vector<int32_t>& sizes, int32_t cellSize) {
  const size_t n = sizes.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });
  // Cells still to place among the dimensions left; never below one.
  double left = std::max(1.0, static_cast<double>(kDefaultChunkBytes) / static_cast<double>(cellSize));
  std::vector<int32_t> extents(n, 1);
  for (size_t placed = 0; placed < n; placed++) {
    const size_t d = order[placed];
    const double ideal = pow(left, 1.0 / static_cast<double>(n - placed));
    // ideal <= kDefaultChunkBytes, so the rounded value fits an int32_t.
    const double rounded = roundHalfToEven(ideal);
    extents[d] = std::max<int32_t>(1, std::min<int32_t>(sizes[d], static_cast<int32_t>(rounded)));
    left = std::max(1.0, left / static_cast<double>(extents[d]));
  }
  return extents;
}

}  // namespace holap
