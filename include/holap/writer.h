/* Writing cube files.
 *
 * A cube's shape is its number of dimensions (1 to 128), the cells along
 * each dimension and the chunk extent along each (each at least 1), and the
 * bytes per cell (at least 1). The writer stores every chunk in the smallest
 * of the file's encodings and leaves out chunks without a non-zero cell. */
#ifndef HOLAP_PUBLIC_WRITER_H
#define HOLAP_PUBLIC_WRITER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a cube file at `path` from `count` cells held in memory, replacing
 * any file of that name. dimensionSizes and chunkSizes hold numDimensions
 * values each. coordinates holds count x numDimensions values (one cell a
 * row, each coordinate from 0) and values count x cellSize bytes, value i
 * belonging to row i, stored as given (least significant byte first for a
 * number). The cells may come in any order; a cell given twice takes its
 * last value, and an all-zero value is not stored. count may be 0.
 *
 * Returns HOLAP_STATUS_OK; HOLAP_ERR_FAIL for a shape the format cannot
 * hold, a coordinate outside the cube, a negative count, a null path,
 * dimensionSizes or chunkSizes, null coordinates or values when count is
 * above 0, or a write that failed;
 * HOLAP_ERR_OPEN when the file cannot be created; HOLAP_ERR_NOMEM,
 * HOLAP_ERR_SEEK. The file appears under its name only when it is complete
 * and synced: a failed write leaves nothing behind. */
int holapWriteCube(const char* path, int32_t numDimensions, const int32_t* dimensionSizes, const int32_t* chunkSizes,
                   int32_t cellSize, const int32_t* coordinates, const void* values, int64_t count);

/* Fills chunksOut (numDimensions values) with the chunk extents that the
 * holap tool and the Python package choose when none are given, for a cube
 * of dimensionSizes and cells of cellSize bytes: about 16 KiB of cells per
 * chunk, the extents as even as the shape allows, a dimension shorter than
 * its share taken whole, the others an extent that divides their size where
 * one lies near their share, or else a power of two. The same shape always
 * gets the same extents.
 *
 * Returns HOLAP_STATUS_OK; HOLAP_ERR_FAIL for a shape the format cannot
 * hold (1 to 128 dimensions, each size at least 1, cellSize 1 to 2^26)
 * or a null pointer, chunksOut then left as it was; HOLAP_ERR_NOMEM. */
int holapDefaultChunks(int32_t numDimensions, const int32_t* dimensionSizes, int32_t cellSize, int32_t* chunksOut);

#ifdef __cplusplus
}
#endif

#endif
