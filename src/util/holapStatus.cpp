#include "util/holapStatus.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "holap/report.h"
#include "util/reportText.h"

namespace holap {

namespace {

// The entry point running on this thread, innermost first.
thread_local EntryReports* runningEntry = nullptr;

// The message of the last failed entry point call on this thread.
thread_local LastFailure lastFailed;
// Its words when there was no memory for the message.
thread_local const char* lastErrorFallback = nullptr;

// The texts of a failure's reports are joined up to this many bytes: a walk
// over a large broken cube must not grow one report without bound.
constexpr size_t kTextLimit = size_t{1} << 16;

// A report as a person reads it: without its function's name, a system
// error's followed by the description of its errno.
std::string readableText(int kind, int errorNumber, const char* message) {
  const char* readable = readableReport(message);
  std::string text = readable ? readable : message;
  if (!readable) {
    // A report that only passes a failure on still names the operation's
    // step; its function's name tells a reader nothing.
    const char* colon = strstr(message, ": ");
    if (colon) text = colon + 2;
  }
  if (kind == HOLAP_REPORT_SYSTEM_ERROR) text += std::string(": ") + strerror(errorNumber);
  return text;
}

}  // namespace

const char* statusText(int code) {
  switch (statusKind(code)) {
    case StatusKind::kOk:
      return "success";
    case StatusKind::kDimRange:
      return "a coordinate lies outside the cube";
    case StatusKind::kOpen:
      return "a file could not be opened";
    case StatusKind::kNoMemory:
      return "memory ran out";
    case StatusKind::kSeek:
      return "positioning in a file failed";
    case StatusKind::kRead:
      return "reading a file failed";
    case StatusKind::kFail:
      break;
  }
  return code == ERR_FAIL ? "the operation failed" : "unknown status";
}

Status systemFailure(int code, const std::string& what) { return Status::failure(code, what + ": " + strerror(errno)); }

Status Status::systemCall(int code, std::string message) {
  Status status = failure(code, std::move(message));
  status.systemError = true;
  status.errorNumber = errno;
  return status;
}

void Status::add(std::string finding) {
  if (message.empty())
    message = std::move(finding);
  else
    further.push_back(std::move(finding));
}

EntryReports::EntryReports(const char* operation) : operation_(operation), outer_(runningEntry) { runningEntry = this; }

EntryReports::~EntryReports() {
  if (!finished_) finish(STATUS_OK);
}

bool EntryReports::hold(int kind, const char* message) {
  EntryReports* entry = runningEntry;
  if (!entry || kind == HOLAP_REPORT_DEBUG) return false;
  const int errorNumber = errno;
  try {
    entry->take(kind, errorNumber, message);
  } catch (const std::bad_alloc&) {
    errno = errorNumber;
    return false;  // no memory to hold it: delivered as it comes, as before
  }
  errno = errorNumber;
  return true;
}

void EntryReports::take(int kind, int errorNumber, const char* message) {
  if (!taken_) taken_.reset(new Taken);
  Taken& taken = *taken_;
  if (kind == HOLAP_REPORT_SYSTEM_ERROR && !taken.systemError) {
    taken.systemError = true;
    taken.errorNumber = errorNumber;
  }
  if (!readableReport(message)) {
    taken.passOn = Held{kind, errorNumber, message};
    return;
  }
  if (taken.readable++ == 0) taken.first = Held{kind, errorNumber, message};
  if (taken.text.size() >= kTextLimit) return;
  if (!taken.text.empty()) taken.text += "; ";
  taken.text += readableText(kind, errorNumber, message);
}

// Delivers `report` as it was made: to the entry point outside this one,
// or to the report handler (or the logs and echo) when there is none.
void EntryReports::deliver(const Held& report) {
  const int saved = errno;
  errno = report.errorNumber;
  if (report.kind == HOLAP_REPORT_SYSTEM_ERROR)
    printsyserr(report.message.c_str());
  else
    printusrerr(report.message.c_str());
  errno = saved;
}

int EntryReports::finish(int code) {
  const int result = publicCode(statusKind(code));
  if (finished_) return result;
  finished_ = true;
  runningEntry = outer_;
  const bool failed = code != STATUS_OK;
  if (!taken_ && !failed) return result;
  try {
    conclude(code);
  } catch (const std::bad_alloc&) {
    // No memory for the words: what was held goes out as it came.
    if (taken_ && taken_->first.kind >= 0) deliver(taken_->first);
    if (failed) {
      lastFailed.text.clear();
      lastFailed.saysWhy = false;
      lastErrorFallback = "memory ran out";
    }
  }
  taken_.reset();
  return result;
}

void EntryReports::conclude(int code) {
  const bool failed = code != STATUS_OK;
  Taken nothing;
  const Taken& taken = taken_ ? *taken_ : nothing;
  Held report;
  if (taken.readable == 1) {
    report = taken.first;
  } else if (taken.readable > 1) {
    report = Held{HOLAP_REPORT_USER_ERROR, 0, std::string(operation_) + ": " + taken.text};
  } else if (taken.passOn.kind >= 0) {
    report = taken.passOn;
  } else {
    report = Held{HOLAP_REPORT_USER_ERROR, 0, std::string(operation_) + ": " + statusText(code)};
  }
  if (failed) {
    lastErrorFallback = nullptr;
    lastFailed.text =
        taken.readable > 1 ? taken.text : readableText(report.kind, report.errorNumber, report.message.c_str());
    lastFailed.saysWhy = taken.readable > 0;
    lastFailed.systemError = taken.systemError;
    lastFailed.errorNumber = taken.errorNumber;
  }
  deliver(report);
}

int EntryReports::finish(const Status& status) {
  if (!status.ok()) {
    const std::string prefix = std::string(operation_) + ": ";
    // The findings after a failed system call carry its errno, as reports
    // made right after it would.
    const int saved = errno;
    if (status.systemError) errno = status.errorNumber;
    if (status.systemError)
      printsyserr((prefix + status.message).c_str());
    else
      printusrerr((prefix + status.message).c_str());
    for (const std::string& finding : status.further) printusrerr((prefix + finding).c_str());
    errno = saved;
  }
  return finish(status.code);
}

const LastFailure& lastFailure() { return lastFailed; }

const char* lastError() { return lastErrorFallback ? lastErrorFallback : lastFailed.text.c_str(); }

}  // namespace holap
