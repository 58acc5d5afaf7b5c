#include "writing.h"

#include <vector>

#include "errors.h"
#include "scan/scanApi.h"

namespace holap_python {

namespace {

// Cells are handed to the writer this many at a time, so that a dense
// array's coordinates never take more than a few megabytes at once.
constexpr size_t kCellsPerBatch = size_t{1} << 18;

void requireSoundShape(const holap::CubeShape& shape) {
  holap::Status shaped = holap::checkShape(shape);
  if (!shaped.ok()) throw BindingError(ErrorKind::kInput, "invalid cube shape: " + shaped.message);
}

std::string describeCoordinates(const int32_t* coordinates, size_t n) {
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
  const size_t n = shape.dimensionSizes.size();
  const int32_t cellSize = shape.cellSize;
  holap::CubeWriter writer(shape);
  std::vector<int32_t> coordinates;
  std::vector<unsigned char> values;
  size_t batched = 0;
  auto flush = [&] {
    check(writer.addRows(holap::CellRows{coordinates.data(), values.data(), batched}), path);
    coordinates.clear();
    values.clear();
    batched = 0;
  };
  int64_t total = 1;
  for (int32_t size : shape.dimensionSizes) total *= size;
  std::vector<int32_t> position(n, 0);
  for (int64_t i = 0; i < total; i++) {
    const unsigned char* cell = data + i * itemSize;
    if (!holap::isAllZero(cell, itemSize)) {
      if (itemSize != cellSize && !holap::isAllZero(cell + cellSize, itemSize - cellSize))
        throw BindingError(ErrorKind::kInput, "the value at " + describeCoordinates(position.data(), n) +
                                                  " does not fit a cell of " + std::to_string(cellSize) + " bytes");
      coordinates.insert(coordinates.end(), position.begin(), position.end());
      values.insert(values.end(), cell, cell + cellSize);
      if (++batched == kCellsPerBatch) flush();
    }
    for (size_t d = n; d-- > 0;) {
      if (++position[d] < shape.dimensionSizes[d]) break;
      position[d] = 0;
    }
  }
  flush();
  check(writer.write(path), path);
}

void writeCells(const std::string& path, const holap::CubeShape& shape, const int32_t* coordinates,
                const unsigned char* values, size_t count) {
  requireSoundShape(shape);
  const size_t n = shape.dimensionSizes.size();
  for (size_t r = 0; r < count; r++)
    for (size_t d = 0; d < n; d++) {
      int32_t c = coordinates[r * n + d];
      if (c < 0 || c >= shape.dimensionSizes[d])
        throw BindingError(ErrorKind::kCoordinate,
                           formatMessage("cell %zu: coordinate %d of dimension %zu is outside 0 to %d", r, c, d,
                                         shape.dimensionSizes[d] - 1));
    }
  check(holap::writeCube(path, shape, holap::CellRows{coordinates, values, count}), path);
}

}  // namespace holap_python
