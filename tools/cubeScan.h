// The scan of a whole cube file as the commands that read one whole (info, check,
// dump) and the build's summary use it.
#ifndef HOLAP_TOOL_CUBE_SCAN_H
#define HOLAP_TOOL_CUBE_SCAN_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "scan/scanApi.h"
#include "toolSupport.h"

namespace holap_tool {

// Prints the scan's findings, errors and notes labelled as such, the first
// kMaxViolationLines of them, to `stream`, or keeps their lines in `lines`
// for a command that prints them after what the scan finds out.
class ViolationPrinter {
 public:
  static constexpr uint64_t kMaxViolationLines = 100;

  ViolationPrinter(FILE* stream, const std::string& file);
  ViolationPrinter(std::string* lines, const std::string& file);
  void operator()(const holap::ScanViolation& finding);
  // The errors printed or counted: a command fails on any.
  uint64_t count() const { return errors_; }
  uint64_t notes() const { return notes_; }
  // The line that counts the findings not shown, if there were any.
  void printOmitted() const;

 private:
  void emit(const std::string& line) const;
  FILE* stream_;
  std::string* lines_ = nullptr;
  std::string file_;  // escaped
  uint64_t errors_ = 0;
  uint64_t notes_ = 0;
};

// Scans every data page of the open cube, through its descriptor: errors
// go to `violations`, notes to `notes` when given (else they are only
// counted in the summary). kExitOk, or kExitUnusable after reporting a
// failed page read or a file that changed while it was read (the scan read
// whatever the file held then, so its verdict is not the file's: a command
// keeps the findings to print until the scan has ended unchanged). Throws
// std::bad_alloc when memory ran out.
int scanWholeCube(const std::string& command, const std::string& file, const Cube& cube, ViolationPrinter& violations,
                  HolapScanSummary* summary, const holap::StoredCellHandler& onStoredCell = nullptr,
                  ViolationPrinter* notes = nullptr);

}  // namespace holap_tool

#endif
