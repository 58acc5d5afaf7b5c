// holap get: the value of the cell at each coordinate tuple, from the
// command line or one tuple a line from standard input, answered in batches
// through the fast read path. Input that is waiting in quantity (a file, a
// full pipe) is cut into blocks of lines that worker threads answer side by
// side, written in input order; a tuple that comes alone is answered at
// once. A file of tuples is read while the cube opens.
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "commands.h"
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
// Blocks read ahead at most while the cube opens (32 MiB).
constexpr size_t kMostReadAhead = 256;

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

// Standard input as it is read: the reader, and the blocks read before the
// cube was open.
struct PendingInput {
  LineReader reader{STDIN_FILENO, kBlockBytes};
  std::vector<std::unique_ptr<TupleBlock>> blocks;
  bool ended = false;
};

// The next block of lines that the reader can give, made of a block of
// `spare` when there is one; null when the reader must read first.
std::unique_ptr<TupleBlock> takeBlock(LineReader& input, std::vector<std::unique_ptr<TupleBlock>>& spare) {
  std::unique_ptr<TupleBlock> block;
  if (spare.empty()) {
    block = std::make_unique<TupleBlock>();
  } else {
    block = std::move(spare.back());
    spare.pop_back();
    block->reset();
  }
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
  InputAnswers(const std::string& file, const Cube& cube, int threads, Output& out)
      : batch_(file, cube, kBlockBatch),
        workers_(file, cube, threads),
        parallel_(threads > 1 && cube.header().cellSize <= kWidestParallelCell),
        mostInFlight_(std::min(2 * static_cast<size_t>(threads) + kBlocksBeyondWorkers, kMostInFlight)),
        out_(out) {}

  // Answers every tuple of standard input, those read ahead first; false
  // when the cube changed. `readFailed` tells that the input could not be
  // read to its end.
  bool run(PendingInput& pending, bool& failed, bool& readFailed) {
    for (std::unique_ptr<TupleBlock>& block : pending.blocks)  // from a file: more waits
      if (!answer(std::move(block), true, failed)) return false;
    pending.blocks.clear();
    LineReader& input = pending.reader;
    for (bool ended = pending.ended; !ended;) {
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
    if (input.error() != 0) {
      report("get", "<stdin>", std::string("cannot read the tuples: ") + strerror(input.error()));
      readFailed = true;
    }
    return true;
  }

 private:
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
    answerBlock(*block, batch_);
    bool unchanged = writeBlock(*block, out_, failed);
    spare_.push_back(std::move(block));
    return unchanged;
  }

  // Writes the oldest block in flight once it is answered (waiting for it
  // when `wait`); false when the cube changed under it.
  bool writeOne(bool wait, bool& failed, bool* wrote = nullptr) {
    std::unique_ptr<TupleBlock> block = workers_.nextAnswered(wait);
    if (wrote) *wrote = block != nullptr;
    if (!block) return true;
    bool unchanged = writeBlock(*block, out_, failed);
    spare_.push_back(std::move(block));
    return unchanged;
  }

  // Writes the answered blocks in order, every block in flight when `all`.
  bool writeAnswered(bool all, bool& failed) {
    for (bool wrote = true; wrote;)
      if (!writeOne(all, failed, &wrote)) return false;
    return true;
  }

  TupleBatch batch_;  // the calling thread's
  BlockWorkers workers_;
  const bool parallel_;
  const size_t mostInFlight_;
  Output& out_;
  std::vector<std::unique_ptr<TupleBlock>> spare_;  // blocks written, kept for their memory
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

bool standardInputIsAFile() {
  struct stat status;
  return fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode);
}

// Opens the cube on a thread of its own while standard input, a regular
// file, is read ahead: opening a large cube costs about what reading a
// million tuples does. As Cube::open, with its reports.
bool openWhileReading(Cube& cube, const std::string& file, PendingInput& pending) {
  std::atomic<bool> done{false};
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
      done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return cube.open("get", file);
  }
  try {
    std::vector<std::unique_ptr<TupleBlock>> none;
    while (!pending.ended && !done.load(std::memory_order_acquire) && pending.blocks.size() < kMostReadAhead) {
      pending.ended = !pending.reader.fill();
      while (std::unique_ptr<TupleBlock> block = takeBlock(pending.reader, none))
        pending.blocks.push_back(std::move(block));
    }
  } catch (...) {
    opener.join();
    throw;
  }
  opener.join();
  if (failure) std::rethrow_exception(failure);
  return opened;
}

int runGet(const GetArguments& arguments) {
  Cube cube;
  std::optional<PendingInput> input;
  if (arguments.tuples.empty()) {
    // Blocks, their texts and the batch queries' work space are freed and
    // asked for again many times a second, on every thread: kept in the
    // heap rather than mapped and unmapped each time, they cost no page
    // faults after the first.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    input.emplace();
  }
  const bool opened = input && standardInputIsAFile() ? openWhileReading(cube, arguments.file, *input)
                                                      : cube.open("get", arguments.file);
  if (!opened) return kExitUnusable;
  int64_t threads = 0;
  holap::Status threadsParsed = parseDecimalOption(arguments.threads, 0, 1024, &threads);
  if (!threadsParsed.ok()) {
    report("get", arguments.file, "--threads: " + threadsParsed.message);
    return kExitUnusable;
  }
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  Output out;
  bool failed = false, readFailed = false, unchanged;
  if (!arguments.tuples.empty()) {
    TupleBatch batch(arguments.file, cube);
    unchanged = answerArguments(arguments.tuples, batch, out);
    failed = batch.takeFailed();
  } else {
    unchanged = InputAnswers(arguments.file, cube, static_cast<int>(threads), out).run(*input, failed, readFailed);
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
                     "coordinate tuples such as 3,4,0 or \"3 4 0\"; read one a line from stdin when none");
  command
      .add_option("--threads", arguments->threads,
                  "worker threads for tuples read from stdin, 0 (the default) for one per core")
      ->type_name("N");
  return [arguments] { return runGet(*arguments); };
}

}  // namespace holap_tool
