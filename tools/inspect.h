// The scan of a whole cube file as the inspecting commands (info, check,
// dump) and the build's summary use it.
#ifndef HOLAP_TOOL_INSPECT_H
#define HOLAP_TOOL_INSPECT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "holapScan.h"
#include "toolSupport.h"

namespace holap_tool {

// Prints violations, the first kMaxViolationLines of them, to `stream`.
class ViolationPrinter {
 public:
  static constexpr uint64_t kMaxViolationLines = 100;

  ViolationPrinter(FILE* stream, const std::string& file);
  void operator()(const holap::ScanViolation& violation);
  uint64_t count() const { return count_; }
  // The line that counts the violations not shown, if there were any.
  void printOmitted() const;

 private:
  FILE* stream_;
  std::string file_;  // escaped
  uint64_t count_ = 0;
};

// Scans every data page of the open cube, through its descriptor: kExitOk,
// or the exit status after reporting a failed page read (kExitUnusable) or
// a file that changed while it was read (kExitProblem: the scan read
// whatever the file held then, so its verdict is not the file's). Throws
// std::bad_alloc when memory ran out.
int scanWholeCube(const std::string& command, const std::string& file, const Cube& cube,
                  ViolationPrinter& violations, HolapScanSummary* summary,
                  const holap::StoredCellHandler& onStoredCell = nullptr);

}  // namespace holap_tool

#endif
