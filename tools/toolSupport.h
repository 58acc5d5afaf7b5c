// What every holap command shares beyond text: exit statuses, reports,
// standard output written in blocks with its failures caught, and the one way
// a command opens a cube.
//
// Exit status: 0 on success, 1 when a command ran and found a problem (a
// failed check, a failed tuple, output that could not be written, memory
// that ran out), 2 on bad usage or an unreadable input. Data goes to
// standard output; every report goes to standard error.
#ifndef HOLAP_TOOL_SUPPORT_H
#define HOLAP_TOOL_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "format/formatApi.h"
#include "read/readApi.h"
#include "util/utilApi.h"

namespace holap_tool {

constexpr int kExitOk = 0;
constexpr int kExitProblem = 1;
constexpr int kExitUnusable = 2;

// "holap COMMAND: FILE: FAULT" on standard error, the file name escaped.
void report(const std::string& command, const std::string& file, const std::string& fault);
// "holap COMMAND: FAULT" on standard error.
void reportCommand(const std::string& command, const std::string& fault);

// While one lives, the reports made on its thread, the library's included,
// are appended to `into` instead of going to standard error: threads that
// answer blocks of input at once keep them to print in input order.
class CapturedReports {
 public:
  explicit CapturedReports(std::string& into);
  ~CapturedReports();
  CapturedReports(const CapturedReports&) = delete;
  CapturedReports& operator=(const CapturedReports&) = delete;

 private:
  std::string* previous_;
};

// Routes the library's reports to standard error as the tool's own:
// "holap COMMAND: TEXT", without the name of the function that reported, a
// system error's reason added. Reports that only say that a callee failed
// are left out: the report of the callee, and the tool's own, say more.
void takeLibraryReports(const std::string& command);

// Thrown when standard output cannot be written; main reports it.
class OutputFailure : public std::runtime_error {
 public:
  explicit OutputFailure(int error) : std::runtime_error("output"), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// Standard output collected in a large buffer and written in blocks to the
// descriptor, after whatever stdout holds (so that it stays in order with
// the library's own printing); a block of kBlock bytes or more is written
// straight from the caller's memory. A failed write throws OutputFailure.
class Output {
 public:
  // What is left unwritten when a command ends by an exception goes with
  // it: the command has failed already.
  Output() : buffer_(new char[kCapacity]) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Room for `bytes` more bytes (at most kRoom): write them there, then
  // call commit() with the end of what was written.
  char* room(size_t bytes) {
    if (kCapacity - size_ < bytes) write();
    return buffer_.get() + size_;
  }
  void commit(char* end) {
    size_ = static_cast<size_t>(end - buffer_.get());
    if (size_ >= kBlock) write();
  }
  void append(const char* bytes, size_t length);
  void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }
  // Writes everything so far and flushes stdout.
  void flush();

  static constexpr size_t kRoom = size_t{1} << 16;

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  static constexpr size_t kCapacity = kBlock + kRoom;
  void write();
  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
};

// Flushes and closes standard output; OutputFailure if anything written to
// it was lost.
void finishStandardOutput();

// A cube opened through the fast read path, closed when it goes out of
// scope. It remembers the file's size and times at opening, so that a file
// changed under the mapping is found out.
class Cube {
 public:
  Cube() = default;
  ~Cube();
  Cube(const Cube&) = delete;
  Cube& operator=(const Cube&) = delete;

  // False after reporting why, in one line naming `file` as given: the
  // library's report ("FILE: cannot open: REASON", "FILE is not a regular
  // file", "FILE is not a holap cube file (REASON)", a file cut short), or
  // "FILE: cannot read the cube file" when it gave none. Throws
  // std::bad_alloc when memory ran out.
  bool open(const std::string& command, const std::string& file);

  const HolapCube* get() const { return cube_; }
  const HolapFileHeader& header() const { return *holapCubeHeader(cube_); }
  // The open descriptor, for reading pages through it.
  int fd() const { return header().fd; }

  // Whether the file no longer is what was opened: its length or its
  // modification time moved.
  bool changed() const;

  // The cube's names, decoded when it opened: its stored schema or, for a
  // cube without one, the schema it reads as (d0, d1, ... and "value").
  // Null when the stored schema is damaged: namesFault() then says how,
  // and the cube answers only by integer coordinates, as one without names.
  const holap::Schema* names() const { return names_; }
  // Whether the file stores a sound schema: the commands print its names
  // (labels, every measure) only then, and a cube without one as ever.
  bool named() const { return names_ && storedNames_; }
  const holap::Status& namesFault() const { return namesFault_; }

  // Runs `read`, a call that reads the mapping and returns a status, under
  // the SIGBUS guard, its status in *status. False when the file changed
  // while it was read: a mapped page went missing, or changed() says so.
  template <typename Read>
  bool guardedRead(Read&& read, int* status) const {
    int guard = holap::guardedCall(read, status);
    if (guard == ERR_FAIL) *status = read();  // no guard to be had: read as is
    return guard != ERR_READ && !changed();
  }

 private:
  HolapCube* cube_ = nullptr;
  struct stat opened_ {};
  const holap::Schema* names_ = nullptr;
  bool storedNames_ = false;
  holap::Status namesFault_;
};

// "holap COMMAND: FILE changed while it was being read".
void reportChanged(const std::string& command, const std::string& file);

}  // namespace holap_tool

#endif
