#include "toolSupport.h"

#include <errno.h>
#include <stdio.h>

#include <new>

#include "toolText.h"

namespace holap_tool {

void report(const std::string& command, const std::string& file, const std::string& fault) {
  fprintf(stderr, "holap %s: %s: %s\n", command.c_str(), escapeName(file).c_str(), fault.c_str());
}

void reportCommand(const std::string& command, const std::string& fault) {
  fprintf(stderr, "holap %s: %s\n", command.c_str(), fault.c_str());
}

void reportChanged(const std::string& command, const std::string& file) {
  fprintf(stderr, "holap %s: %s changed while it was being read\n", command.c_str(), escapeName(file).c_str());
}

// ---- standard output ----

namespace {

// Writes `length` bytes to stdout; throws OutputFailure when they are lost.
void writeStandardOutput(const char* bytes, size_t length) {
  if (length > 0 && fwrite(bytes, 1, length, stdout) != length) throw OutputFailure(errno);
}

void flushStandardOutput() {
  if (fflush(stdout) != 0) throw OutputFailure(errno);
  if (ferror(stdout)) throw OutputFailure(EIO);
}

}  // namespace

void Output::write() {
  writeStandardOutput(text_.data(), text_.size());
  text_.clear();
}

void Output::flush() {
  write();
  flushStandardOutput();
}

void finishStandardOutput() {
  flushStandardOutput();
  errno = 0;
  if (fclose(stdout) != 0) throw OutputFailure(errno ? errno : EIO);
}

// ---- cubes ----

Cube::~Cube() { holapCubeClose(cube_); }

bool regularOrMissing(const std::string& command, const std::string& file) {
  struct stat status;
  if (stat(file.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return true;
  report(command, file, "not a regular file");
  return false;
}

bool Cube::open(const std::string& command, const std::string& file) {
  if (!regularOrMissing(command, file)) return false;
  int result = holapCubeOpen(file.c_str(), &cube_);
  if (result == ERR_NOMEM) throw std::bad_alloc();
  if (result != STATUS_OK || fstat(fd(), &opened_) != 0) {
    report(command, file, "cannot read the cube file");
    return false;
  }
  return true;
}

bool Cube::changed() const {
  struct stat now;
  if (fstat(fd(), &now) != 0) return true;
  return now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec;
}

}  // namespace holap_tool
