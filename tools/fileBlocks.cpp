#include "fileBlocks.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace holap_tool {

namespace {

// Read past a block's end at first, where its last line most likely ends.
constexpr size_t kPastBlock = size_t{4} << 10;

}  // namespace

FileBlocks::FileBlocks(int fd, int64_t start, int64_t size, size_t blockBytes)
    : fd_(fd), start_(start), size_(size), blockBytes_(blockBytes), shortBytes_(std::max<size_t>(1, blockBytes / 4)) {
  const uint64_t bytes = size > start ? static_cast<uint64_t>(size - start) : 0;
  const uint64_t shortRun = 4 * static_cast<uint64_t>(blockBytes);  // at most this much in short blocks
  longCount_ = bytes > shortRun ? static_cast<size_t>((bytes - shortRun + blockBytes - 1) / blockBytes) : 0;
  const uint64_t rest = bytes - longCount_ * static_cast<uint64_t>(blockBytes);
  count_ = longCount_ + static_cast<size_t>((rest + shortBytes_ - 1) / shortBytes_);
}

int64_t FileBlocks::blockStart(size_t k) const {
  const size_t longs = std::min(k, longCount_);
  return start_ + static_cast<int64_t>(longs * blockBytes_ + (k - longs) * shortBytes_);
}

int FileBlocks::readMore(ReadBuffer& buffer, size_t& held, int64_t at, size_t bytes) const {
  const size_t needed = held + bytes + LineReader::kReadablePast;
  if (buffer.capacity < needed) {
    const size_t capacity = std::max(needed, buffer.capacity + buffer.capacity / 2);
    LineBuffer grown(new char[capacity]);
    if (held > 0) memcpy(grown.get(), buffer.bytes.get(), held);
    buffer.bytes = std::move(grown);
    buffer.capacity = capacity;
  }
  char* data = buffer.bytes.get();
  while (bytes > 0) {
    ssize_t got = pread(fd_, data + held, bytes, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;  // the end of the file
    held += static_cast<size_t>(got);
    at += got;
    bytes -= static_cast<size_t>(got);
  }
  memset(data + held, 0, LineReader::kReadablePast);
  return 0;
}

int FileBlocks::read(size_t k, ReadBuffer& buffer, BlockLines& lines) const {
  lines = BlockLines{};
  const int64_t low = blockStart(k);
  const int64_t high = k + 1 == count_ ? size_ : blockStart(k + 1);
  // From the byte before the block, which tells whether a line begins at
  // `low`, to a little past its end.
  const int64_t from = k == 0 ? low : low - 1;
  const size_t owned = static_cast<size_t>(high - from);  // the block's lines begin before this
  size_t held = 0;
  size_t wanted = owned + kPastBlock;
  if (int error = readMore(buffer, held, from, wanted)) return error;
  bool ended = held < wanted;
  const char* data = buffer.bytes.get();
  lines.next = from + static_cast<int64_t>(held);

  // The first line that begins in the block: at `low` after a newline, else
  // after the first newline in it. None: a line from before goes on.
  size_t first = 0;
  if (k > 0) {
    const void* newline = memchr(data, '\n', std::min(held, owned - 1));
    if (!newline) return 0;
    first = static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
  }
  // The last one, and where it ends.
  size_t last = first;
  const size_t searched = std::min(held, owned - 1);
  if (searched > first) {
    if (const void* newline = memrchr(data + first, '\n', searched - first))
      last = static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
  }
  lines.begin = lines.end = first;
  if (last >= held) {  // the file ends with the newline before it
    lines.end = held;
    return 0;
  }
  const void* newline = memchr(data + last, '\n', held - last);
  if (!newline && !ended && held < last + LineReader::kMaxLine + 1) {
    // A long last line: read on far enough to tell whether it is overlong.
    const size_t before = held;
    wanted = last + LineReader::kMaxLine + 1 - held;
    if (int error = readMore(buffer, held, from + static_cast<int64_t>(held), wanted)) return error;
    ended = held - before < wanted;
    data = buffer.bytes.get();
    newline = memchr(data + before, '\n', held - before);
    lines.next = from + static_cast<int64_t>(held);
  }
  if (newline) {
    lines.end = static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
    lines.next = from + static_cast<int64_t>(lines.end);
    return 0;
  }
  // The line goes on past what was read: the file's last line, or an
  // overlong one whose start is enough.
  lines.end = last;
  lines.hasLine = true;
  lines.overlong = !ended || held - last > LineReader::kMaxLine;
  lines.line = std::string_view(data + last, lines.overlong ? LineReader::kKeptOfOverlong : held - last);
  return 0;
}

}  // namespace holap_tool
