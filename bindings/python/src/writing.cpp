#include "writing.h"

#include <algorithm>
#include <vector>

#include "errors.h"
#include "scan/scanApi.h"

namespace holap_python {

void requireSoundShape(const holap::CubeShape& shape) {
  holap::Status shaped = holap::checkShape(shape);
  if (!shaped.ok()) throw BindingError(ErrorKind::kInput, "invalid cube shape: " + shaped.message);
}

namespace {

// Cells are handed to the writer this many at a time, so that a dense
// array's keys and values never take more than a few megabytes at once.
constexpr size_t kCellsPerBatch = size_t{1} << 18;

template <typename Coordinate>
std::string describeCoordinates(const std::vector<Coordinate>& coordinates, size_t n) {
  std::string text = "(";
  for (size_t d = 0; d < n; d++) text += (d ? ", " : "") + std::to_string(coordinates[d]);
  return text + ")";
}

void check(const holap::Status& status, const std::string& path) {
  if (status.ok()) return;
  ErrorKind kind = status.code == ERR_NOMEM ? ErrorKind::kGeneral : ErrorKind::kFile;
  throw BindingError(kind, path + ": " + status.message, 0, path);
}

}  // namespace

void writeDense(const std::string& path, const holap::CubeShape& shape, const unsigned char* data, int32_t itemSize) {
  requireSoundShape(shape);
  // The cells go to the writer chunk by chunk, in the order the file holds
  // them, so that it keeps no more than the chunk it gathers: the memory
  // besides the array is a batch of cells, whatever the array's size.
  const size_t n = shape.dimensionSizes.size();
  const int32_t cellSize = shape.cellSize;
  std::vector<int64_t> size(n), extentOf(n), arrayStride(n), offsetStride(n);
  for (size_t d = 0; d < n; d++) {
    size[d] = shape.dimensionSizes[d];
    extentOf[d] = shape.chunkSizes[d];
  }
  arrayStride[n - 1] = offsetStride[n - 1] = 1;
  for (size_t d = n - 1; d-- > 0;) {
    arrayStride[d] = arrayStride[d + 1] * size[d + 1];
    offsetStride[d] = offsetStride[d + 1] * extentOf[d + 1];
  }
  const uint64_t cellsPerChunk = static_cast<uint64_t>(offsetStride[0] * extentOf[0]);
  holap::SortedCubeWriter writer(shape);
  check(writer.open(path), path);
  std::vector<uint64_t> keys;
  std::vector<unsigned char> values;
  auto flush = [&] {
    check(writer.add(keys.data(), values.data(), keys.size()), path);
    keys.clear();
    values.clear();
  };
  std::vector<int64_t> chunkAt(n, 0), origin(n), extent(n), within(n), position(n);
  for (uint64_t chunkNumber = 0;; chunkNumber++) {
    for (size_t d = 0; d < n; d++) {
      origin[d] = chunkAt[d] * extentOf[d];
      extent[d] = std::min(extentOf[d], size[d] - origin[d]);
      within[d] = 0;
    }
    // The rows of the chunk along the last dimension, each contiguous in the array.
    for (;;) {
      int64_t at = origin[n - 1], offset = 0;
      for (size_t d = 0; d + 1 < n; d++) {
        at += (origin[d] + within[d]) * arrayStride[d];
        offset += within[d] * offsetStride[d];
      }
      const unsigned char* row = data + at * itemSize;
      for (int64_t j = 0; j < extent[n - 1]; j++) {
        const unsigned char* cell = row + j * itemSize;
        if (holap::isAllZero(cell, itemSize)) continue;
        if (itemSize != cellSize && !holap::isAllZero(cell + cellSize, itemSize - cellSize)) {
          for (size_t d = 0; d < n; d++) position[d] = static_cast<int32_t>(origin[d] + within[d]);
          position[n - 1] = static_cast<int32_t>(origin[n - 1] + j);
          throw BindingError(ErrorKind::kInput, "the value at " + describeCoordinates(position, n) +
                                                    " does not fit a cell of " + std::to_string(cellSize) + " bytes");
        }
        keys.push_back(chunkNumber * cellsPerChunk + static_cast<uint64_t>(offset + j));
        values.insert(values.end(), cell, cell + cellSize);
        if (keys.size() == kCellsPerBatch) flush();
      }
      size_t d = n - 1;
      while (d-- > 0 && ++within[d] == extent[d]) within[d] = 0;
      if (d == SIZE_MAX) break;  // every row of the chunk
    }
    size_t d = n;
    while (d-- > 0 && ++chunkAt[d] * extentOf[d] >= size[d]) chunkAt[d] = 0;
    if (d == SIZE_MAX) break;  // every chunk
  }
  flush();
  check(writer.commit(), path);
}

SortedCells::SortedCells(std::string path, holap::CubeShape shape) : path_(std::move(path)), writer_(shape) {
  requireSoundShape(shape);
  keySpace_ = 1;
  for (size_t d = 0; d < shape.dimensionSizes.size(); d++) {
    const uint64_t extent = static_cast<uint64_t>(shape.chunkSizes[d]);
    keySpace_ *= (static_cast<uint64_t>(shape.dimensionSizes[d]) + extent - 1) / extent * extent;
  }
  check(writer_.open(path_), path_);
}

void SortedCells::add(const uint64_t* keys, const unsigned char* values, size_t count) {
  if (count > 0 && keys[count - 1] >= keySpace_)
    throw BindingError(ErrorKind::kCoordinate, "a cell lies outside the cube");
  check(writer_.add(keys, values, count), path_);
}

void SortedCells::commit() { check(writer_.commit(), path_); }

}  // namespace holap_python
