/* The input of a build, cut into blocks of whole lines that threads can
 * parse apart.
 *
 * A file is cut into byte ranges; block i holds the lines that begin in
 * range i, the last one read on to its end. Standard input is read by one
 * thread, which cuts what it reads after its last newline. Either way the
 * blocks come in input order, numbered from 0, and every line belongs to
 * exactly one block, so the lines of the blocks before give a line its
 * number. A line longer than the limit is cut there and flagged.
 *
 * A file is mapped into memory where it can be and the SIGBUS guard be had
 * for the mapping, its blocks read in place: no copy of the text. A read of
 * a mapped block must then run under holapGuardedCall with guard(), for the
 * file may shrink meanwhile; the guard reports that, and the build fails as
 * it does when pread finds the file shorter.
 */
#ifndef HOLAP_BUILD_INPUT_H
#define HOLAP_BUILD_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/holapStatus.h"
#include "util/mappedGuard.h"

namespace holap {

/* Lines longer than this many bytes (newline not counted) are rejected. */
constexpr size_t kMaxLineBytes = 65536;

struct InputBlock {
  uint64_t index = 0;
  std::vector<char> bytes;   // whole lines; the last may lack its newline at the input's end
  bool lastLineCut = false;  // the last line is longer than kMaxLineBytes and was cut
  uint64_t inputBytes = 0;   // bytes of the input the block stands for
  // The lines in a mapped file instead of `bytes`, when `mapped` is set.
  const char* mapped = nullptr;
  size_t mappedSize = 0;

  const char* data() const { return mapped ? mapped : bytes.data(); }
  size_t size() const { return mapped ? mappedSize : bytes.size(); }
};

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  /* Fills `block` with the next block; false at the end of the input or
   * when reading failed (then status() says why). Safe from many threads. */
  virtual bool next(InputBlock* block) = 0;
  /* The first line, read before any block; false when there is none. */
  virtual bool readFirstLine(std::string* line, bool* cut) = 0;
  /* Fails once reading the input has failed. */
  virtual Status status() = 0;
  /* The input's size in bytes, 0 when it is unknown (a stream). */
  virtual uint64_t size() const = 0;
};

/* Blocks of `blockBytes` of the open regular file `fd` (not closed here). */
class FileBlockSource : public BlockSource {
 public:
  FileBlockSource(int fd, uint64_t size, size_t blockBytes);
  ~FileBlockSource() override;
  /* Whether blocks point into a mapping of the file (see above). */
  bool mapped() const { return map_ != nullptr; }
  /* The mapping's registration with the SIGBUS guard, while mapped. */
  const HolapMappingGuard* guard() const { return guard_; }
  /* Reads by pread from now on; before any block is taken. */
  void unmap();
  /* Fails the reading: the guard found pages of the mapping gone. */
  void shrank();
  bool next(InputBlock* block) override;
  bool readFirstLine(std::string* line, bool* cut) override;
  Status status() override;
  uint64_t size() const override { return size_; }

 private:
  bool readAt(uint64_t offset, size_t length, char* into);
  bool extendLastLine(InputBlock* block, size_t lastLineStart, uint64_t from);
  void mapBlock(InputBlock* block, uint64_t begin, uint64_t end);
  // Gives back the pages of a mapped block once it is parsed: memory stays
  // with the blocks in flight, however long the file.
  void releaseBlock(InputBlock* block);

  int fd_;
  uint64_t size_;
  const char* map_ = nullptr;  // the whole file, when mapped
  HolapMappingGuard* guard_ = nullptr;
  size_t blockBytes_;
  uint64_t start_ = 0;  // where the first block begins: after the first line once it is read
  std::mutex mutex_;
  uint64_t nextIndex_ = 0;
  Status status_;
};

/* Blocks of about `blockBytes` read from `fd` (a pipe, a terminal, any
 * stream) by a thread of its own, a few blocks ahead of the parsers. */
class StreamBlockSource : public BlockSource {
 public:
  StreamBlockSource(int fd, size_t blockBytes, size_t blocksAhead);
  ~StreamBlockSource() override;
  bool next(InputBlock* block) override;
  bool readFirstLine(std::string* line, bool* cut) override;
  Status status() override;
  uint64_t size() const override { return 0; }

 private:
  void readAll();
  // Reads into `buffer` after its `kept` bytes; the bytes read, 0 at the end, -1 on failure.
  ssize_t readMore(std::vector<char>& buffer, size_t kept);
  void finish(Status status);

  int fd_;
  size_t blockBytes_;
  size_t blocksAhead_;
  std::vector<char> pending_;  // read past the first line, before the reader starts
  std::thread reader_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<InputBlock> ready_;
  std::vector<std::vector<char>> spare_;  // blocks parsed, to be filled again
  bool done_ = false;
  bool stopping_ = false;
  Status status_;
};

}  // namespace holap

#endif
