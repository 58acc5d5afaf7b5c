// holap get: the value of the cell at each coordinate tuple, from the
// command line or one tuple a line from standard input, answered in batches
// through the fast read path. Input that is waiting in quantity (a file, a
// full pipe) is cut into blocks of lines that worker threads answer side by
// side, written in input order; a tuple that comes alone is answered at
// once. A regular file is cut at fixed offsets instead, each block read by
// the thread that answers it, and the threads start while the cube opens.
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "commands.h"
#include "fileBlocks.h"
#include "lineReader.h"
#include "toolSupport.h"
#include "toolText.h"
#include "tupleBatch.h"
#include "tupleBlocks.h"

namespace holap_tool {

namespace {

// Standard input is read this much at a time, and its blocks hold at most
// this much (a few tens of thousands of tuples).
constexpr size_t kBlockBytes = size_t{1} << 17;
// Blocks in flight: two per worker thread and a few, so that a thread
// rarely waits for the writer, but at most kMostInFlight, which bounds the
// memory they hold (the values of a block may take 13 times its text).
constexpr size_t kBlocksBeyondWorkers = 4;
constexpr size_t kMostInFlight = 64;
// Wider cells are answered on one thread: a block's text would be large.
constexpr int kWidestParallelCell = 8;
// A regular file is cut into blocks of this many bytes, each read by the
// thread that answers it: larger than the blocks of a pipe, as a batch
// query costs less a tuple the more tuples it has (each chunk it meets is
// read for more of them), and still a few blocks a thread.
constexpr size_t kFileBlockBytes = size_t{1} << 18;

struct GetArguments {
  std::string file;
  std::vector<std::string> tuples;
  std::string threads = "0";
};

// Writes an answered block, its reports first; false (after writing what
// was answered before it) when the cube changed under the block.
bool writeBlock(const TupleBlock& block, Output& out, bool& failed) {
  if (block.failure) std::rethrow_exception(block.failure);
  if (!block.reports.empty()) fwrite(block.reports.data(), 1, block.reports.size(), stderr);
  out.append(block.out.data(), block.out.size());
  failed = failed || block.failed;
  return !block.changed;
}

// An empty block, one of `spare` when there is one.
std::unique_ptr<TupleBlock> emptyBlock(std::vector<std::unique_ptr<TupleBlock>>& spare) {
  if (spare.empty()) return std::make_unique<TupleBlock>();
  std::unique_ptr<TupleBlock> block = std::move(spare.back());
  spare.pop_back();
  block->reset();
  return block;
}

// The next block of lines that the reader can give, made of a block of
// `spare` when there is one; null when the reader must read first.
std::unique_ptr<TupleBlock> takeBlock(LineReader& input, std::vector<std::unique_ptr<TupleBlock>>& spare) {
  std::unique_ptr<TupleBlock> block = emptyBlock(spare);
  if (input.takeLines(block->buffer, block->begin, block->end)) return block;
  std::string_view line;
  if (!input.nextLine(line, block->overlong)) {
    spare.push_back(std::move(block));
    return nullptr;
  }
  block->line.assign(line.data(), line.size());
  block->hasLine = true;
  return block;
}

// Standard input, cut into blocks that are answered on the calling thread
// or, while more input waits, by the workers.
class InputAnswers {
 public:
  InputAnswers(const std::string& file, const Cube& cube, BlockWorkers& workers, int threads, Output& out)
      : batch_(file, cube, kBlockBatch),
        workers_(workers),
        parallel_(threads > 1 && cube.header().cellSize <= kWidestParallelCell),
        mostInFlight_(std::min(2 * static_cast<size_t>(threads) + kBlocksBeyondWorkers, kMostInFlight)),
        out_(out) {}

  // Answers every tuple of standard input; false when the cube changed.
  // `readFailed` tells that the input could not be read to its end.
  bool run(LineReader& input, bool& failed, bool& readFailed) {
    for (bool ended = false; !ended;) {
      ended = !input.fill();
      while (!ended && input.hasRoom() && input.ready()) ended = !input.fill();
      const bool waiting = !ended && input.ready();
      if (!answerLines(input, waiting, failed)) return false;
      // Nothing more waits: everything read so far is answered before the
      // next read blocks, for a caller who waits for its values.
      if (!waiting) {
        if (!writeAnswered(true, failed)) return false;
        out_.flush();
      }
    }
    if (!writeAnswered(true, failed)) return false;
    reportReadError(input.error(), readFailed);
    return true;
  }

  // Answers the blocks of standard input, a regular file, each read by the
  // thread that answers it; then goes on through `rest` from where the
  // blocks end, for a file that grew meanwhile. As run.
  bool runFile(const FileBlocks& blocks, int64_t start, LineReader& rest, bool& failed, bool& readFailed) {
    next_ = start;
    for (size_t k = 0; k < blocks.count() && readError_ == 0; k++) {
      std::unique_ptr<TupleBlock> block = emptyBlock(spare_);
      block->file = &blocks;
      block->fileBlock = k;
      if (!answer(std::move(block), true, failed)) return false;
    }
    if (!writeAnswered(true, failed)) return false;
    if (readError_ != 0) {
      reportReadError(readError_, readFailed);
      return true;
    }
    if (lseek(STDIN_FILENO, next_, SEEK_SET) < 0) return true;
    return run(rest, failed, readFailed);
  }

 private:
  void reportReadError(int error, bool& readFailed) {
    if (error == 0) return;
    report("get", "<stdin>", std::string("cannot read the tuples: ") + strerror(error));
    readFailed = true;
  }

  // Hands out every line that the reader can give, a block at a time.
  bool answerLines(LineReader& input, bool waiting, bool& failed) {
    while (std::unique_ptr<TupleBlock> block = takeBlock(input, spare_))
      if (!answer(std::move(block), waiting, failed)) return false;
    return true;
  }

  // Gives the block to the workers when more input waits or they have
  // blocks already, else answers and writes it at once.
  bool answer(std::unique_ptr<TupleBlock> block, bool waiting, bool& failed) {
    if (parallel_ && (waiting || workers_.inFlight() > 0) && workers_.submit(block)) {
      while (workers_.inFlight() >= mostInFlight_)
        if (!writeOne(true, failed)) return false;
      return writeAnswered(false, failed);
    }
    if (!writeAnswered(true, failed)) return false;
    answerBlock(*block, batch_, buffer_);
    return write(std::move(block), failed);
  }

  // Writes an answered block, unless a block of the file before it could
  // not be read; false when the cube changed under it.
  bool write(std::unique_ptr<TupleBlock> block, bool& failed) {
    bool unchanged = true;
    if (block->readError != 0 && readError_ == 0) readError_ = block->readError;
    if (readError_ == 0) {
      unchanged = writeBlock(*block, out_, failed);
      next_ = block->next;
    }
    spare_.push_back(std::move(block));
    return unchanged;
  }

  // Writes the oldest block in flight once it is answered (waiting for it
  // when `wait`); false when the cube changed under it.
  bool writeOne(bool wait, bool& failed, bool* wrote = nullptr) {
    std::unique_ptr<TupleBlock> block = workers_.nextAnswered(wait);
    if (wrote) *wrote = block != nullptr;
    if (!block) return true;
    return write(std::move(block), failed);
  }

  // Writes the answered blocks in order, every block in flight when `all`.
  bool writeAnswered(bool all, bool& failed) {
    for (bool wrote = true; wrote;)
      if (!writeOne(all, failed, &wrote)) return false;
    return true;
  }

  TupleBatch batch_;  // the calling thread's
  ReadBuffer buffer_;
  BlockWorkers& workers_;
  const bool parallel_;
  const size_t mostInFlight_;
  Output& out_;
  std::vector<std::unique_ptr<TupleBlock>> spare_;  // blocks written, kept for their memory
  int readError_ = 0;                               // a block of the file could not be read
  int64_t next_ = 0;                                // where the file's blocks written so far end
};

// Answers the tuples of the command line; false when the cube changed.
bool answerArguments(const std::vector<std::string>& tuples, TupleBatch& batch, Output& out) {
  BlockText text;
  for (size_t t = 0; t < tuples.size(); t++) {
    batch.add(tuples[t]);
    if (!batch.full() && t + 1 < tuples.size()) continue;
    if (!batch.answer(text)) return false;
    out.append(text.data(), text.size());
    text.clear();
  }
  return true;
}

// The blocks of standard input when it is a regular file, from where it
// stands now; none for a pipe, a terminal or a device.
std::optional<FileBlocks> standardInputBlocks(int64_t& start) {
  struct stat status;
  if (fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  start = lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (start < 0) return std::nullopt;
  return FileBlocks(STDIN_FILENO, start, status.st_size, kFileBlockBytes);
}

// Opens the cube on a thread of its own while `threads` workers start, so
// that their start costs no time. As Cube::open, with its reports.
bool openWhileStarting(Cube& cube, const std::string& file, BlockWorkers& workers, int threads) {
  bool opened = false;
  std::exception_ptr failure;
  std::thread opener;
  try {
    opener = std::thread([&] {
      try {
        opened = cube.open("get", file);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    workers.start(threads);
    return cube.open("get", file);
  }
  try {
    workers.start(threads);
  } catch (...) {
    opener.join();
    throw;
  }
  opener.join();
  if (failure) std::rethrow_exception(failure);
  return opened;
}

int runGet(const GetArguments& arguments) {
  // The count of threads is checked now, so that workers can start while
  // the cube opens, and reported after the cube's faults.
  int64_t threads = 0;
  holap::Status threadsParsed = parseDecimalOption(arguments.threads, 0, 1024, &threads);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  Cube cube;
  std::optional<FileBlocks> fileBlocks;
  int64_t fileStart = 0;
  if (arguments.tuples.empty()) {
    // Blocks, their texts and the batch queries' work space are freed and
    // asked for again many times a second, on every thread: kept in the
    // heap rather than mapped and unmapped each time, they cost no page
    // faults after the first. Every thread takes them from the one heap,
    // grown 64 MiB at a time: an arena of a thread's own grows by an
    // mprotect a few pages at a time, each of which holds up the page
    // faults of every other thread.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TOP_PAD, 64 << 20);
    fileBlocks = standardInputBlocks(fileStart);
  }
  BlockWorkers workers(arguments.file, cube, static_cast<int>(threads));
  const int early =
      fileBlocks && threadsParsed.ok() ? static_cast<int>(std::min<int64_t>(threads, fileBlocks->count())) : 0;
  const bool opened =
      early > 1 ? openWhileStarting(cube, arguments.file, workers, early) : cube.open("get", arguments.file);
  if (!opened) return kExitUnusable;
  if (!threadsParsed.ok()) {
    report("get", arguments.file, "--threads: " + threadsParsed.message);
    return kExitUnusable;
  }
  Output out;
  bool failed = false, readFailed = false, unchanged;
  if (!arguments.tuples.empty()) {
    TupleBatch batch(arguments.file, cube);
    unchanged = answerArguments(arguments.tuples, batch, out);
    failed = batch.takeFailed();
  } else {
    InputAnswers answers(arguments.file, cube, workers, static_cast<int>(threads), out);
    LineReader input(STDIN_FILENO, kBlockBytes);
    unchanged = fileBlocks ? answers.runFile(*fileBlocks, fileStart, input, failed, readFailed)
                           : answers.run(input, failed, readFailed);
  }
  out.flush();
  if (!unchanged) {
    reportChanged("get", arguments.file);
    return kExitProblem;
  }
  return failed || readFailed ? kExitProblem : kExitOk;
}

}  // namespace

CommandRunner defineGet(CLI::App& command) {
  auto arguments = std::make_shared<GetArguments>();
  command.add_option("FILE", arguments->file, "cube file")->required();
  command.add_option("COORDS", arguments->tuples,
                     "coordinate tuples such as 3,4,0 or \"3 4 0\", or by name such as "
                     "region=North,month=2024-05 (every dimension once, in any order); read one a line from stdin "
                     "when none. A cube with names prints every measure of the cell, blank-separated");
  command
      .add_option("--threads", arguments->threads,
                  "worker threads for tuples read from stdin, 0 (the default) for one per core")
      ->type_name("N");
  return [arguments] { return runGet(*arguments); };
}

}  // namespace holap_tool
