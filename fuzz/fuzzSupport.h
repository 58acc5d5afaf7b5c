// Shared by the fuzz targets: the input as a file, and quiet reports.
#ifndef HOLAP_FUZZ_SUPPORT_H
#define HOLAP_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzz_support {

// Sends every report to /dev/null (the logs are never opened), once.
void silenceReports();

// The bytes as an anonymous in-memory file, positioned at its start.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }
  // A path that opens the same file.
  std::string path() const;

 private:
  int fd_;
};

// Reads bytes off the front of the input, zeros once it runs out.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint32_t word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) value |= static_cast<uint32_t>(byte()) << (8 * i);
    return value;
  }
  // A value in 0 .. bound - 1 (bound >= 1).
  uint32_t below(uint32_t bound) { return bound <= 1 ? 0 : word() % bound; }
  bool empty() const { return position_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace fuzz_support

#endif
