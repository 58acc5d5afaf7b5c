/* Internal: the helpers of src/util that the holap tool and the Python
 * binding use beyond the public headers of include/holap/. Not installed,
 * and not part of the library's interface: it names exactly the headers
 * that tools/ and bindings/python/src/ may include from this layer
 * (scripts/check_layers.py holds them to it).
 *
 * What they use: holap::Status and holap::lastFailure (holapStatus.h), the
 * readable form of a report (reportText.h), holap::guardedCall over a
 * mapped cube (mappedGuard.h), and the status codes, escapeForMessage and
 * formatMessage of utils.h. */
#ifndef HOLAP_UTIL_API_H
#define HOLAP_UTIL_API_H

#include "util/holapStatus.h"
#include "util/mappedGuard.h"
#include "util/reportText.h"
#include "util/utils.h"

#endif
