/*
 * Empties this thread's capture into one BindingError, so the same reports cannot explain a later
 * failure as well.
 */
#include "errors.h"

#include "reports.h"

namespace holap_python {

void failWithReports(ErrorKind kind, const std::string& path, const std::string& fallback) {
  ReportText reports = takeReports();
  std::string text = reports.text.empty() ? fallback : reports.text;
  if (!path.empty()) text = path + ": " + text;
  throw BindingError(kind, text, reports.errorNumber, path);
}

}  // namespace holap_python
