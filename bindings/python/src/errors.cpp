#include "errors.h"

#include <stdlib.h>

#include "reports.h"

namespace holap_python {

namespace {

// The errno of the first system-call report: "... ERR_NO: 2 ERR_DESC: ...".
int reportedErrorNumber(const std::string& text) {
  size_t at = text.find("ERR_NO: ");
  if (at == std::string::npos) return 0;
  return atoi(text.c_str() + at + 8);
}

}  // namespace

void failWithReports(ErrorKind kind, const std::string& path, const std::string& fallback) {
  std::string text = takeReportText(fallback);
  if (!path.empty()) text = path + ": " + text;
  throw BindingError(kind, text, reportedErrorNumber(text), path);
}

}  // namespace holap_python
