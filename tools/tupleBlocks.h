// Blocks of input lines for holap get, answered by worker threads side by
// side while more input is read, and handed back strictly in input order
// with their value lines and reports, so that the output is the same as one
// thread's.
#ifndef HOLAP_TOOL_TUPLE_BLOCKS_H
#define HOLAP_TOOL_TUPLE_BLOCKS_H

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fileBlocks.h"
#include "lineReader.h"
#include "tupleBatch.h"

namespace holap_tool {

// The tuples a batch answering blocks holds at most: a whole block of
// typical tuples, so that a block is one batch query. Every thread's batch
// holds as many, so that batches, and the library's reports about them, are
// the same whichever thread answers.
constexpr size_t kBlockBatch = size_t{1} << 15;

struct TupleBlock {
  // The input: complete lines at buffer[begin, end) (LineReader::takeLines),
  // then one line given apart when hasLine (the last one, without a
  // newline, or the start of an overlong one).
  LineBuffer buffer;
  size_t begin = 0, end = 0;
  std::string line;
  bool hasLine = false;
  bool overlong = false;
  // Or, when `file` is set, block `fileBlock` of it, which the thread that
  // answers the block reads: then `readError` is the errno of a failed read
  // (nothing is answered), and `next` the offset where a reader would go
  // on after the block.
  const FileBlocks* file = nullptr;
  size_t fileBlock = 0;
  int readError = 0;
  int64_t next = 0;

  // The answer: the value lines, the reports, whether a tuple failed, and
  // whether the cube changed under the block (the lines before the batch
  // that found it out are answered).
  BlockText out;
  std::string reports;
  bool failed = false;
  bool changed = false;
  std::exception_ptr failure;  // thrown while answering, for the writer to throw again
  bool answered = false;

  // Empty again, keeping its memory.
  void reset();
};

// Answers the block's lines through `batch`, its reports kept in the block;
// the lines of a block of a file are read first, into `buffer`.
void answerBlock(TupleBlock& block, TupleBatch& batch, ReadBuffer& buffer);

// Threads that answer the blocks given to them, each with a batch of its
// own. Started as blocks come, at most one per block in flight, or ahead
// by start(); stopped (after the blocks they are answering) when this goes.
class BlockWorkers {
 public:
  BlockWorkers(const std::string& file, const Cube& cube, int threads) : file_(file), cube_(cube), wanted_(threads) {}
  ~BlockWorkers();
  BlockWorkers(const BlockWorkers&) = delete;
  BlockWorkers& operator=(const BlockWorkers&) = delete;

  // Starts up to `threads` threads now (at most as many as wanted), before
  // any block is given, when blocks will come in quantity.
  void start(int threads);

  // False when no thread can be started: the caller answers the block
  // itself.
  bool submit(std::unique_ptr<TupleBlock>& block);

  // The oldest block given and not yet taken back, once answered (waiting
  // for it when `wait`); null when there is none, or it is not answered and
  // `wait` is false.
  std::unique_ptr<TupleBlock> nextAnswered(bool wait);

  // Blocks given and not yet taken back.
  size_t inFlight();

 private:
  void serve();
  bool startOne();

  const std::string& file_;
  const Cube& cube_;
  const int wanted_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_, answered_;
  std::deque<std::unique_ptr<TupleBlock>> inOrder_;  // given, not yet taken back
  std::deque<TupleBlock*> waiting_;                  // given, not yet being answered
  bool stopping_ = false;
  bool threadsFailed_ = false;  // starting one more failed: no more tries
};

}  // namespace holap_tool

#endif
