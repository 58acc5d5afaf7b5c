// The public C interface's own small calls: the version, status texts and
// the shape of an open cube. The public headers are included beside the
// library's own, so the compiler holds the two declarations of every shared
// entry point to one signature.
#include "holap/holap.h"

#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "util/utils.h"

static_assert(HOLAP_STATUS_OK == STATUS_OK && HOLAP_ERR_DIM_RANGE == ERR_DIM_RANGE && HOLAP_ERR_OPEN == ERR_OPEN &&
                  HOLAP_ERR_NOMEM == ERR_NOMEM && HOLAP_ERR_SEEK == ERR_SEEK && HOLAP_ERR_READ == ERR_READ &&
                  HOLAP_ERR_FAIL == ERR_FAIL,
              "the public status codes are the library's own");

const char* holapVersion(void) { return HOLAP_VERSION; }

const char* holapStatusText(int status) {
  switch (status) {
    case HOLAP_STATUS_OK:
      return "success";
    case HOLAP_ERR_DIM_RANGE:
      return "a coordinate lies outside the cube";
    case HOLAP_ERR_OPEN:
      return "a file could not be opened";
    case HOLAP_ERR_NOMEM:
      return "memory ran out";
    case HOLAP_ERR_SEEK:
      return "positioning in a file failed";
    case HOLAP_ERR_READ:
      return "reading a file failed";
    case HOLAP_ERR_FAIL:
      return "the operation failed";
    default:
      return "unknown status";
  }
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
