/*
 * Finds the largest coordinate in each dimension with one parallel pass. scanDimensions() first
 * settles how many dimensions there are, from the columns, the option or the first row. Then its
 * ScanWorkers draw blocks from one shared source, each keeping maxima, counts and its first
 * rejection to itself. These are combined without locks after the thread team has ended. The
 * threads share only the source, the line book and a few atomic flags and counters in Scan.
 */
#include "build/dataDimensions.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "build/blockRows.h"
#include "build/buildCells.h"
#include "build/buildInput.h"
#include "format/holapFormat.h"
#include "util/mappedGuard.h"
#include "util/threadTeam.h"

namespace holap {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// The line at `at` in a block, up to `end`: its length without the
// newline, and where the next line begins.
struct Line {
  const char* begin;
  size_t length;
  const char* next;
  bool ended;  // by a newline
};

// A last line without a newline runs up to `end`, and `next` is then `end` too, which finishes a
// loop over the block.
Line lineAt(const char* at, const char* end) {
  const char* newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
  const char* lineEnd = newline ? newline : end;
  return {at, static_cast<size_t>(lineEnd - at), newline ? newline + 1 : end, newline != nullptr};
}

// The fields of the first row, its line, and the separator that its one
// field holds when it looks separated by another character than the
// layout's; 0 fields when the input holds no row. Read from the start, one
// block after another.
Status firstRowFields(int fd, uint64_t size, const DimensionScanOptions& options, size_t* fields, uint64_t* lineNumber,
                      char* delimiterHint) {
  FileBlockSource source(fd, size, options.blockBytes);
  source.unmap();  // a few blocks at most, by pread: no guard needed
  RowLayout plain;
  plain.delimiter = options.layout.delimiter;
  // The parser serves only to tell rows from lines that are none, so one dimension will do
  // whatever the real count is. A faulty line still counts as the first row.
  const RowParser parser({INT32_MAX}, options.cellSize, plain);
  uint64_t line = 1;
  if (options.header) {
    std::string first;
    bool cut = false;
    if (source.readFirstLine(&first, &cut)) line = 2;
  }
  *fields = 0;
  InputBlock block;
  while (source.next(&block)) {
    const char* at = block.data();
    const char* end = at + block.size();
    // The return below leaves before the increment, so the reported number is that of the row
    // itself. Skipped lines are counted.
    for (; at < end; line++) {
      Line current = lineAt(at, end);
      at = current.next;
      int32_t coordinate = 0, measure = 0;
      RowFault fault;
      if (parser.parse(current.begin, current.length, &coordinate, &measure, &fault) == LineVerdict::kNoRow) continue;
      *fields = splitHeaderFields(current.begin, current.length, options.layout.delimiter).size();
      *lineNumber = line;
      *delimiterHint = fault.delimiterHint;
      return Status{};
    }
  }
  // An OK status with *fields still 0 tells the caller that the input holds no row.
  return source.status();
}

// What the threads of the pass share.
struct Scan {
  // Holds references to the source and the line book, which must outlive it. The parser's last
  // argument is the one the build sets when its sizes come from the data, so both passes parse in
  // the same mode.
  Scan(const DimensionScanOptions& options, int numDimensions, BlockSource& source, LineBook& lines)
      : parser(std::vector<int32_t>(static_cast<size_t>(numDimensions), INT32_MAX), options.cellSize, options.layout,
               true),
        numDimensions(numDimensions),
        source(source),
        lines(lines) {}
  RowParser parser;
  int numDimensions;
  BlockSource& source;
  LineBook& lines;
  FileBlockSource* mapped = nullptr;  // the source, when its blocks lie in a mapping
  std::atomic<bool> stop{false};
  std::atomic<bool> outOfMemory{false};
  std::atomic<uint64_t> bytesRead{0};
};

// One thread of the pass: the largest coordinates of the rows it accepts,
// and the first row it rejects.
class ScanWorker {
 public:
  // The maxima start at -1, so a thread that accepts no row yields size 0 and cannot raise the
  // result. The batch has room for a row of MAX_DIMENSIONS coordinates and a measure.
  explicit ScanWorker(Scan& scan)
      : scan_(scan),
        largest_(static_cast<size_t>(scan.numDimensions), -1),
        batch_(std::max<size_t>(8192, MAX_DIMENSIONS + 1)) {}

  // Blocks in a mapping are read under its guard, as the file can shrink while it is mapped.
  // ERR_READ is then passed to the source, and the stop flag keeps the other threads from taking
  // another block.
  void run() {
    auto all = [this] {
      scanAll();
      return 0;
    };
    if (scan_.mapped == nullptr) {
      all();
    } else if (guardedCall(scan_.mapped->guard(), all, nullptr) == ERR_READ) {
      scan_.mapped->shrank();
      scan_.stop = true;
    }
  }

  const std::vector<int32_t>& largest() const { return largest_; }
  uint64_t accepted() const { return accepted_; }
  uint64_t rejected() const { return rejected_; }
  const Rejection& firstRejection() const { return firstRejection_; }

 private:
  void scanAll() {
    // Running out of memory becomes a flag here, which scanDimensions() turns into ERR_NOMEM once
    // all threads have ended.
    try {
      InputBlock block;
      while (!scan_.stop && scan_.source.next(&block)) {
        scanBlock(block);
        scan_.bytesRead += block.inputBytes;
      }
    } catch (const std::bad_alloc&) {
      scan_.outOfMemory = true;
      scan_.stop = true;
    }
  }

  void take(const int32_t* coordinates) {
    for (size_t d = 0; d < largest_.size(); d++) largest_[d] = std::max(largest_[d], coordinates[d]);
    accepted_++;
  }

  // Counts each rejection but keeps the text of the first alone. That one has the thread's lowest
  // tag as long as the thread meets its rows in rising order.
  void reject(uint64_t tag, std::string text) {
    if (rejected_++ == 0) firstRejection_ = {tag, std::move(text)};
  }

  void scanBlock(const InputBlock& block) {
    auto onRow = [&](const int32_t* coordinates, int32_t, uint64_t) {
      take(coordinates);
      return true;
    };
    auto onFault = [&](uint64_t line, const RowFault* fault) {
      // The tag holds the block and the line within it, because the lines in earlier blocks may
      // not be counted yet. A null fault stands for a line that is too long.
      reject(makeTag(block.index, line),
             fault ? fault->text : ": the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    };
    const int64_t lines = walkBlockRows(scan_.parser, block, scan_.numDimensions, batch_, onRow, onFault);
    // The line count of each block is what later lets lineOf() turn a tag into a line number of
    // the whole input.
    scan_.lines.record(block.index, static_cast<uint64_t>(lines));
  }

  Scan& scan_;
  std::vector<int32_t> largest_;
  std::vector<int32_t> batch_;
  uint64_t accepted_ = 0;
  uint64_t rejected_ = 0;
  Rejection firstRejection_;
};

std::string countOf(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Status scanDimensions(int fd, uint64_t size, const DimensionScanOptions& options, DimensionScan* scan) {
  int numDimensions = options.numDimensions;
  // Columns name the coordinates and one measure, so 4 columns give 3 dimensions. They take
  // precedence over options.numDimensions.
  if (!options.layout.columns.empty()) numDimensions = static_cast<int>(options.layout.columns.size()) - 1;
  if (numDimensions == 0) {
    size_t fields = 0;
    uint64_t line = 0;
    char hint = 0;
    Status found = firstRowFields(fd, size, options, &fields, &line, &hint);
    if (!found.ok()) return found;
    if (fields == 0) return Status::failure("no rows to take the dimensions from");
    if (fields < 2)
      return Status::failure("line " + std::to_string(line) +
                             ": 1 column, where a row holds one or more coordinates and then a measure" +
                             delimiterHintText(hint));
    if (fields > MAX_DIMENSIONS + 1)
      return Status::failure("line " + std::to_string(line) + ": " + std::to_string(fields) + " columns, " +
                             std::to_string(fields - 1) + " coordinates where a cube has at most " +
                             std::to_string(MAX_DIMENSIONS) + " dimensions");
    numDimensions = static_cast<int>(fields) - 1;
  }

  // A fresh source starts again at byte 0, since firstRowFields() read through one of its own.
  FileBlockSource source(fd, size, options.blockBytes);
  uint64_t firstLine = 1;
  // The header is taken off before any thread starts, so no worker parses it as a row, and line
  // numbers then begin at 2.
  if (options.header) {
    std::string header;
    bool cut = false;
    if (source.readFirstLine(&header, &cut)) firstLine = 2;
  }
  LineBook lines(firstLine);
  Scan shared(options, numDimensions, source, lines);
  if (source.mapped()) shared.mapped = &source;

  const int threads = std::max(1, options.threads);
  std::vector<std::unique_ptr<ScanWorker>> workers;
  for (int t = 0; t < threads; t++) workers.push_back(std::make_unique<ScanWorker>(shared));
  // The workers' results are read only after this returns. Progress is reported from the calling
  // thread in the meantime.
  runThreadTeam(
      threads, [&](int t) { workers[static_cast<size_t>(t)]->run(); }, kProgressInterval,
      [&] {
        if (options.onProgress) options.onProgress(shared.bytesRead);
      });

  // A failed read comes first: the maxima of a partial pass must not pass for sizes.
  if (Status read = source.status(); !read.ok()) return read;
  if (shared.outOfMemory) return Status::failure(ERR_NOMEM, "out of memory");
  // Closed before lineOf() is asked for a line below.
  lines.close();

  scan->sizes.assign(static_cast<size_t>(numDimensions), 0);
  scan->rowsAccepted = scan->rowsRejected = 0;
  const Rejection* first = nullptr;
  for (const auto& worker : workers) {
    // Sizes are one more than the largest coordinate: with maxima 4 and 9 from two threads, the
    // size is 10.
    for (size_t d = 0; d < scan->sizes.size(); d++) scan->sizes[d] = std::max(scan->sizes[d], worker->largest()[d] + 1);
    scan->rowsAccepted += worker->accepted();
    scan->rowsRejected += worker->rejected();
    // Tags order rows by block and then line, so the lowest one over all threads is the earliest
    // rejected row. The pointer stays valid because `workers` lives until the return.
    if (worker->rejected() > 0 && (first == nullptr || worker->firstRejection().tag < first->tag))
      first = &worker->firstRejection();
  }
  // One accepted row is enough. Rejected rows are then only counted in the result, and their text
  // is used only when no row was accepted.
  if (scan->rowsAccepted > 0) return Status{};
  if (first == nullptr) return Status::failure("no rows to take the dimensions from");
  return Status::failure("no row to take the dimensions from: " + countOf(scan->rowsRejected, "row is", "rows are") +
                         " rejected, the first at line " + std::to_string(lines.lineOf(first->tag)) + first->text);
}

}  // namespace holap
