// The public C interface's calls about the library itself: its version, the
// words of a status, where reports go and the last error of a thread. The
// public headers are included beside the library's own, so the compiler
// holds the two declarations of every shared entry point to one signature.
#include "holap/holap.h"

#include "util/holapStatus.h"
#include "util/utils.h"

const char* holapVersion(void) { return HOLAP_VERSION; }

const char* holapStatusText(int status) { return holap::statusText(status); }

void holapSetReportHandler(HolapReportHandler handler, void* userData) { routeReports(handler, userData); }

const char* holapLastError(void) { return holap::lastError(); }
