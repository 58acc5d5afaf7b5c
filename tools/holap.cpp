// holap: builds, inspects, queries, checks and dumps ".holap" cube files.
//
// Exit status: 0 on success, 1 when a command ran and found a problem (a
// failed check, a failed tuple), 2 on bad usage or an unreadable input.
// Data goes to standard output; every report goes to standard error.
#include <CLI/CLI.hpp>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "holapBuild.h"
#include "holapCatalog.h"
#include "holapDataAccess.h"
#include "holapScan.h"
#include "utils.h"

namespace {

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
  ~OpenCube() { holapFileClose(header_); }
  OpenCube(const OpenCube&) = delete;
  OpenCube& operator=(const OpenCube&) = delete;
  HolapFileHeader** slot() { return &header_; }
  const HolapFileHeader& operator*() const { return *header_; }
  const HolapFileHeader* get() const { return header_; }

 private:
  HolapFileHeader* header_ = nullptr;
};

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
    if (++count_ > kMaxViolationLines) return;
    fprintf(stream_, "%s\n", holap::formatViolation(file_, violation).c_str());
  }
  uint64_t count() const { return count_; }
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

int scanFailed(const std::string& command, const std::string& file) {
  report(command, file, "a page read failed");
  return kExitUnusable;
}

// ---- build ----

struct BuildArguments {
  std::vector<int32_t> dimensionSizes;
  std::vector<int32_t> chunkSizes;
  int32_t cellSize = 0;
  std::string onDuplicate = "error";
  std::string input;
  std::string output;
};

holap::DuplicatePolicy duplicatePolicy(const std::string& name) {
  if (name == "last") return holap::DuplicatePolicy::kLast;
  if (name == "sum") return holap::DuplicatePolicy::kSum;
  return holap::DuplicatePolicy::kError;
}

// What the written cube holds, read back from the file.
int printBuildSummary(const std::string& output, uint64_t rowsRead) {
  OpenCube cube;
  if (!openCube("build", output, cube)) return kExitProblem;
  holap::FilePageSource pages(cube.get()->fd);
  ViolationPrinter violations(stderr, output);
  HolapScanSummary summary{};
  if (holap::scanCube(*cube, pages, std::ref(violations), &summary) != STATUS_OK) return scanFailed("build", output);
  printf("rows: %" PRIu64 "\n", rowsRead);
  printf("stored cells: %" PRIu64 "\n", summary.storedCells);
  printf("dense chunks: %" PRIu64 "\n", summary.denseChunks);
  printf("mixed chunks: %" PRIu64 "\n", summary.mixedChunks);
  printf("sparse chunks: %" PRIu64 "\n", summary.sparseChunks);
  printf("data pages: %d\n", cube.get()->numDataPages);
  printf("file size: %" PRId64 "\n", summary.fileSize);
  if (summary.storedCells > 0)
    printf("bytes per stored cell: %.2f\n",
           static_cast<double>(summary.fileSize) / static_cast<double>(summary.storedCells));
  else
    printf("bytes per stored cell: -\n");
  violations.printOmitted();
  return violations.count() ? kExitProblem : kExitOk;
}

int runBuild(const BuildArguments& arguments) {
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
  bool showProgress = isatty(STDERR_FILENO);
  bool progressShown = false;
  if (showProgress) {
    options.onProgress = [&](uint64_t rowsRead) {
      fprintf(stderr, "\rholap build: %" PRIu64 " rows read", rowsRead);
      progressShown = true;
    };
    options.onWriting = [&] { fprintf(stderr, "\nholap build: writing %s\n", arguments.output.c_str()); };
  }
  options.onRejected = [&](const std::string& reason) {
    if (progressShown) fputc('\n', stderr);
    progressShown = false;
    report("build", inputName, reason);
  };
  holap::BuildResult result = holap::buildCubeFromRows(arguments.input, arguments.output, options);
  if (progressShown && result.outcome != holap::BuildOutcome::kBuilt) fputc('\n', stderr);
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
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string jsonArray(const int32_t* values, int32_t count) {
  std::string text = "[";
  for (int32_t i = 0; i < count; i++) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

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
  if (status == ERR_FAIL) {
    printf("%s: %s\n", file.c_str(), headerFault.c_str());
    return kExitProblem;
  }
  if (status != STATUS_OK) {
    report("check", file, "cannot read the cube file");
    return kExitUnusable;
  }
  holap::FilePageSource pages(cube.get()->fd);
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
  ~OutputBuffer() { flush(); }
  void append(const char* text, size_t length) {
    buffer_.append(text, length);
    if (buffer_.size() >= kBlock) flush();
  }
  void append(const std::string& text) { append(text.data(), text.size()); }
  void flush() {
    if (!buffer_.empty()) fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    buffer_.clear();
    fflush(stdout);
  }

 private:
  static constexpr size_t kBlock = 1 << 16;
  std::string buffer_;
};

int runDump(const std::string& file) {
  OpenCube cube;
  if (!openCube("dump", file, cube)) return kExitUnusable;
  const HolapFileHeader& header = *cube;
  if (header.cellSize > 4) {
    report("dump", file,
           "cells of " + std::to_string(header.cellSize) + " bytes do not fit a row's measure (at most 4 bytes)");
    return kExitUnusable;
  }
  holap::FilePageSource pages(header.fd);
  ViolationPrinter violations(stderr, file);
  OutputBuffer out;
  auto onCell = [&](const int32_t* coordinates, const unsigned char* cell) {
    char text[16];
    for (int d = 0; d < header.numDimensions; d++) {
      int length = snprintf(text, sizeof text, "%d ", coordinates[d]);
      out.append(text, static_cast<size_t>(length));
    }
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

// Parses "3,4,0" into one coordinate per dimension; a value beyond 32 bits
// is kept as INT64 so that it reads as out of range.
bool parseTuple(const std::string& text, int numDimensions, std::vector<int64_t>& coordinates) {
  coordinates.clear();
  size_t at = 0;
  while (true) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    size_t digits = at;
    int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (value < INT64_MAX / 100) value = value * 10 + (text[at] - '0');
      at++;
    }
    if (at == digits) return false;
    coordinates.push_back(negative ? -value : value);
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
    if (at == text.size()) break;
    if (text[at++] != ',') return false;
  }
  return static_cast<int>(coordinates.size()) == numDimensions;
}

class TupleAnswerer {
 public:
  TupleAnswerer(const std::string& file, const HolapFileHeader& header)
      : file_(file), header_(header), cell_(static_cast<size_t>(header.cellSize)),
        coordinates_(static_cast<size_t>(header.numDimensions)) {}

  // One output line for `tuple`, without its newline.
  std::string answer(const std::string& tuple) {
    if (!parseTuple(tuple, header_.numDimensions, parsed_)) {
      fail(tuple, "expected " + std::to_string(header_.numDimensions) + " comma-separated integers");
      return "error: malformed tuple";
    }
    for (int d = 0; d < header_.numDimensions; d++) {
      if (parsed_[d] < 0 || parsed_[d] >= header_.dimensionSizes[d]) {
        fail(tuple, "coordinate " + std::to_string(d) + " is " + std::to_string(parsed_[d]) + ", outside 0 to " +
                        std::to_string(header_.dimensionSizes[d] - 1));
        return "error: out of range";
      }
      coordinates_[d] = static_cast<int32_t>(parsed_[d]);
    }
    if (getHOLAPValue(&header_, coordinates_.data(), cell_.data()) != STATUS_OK) {
      fail(tuple, "the value query failed");
      return "error: query failed";
    }
    return holap::formatCellValue(cell_.data(), header_.cellSize);
  }
  bool anyFailed() const { return failed_; }

 private:
  void fail(const std::string& tuple, const std::string& reason) {
    failed_ = true;
    report("get", file_, "tuple '" + tuple + "': " + reason);
  }

  const std::string& file_;
  const HolapFileHeader& header_;
  std::vector<unsigned char> cell_;
  std::vector<int32_t> coordinates_;
  std::vector<int64_t> parsed_;
  bool failed_ = false;
};

int runGet(const std::string& file, const std::vector<std::string>& tuples) {
  OpenCube cube;
  if (!openCube("get", file, cube)) return kExitUnusable;
  TupleAnswerer answerer(file, *cube);
  bool interactive = isatty(STDOUT_FILENO);
  OutputBuffer out;
  auto emit = [&](const std::string& tuple) {
    out.append(answerer.answer(tuple));
    out.append("\n", 1);
    if (interactive) out.flush();
  };
  if (!tuples.empty()) {
    for (const std::string& tuple : tuples) emit(tuple);
  } else {
    static char inputBuffer[1 << 16];
    setvbuf(stdin, inputBuffer, _IOFBF, sizeof inputBuffer);
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
      std::string tuple(line, static_cast<size_t>(length));
      while (!tuple.empty() && (tuple.back() == '\n' || tuple.back() == '\r')) tuple.pop_back();
      emit(tuple);
    }
    free(line);
  }
  out.flush();
  return answerer.anyFailed() ? kExitProblem : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  utilsSetEchoStream(stderr);

  CLI::App app{"holap: builds, inspects, queries, checks and dumps .holap cube files"};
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? kExitOk : kExitUnusable;
  }

  if (*build) return runBuild(buildArguments);
  if (*info) return runInfo(file, json);
  if (*get) return runGet(file, tuples);
  if (*check) return runCheck(file);
  if (*dump) return runDump(file);
  return kExitUnusable;
}
