#include "toolSupport.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "holap/report.h"
#include "toolText.h"
#include "util/utilApi.h"

namespace holap_tool {

namespace {

thread_local std::string* capturedReports = nullptr;

// Whole report lines, to standard error or to the thread's captured reports.
void emitLines(const std::string& lines) {
  if (capturedReports)
    *capturedReports += lines;
  else
    fputs(lines.c_str(), stderr);
}

// One report line, "holap " and the parts joined.
void emitReport(std::initializer_list<const char*> parts) {
  std::string line = "holap ";
  for (const char* part : parts) line += part;
  line += '\n';
  emitLines(line);
}

}  // namespace

// Saving the previous target lets captures nest; they must end in reverse order, on the thread
// that began them.
CapturedReports::CapturedReports(std::string& into) : previous_(capturedReports) { capturedReports = &into; }
CapturedReports::~CapturedReports() { capturedReports = previous_; }

void report(const std::string& command, const std::string& file, const std::string& fault) {
  emitReport({command.c_str(), ": ", escapeName(file).c_str(), ": ", fault.c_str()});
}

void reportCommand(const std::string& command, const std::string& fault) {
  emitReport({command.c_str(), ": ", fault.c_str()});
}

void reportChanged(const std::string& command, const std::string& file) {
  emitReport({command.c_str(), ": ", escapeName(file).c_str(), " changed while it was being read"});
}

// ---- the library's reports ----

namespace {

// Shared by all threads without a lock, so it has to be set before other threads can report.
std::string reportingCommand;

void printLibraryReport(void*, int kind, int errorNumber, const char* message) {
  if (kind == HOLAP_REPORT_DEBUG) return;
  const char* text = holap::readableReport(message);
  if (!text) return;
  if (kind == HOLAP_REPORT_SYSTEM_ERROR)
    emitReport({reportingCommand.c_str(), ": ", text, ": ", strerror(errorNumber)});
  else
    emitReport({reportingCommand.c_str(), ": ", text});
}

}  // namespace

void takeLibraryReports(const std::string& command) {
  reportingCommand = command;
  holapSetReportHandler(printLibraryReport, nullptr);
}

// ---- standard output ----

namespace {

// Writes `length` bytes to standard output after whatever stdout holds;
// throws OutputFailure when they are lost. Large blocks go straight to the
// descriptor, without a copy through stdio.
void writeStandardOutput(const char* bytes, size_t length) {
  if (length == 0) return;
  if (fflush(stdout) != 0) throw OutputFailure(errno);
  while (length > 0) {
    ssize_t written = ::write(STDOUT_FILENO, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and would loop forever, so it counts as EIO.
    if (written <= 0) throw OutputFailure(written < 0 ? errno : EIO);
    bytes += written;
    length -= static_cast<size_t>(written);
  }
}

void flushStandardOutput() {
  if (fflush(stdout) != 0) throw OutputFailure(errno);
  // The error flag stays set after an earlier failed stdio write, even when this flush has nothing
  // left to do and succeeds.
  if (ferror(stdout)) throw OutputFailure(EIO);
}

}  // namespace

void Output::write() {
  writeStandardOutput(buffer_.get(), size_);
  size_ = 0;
}

void Output::append(const char* bytes, size_t length) {
  if (length >= kBlock) {
    // Buffered bytes go out first, or the large block would overtake them.
    write();
    writeStandardOutput(bytes, length);
    return;
  }
  while (length > 0) {
    size_t part = std::min(length, kRoom);
    char* at = room(part);
    memcpy(at, bytes, part);
    commit(at + part);
    bytes += part;
    length -= part;
  }
}

void Output::flush() {
  write();
  flushStandardOutput();
}

void finishStandardOutput() {
  flushStandardOutput();
  // Cleared so that a stale value is not reported when fclose fails without setting errno.
  errno = 0;
  if (fclose(stdout) != 0) throw OutputFailure(errno ? errno : EIO);
}

// ---- cubes ----

Cube::~Cube() { holapCubeClose(cube_); }

bool Cube::open(const std::string& command, const std::string& file) {
  // The library's reports name the file and say what is wrong with it, one
  // line each; the tool's own line is for a failure they leave unexplained.
  std::string reports;
  int result;
  {
    CapturedReports capture(reports);
    result = holapCubeOpen(file.c_str(), &cube_);
  }
  emitLines(reports);
  if (result == ERR_NOMEM) throw std::bad_alloc();
  if (result != STATUS_OK || fstat(fd(), &opened_) != 0) {
    if (result != STATUS_OK && !reports.empty()) return false;
    report(command, file, "cannot read the cube file");
    return false;
  }
  namesFault_ = holap::cubeSchema(cube_, &names_, &storedNames_);
  if (namesFault_.code == ERR_NOMEM) throw std::bad_alloc();
  if (!namesFault_.ok()) names_ = nullptr;
  return true;
}

bool Cube::changed() const {
  struct stat now;
  // Asks the descriptor, not the path: a new file renamed over the old name does not count as a
  // change by itself.
  if (fstat(fd(), &now) != 0) return true;
  return now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec;
}

}  // namespace holap_tool
