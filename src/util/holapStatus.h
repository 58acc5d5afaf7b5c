/* The one way the library's C++ code says how an operation went: a status
 * code of utils.h and, on failure, a message that says what went wrong.
 *
 * A Status travels up by value and is reported nowhere on the way. Only a C
 * entry point turns it into the int code its callers know, and reports its
 * message there, once (EntryReports). */
#ifndef HOLAP_STATUS_H
#define HOLAP_STATUS_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "holap/status.h"
#include "util/utils.h"

namespace holap {

/* How an operation went, one kind per public code of holap/status.h: the
 * value of each kind is its code, so a kind crosses the C interface as it
 * is. The library's own codes of utils.h are the same numbers. */
enum class StatusKind : int {
  kOk = HOLAP_STATUS_OK,
  kDimRange = HOLAP_ERR_DIM_RANGE,
  kOpen = HOLAP_ERR_OPEN,
  kNoMemory = HOLAP_ERR_NOMEM,
  kSeek = HOLAP_ERR_SEEK,
  kRead = HOLAP_ERR_READ,
  kFail = HOLAP_ERR_FAIL,
};
static_assert(static_cast<int>(StatusKind::kOk) == STATUS_OK, "STATUS_OK is HOLAP_STATUS_OK");
static_assert(static_cast<int>(StatusKind::kDimRange) == ERR_DIM_RANGE, "ERR_DIM_RANGE is HOLAP_ERR_DIM_RANGE");
static_assert(static_cast<int>(StatusKind::kOpen) == ERR_OPEN, "ERR_OPEN is HOLAP_ERR_OPEN");
static_assert(static_cast<int>(StatusKind::kNoMemory) == ERR_NOMEM, "ERR_NOMEM is HOLAP_ERR_NOMEM");
static_assert(static_cast<int>(StatusKind::kSeek) == ERR_SEEK, "ERR_SEEK is HOLAP_ERR_SEEK");
static_assert(static_cast<int>(StatusKind::kRead) == ERR_READ, "ERR_READ is HOLAP_ERR_READ");
static_assert(static_cast<int>(StatusKind::kFail) == ERR_FAIL, "ERR_FAIL is HOLAP_ERR_FAIL");

/* The kind of a code of utils.h. A code that no public caller knows (such
 * as END_OF_ROWS, which never leaves the row loader) is kFail: a failure
 * still, never a success. */
constexpr StatusKind statusKind(int code) {
  switch (code) {
    case STATUS_OK:
      return StatusKind::kOk;
    case ERR_DIM_RANGE:
      return StatusKind::kDimRange;
    case ERR_OPEN:
      return StatusKind::kOpen;
    case ERR_NOMEM:
      return StatusKind::kNoMemory;
    case ERR_SEEK:
      return StatusKind::kSeek;
    case ERR_READ:
      return StatusKind::kRead;
    default:
      return StatusKind::kFail;
  }
}
static_assert(statusKind(END_OF_ROWS) == StatusKind::kFail, "the row loader's end is no public code");

/* The public code of a kind. */
constexpr int publicCode(StatusKind kind) { return static_cast<int>(kind); }

/* A short English description of `code` (holapStatusText): never null, "unknown
 * status" for a code that is no public one. */
const char* statusText(int code);

/* What went wrong is said by the message, which never names the function
 * that found it: the entry point that reports it puts its own name first.
 * A message of "call to X failed" only passes on a failure that X reported
 * itself (a module of the console's, which reports at each level). */
struct Status {
  int code = STATUS_OK;  // STATUS_OK, or one of the negative codes of utils.h
  std::string message;   // empty on success
  // A failed system call: reported as a system error, with the errno it
  // left (errorNumber), so that the report's reader gets its description.
  bool systemError = false;
  int errorNumber = 0;
  // The same failure's further findings, reported after the message in
  // this order (a batch that found both a broken chunk and a coordinate
  // out of range says both).
  std::vector<std::string> further;

  bool ok() const { return code == STATUS_OK; }
  StatusKind kind() const { return statusKind(code); }
  static Status failure(int code, std::string message) {
    Status status;
    status.code = code;
    status.message = std::move(message);
    return status;
  }
  // Bad input, a broken file or a failed callee of the system's own: ERR_FAIL.
  static Status failure(std::string message) { return failure(ERR_FAIL, std::move(message)); }
  // A failed system call, `code` with `message` and the errno it left now.
  static Status systemCall(int code, std::string message);
  // Adds a further finding (a failure's first stays its message).
  void add(std::string finding);
};

/* A failed system call: `code` with "WHAT: " and the description of errno. */
Status systemFailure(int code, const std::string& what);

/* The reports of one call of a C entry point, so that a failed call reports
 * exactly once and its caller can ask what went wrong (holapLastError).
 *
 * The modules beneath the entry points report at every level they pass a
 * failure through ("call to X failed" after the report that said why).
 * While an EntryReports lives on a thread, the user and system errors
 * reported on that thread are held instead of delivered (trace lines still
 * go out as they come); finish() then delivers one report:
 *  - the one report that says what went wrong, unchanged (its kind, errno
 *    and text as it was made), when there is one;
 *  - when several did, one user error "OPERATION: FIRST; SECOND; ..." of
 *    their texts as a person reads them (reportText.h), a system error's
 *    followed by the description of its errno;
 *  - when only reports that pass a failure on were made, the last of them;
 *  - when nothing was reported, "OPERATION: " and holapStatusText's words.
 * A failure also becomes the thread's last error: the delivered report as a
 * person reads it, a system error's followed by the description of its
 * errno. Entry points called beneath another hand their one report to the
 * outer call. A success delivers whatever was held (nothing, as a rule)
 * and leaves the last error as it was. */
class EntryReports {
 public:
  explicit EntryReports(const char* operation);
  ~EntryReports();
  EntryReports(const EntryReports&) = delete;
  EntryReports& operator=(const EntryReports&) = delete;

  /* The call's outcome `code`, its one report delivered; gives the public
   * code of `code`'s kind. */
  int finish(int code);
  /* A Status of the modules beneath: a failure is reported as
   * "OPERATION: MESSAGE" (a system error when it is a failed system call,
   * with its errno), then each further finding as "OPERATION: FINDING",
   * and finished as above. */
  int finish(const Status& status);

  /* Called by printusrerr and printsyserr: whether the report was held by
   * the entry point running on this thread. */
  static bool hold(int kind, const char* message);

 private:
  struct Held {
    int kind = -1;  // a HolapReportKind; -1 when nothing is held
    int errorNumber = 0;
    std::string message;
  };
  // What a call holds, made on its first report: a call that reports
  // nothing (a query that succeeds) costs no allocation.
  struct Taken {
    int readable = 0;  // reports that said what went wrong
    bool systemError = false;
    int errorNumber = 0;  // of the first failed system call reported
    Held first;           // the first of them
    Held passOn;          // the last report that only passed a failure on
    std::string text;     // their texts joined, as a person reads them
  };
  void take(int kind, int errorNumber, const char* message);
  void conclude(int code);
  static void deliver(const Held& report);

  const char* operation_;
  EntryReports* outer_;
  bool finished_ = false;
  std::unique_ptr<Taken> taken_;
};

/* The last failed entry point call on this thread (holapLastError). */
struct LastFailure {
  std::string text;          // "" when none failed yet
  bool saysWhy = false;      // a report said what went wrong (not only "call to X failed")
  bool systemError = false;  // one of its reports was a failed system call
  int errorNumber = 0;       // the errno of the first of those, 0 when none
};
const LastFailure& lastFailure();

/* The message of the last failed entry point call on this thread, "" when
 * none failed yet; valid until the next failed call on the thread. */
const char* lastError();

}  // namespace holap

#endif
