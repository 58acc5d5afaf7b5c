/* The shape of a cube as the encoders compute with it: sizes, extents and
 * chunk counts as unsigned numbers, with the divisions that chunk order
 * takes done by multiplication. The writer builds it from a checked shape;
 * the chunk encoder lays payloads out over it. */
#ifndef HOLAP_CHUNK_GEOMETRY_H
#define HOLAP_CHUNK_GEOMETRY_H

#include <stdint.h>

#include <vector>

namespace holap {
namespace detail {
// Division of numbers below 2^31 by a fixed divisor, as one multiplication
// and one shift: the multiplier is 2^(31 + l) / divisor rounded up, with
// 2^l the least power of two not below the divisor, which makes the
// quotient exact for every such number.
class FastDivisor {
 public:
  FastDivisor() : FastDivisor(1) {}
  explicit FastDivisor(uint32_t divisor) : divisor_(divisor) {
    int l = 0;
    while ((uint64_t{1} << l) < divisor) l++;
    shift_ = 31 + l;
    multiplier_ = ((uint64_t{1} << shift_) + divisor - 1) / divisor;
  }
  uint32_t divisor() const { return divisor_; }
  uint32_t quotient(uint32_t n) const { return static_cast<uint32_t>((n * multiplier_) >> shift_); }

 private:
  uint32_t divisor_;
  int shift_;
  uint64_t multiplier_;
};

// The shape in the form the writer computes with; built by checkShape's checks.
struct Geometry {
  int numDimensions = 0;
  int32_t cellSize = 0;
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> extents;
  std::vector<uint32_t> chunksAlong;  // chunks along each dimension
  std::vector<FastDivisor> byExtent;
  std::vector<FastDivisor> byChunksAlong;
  uint64_t chunkCount = 0;
  uint64_t cellsPerChunk = 0;
};
}  // namespace detail
}  // namespace holap

#endif
