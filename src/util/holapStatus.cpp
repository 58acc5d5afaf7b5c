#include "util/holapStatus.h"

#include <errno.h>
#include <string.h>

namespace holap {

Status systemFailure(int code, const std::string& what) { return Status::failure(code, what + ": " + strerror(errno)); }

int reportedCode(const Status& status, const char* operation) {
  if (status.ok()) return STATUS_OK;
  printusrerr((std::string(operation) + ": " + status.message).c_str());
  return status.code;
}

}  // namespace holap
