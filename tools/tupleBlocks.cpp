/*
 * Answers blocks of lines on worker threads and gives them back in the order they were submitted.
 * A submitted block is owned by one queue and listed by pointer in another, from which a free
 * thread takes it, reads its file part if it has one, and runs its lines through the thread's own
 * batch. The mutex guards both queues and the answered and stopping flags, but not the list of
 * threads, so starting and submitting belong to one thread.
 */
#include "tupleBlocks.h"

#include <string_view>
#include <system_error>

namespace holap_tool {

void TupleBlock::reset() {
  begin = end = 0;
  line.clear();
  hasLine = overlong = false;
  out.clear();
  reports.clear();
  failed = changed = answered = false;
  failure = nullptr;
  file = nullptr;
  fileBlock = 0;
  readError = 0;
  next = 0;
}

namespace {

void answerLines(TupleBlock& block, TupleBatch& batch) {
  CapturedReports captured(block.reports);
  bool unchanged =
      batch.addLines(std::string_view(block.buffer.get() + block.begin, block.end - block.begin), block.out);
  // Comes after the complete lines to keep input order. There is room for it, since addLines
  // answers the batch whenever it fills.
  if (unchanged && block.hasLine) {
    if (block.overlong)
      batch.addOverlong(block.line);
    else
      batch.add(block.line);
  }
  if (unchanged && !batch.empty()) unchanged = batch.answer(block.out);
  block.changed = !unchanged;
  block.failed = batch.takeFailed();
}

// The block's lines read from its file into `buffer`, lent to the block
// while it is answered.
void answerFileBlock(TupleBlock& block, TupleBatch& batch, ReadBuffer& buffer) {
  BlockLines lines;
  block.readError = block.file->read(block.fileBlock, buffer, lines);
  if (block.readError != 0) return;
  block.begin = lines.begin;
  block.end = lines.end;
  block.hasLine = lines.hasLine;
  block.overlong = lines.overlong;
  if (lines.hasLine) block.line.assign(lines.line.data(), lines.line.size());
  block.next = lines.next;
  // Swaps the buffer back even when answering throws, so the thread keeps its memory for the next
  // block. Afterwards begin and end no longer describe bytes the block holds.
  struct Lent {
    TupleBlock& block;
    ReadBuffer& buffer;
    ~Lent() { block.buffer.swap(buffer.bytes); }
  } lent{block, buffer};
  block.buffer.swap(buffer.bytes);
  answerLines(block, batch);
}

}  // namespace

void answerBlock(TupleBlock& block, TupleBatch& batch, ReadBuffer& buffer) {
  if (block.file)
    answerFileBlock(block, batch, buffer);
  else
    answerLines(block, batch);
}

BlockWorkers::~BlockWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that a thread about to wait cannot miss it. Blocks still waiting are
    // left unanswered.
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool BlockWorkers::startOne() {
  if (static_cast<int>(threads_.size()) >= wanted_ || threadsFailed_) return false;
  try {
    threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    threadsFailed_ = true;  // go on with those there are
    return false;
  }
  return true;
}

void BlockWorkers::start(int threads) {
  while (static_cast<int>(threads_.size()) < threads && startOne()) {
  }
}

// When this returns false, `block` has not been moved from and still belongs to the caller.
bool BlockWorkers::submit(std::unique_ptr<TupleBlock>& block) {
  // A thread more while every thread may have a block of its own: no more
  // threads than blocks in flight, however many are wanted.
  if (threads_.size() <= inFlight()) startOne();
  if (threads_.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is taken before the move, which leaves `block` null.
    waiting_.push_back(block.get());
    inOrder_.push_back(std::move(block));
  }
  work_.notify_one();
  return true;
}

std::unique_ptr<TupleBlock> BlockWorkers::nextAnswered(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (inOrder_.empty()) return nullptr;
  // Only the front counts: if the second block is finished first, it stays until the first has
  // been taken.
  if (wait)
    answered_.wait(lock, [&] { return inOrder_.front()->answered; });
  else if (!inOrder_.front()->answered)
    return nullptr;
  std::unique_ptr<TupleBlock> block = std::move(inOrder_.front());
  inOrder_.pop_front();
  return block;
}

size_t BlockWorkers::inFlight() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inOrder_.size();
}

void BlockWorkers::serve() {
  std::unique_ptr<TupleBatch> batch;
  ReadBuffer buffer;
  for (;;) {
    TupleBlock* block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      block = waiting_.front();
      waiting_.pop_front();
    }
    try {
      // Made inside the try, so that running out of memory here also reaches the block's `failure`
      // instead of ending the program.
      if (!batch) batch = std::make_unique<TupleBatch>(file_, cube_, kBlockBatch);
      answerBlock(*block, *batch, buffer);
    } catch (...) {
      block->failure = std::current_exception();
    }
    {
      // Setting the flag under the lock makes the results written without it visible to the taker.
      // From here on the block may be taken and destroyed, so the thread must not touch it again.
      std::lock_guard<std::mutex> lock(mutex_);
      block->answered = true;
    }
    answered_.notify_all();
  }
}

}  // namespace holap_tool
