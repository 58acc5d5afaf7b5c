/* Writing cube files from Python's arrays through the cube writer: a file
 * appears under its name only once it is complete. */
#ifndef HOLAP_PYTHON_WRITING_H
#define HOLAP_PYTHON_WRITING_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>

#include "write/writeApi.h"

namespace holap_python {

/* Writes the dense row-major array `data` over the whole cube, itemSize
 * bytes a cell (4 for 3-byte cells, whose fourth byte must be zero, else
 * the cell size); zero cells are not stored. */
void writeDense(const std::string& path, const holap::CubeShape& shape, const unsigned char* data, int32_t itemSize);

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
