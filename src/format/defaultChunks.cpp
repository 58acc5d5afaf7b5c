#include "format/defaultChunks.h"

#include <math.h>

#include <algorithm>
#include <numeric>

namespace holap {

namespace {

// How far from the ideal extent of a dimension a chosen extent is: the
// ratio of the larger to the smaller, 1 when they are equal. A quotient of
// two doubles, so the same inputs give the same answer everywhere.
double distance(double extent, double ideal) { return extent >= ideal ? extent / ideal : ideal / extent; }

// An extent that divides the dimension is taken when it lies within this
// ratio of the ideal: the chunk stays near its size in bytes, and the
// dimension has no edge chunk sticking out.
constexpr double kDivisorReach = 1.4142135623730951;  // sqrt(2)

// The extent for a dimension of `size` cells whose ideal extent is `ideal`
// (at least 1): the whole dimension when it is no longer than the ideal;
// else the divisor of the size nearest the ideal within kDivisorReach;
// else the power of two nearest the ideal, whose chunks align with the
// kernels' vectors and the pages. Ties go to the smaller extent.
int32_t extentFor(int32_t size, double ideal) {
  if (static_cast<double>(size) <= ideal) return size;
  // ideal < size <= INT32_MAX and ideal <= kDefaultChunkBytes, so both
  // bounds fit an int32_t.
  const int32_t lowest = std::max<int32_t>(1, static_cast<int32_t>(ceil(ideal / kDivisorReach)));
  const int32_t highest = std::min<int32_t>(size, static_cast<int32_t>(floor(ideal * kDivisorReach)));
  int32_t best = 0;
  for (int32_t extent = lowest; extent <= highest; extent++) {
    if (size % extent != 0) continue;
    if (best == 0 || distance(extent, ideal) < distance(best, ideal)) best = extent;
  }
  if (best != 0) return best;
  int32_t below = 1;
  while (static_cast<double>(below) * 2 <= ideal) below *= 2;
  const int32_t above = below * 2;
  best = distance(above, ideal) < distance(below, ideal) ? above : below;
  return std::min(size, best);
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
    extents[d] = std::max<int32_t>(1, extentFor(sizes[d], ideal));
    left = std::max(1.0, left / static_cast<double>(extents[d]));
  }
  return extents;
}

}  // namespace holap
