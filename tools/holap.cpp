// holap: builds, inspects, queries, checks and dumps ".holap" cube files,
// and sums, counts and bounds the cells inside a box of one.
//
// Exit status: 0 on success, 1 when a command ran and found a problem (a
// failed check, a failed tuple), 2 on bad usage or an unreadable input.
// Data goes to standard output; every report goes to standard error.
#include <CLI/CLI.hpp>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <string>
#include <string_view>
#include <vector>

#include "holapBox.h"
#include "holapBuild.h"
#include "holapCatalog.h"
#include "holapFastRead.h"
#include "holapScan.h"
#include "utils.h"

namespace {

// Runs one subcommand per invocation: main parses the command line into locals shared by the
// subcommands, then calls the one matching run function, whose return value becomes the exit
// status. Cubes are reached in two ways. The build summary, info, check and the full dump open the
// file through OpenCube and scan its pages, with a ViolationPrinter receiving what the scan finds;
// get, the aggregates and dump --box open a MappedCube and query cells or boxes, reporting no
// violations. Tuples and boxes share one integer parser, and rows and cell values collect in an
// OutputBuffer that must be flushed before a caller can see them.
constexpr int kExitOk = 0;
constexpr int kExitProblem = 1;
constexpr int kExitUnusable = 2;

// Violation lines beyond this many are only counted.
constexpr uint64_t kMaxViolationLines = 100;

void report(const std::string& command, const std::string& file, const std::string& fault) {
  fprintf(stderr, "holap %s: %s: %s\n", command.c_str(), file.c_str(), fault.c_str());
}

// An open cube, closed when it goes out of scope.
class OpenCube {
 public:
  OpenCube() = default;
  // Runs on each return path of a command, also after a failed open. Copying is deleted below
  // because two owners would close the same header twice.
  ~OpenCube() { holapFileClose(header_); }
  OpenCube(const OpenCube&) = delete;
  OpenCube& operator=(const OpenCube&) = delete;
  HolapFileHeader** slot() { return &header_; }
  // Dereferences the header, so it may be used only after openCube gave true; until then the
  // pointer is null or whatever the failed open left there.
  const HolapFileHeader& operator*() const { return *header_; }
  const HolapFileHeader* get() const { return header_; }

 private:
  HolapFileHeader* header_ = nullptr;
};

// Reports the failure itself, so a caller only has to pick its exit status: printBuildSummary
// returns kExitProblem, the commands that read an existing cube return kExitUnusable.
bool openCube(const std::string& command, const std::string& file, OpenCube& cube) {
  if (holapFileOpenReadOnly(file.c_str(), cube.slot()) == STATUS_OK) return true;
  report(command, file, "cannot read the cube file");
  return false;
}

// Prints violations, the first kMaxViolationLines of them, to `stream`.
class ViolationPrinter {
 public:
  ViolationPrinter(FILE* stream, std::string file) : stream_(stream), file_(std::move(file)) {}
  void operator()(const holap::ScanViolation& violation) {
    // Counts before it compares, so the 100th violation is still printed and the 101st only
    // counted. count() therefore stays exact past the limit, and the exit statuses rest on it.
    if (++count_ > kMaxViolationLines) return;
    fprintf(stream_, "%s\n", holap::formatViolation(file_, violation).c_str());
  }
  uint64_t count() const { return count_; }
  // To be called once the scan is over. With 250 violations it adds "250 violations, the first 100
  // shown"; with exactly 100 it prints nothing, as none was left out.
  void printOmitted() const {
    if (count_ > kMaxViolationLines)
      fprintf(stream_, "%s: %" PRIu64 " violations, the first %" PRIu64 " shown\n", file_.c_str(), count_,
              kMaxViolationLines);
  }

 private:
  FILE* stream_;
  std::string file_;
  uint64_t count_ = 0;
};

// Returns the status as well as reporting, so that a command can end with `return
// scanFailed(...)`.
int scanFailed(const std::string& command, const std::string& file) {
  report(command, file, "a page read failed");
  return kExitUnusable;
}

// ---- build ----

struct BuildArguments {
  std::vector<int32_t> dimensionSizes;
  std::vector<int32_t> chunkSizes;
  // The 1 to 4 range is enforced by the option's check in main, not here; 0 only stands until the
  // required option is parsed.
  int32_t cellSize = 0;
  std::string onDuplicate = "error";
  std::string input;
  std::string output;
};

// Any name but "last" and "sum" falls through to kError. The IsMember check in main lets only the
// three known names get here, so a new policy needs both places changed.
holap::DuplicatePolicy duplicatePolicy(const std::string& name) {
  if (name == "last") return holap::DuplicatePolicy::kLast;
  if (name == "sum") return holap::DuplicatePolicy::kSum;
  return holap::DuplicatePolicy::kError;
}

// What the written cube holds, read back from the file.
int printBuildSummary(const std::string& output, uint64_t rowsRead) {
  OpenCube cube;
  // The build's own input was readable by now, so a cube that cannot be opened again counts as a
  // problem found and not as unusable input.
  if (!openCube("build", output, cube)) return kExitProblem;
  holap::FilePageSource pages(cube.get()->fd);
  ViolationPrinter violations(stderr, output);
  HolapScanSummary summary{};
  // std::ref makes the scan call this very printer. The count is read after the scan, and a copy
  // of the printer would keep a count of its own.
  if (holap::scanCube(*cube, pages, std::ref(violations), &summary) != STATUS_OK) return scanFailed("build", output);
  // Rows read and stored cells may differ: under the policies last and sum, several rows for one
  // cell end up as a single cell.
  printf("rows: %" PRIu64 "\n", rowsRead);
  printf("stored cells: %" PRIu64 "\n", summary.storedCells);
  printf("dense chunks: %" PRIu64 "\n", summary.denseChunks);
  printf("mixed chunks: %" PRIu64 "\n", summary.mixedChunks);
  printf("sparse chunks: %" PRIu64 "\n", summary.sparseChunks);
  printf("data pages: %d\n", cube.get()->numDataPages);
  printf("file size: %" PRId64 "\n", summary.fileSize);
  // Without stored cells the division would be by zero and print "inf", so a dash stands in.
  // Otherwise a file of 8192 bytes with 1000 stored cells gives 8.19.
  if (summary.storedCells > 0)
    printf("bytes per stored cell: %.2f\n",
           static_cast<double>(summary.fileSize) / static_cast<double>(summary.storedCells));
  else
    printf("bytes per stored cell: -\n");
  violations.printOmitted();
  return violations.count() ? kExitProblem : kExitOk;
}

int runBuild(const BuildArguments& arguments) {
  // Checked before the shape is put together, since the two lists must pair up by dimension. The
  // message gives both lengths, so that the user sees which option is short.
  if (arguments.dimensionSizes.size() != arguments.chunkSizes.size()) {
    fprintf(stderr, "holap build: --dims gives %zu dimensions, --chunks %zu\n", arguments.dimensionSizes.size(),
            arguments.chunkSizes.size());
    return kExitUnusable;
  }
  holap::BuildOptions options;
  options.shape = holap::CubeShape{arguments.dimensionSizes, arguments.chunkSizes, arguments.cellSize};
  std::string fault = holap::shapeFault(options.shape);
  if (!fault.empty()) {
    fprintf(stderr, "holap build: %s\n", fault.c_str());
    return kExitUnusable;
  }
  options.policy = duplicatePolicy(arguments.onDuplicate);
  const std::string inputName = arguments.input == "-" ? "<stdin>" : arguments.input;
  // The progress line rewrites itself with a carriage return, which only makes sense on a
  // terminal; when stderr goes to a file or a pipe, neither progress callback is set.
  bool showProgress = isatty(STDERR_FILENO);
  bool progressShown = false;
  if (showProgress) {
    // These callbacks capture locals by reference, so they may run only while runBuild does, that
    // is, during buildCubeFromRows. progressShown records that the cursor still stands on an
    // unfinished progress line.
    options.onProgress = [&](uint64_t rowsRead) {
      fprintf(stderr, "\rholap build: %" PRIu64 " rows read", rowsRead);
      progressShown = true;
    };
    // The leading newline ends the progress line, which is why the check after the build adds no
    // newline of its own when the cube was built.
    options.onWriting = [&] { fprintf(stderr, "\nholap build: writing %s\n", arguments.output.c_str()); };
  }
  options.onRejected = [&](const std::string& reason) {
    // Ends a pending progress line first, or the report would be appended to it. Clearing the flag
    // keeps a run of rejected rows from printing a blank line before each report; the next
    // progress update sets it again.
    if (progressShown) fputc('\n', stderr);
    progressShown = false;
    report("build", inputName, reason);
  };
  holap::BuildResult result = holap::buildCubeFromRows(arguments.input, arguments.output, options);
  if (progressShown && result.outcome != holap::BuildOutcome::kBuilt) fputc('\n', stderr);
  // Only an unusable input gives status 2. Rejected rows and a failed write give 1, since the
  // command did run; a built cube leaves the switch and is read back for the summary.
  switch (result.outcome) {
    case holap::BuildOutcome::kInputUnusable:
      report("build", inputName, result.message);
      return kExitUnusable;
    case holap::BuildOutcome::kRowsRejected:
      report("build", inputName,
             std::to_string(result.rowsRejected) + (result.rowsRejected == 1 ? " row" : " rows") + " rejected; " +
                 arguments.output + " not written");
      return kExitProblem;
    case holap::BuildOutcome::kWriteFailed:
      report("build", arguments.output, result.message);
      return kExitProblem;
    case holap::BuildOutcome::kBuilt:
      break;
  }
  return printBuildSummary(arguments.output, result.rowsRead);
}

// ---- info ----

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative where char is
  // signed; they would then pass the `c < 0x20` test and be escaped as control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      // An escape is six characters and its terminating null, so eight bytes are enough.
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// A count of 0 gives "[]". The caller must make sure that `values` holds `count` entries:
// numDimensions for the sizes, numDataPages for the page index.
std::string jsonArray(const int32_t* values, int32_t count) {
  std::string text = "[";
  for (int32_t i = 0; i < count; i++) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// The JSON is written by hand, so the commas are part of the formats: the last member of each
// object has none, and a member added after it must move that comma. The total under "chunks" is
// not a field of the summary but the sum of its four kinds of chunk.
void printInfoJson(const std::string& file, const HolapFileHeader& header, const HolapScanSummary& summary) {
  printf("{\n  \"file\": %s,\n", jsonString(file).c_str());
  printf("  \"header\": {\n");
  printf("    \"numDimensions\": %d,\n", header.numDimensions);
  printf("    \"cellSize\": %d,\n", header.cellSize);
  printf("    \"numDataPages\": %d,\n", header.numDataPages);
  printf("    \"dimensionSizes\": %s,\n", jsonArray(header.dimensionSizes, header.numDimensions).c_str());
  printf("    \"chunkSizes\": %s\n", jsonArray(header.chunkSizes, header.numDimensions).c_str());
  printf("  },\n");
  printf("  \"pageIndex\": %s,\n", jsonArray(header.pageIndex, header.numDataPages).c_str());
  printf("  \"summary\": {\n");
  printf("    \"chunks\": %" PRIu64 ",\n",
         summary.denseChunks + summary.mixedChunks + summary.sparseChunks + summary.notStoredChunks);
  printf("    \"denseChunks\": %" PRIu64 ",\n", summary.denseChunks);
  printf("    \"mixedChunks\": %" PRIu64 ",\n", summary.mixedChunks);
  printf("    \"sparseChunks\": %" PRIu64 ",\n", summary.sparseChunks);
  printf("    \"notStoredChunks\": %" PRIu64 ",\n", summary.notStoredChunks);
  printf("    \"storedCells\": %" PRIu64 ",\n", summary.storedCells);
  printf("    \"cubeCells\": %" PRIu64 ",\n", summary.cubeCells);
  printf("    \"fillRatio\": %.6g,\n", summary.fillRatio);
  printf("    \"fileSize\": %" PRId64 ",\n", summary.fileSize);
  printf("    \"violations\": %" PRIu64 "\n", summary.violations);
  printf("  }\n}\n");
}

// Of the summary's figures, cubeCells and the number of violations appear in the JSON form only;
// here the violations show on stderr and in the exit status.
void printInfoText(const HolapFileHeader& header, const HolapScanSummary& summary) {
  printHolapFileHeader(&header);
  printf("dense chunks: %" PRIu64 "\n", summary.denseChunks);
  printf("mixed chunks: %" PRIu64 "\n", summary.mixedChunks);
  printf("sparse chunks: %" PRIu64 "\n", summary.sparseChunks);
  printf("not-stored chunks: %" PRIu64 "\n", summary.notStoredChunks);
  printf("stored cells: %" PRIu64 "\n", summary.storedCells);
  printf("fill ratio: %.6g\n", summary.fillRatio);
  printf("file size: %" PRId64 "\n", summary.fileSize);
}

// Violations do not stop the output: the summary is printed in full and the status then becomes
// kExitProblem. They go to stderr, so the JSON on stdout can still be parsed.
int runInfo(const std::string& file, bool json) {
  OpenCube cube;
  if (!openCube("info", file, cube)) return kExitUnusable;
  holap::FilePageSource pages(cube.get()->fd);
  ViolationPrinter violations(stderr, file);
  HolapScanSummary summary{};
  if (holap::scanCube(*cube, pages, std::ref(violations), &summary) != STATUS_OK) return scanFailed("info", file);
  if (json)
    printInfoJson(file, *cube, summary);
  else
    printInfoText(*cube, summary);
  violations.printOmitted();
  return violations.count() ? kExitProblem : kExitOk;
}

// ---- check ----

int runCheck(const std::string& file) {
  OpenCube cube;
  std::string headerFault;
  int status = holap::openCubeForCheck(file.c_str(), cube.slot(), &headerFault);
  // ERR_FAIL comes with a text about the header, so it is a finding of the check: printed to
  // stdout like the other findings, with status 1. Any other failure means that the file could not
  // be examined, with status 2.
  if (status == ERR_FAIL) {
    printf("%s: %s\n", file.c_str(), headerFault.c_str());
    return kExitProblem;
  }
  if (status != STATUS_OK) {
    report("check", file, "cannot read the cube file");
    return kExitUnusable;
  }
  holap::FilePageSource pages(cube.get()->fd);
  // Unlike in the other commands, the violations go to stdout here, because they are the data this
  // command was asked for.
  ViolationPrinter violations(stdout, file);
  if (holap::scanCube(*cube, pages, std::ref(violations), nullptr) != STATUS_OK) return scanFailed("check", file);
  if (violations.count() == 0) {
    printf("%s: ok\n", file.c_str());
    return kExitOk;
  }
  violations.printOmitted();
  return kExitProblem;
}

// ---- dump ----

// Output collected in a large buffer and written in blocks.
class OutputBuffer {
 public:
  // Rows still held when a command returns early are written here. After a failed scan in runDump
  // they thus follow the report, which is made while the return value is computed.
  ~OutputBuffer() { flush(); }
  void append(const char* text, size_t length) {
    buffer_.append(text, length);
    // Tested after the text is added, so the buffer may pass kBlock by the length of the last
    // append, and a piece of text is not split between two writes.
    if (buffer_.size() >= kBlock) flush();
  }
  void append(const std::string& text) { append(text.data(), text.size()); }
  void flush() {
    if (!buffer_.empty()) fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    buffer_.clear();
    // Without this the bytes could stay in stdio's own buffer, and a program that sent get one
    // tuple and waits for the value would go on waiting.
    fflush(stdout);
  }

 private:
  static constexpr size_t kBlock = 1 << 16;
  std::string buffer_;
};

// "c0 c1 ... " of a dump row.
void appendCoordinates(OutputBuffer& out, const int32_t* coordinates, int numDimensions) {
  // The longest text is "-2147483648 ", 12 characters and the null, so snprintf does not truncate
  // and its result is the true length.
  char text[16];
  for (int d = 0; d < numDimensions; d++) {
    int length = snprintf(text, sizeof text, "%d ", coordinates[d]);
    out.append(text, static_cast<size_t>(length));
  }
}

int runDump(const std::string& file) {
  OpenCube cube;
  if (!openCube("dump", file, cube)) return kExitUnusable;
  const HolapFileHeader& header = *cube;
  // Tested before the scan starts, so that a cube with wide cells gives a report and no partial
  // rows.
  if (header.cellSize > 4) {
    report("dump", file,
           "cells of " + std::to_string(header.cellSize) + " bytes do not fit a row's measure (at most 4 bytes)");
    return kExitUnusable;
  }
  holap::FilePageSource pages(header.fd);
  ViolationPrinter violations(stderr, file);
  OutputBuffer out;
  auto onCell = [&](const int32_t* coordinates, const unsigned char* cell) {
    appendCoordinates(out, coordinates, header.numDimensions);
    out.append(holap::formatCellValue(cell, header.cellSize));
    out.append("\n", 1);
  };
  if (holap::scanCube(header, pages, std::ref(violations), nullptr, onCell) != STATUS_OK)
    return scanFailed("dump", file);
  out.flush();
  violations.printOmitted();
  return violations.count() ? kExitProblem : kExitOk;
}

// ---- get ----

// Reads an optionally signed decimal integer at text[at...], skipping blanks
// around it. A value beyond 32 bits is kept (saturating far below INT64_MAX)
// so that it reads as out of range. False when no digit is there.
bool parseInteger(std::string_view text, size_t& at, int64_t& value) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
  bool negative = false;
  // Steps over a sign of either kind and notes only the minus. Blanks after the sign are not
  // skipped, so "- 5" has no digit where one is looked for and is refused.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  size_t digits = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Once the value reaches INT64_MAX / 100, about 9.2e16, further digits are passed over but not
    // added. Twenty nines stop at 99999999999999999, 17 digits, which still fits and which the
    // callers' range checks refuse. Without the stop the multiplication would overflow.
    if (value < INT64_MAX / 100) value = value * 10 + (text[at] - '0');
    at++;
  }
  if (at == digits) return false;
  if (negative) value = -value;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
  return true;
}

// Parses "3,4,0" into one coordinate per dimension.
bool parseTuple(std::string_view text, int numDimensions, std::vector<int64_t>& coordinates) {
  coordinates.clear();
  size_t at = 0;
  while (true) {
    int64_t value;
    if (!parseInteger(text, at, value)) return false;
    coordinates.push_back(value);
    if (at == text.size()) break;
    // Steps past the comma, so another integer must follow: "3,4," fails on the next round,
    // because no digit is left. Any other character after a number, as in "3;4", fails here.
    if (text[at++] != ',') return false;
  }
  return static_cast<int>(coordinates.size()) == numDimensions;
}

// An open cube on the fast read path, closed when it goes out of scope.
class MappedCube {
 public:
  MappedCube() = default;
  // The header and the batch's cube pointer are borrowed from this object, so whatever uses them
  // has to be declared after it and is then destroyed before it.
  ~MappedCube() { holapCubeClose(cube_); }
  MappedCube(const MappedCube&) = delete;
  MappedCube& operator=(const MappedCube&) = delete;
  HolapCube** slot() { return &cube_; }
  const HolapCube* get() const { return cube_; }
  // Valid only after openMappedCube gave true.
  const HolapFileHeader& header() const { return *holapCubeHeader(cube_); }

 private:
  HolapCube* cube_ = nullptr;
};

bool openMappedCube(const std::string& command, const std::string& file, MappedCube& cube) {
  if (holapCubeOpen(file.c_str(), cube.slot()) == STATUS_OK) return true;
  report(command, file, "cannot read the cube file");
  return false;
}

// Tuples are answered in batches of at most this many, and fewer when their
// coordinates and cells would take more than kBatchBytes.
constexpr size_t kTuplesPerBatch = size_t{1} << 16;
constexpr size_t kBatchBytes = size_t{1} << 24;

// Tuples gathered and then answered together by one batch query, their
// output lines and reports given in the order the tuples came.
class TupleBatch {
 public:
  TupleBatch(const std::string& file, const HolapCube* cube)
      : file_(file), cube_(cube), header_(*holapCubeHeader(cube)) {
    // The bytes one tuple takes in cells_, coordinates_ and statuses_. Three dimensions and 4-byte
    // cells make 4 + 12 + 4 = 20, and 2^24 / 20 is 838860, so kTuplesPerBatch is what limits the
    // batch. Only above 256 bytes a tuple does the byte limit take over; the lower bound of 1 lets
    // even the widest cell be answered.
    size_t perTuple = static_cast<size_t>(header_.cellSize) + sizeof(int32_t) * header_.numDimensions + sizeof(int);
    capacity_ = std::max<size_t>(1, std::min(kTuplesPerBatch, kBatchBytes / perTuple));
  }

  bool empty() const { return ends_.empty(); }
  bool full() const { return ends_.size() >= capacity_; }

  void add(std::string_view tuple) {
    // The text is copied, as the caller's view may point into LineReader's buffer, which the next
    // fill overwrites. It is kept for sound tuples too, since their query may still fail and be
    // reported.
    text_.append(tuple.data(), tuple.size());
    ends_.push_back(text_.size());
    if (!parseTuple(tuple, header_.numDimensions, parsed_)) {
      faults_.push_back({ends_.size() - 1, "error: malformed tuple",
                         "expected " + std::to_string(header_.numDimensions) + " comma-separated integers"});
      return;
    }
    // The coordinates are checked as 64-bit values and stored only when the whole tuple is sound.
    // Storing them one by one would leave part of a faulty tuple in coordinates_ and shift the
    // tuples after it.
    for (int d = 0; d < header_.numDimensions; d++) {
      if (parsed_[d] < 0 || parsed_[d] >= header_.dimensionSizes[d]) {
        faults_.push_back({ends_.size() - 1, "error: out of range",
                           "coordinate " + std::to_string(d) + " is " + std::to_string(parsed_[d]) +
                               ", outside 0 to " + std::to_string(header_.dimensionSizes[d] - 1)});
        return;
      }
    }
    for (int d = 0; d < header_.numDimensions; d++) coordinates_.push_back(static_cast<int32_t>(parsed_[d]));
  }

  // Queries the sound tuples, appends one line per tuple to `out` and
  // starts an empty batch.
  void answer(OutputBuffer& out) {
    const size_t cellSize = static_cast<size_t>(header_.cellSize);
    // Faulty tuples have added no coordinates, so this counts the sound ones only. It may be 0
    // when each tuple of the batch was at fault.
    const size_t queries = coordinates_.size() / static_cast<size_t>(header_.numDimensions);
    cells_.assign(queries * cellSize, 0);
    statuses_.assign(queries, STATUS_OK);
    holapCubeGetCells(cube_, static_cast<int64_t>(queries), coordinates_.data(), cells_.data(), statuses_.data());
    // Two cursors bring faults and query results back into input order. With four tuples of which
    // the second is malformed, there are three queries: tuple 0 takes result 0, tuple 1 takes the
    // fault and leaves `query` at 1, and tuples 2 and 3 take results 1 and 2. This needs faults_
    // in rising tuple order, which add() gives.
    size_t fault = 0, query = 0;
    for (size_t i = 0; i < ends_.size(); i++) {
      if (fault < faults_.size() && faults_[fault].tuple == i) {
        fail(i, faults_[fault].reason);
        out.append(faults_[fault].line);
        fault++;
      } else if (statuses_[query] != STATUS_OK) {
        fail(i, "the value query failed");
        out.append("error: query failed");
        query++;
      } else {
        out.append(holap::formatCellValue(&cells_[query * cellSize], header_.cellSize));
        query++;
      }
      // A faulty tuple gets a line as well, so the nth output line belongs to the nth tuple.
      out.append("\n", 1);
    }
    // Cleared only after the loop, because fail() cuts the tuple's text out of text_ by way of
    // ends_. failed_ is left as it is: it covers the whole run, not one batch.
    text_.clear();
    ends_.clear();
    faults_.clear();
    coordinates_.clear();
  }

  bool anyFailed() const { return failed_; }

 private:
  struct Fault {
    size_t tuple;
    const char* line;
    std::string reason;
  };

  // The tuples are joined without a separator: "1,2" and "3,4" give the text "1,23,4" and the ends
  // 3 and 6, so tuple 1 is the 3 characters from 3 on.
  std::string_view tuple(size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

  void fail(size_t i, const std::string& reason) {
    failed_ = true;
    report("get", file_, "tuple '" + std::string(tuple(i)) + "': " + reason);
  }

  // The batch holds references and a pointer, not copies, so the file name and the open cube must
  // outlive it.
  const std::string& file_;
  const HolapCube* cube_;
  const HolapFileHeader& header_;
  size_t capacity_;
  std::string text_;          // the batch's tuples, one after another
  std::vector<size_t> ends_;  // where each tuple ends in text_
  std::vector<Fault> faults_;  // malformed and out-of-range tuples, in order
  std::vector<int32_t> coordinates_;  // the sound tuples' coordinates
  std::vector<int64_t> parsed_;
  std::vector<unsigned char> cells_;
  std::vector<int> statuses_;
  bool failed_ = false;
};

// Lines of a file descriptor, read in large blocks; a last line without its
// newline still counts.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(kBlock) {}

  // The next complete line already read, without its newline.
  bool bufferedLine(std::string_view& line) {
    // The unread bytes lie at [begin_, end_). The line handed out points into the buffer and holds
    // only until the next fill(), which may move or reallocate the bytes.
    const char* start = buffer_.data() + begin_;
    const void* newline = memchr(start, '\n', end_ - begin_);
    if (!newline) return false;
    size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
    line = std::string_view(start, length);
    begin_ += length + 1;
    return true;
  }

  // Whether a read would return at once (data or the end is there).
  bool ready() const {
    struct pollfd wait = {fd_, POLLIN, 0};
    // The timeout of 0 makes poll return at once. A closed pipe also counts as ready, and so does
    // a failed poll; the caller then goes on to fill(), where the end or the error shows.
    return poll(&wait, 1, 0) != 0;
  }

  // Reads more input. False at the end of the input (or after a failed
  // read, then `error()`); the unfinished line, if any, is then in `line`.
  bool fill(std::string_view& line) {
    if (begin_ > 0) {
      // Moves the unfinished line to the front, so that its rest is read in right behind it.
      // Source and target may overlap, hence memmove.
      memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Still full after the move means that one line fills the whole buffer. With no room the read
    // would ask for 0 bytes and get 0, which looks like the end of the input; a line longer than
    // 65536 bytes therefore doubles the buffer to 131072.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
      ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got > 0) {
        end_ += static_cast<size_t>(got);
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error_ = errno;
      // Empty when the input ended with a newline. Resetting the positions leaves the bytes in
      // place, so the view stays valid after the return.
      line = std::string_view(buffer_.data(), end_);
      begin_ = end_ = 0;
      return false;
    }
  }

  // The errno of a failed read, or 0.
  int error() const { return error_; }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  int error_ = 0;
};

// The carriage return is dropped too, so that files with CRLF line ends work: parseTuple would
// refuse it as a stray character.
std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

int runGet(const std::string& file, const std::vector<std::string>& tuples) {
  MappedCube cube;
  if (!openMappedCube("get", file, cube)) return kExitUnusable;
  TupleBatch batch(file, cube.get());
  OutputBuffer out;
  // Flushes after each batch, so that values reach a waiting caller before the next read can
  // block.
  auto answer = [&] {
    batch.answer(out);
    out.flush();
  };
  bool readFailed = false;
  if (!tuples.empty()) {
    for (const std::string& tuple : tuples) {
      batch.add(tuple);
      if (batch.full()) answer();
    }
  } else {
    // Tuples are answered a batch at a time, and at once when no more input
    // is waiting, so that a caller who writes one tuple and waits for its
    // value gets it.
    LineReader input(STDIN_FILENO);
    std::string_view line;
    for (;;) {
      // Complete lines already in memory are used up before any read. An empty line is a tuple as
      // well: it fails to parse and gets its own error line, which keeps output and input lines in
      // step.
      if (input.bufferedLine(line)) {
        batch.add(withoutLineEnd(line));
        if (batch.full()) answer();
        continue;
      }
      // Only a read that might block forces a partial batch out. While input keeps coming the
      // batch goes on growing, as one query for many tuples is the point of batching.
      if (!batch.empty() && !input.ready()) answer();
      if (!input.fill(line)) {
        if (!line.empty()) batch.add(withoutLineEnd(line));
        break;
      }
    }
    // The tuples read before the failure are still answered below; the failure shows in the report
    // and the exit status.
    if (input.error() != 0) {
      report("get", "<stdin>", std::string("cannot read the tuples: ") + strerror(input.error()));
      readFailed = true;
    }
  }
  if (!batch.empty()) answer();
  return batch.anyFailed() || readFailed ? kExitProblem : kExitOk;
}

// ---- box queries: sum, count, min, max, stats, dump --box ----

// An inclusive box, one range per dimension.
struct Box {
  std::vector<int32_t> low;
  std::vector<int32_t> high;
};

Box wholeCube(const HolapFileHeader& header) {
  Box box;
  for (int d = 0; d < header.numDimensions; d++) {
    box.low.push_back(0);
    // Both ends belong to the box, so a dimension of size 100 runs from 0 to 99.
    box.high.push_back(header.dimensionSizes[d] - 1);
  }
  return box;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads one range, "lo:hi", "n" or "*", of a dimension `size` long.
bool parseRange(std::string_view text, int32_t size, int64_t& low, int64_t& high) {
  if (trimmed(text) == "*") {
    low = 0;
    high = int64_t{size} - 1;
    return true;
  }
  size_t at = 0;
  if (!parseInteger(text, at, low)) return false;
  if (at == text.size()) {
    high = low;
    return true;
  }
  if (text[at++] != ':') return false;
  return parseInteger(text, at, high) && at == text.size();
}

// Reads a box, one comma-separated range per dimension of the cube; returns
// the fault, or "" with the box filled.
std::string parseBox(const std::string& boxText, const HolapFileHeader& header, Box& box) {
  std::vector<std::string_view> ranges;
  std::string_view rest(boxText);
  // Each comma closes one range and the text after the last comma is a range too, so "0:9,3,*"
  // gives three. The views point into boxText, which must stay unchanged while they are used.
  for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
    ranges.push_back(rest.substr(0, comma));
  ranges.push_back(rest);
  if (static_cast<int>(ranges.size()) != header.numDimensions)
    return "--box gives " + std::to_string(ranges.size()) + (ranges.size() == 1 ? " range" : " ranges") +
           ", the cube has " + std::to_string(header.numDimensions) +
           (header.numDimensions == 1 ? " dimension" : " dimensions");
  // The loop appends, so ranges left from earlier would shift the dimensions. After a fault the
  // box may hold only the first few dimensions and must not be used.
  box = Box{};
  for (int d = 0; d < header.numDimensions; d++) {
    const std::string given(trimmed(ranges[d]));
    const std::string where = "--box: dimension " + std::to_string(d) + ": '" + given + "' ";
    int64_t low, high;
    if (!parseRange(ranges[d], header.dimensionSizes[d], low, high))
      return where + "is not lo:hi, a single coordinate or *";
    if (low > high) return where + "has its low end above its high end";
    // As low <= high is settled by now, these two tests place both ends inside the cube, and the
    // casts to 32 bits below lose nothing. An oversized number such as 99999999999999999999
    // arrives as a large value and is refused here.
    if (low < 0 || high >= header.dimensionSizes[d])
      return where + "leaves the cube (0 to " + std::to_string(header.dimensionSizes[d] - 1) + ")";
    box.low.push_back(static_cast<int32_t>(low));
    box.high.push_back(static_cast<int32_t>(high));
  }
  return "";
}

// The box of `--box BOX`, or the whole cube without it; false after
// reporting a bad box.
bool boxOf(const std::string& command, const std::string& file, const HolapFileHeader& header,
           const std::string* boxText, Box& box) {
  // Null means that the option was not given; any text that was given must parse as a box.
  if (!boxText) {
    box = wholeCube(header);
    return true;
  }
  std::string fault = parseBox(*boxText, header, box);
  if (fault.empty()) return true;
  report(command, file, fault);
  return false;
}

enum class Aggregate { kSum, kCount, kMin, kMax, kStats };

// The least and greatest value of an empty box are printed as this.
constexpr const char* kNoValue = "-";

// With no cell counted there is no least or greatest value, and a number printed here could be
// taken for a real cell.
std::string extremum(const HolapBoxAggregate& result, int64_t value) {
  return result.count == 0 ? kNoValue : std::to_string(value);
}

void printAggregate(Aggregate aggregate, const HolapBoxAggregate& result, bool json) {
  switch (aggregate) {
    case Aggregate::kSum:
      printf("%" PRId64 "\n", result.sum);
      return;
    case Aggregate::kCount:
      printf("%" PRId64 "\n", result.count);
      return;
    case Aggregate::kMin:
      printf("%s\n", extremum(result, result.minimum).c_str());
      return;
    case Aggregate::kMax:
      printf("%s\n", extremum(result, result.maximum).c_str());
      return;
    // Only stats goes on to the part below, so `json` has no effect on the four single-value
    // aggregates.
    case Aggregate::kStats:
      break;
  }
  if (json) {
    // JSON has no place for the bare dash of the text form, so a missing extremum is written as
    // null.
    auto jsonExtremum = [&](int64_t value) { return result.count == 0 ? "null" : std::to_string(value); };
    printf("{\n  \"count\": %" PRId64 ",\n  \"sum\": %" PRId64 ",\n  \"min\": %s,\n  \"max\": %s\n}\n", result.count,
           result.sum, jsonExtremum(result.minimum).c_str(), jsonExtremum(result.maximum).c_str());
  } else {
    printf("count: %" PRId64 "\nsum: %" PRId64 "\nmin: %s\nmax: %s\n", result.count, result.sum,
           extremum(result, result.minimum).c_str(), extremum(result, result.maximum).c_str());
  }
}

// One query fills the count, sum, minimum and maximum together, and `aggregate` only selects what
// is printed. `command` is used for reports. A null boxText means the whole cube.
int runAggregate(const std::string& command, Aggregate aggregate, const std::string& file, const std::string* boxText,
                 bool json) {
  MappedCube cube;
  if (!openMappedCube(command, file, cube)) return kExitUnusable;
  const HolapFileHeader& header = cube.header();
  if (header.cellSize > 4) {
    report(command, file, "cells of " + std::to_string(header.cellSize) + " bytes are not numbers (at most 4 bytes)");
    return kExitUnusable;
  }
  Box box;
  if (!boxOf(command, file, header, boxText, box)) return kExitUnusable;
  HolapBoxAggregate result{};
  // A box that fails to parse is bad usage with status 2, whereas a query that fails on a sound
  // box gives status 1.
  if (holapBoxAggregate(cube.get(), box.low.data(), box.high.data(), &result) != STATUS_OK) {
    report(command, file, "the box query failed");
    return kExitProblem;
  }
  printAggregate(aggregate, result, json);
  return kExitOk;
}

// The rows of the stored non-zero cells inside a box, as the full dump
// prints them and in the same order.
int runBoxDump(const std::string& file, const std::string& boxText) {
  MappedCube cube;
  if (!openMappedCube("dump", file, cube)) return kExitUnusable;
  const HolapFileHeader& header = cube.header();
  if (header.cellSize > 4) {
    report("dump", file,
           "cells of " + std::to_string(header.cellSize) + " bytes do not fit a row's measure (at most 4 bytes)");
    return kExitUnusable;
  }
  Box box;
  if (!boxOf("dump", file, header, &boxText, box)) return kExitUnusable;
  // The callback is a lambda without captures that gets its state through the userData pointer, so
  // the output buffer and the dimension count travel in one struct.
  struct Rows {
    OutputBuffer out;
    int numDimensions;
  } rows{{}, header.numDimensions};
  auto onCell = [](void* userData, const int32_t* coordinates, int64_t value) {
    Rows& rows = *static_cast<Rows*>(userData);
    appendCoordinates(rows.out, coordinates, rows.numDimensions);
    // The longest value has 20 characters with its sign; with the newline and the null that makes
    // 22, so 24 bytes hold it.
    char text[24];
    int length = snprintf(text, sizeof text, "%" PRId64 "\n", value);
    rows.out.append(text, static_cast<size_t>(length));
    return 0;
  };
  int status = holapBoxSlice(cube.get(), box.low.data(), box.high.data(), onCell, &rows);
  // Flushed before the status is looked at, so the rows found before a failure are written ahead
  // of its report.
  rows.out.flush();
  if (status != STATUS_OK) {
    report("dump", file, "the box query failed");
    return kExitProblem;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  utilsSetEchoStream(stderr);

  CLI::App app{"holap: builds, inspects, queries, checks and dumps .holap cube files"};
  // Exactly one subcommand is accepted. This is why the subcommands below can share `file`, `json`
  // and `box`: only the chosen one fills them.
  app.require_subcommand(1);

  BuildArguments buildArguments;
  CLI::App* build = app.add_subcommand("build", "Build a cube file from rows of coordinates and a measure");
  build->add_option("--dims", buildArguments.dimensionSizes, "dimension sizes, such as 100,200,50")
      ->required()
      ->delimiter(',');
  build->add_option("--chunks", buildArguments.chunkSizes, "chunk extents, one per dimension, such as 10,10,10")
      ->required()
      ->delimiter(',');
  build->add_option("--cell-size", buildArguments.cellSize, "bytes per cell, 1 to 4")
      ->required()
      ->check(CLI::Range(1, 4));
  build->add_option("--on-duplicate", buildArguments.onDuplicate,
                    "a cell given twice: error (default), last (keep the last row) or sum")
      ->check(CLI::IsMember({"error", "last", "sum"}));
  build->add_option("INPUT", buildArguments.input, "text file of rows \"c0 c1 ... measure\", or - for stdin")
      ->required();
  build->add_option("OUTPUT", buildArguments.output, "cube file to write")->required();

  std::string file;
  bool json = false;
  CLI::App* info = app.add_subcommand("info", "Print the header, the page index and a summary of a cube");
  info->add_option("FILE", file, "cube file")->required();
  info->add_flag("--json", json, "print the same as JSON");

  CLI::App* get = app.add_subcommand("get", "Print the value of the cell at each coordinate tuple");
  std::vector<std::string> tuples;
  get->add_option("FILE", file, "cube file")->required();
  get->add_option("COORDS", tuples, "coordinate tuples such as 3,4,0; read one a line from stdin when none");

  CLI::App* check = app.add_subcommand("check", "Verify every rule the reader relies on");
  check->add_option("FILE", file, "cube file")->required();

  CLI::App* dump = app.add_subcommand("dump", "Print every stored non-zero cell as a data row");
  dump->add_option("FILE", file, "cube file")->required();
  std::string box;
  const char* kBoxHelp = "one range per dimension, comma-separated: lo:hi (inclusive), n or *; such as 0:9,3,*";
  CLI::Option* dumpBox = dump->add_option("--box", box, std::string("only the cells inside this box: ") + kBoxHelp);

  // One row per aggregate. The loop below fills in the last two members with the subcommand and
  // its --box option, which the dispatch at the end reads back. The name serves both as the
  // subcommand and as the command in reports.
  struct AggregateCommand {
    const char* name;
    const char* help;
    Aggregate aggregate;
    CLI::App* app = nullptr;
    CLI::Option* box = nullptr;
  } aggregates[] = {
      {"sum", "Print the sum of the stored non-zero cells in a box", Aggregate::kSum},
      {"count", "Print the number of stored non-zero cells in a box", Aggregate::kCount},
      {"min", "Print the least stored non-zero cell in a box (- when there is none)", Aggregate::kMin},
      {"max", "Print the greatest stored non-zero cell in a box (- when there is none)", Aggregate::kMax},
      {"stats", "Print the count, sum, least and greatest of the stored non-zero cells in a box",
       Aggregate::kStats},
  };
  for (AggregateCommand& command : aggregates) {
    command.app = app.add_subcommand(command.name, command.help);
    command.app->add_option("FILE", file, "cube file")->required();
    command.box = command.app->add_option("--box", box, std::string("the box, the whole cube without it: ") + kBoxHelp);
    if (command.aggregate == Aggregate::kStats) command.app->add_flag("--json", json, "print the same as JSON");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    // A request for help also arrives as a ParseError, with exit code 0, and stays a success. The
    // library's other codes are folded into the tool's own status for bad usage.
    return code == 0 ? kExitOk : kExitUnusable;
  }

  if (*build) return runBuild(buildArguments);
  if (*info) return runInfo(file, json);
  if (*get) return runGet(file, tuples);
  if (*check) return runCheck(file);
  // The presence of --box, not its text, decides the path. Without it the pages are scanned and
  // violations reported; with it the box query runs on the mapped cube.
  if (*dump) return dumpBox->count() ? runBoxDump(file, box) : runDump(file);
  for (const AggregateCommand& command : aggregates)
    if (*command.app)
      return runAggregate(command.name, command.aggregate, file, command.box->count() ? &box : nullptr, json);
  return kExitUnusable;
}
