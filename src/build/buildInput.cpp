/*
 * Cuts the input into numbered blocks of whole lines, where a line runs past its limit only as far
 * as it takes to know that it is too long. A regular file is split into equal byte ranges that
 * callers of next take by number, from a mapping where there is one and by pread otherwise; a
 * stream is read by a thread of its own into a bounded queue. readFirstLine, where it is used,
 * comes before the first next, because it settles where the blocks begin. next returns false at
 * the end and on failure alike, so status() has to be asked afterwards. A block passed back to
 * next gives up its old contents.
 */
#include "build/buildInput.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "util/faultInjection.h"

namespace holap {

namespace {

constexpr size_t kPiece = 65536;
// The probe buffer lies on the stack in next. A line that begins farther into its range than this
// costs a read of the whole range and a shift of its bytes.
constexpr size_t kProbe = 4096;

const char* findNewline(const char* from, const char* to) {
  return static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(to - from)));
}

const char* findLastNewline(const char* from, const char* to) {
  return static_cast<const char*>(memrchr(from, '\n', static_cast<size_t>(to - from)));
}

}  // namespace

// ---- a regular file ----

FileBlockSource::FileBlockSource(int fd, uint64_t size, size_t blockBytes)
    : fd_(fd), size_(size), blockBytes_(std::max<size_t>(blockBytes, 1)) {
  // A file that cannot be mapped, or whose mapping cannot be guarded, is
  // read by pread.
  if (size_ == 0 || size_ > SIZE_MAX) return;
  // The size is fixed here: every later offset is held below size_, even if the file grows.
  void* map = mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return;
  guard_ = holapGuardMapping(map, static_cast<size_t>(size_));
  // map_ is set only together with a guard, so a null map_ is what sends next down the pread path.
  if (guard_)
    map_ = static_cast<const char*>(map);
  else
    munmap(map, static_cast<size_t>(size_));
}

FileBlockSource::~FileBlockSource() { unmap(); }

// Blocks handed out by mapBlock point into the mapping and must not be read after this. The guard
// is released while the range it stands for is still mapped.
void FileBlockSource::unmap() {
  holapGuardRelease(guard_);
  guard_ = nullptr;
  if (map_ != nullptr) munmap(const_cast<char*>(map_), static_cast<size_t>(size_));
  map_ = nullptr;
}

Status FileBlockSource::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// Only the first failure is kept. Once it is set, next hands out no further block.
void FileBlockSource::shrank() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.ok()) status_ = Status::failure(ERR_READ, "the input shrank while it was read");
}

// Fills exactly `length` bytes or fails. pread leaves the descriptor's offset alone, so threads
// can read different ranges at once.
bool FileBlockSource::readAt(uint64_t offset, size_t length, char* into) {
  while (length > 0) {
    ssize_t got = pread(fd_, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Ranges are held within size_, so a read of zero bytes means that the file is now shorter
    // than it was.
    if (got <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (status_.ok())
        status_ = got < 0 ? systemFailure(ERR_READ, "cannot read the input")
                          : Status::failure(ERR_READ, "the input shrank while it was read");
      return false;
    }
    into += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

// The line comes without its newline. An empty first line still gives true, since its newline
// moves `at` to 1; false means an empty file or a failed read.
bool FileBlockSource::readFirstLine(std::string* line, bool* cut) {
  *cut = false;
  line->clear();
  uint64_t at = 0;
  std::vector<char> piece(kPiece);
  while (at < size_) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - at));
    if (!readAt(at, length, piece.data())) return false;
    const char* newline = findNewline(piece.data(), piece.data() + length);
    size_t take = newline ? static_cast<size_t>(newline - piece.data()) : length;
    // One byte more than the limit is kept, enough to tell a line that is too long from one
    // exactly at the limit. Longer lines are read on to their newline without growing `line`.
    size_t room = kMaxLineBytes + 1 - std::min(line->size(), kMaxLineBytes + 1);
    line->append(piece.data(), std::min(take, room));
    at += newline ? take + 1 : take;
    if (newline) break;
  }
  if (line->size() > kMaxLineBytes) {
    line->resize(kMaxLineBytes);
    *cut = true;
  }
  // Block ranges count from here, so the first line is in none of them.
  start_ = at;
  return at > 0;
}

// Reads on from `from` until the line that starts at `lastLineStart` of
// the block ends, or is known to be too long.
bool FileBlockSource::extendLastLine(InputBlock* block, size_t lastLineStart, uint64_t from) {
  std::vector<char>& bytes = block->bytes;
  while (from < size_) {
    // Checked before each piece, so an endless line costs at most about one piece beyond the
    // limit.
    if (bytes.size() - lastLineStart > kMaxLineBytes) break;
    size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - from));
    size_t old = bytes.size();
    bytes.resize(old + length);
    if (!readAt(from, length, bytes.data() + old)) return false;
    const char* newline = findNewline(bytes.data() + old, bytes.data() + old + length);
    if (newline) {
      bytes.resize(static_cast<size_t>(newline - bytes.data()) + 1);
      break;
    }
    from += length;
  }
  // A long line whose newline was found stays whole, and walkBlockRows rejects it by its length.
  // Without the newline it is cut and flagged instead, and the walk reports it the same way. The
  // rest of it lies in later ranges, which drop everything up to their first newline.
  if (bytes.size() - lastLineStart > kMaxLineBytes && bytes.back() != '\n') {
    bytes.resize(lastLineStart + kMaxLineBytes);
    block->lastLineCut = true;
  }
  return true;
}

// The lines of the block in the mapping: those that begin in [begin, end),
// the last read on as extendLastLine reads it.
void FileBlockSource::mapBlock(InputBlock* block, uint64_t begin, uint64_t end) {
  uint64_t from = begin;
  if (block->index > 0) {
    // The search starts one byte early, so that a line starting exactly at `begin` is kept. For
    // the range 10 to 20, a newline at 9 gives from = 10, while one at 13 ends the previous
    // block's line and gives from = 14. With no newline the range lies inside one line and the
    // block is empty.
    const char* newline = findNewline(map_ + begin - 1, map_ + end);
    from = newline ? static_cast<uint64_t>(newline - map_) + 1 : end;
  }
  uint64_t to = end;
  // The last line runs past the range. The next block skips that tail, so it has to be taken here.
  if (from < end && map_[end - 1] != '\n' && end != size_) {
    const char* last = findLastNewline(map_ + from, map_ + end);
    const uint64_t lineStart = last ? static_cast<uint64_t>(last - map_) + 1 : from;
    to = size_;
    for (uint64_t at = end; at < size_;) {
      // No newline has been found up to `at`, so the line is already known to be too long and the
      // search can stop.
      if (at - lineStart > kMaxLineBytes) {
        to = at;
        break;
      }
      size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - at));
      const char* newline = findNewline(map_ + at, map_ + at + length);
      if (newline) {
        to = static_cast<uint64_t>(newline - map_) + 1;
        break;
      }
      at += length;
    }
    if (to - lineStart > kMaxLineBytes && map_[to - 1] != '\n') {
      to = lineStart + kMaxLineBytes;
      block->lastLineCut = true;
    }
  }
  block->bytes.clear();
  block->mapped = map_ + from;
  block->mappedSize = static_cast<size_t>(to - from);
}

void FileBlockSource::releaseBlock(InputBlock* block) {
  if (block->mapped == nullptr) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a start on a page boundary. Rounding down may drop a page that a neighbouring
  // block still reads; in a shared file mapping it is simply loaded again when touched.
  const uintptr_t first = reinterpret_cast<uintptr_t>(block->mapped) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t>(block->mapped + block->mappedSize);
  // The page cache keeps the text; only this mapping's hold on it goes.
  madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  block->mapped = nullptr;
  block->mappedSize = 0;
}

bool FileBlockSource::next(InputBlock* block) {
  releaseBlock(block);
  uint64_t index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!status_.ok()) return false;
    // Taking the number under the lock gives each caller a range of its own; the work on the range
    // then needs no lock.
    index = nextIndex_++;
  }
  // The count of ranges is rounded up: with start_ 10, size_ 100 and blockBytes_ 40 it is (90 +
  // 39) / 40 = 3, the last range being 90 to 100.
  if (start_ >= size_ || index >= (size_ - start_ + blockBytes_ - 1) / blockBytes_) return false;
  uint64_t begin = start_ + index * blockBytes_;
  uint64_t end = std::min<uint64_t>(begin + blockBytes_, size_);
  block->index = index;
  block->lastLineCut = false;
  block->inputBytes = end - begin;
  if (map_ != nullptr) {
    mapBlock(block, begin, end);
    return true;
  }
  // The byte before the range says whether a line begins at its start; a
  // short look there finds where the block's first line begins, as a rule,
  // so that the block is read from there.
  uint64_t readFrom = index == 0 ? begin : begin - 1;
  bool dropFirstLine = index > 0;
  if (dropFirstLine) {
    char probe[kProbe];
    size_t length = static_cast<size_t>(std::min<uint64_t>(kProbe, end - readFrom));
    if (!readAt(readFrom, length, probe)) return false;
    const char* newline = findNewline(probe, probe + length);
    if (newline) {
      readFrom += static_cast<uint64_t>(newline - probe) + 1;
      dropFirstLine = false;
    }
  }
  std::vector<char>& bytes = block->bytes;
  bytes.resize(static_cast<size_t>(end - readFrom));
  if (!readAt(readFrom, bytes.size(), bytes.data())) return false;
  // The probe met no newline, so the tail of the earlier block's line is still in front. If the
  // range holds no newline at all, the block becomes empty but is still handed out under its
  // number.
  if (dropFirstLine) {
    const char* newline = findNewline(bytes.data(), bytes.data() + bytes.size());
    size_t first = newline ? static_cast<size_t>(newline - bytes.data()) + 1 : bytes.size();
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(first));
  }
  // Emptiness is tested first because back() needs a byte. At the end of the file the last line
  // may lack its newline.
  if (bytes.empty() || bytes.back() == '\n' || end == size_) return true;
  const char* last = findLastNewline(bytes.data(), bytes.data() + bytes.size());
  size_t lastLineStart = last ? static_cast<size_t>(last - bytes.data()) + 1 : 0;
  return extendLastLine(block, lastLineStart, end);
}

// ---- a stream ----

StreamBlockSource::StreamBlockSource(int fd, size_t blockBytes, size_t blocksAhead)
    : fd_(fd), blockBytes_(std::max<size_t>(blockBytes, 1)), blocksAhead_(std::max<size_t>(blocksAhead, 1)) {}

// The reader uses this object's members until it returns, so it is told to stop, woken if it waits
// for room, and joined before they go.
StreamBlockSource::~StreamBlockSource() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
}

Status StreamBlockSource::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// Appends to the first `kept` bytes of `buffer` and returns the count read, 0 at the end, or a
// negative number on failure.
ssize_t StreamBlockSource::readMore(std::vector<char>& buffer, size_t kept) {
  // Enough to fill a block, so that a block stays near its size.
  size_t want = std::max(kPiece, blockBytes_ > kept ? blockBytes_ - kept : 0);
  // With blockBytes_ 1,000,000 and 300,000 bytes kept, 700,000 are asked for; with 990,000 kept,
  // the 65,536 of kPiece.
  buffer.resize(kept + want);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The caller takes this for the end of the stream. readAll then tries to hand over what it
      // holds, and `hand` refuses it because stopping_ is set.
      if (stopping_) return 0;
    }
    // Waits a little at a time, so that a build that stops early is not
    // held up by a silent stream.
    pollfd ready{fd_, POLLIN, 0};
    int polled = poll(&ready, 1, 100);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    ssize_t got = holapRead(fd_, buffer.data() + kept, want);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    buffer.resize(kept + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    return got;
  }
}

bool StreamBlockSource::readFirstLine(std::string* line, bool* cut) {
  *cut = false;
  line->clear();
  // What was read past the first line stays in pending_, and readAll starts from it; those bytes
  // cannot be read from the stream again.
  std::vector<char>& buffer = pending_;
  bool any = false;
  auto keep = [&](size_t length) {
    line->append(buffer.data(), std::min(length, kMaxLineBytes + 1 - std::min(line->size(), kMaxLineBytes + 1)));
  };
  for (;;) {
    ssize_t got = readMore(buffer, 0);
    if (got < 0) {
      finish(systemFailure(ERR_READ, "cannot read the input"));
      return false;
    }
    if (got == 0) break;
    any = true;
    const char* newline = findNewline(buffer.data(), buffer.data() + buffer.size());
    if (newline) {
      size_t length = static_cast<size_t>(newline - buffer.data());
      keep(length);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length) + 1);
      break;
    }
    keep(buffer.size());  // a first line too long is kept in part and read on to its end
  }
  if (line->size() > kMaxLineBytes) {
    line->resize(kMaxLineBytes);
    *cut = true;
  }
  return any;
}

// Blocks already queued are still handed out after this, since next gives up only when ready_ is
// empty.
void StreamBlockSource::finish(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  if (status_.ok()) status_ = std::move(status);
  changed_.notify_all();
}

void StreamBlockSource::readAll() {
  std::vector<char> buffer = std::move(pending_);
  uint64_t index = 0;
  bool skippingCutLine = false;  // the rest of a line that was too long
  auto hand = [&](InputBlock&& block) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The reader waits while blocksAhead_ blocks are queued, which bounds memory when rows are
    // parsed more slowly than they arrive.
    changed_.wait(lock, [&] { return stopping_ || ready_.size() < blocksAhead_; });
    if (stopping_) return false;
    ready_.push_back(std::move(block));
    changed_.notify_all();
    return true;
  };
  for (;;) {
    size_t kept = buffer.size();
    ssize_t got = readMore(buffer, kept);
    if (got < 0) return finish(systemFailure(ERR_READ, "cannot read the input"));
    bool atEnd = got == 0;
    // The cut line was already handed over and counted as one line, so its remainder goes without
    // a trace and later line numbers stay right.
    if (skippingCutLine) {
      const char* newline = findNewline(buffer.data(), buffer.data() + buffer.size());
      size_t drop = newline ? static_cast<size_t>(newline - buffer.data()) + 1 : buffer.size();
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
      skippingCutLine = newline == nullptr;
    }
    InputBlock block;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        block.bytes = std::move(spare_.back());  // its memory, not its lines
        block.bytes.clear();
        spare_.pop_back();
      }
    }
    block.index = index;
    block.inputBytes = static_cast<uint64_t>(std::max<ssize_t>(got, 0));
    const char* last = findLastNewline(buffer.data(), buffer.data() + buffer.size());
    size_t cut = last ? static_cast<size_t>(last - buffer.data()) + 1 : 0;
    // At the end there is nothing left to wait for, so a last line without a newline goes out
    // whole, whatever its length.
    if (atEnd && !skippingCutLine) cut = buffer.size();
    if (cut == 0 && buffer.size() > kMaxLineBytes) {
      // One line, already too long: it goes as a block of its own, cut, and
      // the rest of it is dropped as it comes.
      block.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kMaxLineBytes));
      block.lastLineCut = true;
      buffer.clear();
      skippingCutLine = true;
    } else if (cut > 0 && (cut >= blockBytes_ || atEnd)) {
      // Only whole lines leave; the unfinished one moves to the front of the buffer, where
      // readMore adds to it.
      block.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
    } else if (!atEnd) {
      continue;  // less than a block so far
    }
    // An empty remainder at the end makes no block, and the number moves on only after a block is
    // handed over, so a stream's blocks are numbered without gaps.
    if (!block.bytes.empty() || block.lastLineCut) {
      if (!hand(std::move(block))) return;
      index++;
    }
    if (atEnd) return finish(Status{});
  }
}

bool StreamBlockSource::next(InputBlock* block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reader starts with the first next, after readFirstLine has left its remainder in
    // pending_. The lock lets only one of several callers start it.
    if (!started_) {
      started_ = true;
      reader_ = std::thread(&StreamBlockSource::readAll, this);
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || done_ || stopping_; });
  if (ready_.empty()) return false;
  // The block done with goes back to the reader, whose next one fills it:
  // memory stays with the few blocks in flight.
  std::vector<char> done = std::move(block->bytes);
  *block = std::move(ready_.front());
  ready_.pop_front();
  if (done.capacity() > 0 && spare_.size() < blocksAhead_) spare_.push_back(std::move(done));
  // The reader waiting for room and the callers waiting for blocks share one condition variable,
  // so all are woken and each checks its own condition.
  changed_.notify_all();
  return true;
}

}  // namespace holap
