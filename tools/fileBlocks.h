// The lines of a regular file cut into blocks at fixed offsets, so that
// threads read (with pread) and answer blocks side by side, none waiting for
// the one before it to find where it begins. A block owns the lines that
// begin in its bytes, the last block those that begin before the size the
// file had when it was first seen; each line is as LineReader would give
// it. The blocks are `blockBytes` long but for the last 3 to 4 times that,
// cut in blocks a quarter as long, so that threads run out of work nearly
// together.
#ifndef HOLAP_TOOL_FILE_BLOCKS_H
#define HOLAP_TOOL_FILE_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "lineReader.h"

namespace holap_tool {

// Bytes read into, grown as a block needs; reused from block to block.
struct ReadBuffer {
  LineBuffer bytes;
  size_t capacity = 0;
};

// The lines of one block, in the ReadBuffer it was read into.
struct BlockLines {
  // Complete lines at [begin, end), each ending in a newline, with
  // LineReader::kReadablePast readable bytes after `end`; lines longer than
  // LineReader::kMaxLine among them are whole (the taker cuts them).
  size_t begin = 0, end = 0;
  // Then one line given apart when hasLine: the file's last line, without a
  // newline, or the first LineReader::kKeptOfOverlong bytes of an overlong
  // line (`overlong`) that goes on past what was read.
  bool hasLine = false;
  bool overlong = false;
  std::string_view line;
  // Where a reader would go on after the block: past its lines, or the end
  // of what was read when the file ended there or the last line was cut.
  int64_t next = 0;
};

class FileBlocks {
 public:
  // The file at `fd` from `start` to `size` (`size` may be below `start`:
  // no block), cut every `blockBytes`.
  FileBlocks(int fd, int64_t start, int64_t size, size_t blockBytes);

  size_t count() const { return count_; }

  // Reads block `k` into `buffer`: 0 with `lines` set, or the errno of a
  // failed read. A file that shrinks or grows meanwhile gives the lines
  // there are, as they are when read.
  int read(size_t k, ReadBuffer& buffer, BlockLines& lines) const;

 private:
  // Reads [at, at + bytes) to buffer[held...), growing the buffer; adds the
  // bytes read to `held` (fewer at the end of the file). 0 or an errno.
  int readMore(ReadBuffer& buffer, size_t& held, int64_t at, size_t bytes) const;

  // Where block k begins.
  int64_t blockStart(size_t k) const;

  int fd_;
  int64_t start_, size_;
  size_t blockBytes_;
  size_t shortBytes_;  // the length of the last blocks
  size_t longCount_;   // the blocks of blockBytes_
  size_t count_;
};

}  // namespace holap_tool

#endif
