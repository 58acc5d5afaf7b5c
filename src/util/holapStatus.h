/* The one way the library's C++ code says how an operation went: a status
 * code of utils.h and, on failure, a message that says what went wrong.
 *
 * A Status travels up by value and is reported nowhere on the way. Only a C
 * entry point turns it into the int code its callers know, and reports its
 * message there, once (reportedCode). */
#ifndef HOLAP_STATUS_H
#define HOLAP_STATUS_H

#include <string>
#include <utility>

#include "util/utils.h"

namespace holap {

struct Status {
  int code = STATUS_OK;  // STATUS_OK, or one of the negative codes of utils.h
  std::string message;   // empty on success

  bool ok() const { return code == STATUS_OK; }
  static Status failure(int code, std::string message) { return Status{code, std::move(message)}; }
  // Bad input, a broken file or a failed callee of the system's own: ERR_FAIL.
  static Status failure(std::string message) { return Status{ERR_FAIL, std::move(message)}; }
};

/* A failed system call: `code` with "WHAT: " and the description of errno. */
Status systemFailure(int code, const std::string& what);

/* At a C entry point: a success gives STATUS_OK and reports nothing; a
 * failure is reported as "OPERATION: MESSAGE" through printusrerr (a system
 * fault's message already carries its description) and gives its code. */
int reportedCode(const Status& status, const char* operation);

}  // namespace holap

#endif
