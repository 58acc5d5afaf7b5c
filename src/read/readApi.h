/* Internal: what the holap tool and the Python binding use of src/read
 * beyond the public headers of include/holap/. Not installed, and not part
 * of the library's interface: it names exactly the headers that tools/ and
 * bindings/python/src/ may include from this layer
 * (scripts/check_layers.py holds them to it).
 *
 * What they use: the loaded header of an open cube (holapCubeHeader), its
 * grid, the search for a chunk and the walk over its stored cells
 * (holapFastRead.h), the box queries' cell rule (holapBox.h), the
 * schema of an open cube that reads by name go through (cubeNames.h), and
 * the reads of its typed measures (measureQuery.h). */
#ifndef HOLAP_READ_API_H
#define HOLAP_READ_API_H

#include "read/cubeNames.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "read/measureQuery.h"

#endif
