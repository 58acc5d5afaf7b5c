/* Internal: what the holap tool uses of src/build, rows to cube. Not
 * installed, and not part of the library's interface: it names exactly the
 * headers that tools/ and bindings/python/src/ may include from this layer
 * (scripts/check_layers.py holds them to it).
 *
 * What they use: holap::buildCubeFromRows with its options, progress,
 * outcome and result (holapBuild.h). */
#ifndef HOLAP_BUILD_API_H
#define HOLAP_BUILD_API_H

#include "build/holapBuild.h"

#endif
