// The entry points of holap/cube.h: opening a cube, its shape, its cells.
// Each failure is reported once (EntryReports) and kept as the thread's last
// error; a success costs the hot queries nothing more.
#include "holap/cube.h"

#include "read/holapFastRead.h"
#include "util/holapStatus.h"

int holapCubeOpen(const char* path, HolapCube** cube) {
  holap::EntryReports reports("holapCubeOpen");
  return reports.finish(holap::openCube(path, cube));
}

int holapCubeClose(HolapCube* cube) {
  if (!cube) return STATUS_OK;
  holap::EntryReports reports("holapCubeClose");
  return reports.finish(holap::closeCube(cube));
}

int32_t holapCubeNumDimensions(const HolapCube* cube) { return holapCubeHeader(cube)->numDimensions; }

int32_t holapCubeDimensionSize(const HolapCube* cube, int32_t dimension) {
  const HolapFileHeader* header = holapCubeHeader(cube);
  return dimension >= 0 && dimension < header->numDimensions ? header->dimensionSizes[dimension] : 0;
}

int32_t holapCubeChunkSize(const HolapCube* cube, int32_t dimension) {
  const HolapFileHeader* header = holapCubeHeader(cube);
  return dimension >= 0 && dimension < header->numDimensions ? header->chunkSizes[dimension] : 0;
}

int32_t holapCubeCellSize(const HolapCube* cube) { return holapCubeHeader(cube)->cellSize; }

int holapCubeGetCell(const HolapCube* cube, const int32_t* coordinates, void* cellOut) {
  holap::EntryReports reports("holapCubeGetCell");
  return reports.finish(holap::getCell(cube, coordinates, cellOut));
}

int holapCubeGetCells(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut,
                      int* statusesOut) {
  holap::EntryReports reports("holapCubeGetCells");
  return reports.finish(holap::getCells(cube, count, coordinates, cellsOut, statusesOut));
}
