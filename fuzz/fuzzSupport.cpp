/*
 * Discards report output and turns each input into an in-memory file whose descriptor and path
 * last only as long as its object.
 */
#include "fuzzSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "util/utils.h"

namespace fuzz_support {

void silenceReports() {
  static FILE* sink = nullptr;
  if (sink) return;
  sink = fopen("/dev/null", "w");
  if (!sink) abort();
  utilsSetEchoStream(sink);
}

MemoryFile::MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("holap-fuzz", 0)) {
  if (fd_ < 0) abort();
  size_t written = 0;
  // A write may take only part of the bytes, so each pass resumes at the first unwritten one.
  while (written < size) {
    ssize_t n = write(fd_, data + written, size - written);
    if (n <= 0) abort();
    written += static_cast<size_t>(n);
  }
  if (lseek(fd_, 0, SEEK_SET) != 0) abort();
}

MemoryFile::~MemoryFile() { close(fd_); }

// Descriptor 5 gives /proc/self/fd/5, which must not be used after the destructor closes it.
std::string MemoryFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace fuzz_support
