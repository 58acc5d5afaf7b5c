#include "holapStatus.h"

namespace holap {

int reportedCode(const Status& status, const char* operation) {
  if (status.ok()) return STATUS_OK;
  printusrerr((std::string(operation) + ": " + status.message).c_str());
  return status.code;
}

}  // namespace holap
