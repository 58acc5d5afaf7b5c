/* The library's reports, never printed behind Python's back, and kept for
 * the Python exception that they explain where no entry point's
 * holapLastError does.
 *
 * The failures of the library's entry points are told by holapLastError
 * (errors.h, failWithLastError). The calls of the library's inside that the
 * binding makes (the scan behind info) report as they go; for those, an
 * operation starts capturing its thread's reports and takes them when it
 * fails, so that calls running at once on several threads (with the GIL
 * released) keep theirs apart. Every other report is dropped. */
#ifndef HOLAP_PYTHON_REPORTS_H
#define HOLAP_PYTHON_REPORTS_H

#include <string>

namespace holap_python {

/* Routes every report of the library into the capture, which drops them
 * on a thread that is not capturing; once per process. */
void installReportCapture();

/* Starts capturing this thread's reports, forgetting any captured before. */
void startCapture();

/* The reports captured on this thread since the last clear, as the holap
 * tool prints them (without the names of the library's functions, without
 * the reports that only pass a failure on), joined by "; " (a system
 * error's followed by the description of its errno); whether one of them
 * was a system error, and the errno of the first system error (0 when there
 * is none). The capture is cleared and stopped. */
struct ReportText {
  std::string text;
  bool systemError = false;
  int errorNumber = 0;
};
ReportText takeReports();

}  // namespace holap_python

#endif
