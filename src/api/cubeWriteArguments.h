// The C writer's arguments, checked in one place for holapWriteCube and
// holapWriteCubeWithSchema (writerApi.cpp).
#ifndef HOLAP_API_CUBE_WRITE_ARGUMENTS_H
#define HOLAP_API_CUBE_WRITE_ARGUMENTS_H

#include <stdint.h>

#include <memory>

#include "format/cubeSchema.h"
#include "util/holapStatus.h"

namespace holap {

/* The pointers and counts of a write, checked in the order the header
 * names them: the path, the dimension count, the shape's arrays, the cell
 * count and, when it is above 0, the cells. Once this succeeds,
 * dimensionSizes holds numDimensions values (1 to 128 of them). */
Status checkWriteArguments(const char* path, int32_t numDimensions, const int32_t* dimensionSizes,
                           const int32_t* chunkSizes, const int32_t* coordinates, const void* values, int64_t count);

/* Checks the arguments and writes the cube, with `schema` stored after its
 * pages when it is not null. */
Status writeCubeFromC(const char* path, int32_t numDimensions, const int32_t* dimensionSizes, const int32_t* chunkSizes,
                      int32_t cellSize, const int32_t* coordinates, const void* values, int64_t count,
                      std::shared_ptr<const Schema> schema);

}  // namespace holap

#endif
