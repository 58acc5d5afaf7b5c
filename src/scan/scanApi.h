/* Internal: what the holap tool and the Python binding use of src/scan,
 * the walk over every page of a file behind info, check and dump. Not
 * installed, and not part of the library's interface: it names exactly the
 * headers that tools/ and bindings/python/src/ may include from this layer
 * (scripts/check_layers.py holds them to it).
 *
 * What they use: holapScanFile and its summary, holap::scanCube with its
 * handlers, levels and page sources, the stored header's check and the
 * words of a finding, isAllZero (holapScan.h). */
#ifndef HOLAP_SCAN_API_H
#define HOLAP_SCAN_API_H

#include "scan/holapScan.h"

#endif
