/* The input of a build, cut into blocks of whole lines that threads can
 * parse apart.
 *
 * A file is cut into byte ranges; block i holds the lines that begin in
 * range i, the last one read on to its end. Standard input is read by one
 * thread, which cuts what it reads after its last newline. Either way the
 * blocks come in input order, numbered from 0, and every line belongs to
 * exactly one block, so the lines of the blocks before give a line its
 * number. A line longer than the limit is cut there and flagged.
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

#include "holapStatus.h"

namespace holap {

/* Lines longer than this many bytes (newline not counted) are rejected. */
constexpr size_t kMaxLineBytes = 65536;

struct InputBlock {
  uint64_t index = 0;
  std::vector<char> bytes;   // whole lines; the last may lack its newline at the input's end
  bool lastLineCut = false;  // the last line is longer than kMaxLineBytes and was cut
  uint64_t inputBytes = 0;   // bytes of the input the block stands for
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
  bool next(InputBlock* block) override;
  bool readFirstLine(std::string* line, bool* cut) override;
  Status status() override;
  uint64_t size() const override { return size_; }

 private:
  bool readAt(uint64_t offset, size_t length, char* into);
  bool extendLastLine(InputBlock* block, size_t lastLineStart, uint64_t from);

  int fd_;
  uint64_t size_;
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
