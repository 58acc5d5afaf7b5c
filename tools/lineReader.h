// Lines of a file descriptor, read in large blocks, in time linear in the
// input however long its lines are, and in bounded memory: a line longer
// than kMaxLine keeps only its first bytes, and is marked overlong. The
// complete lines read can also be taken a whole buffer at a time, for
// threads that answer them while more is read.
#ifndef HOLAP_TOOL_LINE_READER_H
#define HOLAP_TOOL_LINE_READER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>

namespace holap_tool {

// The bytes a reader reads into: its block size, then LineReader::kReadablePast
// zeros. Left unfilled when made: only what a read writes is touched.
using LineBuffer = std::unique_ptr<char[]>;

class LineReader {
 public:
  static constexpr size_t kMaxLine = size_t{64} << 10;
  // Bytes of an overlong line that are kept, enough to quote it.
  static constexpr size_t kKeptOfOverlong = 96;

  // Bytes that may be read past the end of any line given, for parsers
  // that read a word at a time.
  static constexpr size_t kReadablePast = 8;

  // `blockBytes`: the most read at a time, more than kMaxLine.
  LineReader(int fd, size_t blockBytes);

  // The next line already read, without its newline (a last line without
  // one counts once the input has ended). `overlong` tells that only the
  // first kKeptOfOverlong bytes of a longer line are given. False when more
  // input must be read first.
  bool nextLine(std::string_view& line, bool& overlong);

  // Hands over every complete line read and not yet given, unless the next
  // line is an overlong one that nextLine must give: `buffer` receives the
  // reader's buffer, the lines at [begin, end), each ending in a newline,
  // with kReadablePast readable bytes after `end`; the reader goes on in the
  // buffer given in exchange (one of its own, or null). Lines in there
  // longer than kMaxLine are whole: the taker cuts them as nextLine would.
  bool takeLines(LineBuffer& buffer, size_t& begin, size_t& end);

  // Whether fill() would read anything: the buffer is not full of lines
  // that are yet to be given.
  bool hasRoom() const { return begin_ > 0 || end_ < blockBytes_; }

  // Whether a read would return at once (data, or the end, is there).
  bool ready() const;

  // Reads more input. False once the input has ended (or a read failed: see
  // error()); nextLine then gives whatever is left.
  bool fill();

  // The errno of a failed read, or 0.
  int error() const { return error_; }

 private:
  void startDiscarding();
  LineBuffer newBuffer() const;

  int fd_;
  size_t blockBytes_;
  LineBuffer buffer_;
  size_t begin_ = 0;    // start of the unfinished line
  size_t scanned_ = 0;  // no newline in begin_..scanned_
  size_t end_ = 0;      // end of the bytes read
  bool ended_ = false;
  bool discarding_ = false;  // an overlong line: bytes past its kept part are dropped
  int error_ = 0;
};

}  // namespace holap_tool

#endif
