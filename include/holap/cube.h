/* Opening a cube file and reading its cells.
 *
 * A HolapCube is one ".holap" file opened read-only and mapped into memory.
 * Any file is taken as untrusted: a query never reads outside the file, and
 * an entry that breaks the format makes its query fail (HOLAP_ERR_FAIL, with
 * a report) instead of giving a value that was not stored. A cell that is
 * not stored reads as cellSize zero bytes.
 *
 * Queries do not change the cube: several threads may query one cube at
 * once. Closing it while a query runs is the caller's fault.
 *
 * The open takes the file's identity (device, inode, size, modification and
 * change times) before it reads the file's first byte, and every answer,
 * the open's included, is checked against a fresh fstat of the file at its
 * end: an answer read while the file was rewritten in place, truncated or
 * overwritten at the same size fails with HOLAP_ERR_READ and "FILE changed
 * while it was being read" rather than give a mix of two versions, or the
 * zeros of a file cut short. A file replaced by rename (as holap build and
 * the writer replace cubes) is not changed: the cube reads the file it
 * opened, whole. A query that meets a page lost to a truncation, and every
 * later query of that cube, fails the same way instead of raising SIGBUS:
 * holap/guard.h says how, and what a program with its own SIGBUS handler
 * must do. */
#ifndef HOLAP_PUBLIC_CUBE_H
#define HOLAP_PUBLIC_CUBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HolapCube HolapCube;

/* Opens the cube file at `path`. Returns HOLAP_STATUS_OK and the open cube
 * in *cube, or a failure status with *cube set to null: HOLAP_ERR_FAIL for a
 * file that cannot be opened or read or whose header breaks the format's
 * limits (the reports say which), or for a null path or cube,
 * HOLAP_ERR_OPEN for one that cannot be mapped, HOLAP_ERR_READ for one
 * that changed while it was opened, HOLAP_ERR_NOMEM. Release the cube with
 * holapCubeClose. */
int holapCubeOpen(const char* path, HolapCube** cube);

/* Closes the file and releases the cube. A null cube is accepted and does
 * nothing, as free(NULL) does: HOLAP_STATUS_OK, no report. Returns
 * HOLAP_STATUS_OK, or HOLAP_ERR_FAIL when closing the file failed (the cube
 * is released all the same). */
int holapCubeClose(HolapCube* cube);

/* The cube's shape: its number of dimensions (1 to 128), and for dimension
 * `dimension` (0 to numDimensions - 1) the cells along it and the chunk
 * extent along it; 0 for a dimension the cube does not have. Asked of a
 * null cube, these and holapCubeCellSize give HOLAP_ERR_FAIL (negative,
 * never a size) and report "cube is null". */
int32_t holapCubeNumDimensions(const HolapCube* cube);
int32_t holapCubeDimensionSize(const HolapCube* cube, int32_t dimension);
int32_t holapCubeChunkSize(const HolapCube* cube, int32_t dimension);

/* Bytes per cell. A cell's value is stored least significant byte first. */
int32_t holapCubeCellSize(const HolapCube* cube);

/* Copies the cellSize bytes of the cell at `coordinates` (numDimensions
 * values, each from 0) into cellOut. Returns HOLAP_STATUS_OK,
 * HOLAP_ERR_DIM_RANGE for a coordinate outside the cube, HOLAP_ERR_FAIL
 * for a broken entry or a null argument, or HOLAP_ERR_READ for a file that
 * changed; on a failure cellOut is untouched, except after HOLAP_ERR_READ,
 * when what it holds is no answer. */
int holapCubeGetCell(const HolapCube* cube, const int32_t* coordinates, void* cellOut);

/* Answers `count` point queries at once, faster than one call each:
 * coordinates holds count x numDimensions values (one query a row),
 * cellsOut receives count x cellSize bytes and statusesOut one status per
 * query, as holapCubeGetCell gives it. Returns HOLAP_STATUS_OK when every
 * query succeeded, HOLAP_ERR_DIM_RANGE when some were out of range and none
 * failed otherwise, HOLAP_ERR_FAIL when some failed, and HOLAP_ERR_NOMEM
 * (every status HOLAP_ERR_NOMEM) when the batch's work space cannot be had.
 * A file that changed is HOLAP_ERR_READ, every status HOLAP_ERR_READ.
 * A null cube or a negative count is HOLAP_ERR_FAIL, no status written; a
 * count of 0 answers nothing and the three arrays may then be null. */
int holapCubeGetCells(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut,
                      int* statusesOut);

/* holapCubeGetCells on `threads` threads, 0 for one per core of the
 * machine: the queries are shared out among the threads in pieces of
 * consecutive queries, and the cells, statuses and returned status are
 * those holapCubeGetCells gives (the report's count of unreadable chunks
 * may count a chunk once for each piece whose queries met it). A batch of
 * fewer than 32768 queries is answered on the calling thread, where threads
 * would cost more than they save. A negative `threads` is HOLAP_ERR_FAIL,
 * no status written, as a negative count is. */
int holapCubeGetCellsThreaded(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut,
                              int* statusesOut, int threads);

#ifdef __cplusplus
}
#endif

#endif
