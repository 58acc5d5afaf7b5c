/* The library's reports, kept for the Python exception that they explain
 * instead of being printed behind Python's back.
 *
 * Reports are captured per thread: an operation clears its thread's reports
 * when it starts and takes them when it fails, so that calls running at
 * once on several threads (with the GIL released) keep theirs apart. */
#ifndef HOLAP_PYTHON_REPORTS_H
#define HOLAP_PYTHON_REPORTS_H

#include <string>
#include <vector>

namespace holap_python {

/* Routes every report of the library into the capture; once per process. */
void installReportCapture();

/* Forgets the reports captured so far on this thread. */
void clearReports();

/* The reports captured on this thread since the last clear, one line each,
 * without their tags ("DB_USR_ERR: "); the capture is cleared. */
std::vector<std::string> takeReports();

/* The reports of takeReports() joined by "; ", or `fallback` when there
 * are none. */
std::string takeReportText(const std::string& fallback);

}  // namespace holap_python

#endif
