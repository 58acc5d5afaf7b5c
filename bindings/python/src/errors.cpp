#include "errors.h"

#include <string.h>

#include "reports.h"
#include "util/utils.h"

namespace holap_python {

namespace {

bool isNameBoundary(char c) { return c == ' ' || c == ':' || c == ',' || c == ';'; }

// Whether `text` names the file `path` as the library's reports name files
// (escaped for messages), as a word of its own.
bool namesFile(const std::string& text, const std::string& path) {
  const std::string name = escapeForMessage(path);
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    size_t end = at + name.size();
    if ((at == 0 || isNameBoundary(text[at - 1])) && (end == text.size() || isNameBoundary(text[end]))) return true;
  }
  return false;
}

}  // namespace

void failWithReports(ErrorKind kind, const std::string& path, const std::string& fallback) {
  ReportText reports = takeReports();
  std::string text = reports.text;
  if (text.empty()) text = reports.errorNumber ? fallback + ": " + strerror(reports.errorNumber) : fallback;
  // As the holap tool prints it: the library's report when it names the
  // file, else the file's name and then what went wrong.
  if (!path.empty() && !namesFile(text, path)) text = path + ": " + text;
  throw BindingError(kind, text, reports.errorNumber, path);
}

}  // namespace holap_python
