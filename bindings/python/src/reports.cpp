#include "reports.h"

#include <string.h>

#include <mutex>

#include "holap/report.h"

namespace holap_python {

namespace {

// Reports beyond this many bytes per operation are dropped: a failing walk
// over a large cube must not grow the capture without bound.
constexpr size_t kCaptureLimit = size_t{1} << 16;

thread_local ReportText captured;

void capture(void*, int kind, int errorNumber, const char* message) {
  if (kind == HOLAP_REPORT_DEBUG || captured.text.size() >= kCaptureLimit) return;
  if (!captured.text.empty()) captured.text += "; ";
  captured.text += message;
  if (kind == HOLAP_REPORT_SYSTEM_ERROR) {
    captured.text += std::string(": ") + strerror(errorNumber);
    if (!captured.systemError) captured.errorNumber = errorNumber;
    captured.systemError = true;
  }
}

}  // namespace

void installReportCapture() {
  static std::once_flag installed;
  std::call_once(installed, [] { holapSetReportHandler(capture, nullptr); });
}

void clearReports() { captured = ReportText{}; }

ReportText takeReports() {
  ReportText taken = std::move(captured);
  clearReports();
  return taken;
}

std::string takeReportText(const std::string& fallback) {
  ReportText taken = takeReports();
  return taken.text.empty() ? fallback : taken.text;
}

}  // namespace holap_python
