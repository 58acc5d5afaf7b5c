// The input as a cube shape and cells: written by the cube writer, then read
// back. The tool's scan must find the file sound and decode exactly the
// cells given; the value query and the fast read path must give every cell
// of the cube its value, zeros where none was given. Any difference aborts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "fuzzSupport.h"
#include "read/holapFastRead.h"
#include "scan/holapScan.h"
#include "util/utils.h"
#include "write/holapWriter.h"

namespace {

// Cubes stay small, so that every cell can be read back quickly.
constexpr int64_t kMaxCells = 1024;
constexpr int kMaxDimensions = 5;
constexpr int kMaxCellSize = 6;

[[noreturn]] void mismatch(const std::string& what) {
  fprintf(stderr, "fuzz_writer_roundtrip: %s\n", what.c_str());
  abort();
}

// A folder of this process's own for the written cubes, removed at exit; in
// memory where there is a memory file system, since every write syncs.
const std::string& cubePath() {
  static std::string folder;
  static std::string path;
  if (path.empty()) {
    for (const char* pattern : {"/dev/shm/holap-fuzz-XXXXXX", "/tmp/holap-fuzz-XXXXXX"}) {
      std::string candidate = pattern;
      if (mkdtemp(candidate.data())) {
        folder = candidate;
        break;
      }
    }
    if (folder.empty()) abort();
    path = folder + "/fuzz.holap";
    atexit([] {
      unlink(path.c_str());
      rmdir(folder.c_str());
    });
  }
  return path;
}

holap::CubeShape shapeFrom(fuzz_support::ByteReader& in) {
  holap::CubeShape shape;
  int dims = 1 + in.byte() % kMaxDimensions;
  int64_t cells = 1;
  int64_t gridCells = 1;  // cells of the chunk grid, edge chunks counted whole
  for (int d = 0; d < dims; d++) {
    int32_t size = 1 + in.byte() % 24;
    while (size > 1 && cells * size > kMaxCells) size /= 2;
    int32_t extent = 1 + in.byte() % (size + 3);  // may stick out past the cube
    auto covered = [&] { return (size + extent - 1) / extent * static_cast<int64_t>(extent); };
    while (extent > 1 && gridCells * covered() > 4 * kMaxCells) extent--;
    cells *= size;
    gridCells *= covered();
    shape.dimensionSizes.push_back(size);
    shape.chunkSizes.push_back(extent);
  }
  shape.cellSize = 1 + in.byte() % kMaxCellSize;
  return shape;
}

// Row-major position of a cell, last dimension fastest.
int64_t positionOf(const holap::CubeShape& shape, const std::vector<int32_t>& coordinates) {
  int64_t position = 0;
  for (size_t d = 0; d < coordinates.size(); d++) position = position * shape.dimensionSizes[d] + coordinates[d];
  return position;
}

std::vector<int32_t> coordinatesOf(const holap::CubeShape& shape, int64_t position) {
  std::vector<int32_t> coordinates(shape.dimensionSizes.size());
  for (size_t d = coordinates.size(); d-- > 0;) {
    coordinates[d] = static_cast<int32_t>(position % shape.dimensionSizes[d]);
    position /= shape.dimensionSizes[d];
  }
  return coordinates;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::silenceReports();
  fuzz_support::ByteReader in(data, size);
  const holap::CubeShape shape = shapeFrom(in);
  int64_t cubeCells = 1;
  for (int32_t extent : shape.dimensionSizes) cubeCells *= extent;
  const size_t cellSize = static_cast<size_t>(shape.cellSize);

  // The cells: a dense block, then single cells, as the bytes say. A cell
  // given twice keeps its last value; a zero value stores nothing.
  holap::CubeWriter writer(shape);
  if (!writer.shapeStatus().ok()) mismatch("a valid shape is refused: " + writer.shapeStatus().message);
  std::vector<std::string> expected(static_cast<size_t>(cubeCells), std::string(cellSize, '\0'));
  auto give = [&](const std::vector<int32_t>& coordinates, const std::string& value) {
    holap::Status status = writer.addCell(coordinates.data(), value.data());
    if (!status.ok()) mismatch("a cell inside the cube is refused: " + status.message);
    expected[static_cast<size_t>(positionOf(shape, coordinates))] = value;
  };
  int64_t blockStart = in.below(static_cast<uint32_t>(cubeCells));
  int64_t blockLength = in.below(static_cast<uint32_t>(cubeCells - blockStart + 1));
  uint8_t pattern = in.byte();
  for (int64_t p = blockStart; p < blockStart + blockLength; p++) {
    std::string value(cellSize, '\0');
    for (size_t b = 0; b < cellSize; b++) value[b] = static_cast<char>((p * 7 + b) * pattern);
    give(coordinatesOf(shape, p), value);
  }
  while (!in.empty()) {
    std::vector<int32_t> coordinates(shape.dimensionSizes.size());
    for (size_t d = 0; d < coordinates.size(); d++)
      coordinates[d] = static_cast<int32_t>(in.below(static_cast<uint32_t>(shape.dimensionSizes[d])));
    std::string value(cellSize, '\0');
    for (size_t b = 0; b < cellSize; b++) value[b] = static_cast<char>(in.byte());
    give(coordinates, value);
  }

  const std::string& path = cubePath();
  holap::Status status = writer.write(path);
  if (!status.ok()) mismatch("the write failed: " + status.message);

  // The scan finds the file sound and decodes the cells given, and no other.
  HolapFileHeader* header = nullptr;
  if (holapFileOpenReadOnly(path.c_str(), &header) != STATUS_OK) mismatch("the written file does not load");
  std::string firstViolation;
  HolapScanSummary summary{};
  holap::FilePageSource pages(header->fd);
  std::vector<bool> seen(static_cast<size_t>(cubeCells), false);
  holap::scanCube(
      *header, pages,
      [&](const holap::ScanViolation& violation) {
        if (firstViolation.empty()) firstViolation = holap::formatViolation(path, violation);
      },
      &summary,
      [&](const int32_t* coordinates, const unsigned char* cell) {
        std::vector<int32_t> at(coordinates, coordinates + shape.dimensionSizes.size());
        size_t p = static_cast<size_t>(positionOf(shape, at));
        if (seen[p]) mismatch("the scan decodes a cell twice");
        seen[p] = true;
        if (memcmp(cell, expected[p].data(), cellSize) != 0) mismatch("the scan decodes a cell with another value");
      });
  if (!firstViolation.empty()) mismatch("the written file breaks a rule: " + firstViolation);
  for (int64_t p = 0; p < cubeCells; p++)
    if (!seen[p] && expected[p] != std::string(cellSize, '\0')) mismatch("the scan misses a stored cell");

  // Every cell read back through the value query and the fast path.
  std::vector<unsigned char> cell(cellSize);
  for (int64_t p = 0; p < cubeCells; p++) {
    std::vector<int32_t> coordinates = coordinatesOf(shape, p);
    if (getHOLAPValue(header, coordinates.data(), cell.data()) != STATUS_OK) mismatch("a value query fails");
    if (memcmp(cell.data(), expected[p].data(), cellSize) != 0) mismatch("the value query reads another value");
  }
  holapFileClose(header);

  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) mismatch("the fast path cannot open the file");
  std::vector<int32_t> all;
  for (int64_t p = 0; p < cubeCells; p++) {
    std::vector<int32_t> coordinates = coordinatesOf(shape, p);
    all.insert(all.end(), coordinates.begin(), coordinates.end());
  }
  std::vector<unsigned char> cells(static_cast<size_t>(cubeCells) * cellSize);
  std::vector<int> statuses(static_cast<size_t>(cubeCells));
  if (holapCubeGetCells(cube, cubeCells, all.data(), cells.data(), statuses.data()) != STATUS_OK)
    mismatch("the fast path's batch fails");
  for (int64_t p = 0; p < cubeCells; p++)
    if (memcmp(cells.data() + p * cellSize, expected[p].data(), cellSize) != 0)
      mismatch("the fast path reads another value");
  holapCubeClose(cube);
  return 0;
}
