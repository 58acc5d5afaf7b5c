// The entry points of holap/cube.h: opening a cube, its shape, its cells.
// Each checks its arguments, reports a failure once and keeps it as the
// thread's last error (entryGuard.h); a success costs the hot queries a few
// comparisons more. The reads of the mapping run under the SIGBUS guard
// (holap/guard.h): a file changed under them fails the call, not the
// process. Every answer is checked at its end against the file's identity
// taken at the open (holap::unchangedAnswer): one fstat a call.
#include "holap/cube.h"

#include "api/entryGuard.h"
#include "read/holapFastRead.h"
#include "util/holapStatus.h"

namespace {

// A shape query asked of no cube: HOLAP_ERR_FAIL, reported as for any call.
int32_t nullCube(const char* operation) {
  return holap::runEntry(operation, [] { return holap::requirePointers({{"cube", nullptr}}); });
}

}  // namespace

int holapCubeOpen(const char* path, HolapCube** cube) {
  return holap::runEntry("holapCubeOpen", [&] {
    if (cube) *cube = nullptr;
    holap::Status arguments = holap::requirePointers({{"path", path}, {"cube", cube}});
    return arguments.ok() ? holap::openCube(path, cube) : arguments;
  });
}

int holapCubeClose(HolapCube* cube) {
  if (!cube) return STATUS_OK;
  return holap::runEntry("holapCubeClose", [&] { return holap::closeCube(cube); });
}

int32_t holapCubeNumDimensions(const HolapCube* cube) {
  if (!cube) return nullCube("holapCubeNumDimensions");
  return holapCubeHeader(cube)->numDimensions;
}

int32_t holapCubeDimensionSize(const HolapCube* cube, int32_t dimension) {
  if (!cube) return nullCube("holapCubeDimensionSize");
  const HolapFileHeader* header = holapCubeHeader(cube);
  return dimension >= 0 && dimension < header->numDimensions ? header->dimensionSizes[dimension] : 0;
}

int32_t holapCubeChunkSize(const HolapCube* cube, int32_t dimension) {
  if (!cube) return nullCube("holapCubeChunkSize");
  const HolapFileHeader* header = holapCubeHeader(cube);
  return dimension >= 0 && dimension < header->numDimensions ? header->chunkSizes[dimension] : 0;
}

int32_t holapCubeCellSize(const HolapCube* cube) {
  if (!cube) return nullCube("holapCubeCellSize");
  return holapCubeHeader(cube)->cellSize;
}

int holapCubeGetCell(const HolapCube* cube, const int32_t* coordinates, void* cellOut) {
  return holap::runEntry("holapCubeGetCell", [&] {
    holap::Status arguments =
        holap::requirePointers({{"cube", cube}, {"coordinates", coordinates}, {"cellOut", cellOut}});
    if (!arguments.ok()) return arguments;
    return holap::unchangedAnswer(cube,
                                  holap::readGuarded(cube, [&] { return holap::getCell(cube, coordinates, cellOut); }));
  });
}

namespace {

// holapCubeGetCells and holapCubeGetCellsThreaded: the same checks, guard
// and answer; `answer` reads the cells.
template <typename Answer>
int getCellsEntry(const char* operation, const HolapCube* cube, int64_t count, const int32_t* coordinates,
                  void* cellsOut, int* statusesOut, holap::Status threadsChecked, const Answer& answer) {
  return holap::runEntry(operation, [&] {
    holap::Status arguments = holap::requirePointers({{"cube", cube}});
    if (arguments.ok()) arguments = holap::requireNotNegative("count", count);
    if (arguments.ok()) arguments = threadsChecked;
    // An empty batch needs no arrays.
    if (arguments.ok() && count > 0)
      arguments =
          holap::requirePointers({{"coordinates", coordinates}, {"cellsOut", cellsOut}, {"statusesOut", statusesOut}});
    if (!arguments.ok()) return arguments;
    holap::Status answered = holap::unchangedAnswer(cube, holap::readGuarded(cube, answer));
    // No query of a batch read across a change has an answer.
    if (answered.code == ERR_READ)
      for (int64_t i = 0; i < count; i++) statusesOut[i] = ERR_READ;
    return answered;
  });
}

}  // namespace

int holapCubeGetCells(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut,
                      int* statusesOut) {
  return getCellsEntry("holapCubeGetCells", cube, count, coordinates, cellsOut, statusesOut, holap::Status{},
                       [&] { return holap::getCells(cube, count, coordinates, cellsOut, statusesOut); });
}

int holapCubeGetCellsThreaded(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut,
                              int* statusesOut, int threads) {
  return getCellsEntry("holapCubeGetCellsThreaded", cube, count, coordinates, cellsOut, statusesOut,
                       holap::requireNotNegative("threads", threads), [&] {
                         return holap::getCellsThreaded(cube, count, coordinates, cellsOut, statusesOut, threads);
                       });
}
