#include "reports.h"

#include <string.h>

#include <mutex>

#include "holap/report.h"
#include "util/utilApi.h"

namespace holap_python {

namespace {

// Reports beyond this many bytes per operation are dropped: a failing walk
// over a large cube must not grow the capture without bound.
constexpr size_t kCaptureLimit = size_t{1} << 16;

thread_local ReportText captured;
thread_local bool capturing = false;

// Kept as the holap tool prints them (see reportText.h); a report that only
// passes a failed system call on still tells its errno.
void capture(void*, int kind, int errorNumber, const char* message) {
  if (!capturing || kind == HOLAP_REPORT_DEBUG) return;
  if (kind == HOLAP_REPORT_SYSTEM_ERROR) {
    if (!captured.systemError) captured.errorNumber = errorNumber;
    captured.systemError = true;
  }
  const char* text = holap::readableReport(message);
  if (!text || captured.text.size() >= kCaptureLimit) return;
  if (!captured.text.empty()) captured.text += "; ";
  captured.text += text;
  if (kind == HOLAP_REPORT_SYSTEM_ERROR) captured.text += std::string(": ") + strerror(errorNumber);
}

}  // namespace

void installReportCapture() {
  static std::once_flag installed;
  std::call_once(installed, [] { holapSetReportHandler(capture, nullptr); });
}

void startCapture() {
  captured = ReportText{};
  capturing = true;
}

ReportText takeReports() {
  ReportText taken = std::move(captured);
  captured = ReportText{};
  capturing = false;
  return taken;
}

}  // namespace holap_python
