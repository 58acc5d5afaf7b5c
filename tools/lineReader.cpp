/*
 * Cuts input into lines within one buffer, where begin_, scanned_ and end_ are offsets. fill()
 * appends at end_, and nextLine() or takeLines() moves begin_ past what it gives. A line from
 * nextLine() points into the buffer, so a later fill() may overwrite it.
 */
#include "lineReader.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace holap_tool {

LineReader::LineReader(int fd, size_t blockBytes) : fd_(fd), blockBytes_(blockBytes), buffer_(newBuffer()) {}

LineBuffer LineReader::newBuffer() const {
  LineBuffer buffer(new char[blockBytes_ + kReadablePast]);
  memset(buffer.get() + blockBytes_, 0, kReadablePast);
  return buffer;
}

void LineReader::startDiscarding() {
  discarding_ = true;
  // Later blocks land right behind the 96 kept bytes and are dropped until a newline turns up.
  end_ = begin_ + kKeptOfOverlong;
  scanned_ = end_;
}

bool LineReader::nextLine(std::string_view& line, bool& overlong) {
  const char* data = buffer_.get();
  const void* newline = memchr(data + scanned_, '\n', end_ - scanned_);
  if (!newline && !ended_) {
    if (discarding_) {
      end_ = scanned_;  // drop what was read past the kept part
    } else if (end_ - begin_ > kMaxLine) {
      startDiscarding();
    } else {
      // Bytes already searched are skipped next time, so a line arriving in many small reads still
      // costs linear time.
      scanned_ = end_;
    }
    return false;
  }
  if (!newline && begin_ == end_) return false;  // ended, nothing left
  size_t lineEnd = newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) : end_;
  // A line of exactly 65536 bytes passes whole; with one more, only 96 are given.
  overlong = discarding_ || lineEnd - begin_ > kMaxLine;
  size_t length = overlong ? kKeptOfOverlong : lineEnd - begin_;
  line = std::string_view(data + begin_, length);
  begin_ = scanned_ = newline ? lineEnd + 1 : end_;
  discarding_ = false;
  return true;
}

bool LineReader::takeLines(LineBuffer& buffer, size_t& begin, size_t& end) {
  if (discarding_ || scanned_ == end_) return false;
  const char* data = buffer_.get();
  const void* last = memrchr(data + scanned_, '\n', end_ - scanned_);
  if (!last) return false;
  const size_t linesEnd = static_cast<size_t>(static_cast<const char*>(last) - data) + 1;
  if (!buffer) buffer = newBuffer();
  memcpy(buffer.get(), data + linesEnd, end_ - linesEnd);  // the unfinished line goes on in the other buffer
  buffer_.swap(buffer);
  begin = begin_;
  end = linesEnd;
  end_ -= linesEnd;
  begin_ = 0;
  // The tail moved here followed the last newline, so it holds none.
  scanned_ = end_;
  return true;
}

bool LineReader::ready() const {
  struct pollfd wait = {fd_, POLLIN, 0};
  // A poll error (-1) also counts as ready.
  return poll(&wait, 1, 0) != 0;
}

bool LineReader::fill() {
  if (ended_) return false;
  if (begin_ > 0) {
    memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  // Reading zero bytes here would return 0 and pass for the end of input.
  if (end_ == blockBytes_) return true;  // nextLine has lines to give first
  for (;;) {
    ssize_t got = read(fd_, buffer_.get() + end_, blockBytes_ - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_ = errno;
    ended_ = true;
    return false;
  }
}

}  // namespace holap_tool
