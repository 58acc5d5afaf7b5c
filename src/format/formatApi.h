/* Internal: what the holap tool uses of src/format beyond the public
 * headers of include/holap/. Not installed, and not part of the library's
 * interface: it names exactly the headers that tools/ and
 * bindings/python/src/ may include from this layer (scripts/check_layers.py
 * holds them to it).
 *
 * What they use: the size of the page index (headerPage.h), a cube's chunk
 * grid (holapGrid.h), the default chunk extents of a build
 * (defaultChunks.h), and a cube's schema with its names, dates and decimals
 * (cubeSchema.h). */
#ifndef HOLAP_FORMAT_API_H
#define HOLAP_FORMAT_API_H

#include "format/cubeSchema.h"
#include "format/defaultChunks.h"
#include "format/headerPage.h"
#include "format/holapGrid.h"

#endif
