/* The library's reports, kept for the Python exception that they explain
 * instead of being printed behind Python's back.
 *
 * Reports are captured per thread through the library's report hook: an
 * operation clears its thread's reports when it starts and takes them when
 * it fails, so that calls running at once on several threads (with the GIL
 * released) keep theirs apart. */
#ifndef HOLAP_PYTHON_REPORTS_H
#define HOLAP_PYTHON_REPORTS_H

#include <string>

namespace holap_python {

/* Routes every report of the library into the capture; once per process. */
void installReportCapture();

/* Forgets the reports captured so far on this thread. */
void clearReports();

/* The reports captured on this thread since the last clear, as the holap
 * tool prints them (without the names of the library's functions, without
 * the reports that only pass a failure on), joined by "; " (a system
 * error's followed by the description of its errno); whether one of them
 * was a system error, and the errno of the first system error (0 when there
 * is none). The capture is cleared. */
struct ReportText {
  std::string text;
  bool systemError = false;
  int errorNumber = 0;
};
ReportText takeReports();

/* The text of takeReports(), or `fallback` when nothing was reported (with
 * the description of the errno of a failed system call, when there was one). */
std::string takeReportText(const std::string& fallback);

}  // namespace holap_python

#endif
