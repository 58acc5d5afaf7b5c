/*
 * Gathers the stored cells of an in-memory dataset into two flat arrays, coordinates and value
 * bytes, hands both to the library's writer and times that call alone. Cells holding 0 are skipped
 * as not stored. A failed write ends the process through fail(), so a returned time belongs to a
 * write that reported success.
 */
#include "benchCubeFile.h"

#include "format/holapFormat.h"
#include "write/holapWriter.h"

namespace bench {

double buildHolapCube(const Dataset& data, const std::string& path) {
  // The rows as a caller holds them: every stored cell in row-major order,
  // its coordinates and its four little-endian bytes.
  const int dimensions = data.shape.numDimensions();
  std::vector<int32_t> coordinates;
  std::vector<unsigned char> values;
  coordinates.reserve(static_cast<size_t>(data.stored) * dimensions);
  values.reserve(static_cast<size_t>(data.stored) * 4);
  std::vector<int32_t> cell(dimensions);
  for (size_t i = 0; i < data.cells.size(); i++) {
    if (!data.cells[i]) continue;
    data.coordinatesOf(static_cast<int64_t>(i), cell.data());
    coordinates.insert(coordinates.end(), cell.begin(), cell.end());
    values.resize(values.size() + 4);
    encodeFixed32(&values[values.size() - 4], data.cells[i]);
  }
  holap::CubeShape shape{data.shape.sizes, data.shape.chunks, data.shape.cellSize};
  holap::CellRows rows;
  // These pointers are taken after the last insertion, since a growing vector may move its
  // storage.
  rows.coordinates = coordinates.data();
  rows.values = values.data();
  rows.count = static_cast<size_t>(data.stored);

  int64_t start = nowNs();
  holap::Status status = holap::writeCube(path, shape, rows);
  double seconds = (nowNs() - start) / 1e9;
  if (!status.ok()) fail("the writer failed on " + path + ": " + status.message);
  return seconds;
}

}  // namespace bench
