// holap build: a cube file from rows of coordinates and a measure.
#include <unistd.h>

#include <cinttypes>
#include <memory>

#include "commands.h"
#include "holapBuild.h"
#include "holapScan.h"
#include "inspect.h"
#include "toolSupport.h"
#include "toolText.h"

namespace holap_tool {

namespace {

struct BuildArguments {
  std::string dimensions;
  std::string chunks;
  std::string cellSize;
  std::string onDuplicate = "error";
  std::string input;
  std::string output;
};

holap::DuplicatePolicy duplicatePolicy(const std::string& name) {
  if (name == "last") return holap::DuplicatePolicy::kLast;
  if (name == "sum") return holap::DuplicatePolicy::kSum;
  return holap::DuplicatePolicy::kError;
}

// The shape the options give; false after reporting a bad one.
bool shapeOf(const BuildArguments& arguments, holap::CubeShape* shape) {
  struct {
    const char* option;
    const std::string& text;
    std::vector<int32_t>* values;
  } lists[] = {{"--dims", arguments.dimensions, &shape->dimensionSizes},
               {"--chunks", arguments.chunks, &shape->chunkSizes}};
  for (const auto& list : lists) {
    std::string fault = parseDecimalListOption(list.text, 1, INT32_MAX, list.values);
    if (!fault.empty()) {
      reportCommand("build", std::string(list.option) + ": " + fault);
      return false;
    }
  }
  int64_t cellSize = 0;
  std::string fault = parseDecimalOption(arguments.cellSize, 1, 4, &cellSize);
  if (!fault.empty()) {
    reportCommand("build", "--cell-size: " + fault);
    return false;
  }
  shape->cellSize = static_cast<int32_t>(cellSize);
  if (shape->dimensionSizes.size() != shape->chunkSizes.size()) {
    reportCommand("build", "--dims gives " + std::to_string(shape->dimensionSizes.size()) + " dimensions, --chunks " +
                               std::to_string(shape->chunkSizes.size()));
    return false;
  }
  fault = holap::shapeFault(*shape);
  if (!fault.empty()) {
    reportCommand("build", fault);
    return false;
  }
  return true;
}

// What the written cube holds, read back from the file.
int printBuildSummary(const std::string& output, uint64_t rowsRead) {
  Cube cube;
  if (!cube.open("build", output)) return kExitProblem;
  ViolationPrinter violations(stderr, output);
  HolapScanSummary summary{};
  if (!scanWholeCube("build", output, cube, violations, &summary)) return kExitUnusable;
  printf("rows: %" PRIu64 "\n", rowsRead);
  printf("stored cells: %" PRIu64 "\n", summary.storedCells);
  printf("dense chunks: %" PRIu64 "\n", summary.denseChunks);
  printf("mixed chunks: %" PRIu64 "\n", summary.mixedChunks);
  printf("sparse chunks: %" PRIu64 "\n", summary.sparseChunks);
  printf("data pages: %d\n", cube.header().numDataPages);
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
  holap::BuildOptions options;
  if (!shapeOf(arguments, &options.shape)) return kExitUnusable;
  options.policy = duplicatePolicy(arguments.onDuplicate);
  const std::string inputName = arguments.input == "-" ? "<stdin>" : arguments.input;
  bool showProgress = isatty(STDERR_FILENO);
  bool progressShown = false;
  if (showProgress) {
    options.onProgress = [&](uint64_t rowsRead) {
      fprintf(stderr, "\rholap build: %" PRIu64 " rows read", rowsRead);
      progressShown = true;
    };
    options.onWriting = [&] {
      fprintf(stderr, "\nholap build: writing %s\n", escapeName(arguments.output).c_str());
    };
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
                 escapeName(arguments.output) + " not written");
      return kExitProblem;
    case holap::BuildOutcome::kWriteFailed:
      report("build", arguments.output, result.message);
      return kExitProblem;
    case holap::BuildOutcome::kBuilt:
      break;
  }
  return printBuildSummary(arguments.output, result.rowsRead);
}

}  // namespace

CommandRunner defineBuild(CLI::App& command) {
  auto arguments = std::make_shared<BuildArguments>();
  command.add_option("--dims", arguments->dimensions, "dimension sizes, decimal, such as 100,200,50")->required();
  command.add_option("--chunks", arguments->chunks, "chunk extents, one per dimension, such as 10,10,10")->required();
  command.add_option("--cell-size", arguments->cellSize, "bytes per cell, 1 to 4")->required();
  command
      .add_option("--on-duplicate", arguments->onDuplicate,
                  "a cell given twice: error (default), last (keep the last row) or sum")
      ->check(CLI::IsMember({"error", "last", "sum"}));
  command.add_option("INPUT", arguments->input, "text file of rows \"c0 c1 ... measure\", or - for stdin")
      ->required();
  command.add_option("OUTPUT", arguments->output, "cube file to write")->required();
  return [arguments] { return runBuild(*arguments); };
}

}  // namespace holap_tool
