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

/* Throws a kInput BindingError ("invalid cube shape: ...") unless the
 * writer takes `shape`. */
void requireSoundShape(const holap::CubeShape& shape);

/* A cube written from cells given by their chunk-order keys (holap::detail::
 * chunkOrderKey's), strictly ascending over every add(), with cellSize
 * value bytes each in the same order: holap.write_cells sorts its rows so,
 * a range of keys at a time, and resolves a cell given twice by its
 * on_duplicate policy. The writer holds the chunk it gathers, not the
 * cells. The file appears at commit(); dropped before, nothing is left. */
class SortedCells {
 public:
  SortedCells(std::string path, holap::CubeShape shape);
  void add(const uint64_t* keys, const unsigned char* values, size_t count);
  void commit();
  /* Drops the cube: the temporary file goes, the target stays as it was. */
  void discard() { writer_.discard(); }

 private:
  std::string path_;
  uint64_t keySpace_ = 0;
  holap::SortedCubeWriter writer_;
};

}  // namespace holap_python

#endif
