/* Writing cube files from Python's arrays through the cube writer: a file
 * appears under its name only once it is complete. */
#ifndef HOLAP_PYTHON_WRITING_H
#define HOLAP_PYTHON_WRITING_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "write/writeApi.h"

namespace holap_python {

/* An array of cells as numpy holds it: any strides (in bytes, per
 * dimension, negative ones too), integers of 1, 2, 4 or 8 bytes, signed or
 * not and in either byte order, bools, or raw cells of the cell size. */
struct DenseArray {
  enum Kind { kSigned, kUnsigned, kBool, kRaw };
  const unsigned char* data = nullptr;  // the first cell's bytes
  std::vector<int64_t> strides;
  Kind kind = kRaw;
  int32_t itemSize = 0;
  bool swapped = false;  // integers in the other byte order than the host's
};

/* Writes `array` over the whole cube, chunk by chunk straight from the
 * array: threads (0: holap chooses) each cast and encode a range of chunks,
 * laid out in chunk order by one writer, so the file is the same whatever
 * their number. Zero cells are not stored. Integers are cast to the cells
 * (0 to 2^(8 cellSize) - 1 for 1 to 3 bytes, any int32 for 4); false, with
 * nothing written, when a value does not fit. */
bool writeDense(const std::string& path, const holap::CubeShape& shape, const DenseArray& array, int threads);

/* Rows of cells as holap.write_cells takes them: `points`, count rows of
 * the cube's dimensions (strides[0] between rows, strides[1] between a
 * row's coordinates; integers of any width), and `values`, count values strides[0] apart: integers or
 * bools that fit the cells, or raw cells of the cell size. */
struct CellArrays {
  DenseArray points;
  DenseArray values;
  size_t count = 0;
};

/* How write_cells resolves a cell given on more than one row. */
enum class Duplicates { kError, kSum, kLast };

/* What writeCells did: the file is written, or nothing is because a cell
 * is given twice (kError: `row` the second row of the cell whose second row
 * comes first, `other` its first) or its values sum past the cell (kSum:
 * `row` the cell's first row, in key order the first such cell, `sum`). */
struct CellsOutcome {
  // kOutsideCube: a coordinate lies outside the cube; kUnfit: a value does not fit its cell.
  enum Kind { kWritten, kDuplicate, kSumOutside, kOutsideCube, kUnfit };
  Kind kind = kWritten;
  int64_t row = 0;
  int64_t other = 0;
  int64_t sum = 0;
};

/* Writes the cells of `cells` as a cube, in the order the file holds them:
 * each row's chunk-order key is worked out once; rows already in that order
 * are not sorted, others are, stably, so that a cell's rows keep the order
 * given; the chunks are encoded on several threads (0: holap chooses) as
 * writeDense's are, and the file is the same as writeDense's of the same
 * cells. At most rowsPerPass rows are held at once: past that, the rows
 * are taken a range of keys at a time, each cell's rows in one range. */
CellsOutcome writeCells(const std::string& path, const holap::CubeShape& shape, const CellArrays& cells,
                        Duplicates duplicates, size_t rowsPerPass, int threads);

/* Throws a kInput BindingError ("invalid cube shape: ...") unless the
 * writer takes `shape`. */
void requireSoundShape(const holap::CubeShape& shape);

}  // namespace holap_python

#endif
