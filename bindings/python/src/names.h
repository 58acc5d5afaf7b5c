/* Reads and writes by name for Python: the schema of an open cube as
 * Python values, typed measure aggregates over a selection of coordinates,
 * the stored cells of a selection, and cells written with a schema. The
 * Python half (holap/_named.py) maps labels to coordinates and shapes the
 * results; this half runs the reads without the GIL. */
#ifndef HOLAP_PYTHON_NAMES_H
#define HOLAP_PYTHON_NAMES_H

#include <pybind11/pybind11.h>

#include "cubeHandle.h"

namespace holap_python {

/* Adds schema(), aggregate_measure() and selected_cells() to the cube
 * class, and write_named() to the module. */
void bindNames(pybind11::module_& module, pybind11::class_<CubeHandle>& cube);

}  // namespace holap_python

#endif
