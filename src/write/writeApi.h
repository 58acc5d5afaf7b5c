/* Internal: what the Python binding uses of src/write beyond the public
 * headers of include/holap/. Not installed, and not part of the library's
 * interface: it names exactly the headers that tools/ and
 * bindings/python/src/ may include from this layer
 * (scripts/check_layers.py holds them to it).
 *
 * What they use: holap::CubeWriter, its shape, rows and summary, and
 * holap::writeCube (holapWriter.h). */
#ifndef HOLAP_WRITE_API_H
#define HOLAP_WRITE_API_H

#include "write/holapWriter.h"

#endif
