/* The records of a text input read one after another, for the build by
 * name: with a delimiter, fields as RFC 4180 has them (a field may be
 * quoted, a quote inside it doubled, and delimiters and line ends inside
 * quotes belong to the field); without one, runs of blanks and tabs
 * separate the fields of a line and quotes are text like any other.
 *
 * Blanks and tabs around a field are trimmed (outside its quotes), a
 * carriage return before a line end is dropped, and a line of blanks only,
 * or one whose first non-blank character is '#', is no record, as the rows
 * of the integer build are read.
 *
 * One reader goes through the input in order, since a line end inside
 * quotes can only be told from one that ends a record by reading what came
 * before it: the build by name therefore parses on one thread. */
#ifndef HOLAP_CSV_RECORDS_H
#define HOLAP_CSV_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/holapStatus.h"

namespace holap {

/* A record longer than this many bytes (a quote left open, most likely)
 * stops the read. */
constexpr size_t kMaxRecordBytes = size_t{1} << 20;

struct CsvField {
  std::string_view text;  // unquoted, trimmed: valid until the next record is read
  uint64_t line = 0;      // where the field begins, counted from 1
  uint32_t position = 0;  // its first character within that line, counted from 1
};

enum class CsvNext {
  kRecord,   // `fields` holds a record
  kFault,    // the record is malformed: `fault` says where and why; the reader goes on after it
  kEnd,      // no more records
  kStopped,  // the input cannot be read on (status() says why)
};

class CsvReader {
 public:
  /* Reads the regular file `fd` (not closed here) from byte 0 to `size`,
   * by pread. */
  CsvReader(int fd, uint64_t size, char delimiter);

  /* The next record: its fields, and the line at which it begins. For
   * kFault, `fault` follows "line N" as the build's reports do, such as
   * ", position 9 (column 4): text after the closing quote". */
  CsvNext next(std::vector<CsvField>* fields, uint64_t* line, std::string* fault);

  /* The input's bytes read past so far. */
  uint64_t bytesRead() const { return offset_ - (end_ - at_); }
  /* ERR_READ once the file cannot be read, ERR_FAIL for a record too long
   * or a quote never closed (naming the line, the position and column). */
  const Status& status() const { return status_; }

 private:
  // Parses the record at at_; false when the buffer ends before it does
  // (and the input has more).
  bool parse(std::vector<CsvField>* fields, uint64_t* line, std::string* fault, CsvNext* verdict);
  bool fill();

  int fd_;
  uint64_t size_;
  char delimiter_;
  std::vector<char> buffer_;
  size_t at_ = 0;         // the next record begins here in buffer_
  size_t end_ = 0;        // bytes of buffer_ that hold input
  uint64_t offset_ = 0;   // of the input, read into buffer_ up to end_
  uint64_t line_ = 1;     // the line at at_
  std::string unquoted_;  // the text of quoted fields, which differs from the input's
  // A field as parsed, before its text is fixed: in the input, or in
  // unquoted_.
  struct FieldAt {
    size_t begin;
    size_t length;
    bool quoted;
    uint64_t line;
    uint32_t position;
  };
  std::vector<FieldAt> found_;
  Status status_;
};

}  // namespace holap

#endif
