/* Writing cube files from Python's arrays through the cube writer: a file
 * appears under its name only once it is complete. */
#ifndef HOLAP_PYTHON_WRITING_H
#define HOLAP_PYTHON_WRITING_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "write/writeApi.h"

namespace holap_python {

/* Writes the dense row-major array `data` over the whole cube, itemSize
 * bytes a cell (4 for 3-byte cells, whose fourth byte must be zero, else
 * the cell size); zero cells are not stored. */
void writeDense(const std::string& path, const holap::CubeShape& shape, const unsigned char* data, int32_t itemSize);

/* Writes `count` cells: count × numDimensions coordinates and count ×
 * cellSize value bytes. A cell given twice takes its last value (holap.write_cells
 * has resolved such cells by its on_duplicate policy before). */
void writeCells(const std::string& path, const holap::CubeShape& shape, const int32_t* coordinates,
                const unsigned char* values, size_t count);

}  // namespace holap_python

#endif
