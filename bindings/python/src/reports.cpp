#include "reports.h"

#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <mutex>

#include "utils.h"

namespace holap_python {

namespace {

// Reports beyond this many bytes per operation are dropped: a failing walk
// over a large cube must not grow the capture without bound.
constexpr size_t kCaptureLimit = size_t{1} << 16;

thread_local std::string captured;

// The echo stream is unbuffered, so every report reaches this function on
// the thread that made it.
ssize_t captureWrite(void*, const char* bytes, size_t length) {
  size_t room = kCaptureLimit > captured.size() ? kCaptureLimit - captured.size() : 0;
  captured.append(bytes, length < room ? length : room);
  return static_cast<ssize_t>(length);
}

const char* const kTags[] = {"DB_USR_ERR: ", "DB_SYS_ERR: "};

std::string withoutTag(const std::string& line) {
  for (const char* tag : kTags)
    if (line.compare(0, strlen(tag), tag) == 0) return line.substr(strlen(tag));
  return line;
}

}  // namespace

void installReportCapture() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    cookie_io_functions_t functions{};
    functions.write = captureWrite;
    FILE* stream = fopencookie(nullptr, "w", functions);
    if (!stream) return;  // reports then keep going to standard output
    setvbuf(stream, nullptr, _IONBF, 0);
    utilsSetEchoStream(stream);
  });
}

void clearReports() { captured.clear(); }

std::vector<std::string> takeReports() {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = withoutTag(captured.substr(start, end - start));
    // Traces are not reports of a fault.
    if (!line.empty() && line.compare(0, 9, "DEBUG_MSG") != 0) lines.push_back(line);
    start = end + 1;
  }
  captured.clear();
  return lines;
}

std::string takeReportText(const std::string& fallback) {
  std::vector<std::string> lines = takeReports();
  if (lines.empty()) return fallback;
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace holap_python
