// holap build: a cube file from rows of coordinates and a measure, or from
// records whose columns name the cube's dimensions and measures.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <memory>

#include "build/buildApi.h"
#include "commands.h"
#include "format/formatApi.h"
#include "toolSupport.h"
#include "toolText.h"

namespace holap_tool {

namespace {

// Turns the parsed command line of a cube build into holap::BuildOptions, runs
// holap::buildCubeFromRows and maps its outcome to an exit code. defineBuild binds the options to
// a shared BuildArguments, and the runner it returns calls runBuild after parsing. There shapeOf,
// namedOf and optionsOf check the arguments in that order, each reporting its own fault. byName()
// splits the work: a build by sizes takes its shape from shapeOf, a build by columns from namedOf.
// Callbacks show progress and rejected rows during the build, and a built cube ends with a summary
// on standard output.
struct BuildArguments {
  std::string dimensions;
  std::string chunks;
  // Numbers stay text here and are parsed in shapeOf and optionsOf, so that a bad value is
  // reported under its option's name.
  std::string cellSize = "4";
  std::string onDuplicate = "error";
  std::string memory;
  std::string threads;
  std::string tmpDir;
  std::string delimiter;
  std::string columns;
  std::string measures;
  bool header = false;
  bool skipBadRows = false;
  std::string input;
  std::string output;
  // Given on the command line, even empty (which is a fault): left out,
  // the build finds or chooses them.
  const CLI::Option* dimensionsOption = nullptr;
  // The CLI::App owns the options, so these pointers hold only as long as the App does. Their
  // count() tells an option left out from one given with an empty text.
  const CLI::Option* chunksOption = nullptr;
  const CLI::Option* measuresOption = nullptr;
  const CLI::Option* cellSizeOption = nullptr;
  const CLI::Option* columnsOption = nullptr;

  // --dims names columns (not every item is a size), or --measures does.
  bool byName() const {
    // --dims 100,200,50 alone is a list of sizes and builds by position; --dims region,product
    // builds by name. With --measures present the build is by name whatever --dims holds, so
    // digits there go to the column parser and not to shapeOf.
    return measuresOption->count() > 0 || (dimensionsOption->count() > 0 && !holap::isSizeList(dimensions));
  }
};

// Any other text gives kError, the strictest policy. The IsMember check in defineBuild admits just
// error, last and sum, so a new policy needs a name in both places.
holap::DuplicatePolicy duplicatePolicy(const std::string& name) {
  if (name == "last") return holap::DuplicatePolicy::kLast;
  if (name == "sum") return holap::DuplicatePolicy::kSum;
  return holap::DuplicatePolicy::kError;
}

// The shape the options give; false after reporting a bad one. Sizes left
// out are left to the build, which takes them from the rows; extents left
// out follow holap::defaultChunks.
bool shapeOf(const BuildArguments& arguments, holap::CubeShape* shape) {
  // Nothing is parsed here for a build by name, not even --cell-size or --chunks: namedOf refuses
  // the first and parses the second.
  if (arguments.byName()) return true;  // namedOf gives it
  // Each entry ties an option's name and text to the vector it fills, so one loop parses both
  // lists and reports them alike.
  struct {
    const char* option;
    const CLI::Option* given;
    const std::string& text;
    std::vector<int32_t>* values;
  } lists[] = {{"--dims", arguments.dimensionsOption, arguments.dimensions, &shape->dimensionSizes},
               {"--chunks", arguments.chunksOption, arguments.chunks, &shape->chunkSizes}};
  for (const auto& list : lists) {
    // A list left out keeps its vector empty, which the steps below read as "to be chosen". One
    // given with an empty text still goes to the parser.
    if (list.given->count() == 0) continue;
    // The upper limit keeps each value within the int32_t of the shape's vectors.
    holap::Status parsed = parseDecimalListOption(list.text, 1, INT32_MAX, list.values);
    if (!parsed.ok()) {
      reportCommand("build", std::string(list.option) + ": " + parsed.message);
      return false;
    }
  }
  int64_t cellSize = 0;
  // The limit of 4 bytes holds for builds by position only; by name, the measures' types decide
  // the cell.
  holap::Status parsed = parseDecimalOption(arguments.cellSize, 1, 4, &cellSize);
  if (!parsed.ok()) {
    reportCommand("build", "--cell-size: " + parsed.message);
    return false;
  }
  shape->cellSize = static_cast<int32_t>(cellSize);
  // Without sizes there is nothing to compare the extents with, so --chunks 10,10 on its own
  // passes here and the build gets the extents as they are.
  if (shape->dimensionSizes.empty()) return true;
  // The cell size must be set before this call, since the default extents depend on it.
  if (shape->chunkSizes.empty()) shape->chunkSizes = holap::defaultChunks(shape->dimensionSizes, shape->cellSize);
  // Compared before checkShape so that the message can name both options: --dims 100,200 with
  // --chunks 10 reports 2 dimensions against 1.
  if (shape->dimensionSizes.size() != shape->chunkSizes.size()) {
    reportCommand("build", "--dims gives " + std::to_string(shape->dimensionSizes.size()) + " dimensions, --chunks " +
                               std::to_string(shape->chunkSizes.size()));
    return false;
  }
  // The shape is complete only now, with sizes, extents and cell size all set, so its limits are
  // checked last and before any input is read.
  holap::Status shaped = holap::checkShape(*shape);
  if (!shaped.ok()) {
    reportCommand("build", shaped.message);
    return false;
  }
  return true;
}

// The columns of a build by name, and the options that it has no use for
// refused; false after reporting a fault.
bool namedOf(const BuildArguments& arguments, holap::BuildOptions* options) {
  // A build by position leaves the options untouched; shapeOf has already filled its shape.
  if (!arguments.byName()) return true;
  options->byName = true;
  // The test is on count(), not on the text, so that even an empty --columns is refused.
  if (arguments.columnsOption->count() > 0) {
    reportCommand("build", "--columns: --dims and --measures name the columns of a build by name");
    return false;
  }
  // The text cannot tell whether the option was given, as it starts out as "4"; only count() can.
  if (arguments.cellSizeOption->count() > 0) {
    reportCommand("build", "--cell-size: the measures' types give the cell of a build by name");
    return false;
  }
  // --dims may be missing here, when --measures alone made this a build by name. dimensionColumns
  // is then left as it was.
  if (arguments.dimensionsOption->count() > 0) {
    holap::Status parsed = holap::parseDimensionColumns(arguments.dimensions, &options->dimensionColumns);
    if (!parsed.ok()) {
      reportCommand("build", "--dims: " + parsed.message);
      return false;
    }
  }
  // When left out, measureColumns is not filled, and the help promises the columns that --dims
  // does not name.
  if (arguments.measuresOption->count() > 0) {
    holap::Status parsed = holap::parseMeasureColumns(arguments.measures, &options->measureColumns);
    if (!parsed.ok()) {
      reportCommand("build", "--measures: " + parsed.message);
      return false;
    }
  }
  // shapeOf returned before reading --chunks for a build by name, so the extents are parsed here.
  // Only their range is checked: their number is not compared with the dimension columns at this
  // point.
  if (arguments.chunksOption->count() > 0) {
    holap::Status parsed = parseDecimalListOption(arguments.chunks, 1, INT32_MAX, &options->shape.chunkSizes);
    if (!parsed.ok()) {
      reportCommand("build", "--chunks: " + parsed.message);
      return false;
    }
  }
  return true;
}

// "512M", "1G", "65536": a decimal count of bytes with an optional binary
// unit (K, M, G, T, also written KiB, MiB, ...); ERR_FAIL with the fault.
holap::Status parseSize(const std::string& text, uint64_t* bytes) {
  // Splits the text after its leading digits: "512M" has digits = 3 and unit "M", which gives
  // shift 20 and 512 << 20 = 536870912 bytes.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  std::string unit = text.substr(digits);
  // -1 stands for an unknown unit, since 0 is the valid shift of a plain count of bytes.
  int shift = -1;
  // The row number sets the shift, 10 bits a row: bytes 0, K 10, M 20, G 30, T 40. A new unit must
  // therefore go in its place in the order. The match is exact, so "m" is known but "mib" is not.
  const char* units[][3] = {{"", "B", ""}, {"K", "KiB", "k"}, {"M", "MiB", "m"}, {"G", "GiB", "g"}, {"T", "TiB", "t"}};
  // The outer loop stops once a row has matched. An empty unit matches in row 0 and so means
  // bytes.
  for (int u = 0; u < 5 && shift < 0; u++)
    for (const char* name : units[u])
      if (unit == name && (u == 0 || name[0] != '\0')) shift = 10 * u;
  int64_t count = 0;
  // A text without leading digits is refused before the parser sees it. The count itself must lie
  // between 1 and 2^40, so "0" is no size, and neither is a plain byte count above 1099511627776.
  if (digits == 0 || shift < 0 || !parseDecimalOption(text.substr(0, digits), 1, int64_t{1} << 40, &count).ok())
    return holap::Status::failure(quoteInput(text) + " is not a size such as 512M or 2G");
  // Keeps the shifted result at 2^60 or below, so the shift cannot overflow: with T the count may
  // reach 2^20, so 1048576T passes and 1048577T is too large.
  if (shift > 0 && count > (int64_t{1} << (60 - shift)))
    return holap::Status::failure(quoteInput(text) + " is too large");
  *bytes = static_cast<uint64_t>(count) << shift;
  return holap::Status{};
}

// The build's options beyond the shape; false after reporting a bad one.
bool optionsOf(const BuildArguments& arguments, holap::BuildOptions* options) {
  // Options left out keep the defaults that BuildOptions came with; only texts that are not empty
  // are parsed below.
  options->policy = duplicatePolicy(arguments.onDuplicate);
  options->header = arguments.header;
  options->skipBadRows = arguments.skipBadRows;
  options->tmpDir = arguments.tmpDir;
  if (!arguments.memory.empty()) {
    holap::Status parsed = parseSize(arguments.memory, &options->memoryBytes);
    if (!parsed.ok()) {
      reportCommand("build", "--memory: " + parsed.message);
      return false;
    }
  }
  if (!arguments.threads.empty()) {
    int64_t threads = 0;
    // The range also makes the later cast to int lossless.
    holap::Status parsed = parseDecimalOption(arguments.threads, 0, 1024, &threads);
    if (!parsed.ok()) {
      reportCommand("build", "--threads: " + parsed.message);
      return false;
    }
    options->threads = static_cast<int>(threads);  // 0: one per core, as left out
  }
  const std::string& delimiter = arguments.delimiter;
  // Two characters, a backslash and a t, as a shell hands over '\t' in quotes. A real tab
  // character is a single character and is taken by the next branch.
  if (delimiter == "\\t" || delimiter == "tab") {
    options->delimiter = '\t';
  } else if (delimiter.size() == 1 && delimiter[0] != '\n' && delimiter[0] != '\r' && delimiter != "#" &&
             !(delimiter[0] >= '0' && delimiter[0] <= '9') && delimiter != "-" && delimiter != "+") {
    options->delimiter = delimiter[0];
  } else if (!delimiter.empty()) {
    // Reached by texts such as "::" or "7". An empty text passes all three branches and leaves the
    // default, blanks and tabs.
    reportCommand("build", "--delimiter: " + quoteInput(delimiter) +
                               " is not one character (a digit, sign, '#' or line end cannot separate fields)");
    return false;
  }
  if (!arguments.columns.empty()) {
    size_t start = 0;
    // Splits at commas and trims blanks, so "2, 3,sales" gives "2", "3" and "sales". Empty items
    // are kept: "2,,5" gives three items, and a trailing comma adds an empty one, which leaves
    // judging them to the build.
    for (;;) {
      size_t comma = arguments.columns.find(',', start);
      std::string column =
          arguments.columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      while (!column.empty() && column.front() == ' ') column.erase(column.begin());
      while (!column.empty() && column.back() == ' ') column.pop_back();
      options->columns.push_back(column);
      // The last item has no comma after it, so the loop ends only after that item has been added.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

// Zero takes the plural, as in "0 rows".
std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Progress on standard error, one line rewritten in place.
class ProgressLine {
 public:
  explicit ProgressLine(std::string output) : output_(std::move(output)) {}

  // Picks one text by the build's phase. Scanning is tested first, then writing, and whatever
  // remains is the reading of rows; within a phase, a known input size gives a percentage.
  void show(const holap::BuildProgress& progress) {
    double seconds = secondsSince(started_);
    // snprintf cuts a longer text to fit, so a long output name costs the end of the line,
    // percentage included, but does not overrun the buffer.
    char line[160];
    // The size test also keeps the share from dividing by zero; without a size the next branch
    // shows megabytes alone.
    if (progress.scanning && progress.inputSize > 0) {
      double share = static_cast<double>(progress.inputBytes) / static_cast<double>(progress.inputSize);
      snprintf(line, sizeof line, "finding the dimensions: %3.0f%%", 100 * share);
    } else if (progress.scanning) {
      snprintf(line, sizeof line, "copying the input to find the dimensions: %.1f MB", progress.inputBytes / 1e6);
    } else if (progress.writing) {
      // With no records to merge the share is 1, so the line shows 100% instead of dividing by
      // zero.
      double share = progress.recordsTotal ? static_cast<double>(progress.recordsMerged) / progress.recordsTotal : 1;
      snprintf(line, sizeof line, "writing %s: %3.0f%%", escapeName(output_).c_str(), 100 * share);
    } else if (progress.inputSize > 0) {
      double share = static_cast<double>(progress.inputBytes) / static_cast<double>(progress.inputSize);
      // An average since this object was made, not a current speed. With 300 MB of 1200 MB read
      // after 10 s the line says 25%, 30.0 MB/s, 30 s left. A rate of zero shows 0 s left.
      double rate = seconds > 0 ? static_cast<double>(progress.inputBytes) / seconds : 0;
      double left = rate > 0 ? static_cast<double>(progress.inputSize - progress.inputBytes) / rate : 0;
      snprintf(line, sizeof line, "reading: %3.0f%%, %.1f MB/s, %.0f s left", 100 * share, rate / 1e6, left);
    } else {
      double rate = seconds > 0 ? static_cast<double>(progress.rowsRead) / seconds : 0;
      snprintf(line, sizeof line, "reading: %" PRIu64 " rows, %.2f million rows/s", progress.rowsRead, rate / 1e6);
    }
    // The carriage return goes back to the start of the line, and the escape sequence clears what
    // a longer earlier text left behind. No newline is written, so end() must run before other
    // output.
    fprintf(stderr, "\rholap build: %s\033[K", line);
    shown_ = true;
  }

  // Ends the progress line before any other report.
  void end() {
    // The newline is written only while a progress line stands, so calling end() repeatedly, or
    // without any progress, prints nothing extra.
    if (shown_) fputc('\n', stderr);
    shown_ = false;
  }

 private:
  // The steady clock does not jump when the system time is set, so rates cannot turn negative.
  static double secondsSince(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  std::string output_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool shown_ = false;
};

// {100, 200, 50} gives "100,200,50", the form that --dims and --chunks accept, so a printed shape
// can be given back as an option.
std::string listText(const std::vector<int32_t>& values) {
  std::string text;
  for (int32_t value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
  return text;
}

// The dimensions of a build by name with their kinds and sizes (and the
// first and last of a range or of dates), its measures with their types,
// and the count of each label dimension's labels.
void printNames(const holap::Schema& schema, const holap::CubeShape& shape) {
  std::string dimensions, labels, measures;
  for (size_t d = 0; d < schema.dimensions.size(); d++) {
    const holap::SchemaDimension& dimension = schema.dimensions[d];
    // Sizes come from the shape, not from the schema, so the shape must have an entry for each
    // schema dimension, and each size must be at least 1 for the name of coordinate size - 1 to
    // exist.
    const int32_t size = shape.dimensionSizes[d];
    std::string kind;
    switch (dimension.kind) {
      case holap::DimensionKind::kLabels:
        kind = "label";
        labels += (labels.empty() ? "" : ", ") + escapeName(dimension.name) + " " + std::to_string(size);
        break;
      case holap::DimensionKind::kIndex:
        kind = "index";
        break;
      case holap::DimensionKind::kIntegerRange:
      case holap::DimensionKind::kDates:
        // The unit is looked at only for dates. A month dimension of 12 coordinates starting in
        // January 2024 prints as "(month 2024-01..2024-12, 12)".
        kind = std::string(dimension.kind == holap::DimensionKind::kIntegerRange ? "int"
                           : dimension.unit == holap::DateUnit::kDay             ? "day"
                           : dimension.unit == holap::DateUnit::kMonth           ? "month"
                                                                                 : "year") +
               " " + holap::nameOf(dimension, 0) + ".." + holap::nameOf(dimension, size - 1);
        break;
    }
    dimensions +=
        (dimensions.empty() ? "" : ", ") + escapeName(dimension.name) + " (" + kind + ", " + std::to_string(size) + ")";
  }
  for (const holap::SchemaMeasure& measure : schema.measures)
    measures += (measures.empty() ? "" : ", ") + escapeName(measure.name) + " (" +
                holap::measureTypeName(measure.type, measure.scale) + ")";
  printf("dimensions: %s\n", dimensions.c_str());
  printf("measures: %s\n", measures.c_str());
  if (!labels.empty()) printf("labels: %s\n", labels.c_str());
}

void printSummary(const BuildArguments& arguments, const holap::BuildOptions& options,
                  const holap::BuildResult& result) {
  const holap::CubeWriteSummary& cube = result.cube;
  // What the build chose, when the options left it to the build.
  if (result.schema) {
    // Sizes given with --dims are not repeated: the dimensions are printed only when they came
    // from columns or were found in the data.
    printNames(*result.schema, result.shape);
  } else if (result.dimensionsFromData)
    printf("dimensions: %s (from the data)\n", listText(result.shape.dimensionSizes).c_str());
  if (arguments.chunksOption->count() == 0)
    printf("chunks: %s (the default for the shape)\n", listText(result.shape.chunkSizes).c_str());
  printf("rows read: %" PRIu64 "\n", result.rowsRead);
  // Without --skip-bad-rows a rejected row keeps the cube from being written, so the count is of
  // use only with the option.
  if (options.skipBadRows) printf("rows skipped: %" PRIu64 "\n", result.rowsRejected);
  printf("stored cells: %" PRIu64 "\n", cube.storedCells);
  printf("zero rows: %" PRIu64 " (not stored: a zero cell reads as absent)\n", result.zeroRows);
  printf("duplicates resolved: %" PRIu64 "\n", result.duplicatesResolved);
  printf("runs spilled: %" PRIu64 "\n", result.runsSpilled);
  printf("dense chunks: %" PRIu64 "\n", cube.denseChunks);
  printf("mixed chunks: %" PRIu64 "\n", cube.mixedChunks);
  printf("sparse chunks: %" PRIu64 "\n", cube.sparseChunks);
  printf("data pages: %" PRId64 "\n", cube.dataPages);
  printf("file size: %" PRId64 "\n", cube.fileSize);
  // The whole file's size is divided by the stored cells, so header and index pages count too. A
  // cube with no stored cells has no such figure.
  if (cube.storedCells > 0)
    printf("bytes per stored cell: %.2f\n", static_cast<double>(cube.fileSize) / static_cast<double>(cube.storedCells));
  else
    printf("bytes per stored cell: -\n");
  printf("peak memory: %.1f MiB\n", static_cast<double>(result.peakMemoryBytes) / (1 << 20));
  printf("time: %.2f s\n", result.seconds);
}

int runBuild(const BuildArguments& arguments) {
  holap::BuildOptions options;
  // The first check to fail ends the run, so one fault is reported, before the input or output is
  // touched.
  if (!shapeOf(arguments, &options.shape) || !namedOf(arguments, &options) || !optionsOf(arguments, &options))
    return kExitUnusable;
  // For messages only; the build itself still receives "-".
  const std::string inputName = arguments.input == "-" ? "<stdin>" : arguments.input;
  ProgressLine progress(arguments.output);
  // Progress is shown only on a terminal, where the line can be rewritten; a log file would
  // collect the control sequences. The callback refers to the local progress object, which
  // outlives the build call.
  if (isatty(STDERR_FILENO)) options.onProgress = [&](const holap::BuildProgress& now) { progress.show(now); };
  // Set with or without a terminal. Ending the progress line first lets the reason start on a line
  // of its own, and the next show() starts a new line below it.
  options.onRejected = [&](const std::string& reason) {
    progress.end();
    report("build", inputName, reason);
  };
  holap::BuildResult result = holap::buildCubeFromRows(arguments.input, arguments.output, options);
  progress.end();
  // Set above zero when some rejected rows were counted but not described. If the limit were 20,
  // 25 rejected rows would give "5 more rows". The unsigned subtraction relies on rowsRejected
  // being above the limit here.
  if (result.firstUndescribedLine > 0)
    report("build", inputName,
           "\u2026 and " + count(result.rowsRejected - holap::kMaxDescribedRejections, "more row", "more rows") +
               " rejected (first at line " + std::to_string(result.firstUndescribedLine) + ")");
  // An input that cannot be used or a refused request returns kExitUnusable. Rejected rows, a
  // failed write and a lack of memory return kExitProblem.
  switch (result.outcome) {
    case holap::BuildOutcome::kInputUnusable:
      report("build", inputName, result.message);
      return kExitUnusable;
    case holap::BuildOutcome::kRefused:
      report("build", arguments.output, result.message);
      return kExitUnusable;
    // The rows' own faults have already been reported through onRejected, so this line gives the
    // total and says that there is no cube.
    case holap::BuildOutcome::kRowsRejected:
      report("build", inputName,
             count(result.rowsRejected, "row", "rows") + " rejected; " + escapeName(arguments.output) + " not written");
      return kExitProblem;
    case holap::BuildOutcome::kWriteFailed:
      report("build", arguments.output, result.message);
      return kExitProblem;
    case holap::BuildOutcome::kOutOfMemory:
      reportCommand("build", "out of memory");
      return kExitProblem;
    case holap::BuildOutcome::kBuilt:
      break;
  }
  printSummary(arguments, options, result);
  return kExitOk;
}

}  // namespace

// CLI11 keeps references to the bound fields and fills them when the command line is parsed, after
// this function has returned. The arguments therefore live in a shared_ptr, which the returned
// runner holds; a local struct would be gone by then.
CommandRunner defineBuild(CLI::App& command) {
  auto arguments = std::make_shared<BuildArguments>();
  arguments->dimensionsOption =
      command
          .add_option("--dims", arguments->dimensions,
                      "dimension sizes, decimal, such as 100,200,50 (default: one more than the largest coordinate of "
                      "the rows, found by a first pass over the input); or the dimensions' columns, names of the "
                      "header or positions from 1, each with an optional kind (index, int, label, day, month, year; "
                      "default: from the data), such as region,product,month:month")
          ->type_name("SIZES|COLUMNS");
  arguments->chunksOption =
      command
          .add_option(
              "--chunks", arguments->chunks,
              "chunk extents, one per dimension, such as 10,10,10 (default: about 16 KiB of cells each, as even "
              "as the shape allows)")
          ->type_name("EXTENTS");
  arguments->measuresOption =
      command
          .add_option("--measures", arguments->measures,
                      "the measures' columns, each with an optional type (int8 to int64, uint8 to uint64, float32, "
                      "float64, decimal(S); default: int64), such as units:int32,revenue:decimal(2) (default: the "
                      "columns that --dims does not name)")
          ->type_name("COLUMNS");
  arguments->cellSizeOption =
      command.add_option("--cell-size", arguments->cellSize, "bytes per cell, 1 to 4 (default: 4)")->type_name("BYTES");
  // Other names are refused during parsing, so duplicatePolicy need not report a bad one.
  command
      .add_option("--on-duplicate", arguments->onDuplicate,
                  "a cell given twice: error (default), last (keep the last row) or sum")
      ->check(CLI::IsMember({"error", "last", "sum"}))
      ->type_name("POLICY");
  command
      .add_option(
          "--delimiter", arguments->delimiter,
          "the one character between fields, such as , or tab (default: blanks and tabs); with it, a build by name "
          "reads quoted fields as CSV does (RFC 4180)")
      ->type_name("CHAR");
  command.add_flag("--header", arguments->header, "the first line names the columns and is no row");
  arguments->columnsOption =
      command
          .add_option("--columns", arguments->columns,
                      "the columns of the coordinates, then of the measure: positions from 1, or names of the header, "
                      "such as 2,3,1,5 or x,y,z,sales")
          ->type_name("COLUMNS");
  command.add_flag("--skip-bad-rows", arguments->skipBadRows,
                   "write the cube without the rows that are rejected, and count them");
  command
      .add_option(
          "--memory", arguments->memory,
          "memory for sorting, at least 16M, such as 512M or 2G (default: 1G or a quarter of the memory, if less)")
      ->type_name("SIZE");
  command.add_option("--threads", arguments->threads, "threads that parse the rows, 0 (the default) for one per core")
      ->type_name("N");
  command.add_option("--tmp-dir", arguments->tmpDir, "folder for sorted runs (default: the output's folder)")
      ->type_name("DIR");
  // Names without dashes make INPUT and OUTPUT positional, filled in the order in which they are
  // added here.
  command.add_option("INPUT", arguments->input, "text file of rows \"c0 c1 ... measure\", or - for stdin")->required();
  command.add_option("OUTPUT", arguments->output, "cube file to write")->required();
  // Capturing the pointer by value is what keeps the arguments alive until the command runs.
  return [arguments] { return runBuild(*arguments); };
}

}  // namespace holap_tool
