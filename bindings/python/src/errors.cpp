#include "errors.h"

#include <string.h>

#include "holap/status.h"
#include "reports.h"
#include "util/utilApi.h"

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

// `text` of the library, or `fallback` when the library said nothing of
// why (with the description of the errno of a failed system call, when
// there was one), as the holap tool prints it: the library's report when it
// names the file, else the file's name and then what went wrong.
[[noreturn]] void fail(ErrorKind kind, const std::string& path, std::string text, int errorNumber,
                       const std::string& fallback) {
  if (text.empty()) text = errorNumber ? fallback + ": " + strerror(errorNumber) : fallback;
  if (!path.empty() && !namesFile(text, path)) text = path + ": " + text;
  throw BindingError(kind, text, errorNumber, path);
}

}  // namespace

void failWithReports(ErrorKind kind, const std::string& path, const std::string& fallback) {
  ReportText reports = takeReports();
  fail(kind, path, reports.text, reports.errorNumber, fallback);
}

void failWithLastError(ErrorKind kind, const std::string& path, const std::string& fallback) {
  const holap::LastFailure& failure = holap::lastFailure();
  fail(kind, path, failure.saysWhy ? holapLastError() : "", failure.errorNumber, fallback);
}

std::string lastErrorText(const std::string& fallback) {
  const holap::LastFailure& failure = holap::lastFailure();
  if (failure.saysWhy) return holapLastError();
  return failure.errorNumber ? fallback + ": " + strerror(failure.errorNumber) : fallback;
}

bool lastErrorWasSystem() { return holap::lastFailure().systemError; }

}  // namespace holap_python
