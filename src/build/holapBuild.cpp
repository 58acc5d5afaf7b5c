#include "build/holapBuild.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "build/blockRows.h"
#include "build/buildCells.h"
#include "build/buildFiles.h"
#include "build/buildInput.h"
#include "build/buildRanges.h"
#include "build/buildRuns.h"
#include "build/dataDimensions.h"
#include "build/namedBuild.h"
#include "format/defaultChunks.h"
#include "format/holapFormat.h"
#include "format/shapeLimits.h"
#include "util/faultInjection.h"
#include "util/mappedGuard.h"
#include "util/threadTeam.h"
#include "write/tempFiles.h"

namespace holap {

namespace {

constexpr size_t kDefaultBlockBytes = size_t{1} << 20;
constexpr size_t kMinDefaultBlockBytes = size_t{64} << 10;
constexpr size_t kMaxBlockBytes = size_t{8} << 20;  // its lines must fit a tag's line bits
// The records held in memory stay within half the budget and within this:
// a run longer than this saves little of the merge's work, and records
// beyond it would only raise the build's memory.
constexpr uint64_t kRunBytes = uint64_t{224} << 20;
// The scratch blocks of the sorts share the rest of the budget until the
// build spills; from then on, this much of it (the runs are written one
// after another anyway).
constexpr uint64_t kSpillingSortBytes = uint64_t{16} << 20;
// The merge of spilled runs reads each through a buffer of its own, all of
// them within this much of the budget, each at least kMinMergeBufferBytes:
// so it merges as many runs at once as that holds such buffers (runs are
// parts of a few files, so descriptors set no limit).
constexpr uint64_t kMergeBytes = uint64_t{128} << 20;
constexpr size_t kMinMergeBufferBytes = 64 * 1024;
constexpr size_t kMaxMergeFanIn = 4096;
constexpr size_t kMinRunRecords = 16;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
static_assert(kLeastBuildMemory >= kSpillingSortBytes && kLeastBuildMemory >= 256 * kMinMergeBufferBytes,
              "the least budget holds the spilling sorts' scratch and a fan-in of 255");
std::atomic<uint64_t> leastBuildMemory{kLeastBuildMemory};

using Clock = std::chrono::steady_clock;

// The cube's keys lie below 2^keyBits(g).
int keyBits(const CubeGrid& g) {
  uint64_t highest = g.totalChunks * g.cellsPerChunk - 1;
  return highest == 0 ? 0 : 64 - __builtin_clzll(highest);
}

// Everything the build threads share.
struct Build {
  Build(const BuildOptions& options, const CubeGrid& grid, const RowLayout& layout, BlockSource& source,
        LineBook& lines, const std::string& spillDir, RecordCoding coding, size_t runCapacity, size_t sortBytes,
        size_t spillingSortBytes, bool sizesFromData)
      : options(options),
        grid(grid),
        coding(coding),
        parser(options.shape.dimensionSizes, grid.cellSize, layout, sizesFromData),
        source(source),
        lines(lines),
        spillFolder(spillDir),
        runCapacity(runCapacity),
        sortScratch(sortBytes),
        spillingSortBytes(spillingSortBytes),
        firstLineIsRow(!options.header) {}

  const BuildOptions& options;
  CubeGrid grid;
  CellKeys keys{grid};
  RecordCoding coding;
  RowParser parser;
  BlockSource& source;
  LineBook& lines;
  SpillFolder spillFolder;
  size_t runCapacity;  // records that all the threads' runs hold together
  ScratchPool sortScratch;
  size_t spillingSortBytes;  // the scratch pool's limit once the build spills
  // Set where the merge gathers chunks from runs grouped by chunk: the runs
  // left in memory are grouped so, which costs less than their sort (a
  // range that must be merged is sorted then, and a spilled run always is),
  // once the rows, all threads' together (nearly every row by the time the
  // input is read), reach groupFrom.
  std::unique_ptr<ChunkDivisor> chunks;
  uint64_t groupFrom = UINT64_MAX;
  FileBlockSource* mappedInput = nullptr;  // set when the blocks lie in a mapping of the input
  // The records that the threads report holding, each every
  // reportRecords. Past 7/8 of runCapacity the threads that hold a fair
  // share of it spill their runs, and past 15/16 any thread does, so that
  // the reports yet to come stay within the last 1/16: a thread that parses
  // faster than the others takes more of the budget, rather than spilling
  // while theirs stays unused.
  std::atomic<size_t> recordsHeld{0};
  size_t fairShare = 0;  // half of runCapacity over the threads
  size_t reportRecords = 1;
  bool firstLineIsRow;  // line 1 is parsed as a row: a header there gets a hint

  std::atomic<bool> stop{false};
  std::atomic<bool> anySpilled{false};
  std::atomic<bool> outOfMemory{false};
  std::atomic<uint64_t> inputBytes{0};
  std::atomic<uint64_t> rowsRead{0};
  std::atomic<uint64_t> runsSpilled{0};
  std::mutex faultMutex;
  Status spillStatus;  // the first failure to write a run

  void fail(Status why) {
    std::lock_guard<std::mutex> lock(faultMutex);
    if (spillStatus.ok()) spillStatus = std::move(why);
    stop = true;
  }
  void failMemory() {
    outOfMemory = true;
    stop = true;
  }
  // Called before the first run is spilled: from then on the sorts share less.
  void startSpilling() {
    if (!anySpilled.exchange(true)) sortScratch.setLimit(spillingSortBytes);
  }
};

// One parsing thread: its run of records, its spilled runs, its rejections.
class Worker {
 public:
  explicit Worker(Build& build)
      : build_(build), spill_(&build.spillFolder), records_(build.coding, build.runCapacity) {}

  void run() {
    if (build_.mappedInput == nullptr) return parseAll();
    auto parse = [this] {
      parseAll();
      return 0;
    };
    if (guardedCall(parse, nullptr) == ERR_READ) {
      build_.mappedInput->shrank();
      build_.stop = true;
    }
  }

  void parseAll() {
    try {
      InputBlock block;
      while (!build_.stop && build_.source.next(&block)) {
        parseBlock(block);
        build_.inputBytes += block.inputBytes;
      }
      // Once the build spills, what is left is sorted as it is spilled.
      if (!build_.stop && !build_.anySpilled) {
        if (build_.chunks && build_.rowsRead >= build_.groupFrom)
          records_.group(&build_.sortScratch, *build_.chunks);
        else
          records_.sort(&build_.sortScratch);
      }
    } catch (const std::bad_alloc&) {
      build_.failMemory();
    }
  }

  // Spills what is left in memory, once any thread has spilled.
  bool spillRest() {
    bool spilled = records_.empty() || spill();
    records_.clear(false);  // the merge's buffers take its place
    return spilled;
  }

  RunBuilder& records() { return records_; }
  std::vector<SpilledRun>& spilled() { return spilled_; }
  RejectionList& rejections() { return rejections_; }
  uint64_t zeroRows() const { return zeroRows_; }

 private:
  void parseBlock(const InputBlock& block) {
    uint64_t rows = 0;
    auto onRow = [&](const int32_t* coordinates, int32_t measure, uint64_t line) {
      rows++;
      if (measure == 0) zeroRows_++;
      return add(coordinates, measure, makeTag(block.index, line));
    };
    auto onFault = [&](uint64_t line, const RowFault* fault) {
      rows++;
      const uint64_t tag = makeTag(block.index, line);
      if (fault == nullptr)
        rejections_.add({tag, ": the line is longer than " + std::to_string(kMaxLineBytes) + " bytes"});
      else
        rejections_.add({tag, describe(*fault, block.index == 0 && line == 0)});
    };
    const int64_t lines = walkBlockRows(build_.parser, block, build_.grid.numDimensions, rowBatch_, onRow, onFault);
    if (lines < 0) return;
    build_.rowsRead += rows;
    build_.lines.record(block.index, static_cast<uint64_t>(lines));
  }

  std::string describe(const RowFault& fault, bool firstLine) const {
    std::string text = fault.text + delimiterHintText(fault.delimiterHint);
    if (firstLine && build_.firstLineIsRow && fault.notNumeric) text += "; if the first line is a header, use --header";
    return text;
  }

  // `coordinates` were found inside the cube by the parser.
  bool add(const int32_t* coordinates, int32_t measure, uint64_t tag) {
    const uint64_t key = build_.keys.key(coordinates);
    if (!records_.add(key, tag, measure)) {
      build_.failMemory();
      return false;
    }
    if (++unreported_ < build_.reportRecords && !records_.full()) return true;
    size_t held = build_.recordsHeld.fetch_add(unreported_) + unreported_;
    reported_ += unreported_;
    unreported_ = 0;
    const size_t capacity = build_.runCapacity;
    bool spillNow = records_.full() || held >= capacity - capacity / 16 ||
                    (held >= capacity - capacity / 8 && records_.size() >= build_.fairShare);
    return !spillNow || spill();
  }

  bool spill() {
    build_.startSpilling();
    size_t before = spilled_.size();
    Status written = records_.spill(&build_.sortScratch, &spill_, &spilled_);
    if (!written.ok()) {
      build_.fail(std::move(written));
      return false;
    }
    // A run larger than twice the fair share gives its memory back, so that
    // the runs that other threads grow next take its place within the
    // budget; a smaller one keeps it for the next run.
    records_.clear(records_.capacity() <= 2 * build_.fairShare);
    build_.recordsHeld -= reported_;
    reported_ = unreported_ = 0;
    build_.runsSpilled += spilled_.size() - before;
    return true;
  }

  Build& build_;
  RunWriter spill_;
  RunBuilder records_;
  std::vector<SpilledRun> spilled_;
  RejectionList rejections_;
  std::vector<int32_t> rowBatch_ = std::vector<int32_t>(std::max<size_t>(8192, MAX_DIMENSIONS + 1));
  uint64_t zeroRows_ = 0;
  // Records of the run counted in the build's recordsHeld, and not yet.
  size_t reported_ = 0;
  size_t unreported_ = 0;
};

// The field of each column that --columns names: a 1-based position, or a header name.
Status resolveColumns(const BuildOptions& options, const std::vector<std::string>& header, RowLayout* layout) {
  const size_t roles = options.shape.dimensionSizes.size() + 1;
  if (options.columns.empty()) return Status{};
  if (options.columns.size() != roles)
    return Status::failure("--columns gives " + std::to_string(options.columns.size()) + " columns; the cube needs " +
                           std::to_string(roles - 1) + " coordinates and a measure");
  for (const std::string& named : options.columns) {
    bool position =
        !named.empty() && std::all_of(named.begin(), named.end(), [](char c) { return c >= '0' && c <= '9'; });
    int field = -1;
    if (position) {
      if (named.size() > 6 || std::stoi(named) < 1)
        return Status::failure("--columns: column " + quoteToken(named.data(), named.size()) +
                               " is not a position from 1 on");
      field = std::stoi(named) - 1;
    } else {
      auto found = std::find(header.begin(), header.end(), named);
      if (!options.header)
        return Status::failure("--columns: " + quoteToken(named.data(), named.size()) +
                               " names a column, which needs --header");
      if (found == header.end()) {
        std::string names;
        for (const std::string& name : header)
          names += (names.empty() ? "" : ", ") + quoteToken(name.data(), name.size());
        return Status::failure("--columns: no column is named " + quoteToken(named.data(), named.size()) +
                               "; the header has " + names);
      }
      field = static_cast<int>(found - header.begin());
    }
    if (std::find(layout->columns.begin(), layout->columns.end(), field) != layout->columns.end())
      return Status::failure("--columns: column " + quoteToken(named.data(), named.size()) + " is given twice");
    layout->columns.push_back(field);
  }
  if (options.header) layout->fieldCount = static_cast<int>(header.size());
  return Status{};
}

std::string sizesText(const std::vector<int32_t>& sizes) {
  std::string text;
  for (int32_t size : sizes) text += (text.empty() ? "" : ",") + std::to_string(size);
  return text;
}

int threadsFor(const BuildOptions& options) {
  return options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

size_t blockBytesFor(const BuildOptions& options, const struct stat& input, int threads) {
  size_t blockBytes = std::min(options.blockBytes ? options.blockBytes : kDefaultBlockBytes, kMaxBlockBytes);
  if (S_ISREG(input.st_mode) && options.blockBytes == 0) {
    // A small file in blocks small enough that every thread gets several.
    uint64_t share = static_cast<uint64_t>(input.st_size) / (8 * static_cast<uint64_t>(threads));
    blockBytes = static_cast<size_t>(std::clamp<uint64_t>(share, kMinDefaultBlockBytes, blockBytes));
  }
  return blockBytes;
}

// The dimension sizes of the rows, into result->shape: a first pass over
// the input, which a stream is copied for (then `input` is the copy, which
// `inputCopy` holds). On failure result->outcome says what failed.
Status findDimensions(const BuildOptions& options, const std::string& outputPath, const std::string& spillDir,
                      Input* input, std::shared_ptr<int>* inputCopy, BuildResult* result) {
  // An output that cannot be written is known before the input is read.
  {
    CubeOutput probe;
    Status opened = probe.open(outputPath);
    result->outcome = BuildOutcome::kWriteFailed;
    if (!opened.ok()) return opened;
  }
  SpillFolder folder(spillDir);
  if (!options.tmpDir.empty()) {
    std::shared_ptr<int> probe;
    Status created = folder.create(&probe);
    if (!created.ok()) return created;
  }
  auto progress = [&](uint64_t bytes, uint64_t size) {
    if (!options.onProgress) return;
    BuildProgress now;
    now.scanning = true;
    now.inputBytes = bytes;
    now.inputSize = size;
    options.onProgress(now);
  };
  if (!S_ISREG(input->info.st_mode)) {
    Status copied = copyStream(input->fd, folder, inputCopy, [&](uint64_t bytes) { progress(bytes, 0); });
    if (!copied.ok()) {
      result->outcome = copied.code == ERR_READ ? BuildOutcome::kInputUnusable : BuildOutcome::kWriteFailed;
      return copied;
    }
    if (input->owned) close(input->fd);
    input->owned = false;
    input->fd = **inputCopy;
    if (fstat(input->fd, &input->info) != 0) return systemFailure(ERR_FAIL, "cannot read the copy of the input");
  }
  const uint64_t size = static_cast<uint64_t>(input->info.st_size);

  result->outcome = BuildOutcome::kInputUnusable;
  std::vector<std::string> headerFields;
  if (options.header) {
    FileBlockSource first(input->fd, size, kMinDefaultBlockBytes);
    first.unmap();
    std::string line;
    bool cut = false;
    if (first.readFirstLine(&line, &cut))
      headerFields = splitHeaderFields(line.data(), line.size(), options.delimiter);
    else if (Status read = first.status(); !read.ok())
      return read;
  }
  DimensionScanOptions scanning;
  scanning.layout.delimiter = options.delimiter;
  if (!options.columns.empty()) {
    // As many coordinates as the columns name, before their sizes are known.
    BuildOptions roles = options;
    roles.shape.dimensionSizes.assign(options.columns.size() - 1, 1);
    Status columns = resolveColumns(roles, headerFields, &scanning.layout);
    result->outcome = BuildOutcome::kRefused;
    if (!columns.ok()) return columns;
  }
  scanning.cellSize = options.shape.cellSize;
  scanning.header = options.header;
  scanning.threads = threadsFor(options);
  scanning.blockBytes = blockBytesFor(options, input->info, scanning.threads);
  scanning.onProgress = [&](uint64_t bytes) { progress(bytes, size); };
  DimensionScan scan;
  Status scanned = scanDimensions(input->fd, size, scanning, &scan);
  result->outcome = scanned.code == ERR_NOMEM ? BuildOutcome::kOutOfMemory : BuildOutcome::kInputUnusable;
  if (!scanned.ok()) return scanned;
  result->outcome = BuildOutcome::kBuilt;
  result->shape.dimensionSizes = scan.sizes;
  return Status{};
}

}  // namespace

uint64_t setLeastBuildMemoryForTesting(uint64_t bytes) {
  return leastBuildMemory.exchange(bytes ? bytes : kLeastBuildMemory);
}

uint64_t defaultBuildMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  uint64_t gib = uint64_t{1} << 30;
  if (pages <= 0 || pageSize <= 0) return gib;
  return std::min(gib, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4);
}

namespace {

// Gives memory back in a thread of its own, while the build goes on to
// wait for the disk; finished before the build returns.
class BackgroundRelease {
 public:
  ~BackgroundRelease() { join(); }
  template <class Owned>
  void release(Owned owned) {
    try {
      thread_ = std::thread([held = std::move(owned)]() mutable { held.clear(); });
    } catch (const std::system_error&) {
      owned.clear();  // no thread to be had: released here
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// How a phase of the build ended: the build goes on, or stops with
// `outcome` for `status`.
struct PhaseEnd {
  bool goOn = true;
  BuildOutcome outcome = BuildOutcome::kBuilt;
  Status status;
};

PhaseEnd stopWith(BuildOutcome outcome, Status status) { return {false, outcome, std::move(status)}; }

// What the phases of one build hand on to each other. The members are
// declared in the order they are made, so that they go in the reverse: the
// workers before the state they share, the writer before the input.
struct BuildState {
  BuildState(const std::string& inputPath, const std::string& outputPath, const BuildOptions& given,
             BuildResult& result)
      : inputPath(inputPath), outputPath(outputPath), options(given), result(result) {}
  BuildState(const BuildState&) = delete;
  BuildState& operator=(const BuildState&) = delete;

  // Progress now and then, while the rows are read and while they are merged.
  void progress(bool writing, uint64_t mergedNow, uint64_t total) {
    if (!options.onProgress) return;
    if (source) inputSize = source->size();
    BuildProgress now;
    now.writing = writing;
    now.inputBytes = shared->inputBytes;
    now.inputSize = inputSize;
    now.rowsRead = shared->rowsRead;
    now.recordsMerged = mergedNow;
    now.recordsTotal = total;
    options.onProgress(now);
  }

  BackgroundRelease background;
  const std::string& inputPath;
  const std::string& outputPath;
  BuildOptions options;  // completed by the phases: sizes found in the rows, extents by the rule
  BuildResult& result;
  bool fromData = false;
  bool chooseChunks = false;
  CubeGrid grid;
  Input input;
  std::string spillDir;
  std::shared_ptr<int> inputCopy;  // a stream, copied to be read twice
  std::optional<SortedCubeWriter> writer;
  int threads = 1;
  std::unique_ptr<BlockSource> source;
  FileBlockSource* file = nullptr;  // the source, when it reads a regular file
  RowLayout layout;
  uint64_t firstLine = 1;
  std::optional<LineBook> lines;
  std::unique_ptr<Build> shared;
  std::vector<std::unique_ptr<Worker>> workers;
  // The input is released once it is read: its last known size stands for
  // it while the cube is written.
  uint64_t inputSize = 0;
  RejectionList rejections;
  std::vector<MemoryRun> memoryRuns;
  std::vector<SpilledRun> spilledRuns;
  uint64_t totalRecords = 0;
  uint64_t merged = 0;
};

// The options of a build that takes its sizes from the rows: what cannot
// work with any rows.
Status checkOptionsForData(const BuildOptions& options, bool chooseChunks) {
  const int32_t cellSize = options.shape.cellSize;
  if (cellSize < 1 || cellSize > 4) return Status::failure("cells of the rows hold 1 to 4 bytes");
  const size_t columns = options.columns.size();
  if (columns != 0 && !dimensionCountFits(static_cast<int64_t>(columns) - 1))
    return Status::failure("--columns gives " + std::to_string(columns) + (columns == 1 ? " column" : " columns") +
                           "; a row needs 1 to " + std::to_string(MAX_DIMENSIONS) + " coordinates and a measure");
  if (!chooseChunks && columns != 0 && columns != options.shape.chunkSizes.size() + 1)
    return Status::failure("--columns gives " + std::to_string(columns) + " columns, --chunks " +
                           std::to_string(options.shape.chunkSizes.size()) +
                           " extents; the cube needs one extent per coordinate");
  return Status{};
}

// The shape that the options give, its extents chosen when left out, and
// its grid.
Status completeGivenShape(BuildState& s) {
  BuildOptions& options = s.options;
  const int32_t cellSize = options.shape.cellSize;
  if (s.chooseChunks && cellSizeFits(cellSize))
    options.shape.chunkSizes = defaultChunks(options.shape.dimensionSizes, cellSize);
  Status shaped = detail::gridOfShape(options.shape, &s.grid);
  if (!shaped.ok()) return Status::failure("invalid cube shape: " + shaped.message);
  if (s.grid.cellSize > 4) return Status::failure("cells of the rows hold 1 to 4 bytes");
  if (!options.columns.empty() && options.columns.size() != options.shape.dimensionSizes.size() + 1) {
    RowLayout unused;
    return resolveColumns(options, {}, &unused);
  }
  return Status{};
}

// The shape completed as far as the options go, and the options that
// cannot work refused before anything is opened.
PhaseEnd completeOptions(BuildState& s) {
  const uint64_t least = leastBuildMemory.load();
  if (s.options.memoryBytes != 0 && s.options.memoryBytes < least)
    return stopWith(BuildOutcome::kRefused,
                    Status::failure("--memory " + sizeText(s.options.memoryBytes) +
                                    " is below the least the build can work in, " + sizeText(least)));
  s.fromData = s.options.shape.dimensionSizes.empty();
  s.chooseChunks = s.options.shape.chunkSizes.empty();
  s.result.dimensionsFromData = s.fromData;
  s.result.defaultChunks = s.chooseChunks;
  Status refused = s.fromData ? checkOptionsForData(s.options, s.chooseChunks) : completeGivenShape(s);
  if (!refused.ok()) return stopWith(BuildOutcome::kRefused, refused);
  return {};
}

// The input opened, and an output that is the input refused.
PhaseEnd openTheInput(BuildState& s) {
  if (Status opened = openInput(s.inputPath, &s.input); !opened.ok())
    return stopWith(BuildOutcome::kInputUnusable, opened);
  if (Status output = checkOutput(s.outputPath, s.input); !output.ok()) return stopWith(BuildOutcome::kRefused, output);
  return {};
}

// The dimension sizes, found in the rows when the options leave them out.
// What killed builds left beside the output and the spilled runs goes first.
PhaseEnd findSizes(BuildState& s) {
  BuildOptions& options = s.options;
  s.spillDir = options.tmpDir.empty() ? folderOf(s.outputPath) : options.tmpDir;
  removeStaleTemporaries(folderOf(s.outputPath));
  if (s.spillDir != folderOf(s.outputPath)) removeStaleTemporaries(s.spillDir);
  if (!s.fromData) return {};
  Status found = findDimensions(options, s.outputPath, s.spillDir, &s.input, &s.inputCopy, &s.result);
  if (!found.ok()) return stopWith(s.result.outcome, found);
  options.shape.dimensionSizes = s.result.shape.dimensionSizes;
  if (s.chooseChunks) options.shape.chunkSizes = defaultChunks(options.shape.dimensionSizes, options.shape.cellSize);
  if (options.shape.chunkSizes.size() != options.shape.dimensionSizes.size())
    return stopWith(BuildOutcome::kRefused,
                    Status::failure("--chunks gives " + std::to_string(options.shape.chunkSizes.size()) +
                                    " extents; the rows have " + std::to_string(options.shape.dimensionSizes.size()) +
                                    " coordinates"));
  // The rows give a shape the format cannot hold: the input is at fault.
  Status shaped = detail::gridOfShape(options.shape, &s.grid);
  if (!shaped.ok())
    return stopWith(BuildOutcome::kInputUnusable,
                    Status::failure("invalid cube shape (dimensions " + sizesText(options.shape.dimensionSizes) +
                                    " from the data): " + shaped.message));
  return {};
}

// The cube's temporary file is made before a row is read, so that an
// output that cannot be written is known at once; so is a folder for the
// spilled runs that cannot take them.
PhaseEnd openOutput(BuildState& s) {
  s.result.shape = s.options.shape;
  s.writer.emplace(s.options.shape);
  if (Status opened = s.writer->open(s.outputPath); !opened.ok()) return stopWith(BuildOutcome::kWriteFailed, opened);
  if (!s.options.tmpDir.empty()) {
    std::shared_ptr<int> probe;
    Status created = SpillFolder(s.spillDir).create(&probe);
    if (!created.ok()) return stopWith(BuildOutcome::kWriteFailed, created);
  }
  return {};
}

// The input as blocks for the threads, its header read and the columns
// that --columns names found in it.
PhaseEnd openBlocks(BuildState& s) {
  const BuildOptions& options = s.options;
  s.threads = threadsFor(options);
  const size_t blockBytes = blockBytesFor(options, s.input.info, s.threads);
  if (S_ISREG(s.input.info.st_mode)) {
    auto made = std::make_unique<FileBlockSource>(s.input.fd, static_cast<uint64_t>(s.input.info.st_size), blockBytes);
    s.file = made.get();
    s.source = std::move(made);
    // The mapping is read only under the guard; without one, by pread.
    auto nothing = [] { return 0; };
    if (s.file->mapped() && guardedCall(nothing, nullptr) != STATUS_OK) s.file->unmap();
  } else {
    s.source = std::make_unique<StreamBlockSource>(s.input.fd, blockBytes, static_cast<size_t>(s.threads));
  }
  s.layout.delimiter = options.delimiter;
  std::vector<std::string> headerFields;
  if (options.header) {
    std::string line;
    bool cut = false;
    if (s.source->readFirstLine(&line, &cut)) {
      s.firstLine = 2;
      headerFields = splitHeaderFields(line.data(), line.size(), options.delimiter);
    } else if (Status read = s.source->status(); !read.ok()) {
      return stopWith(BuildOutcome::kInputUnusable, read);
    }
  }
  if (Status columns = resolveColumns(options, headerFields, &s.layout); !columns.ok())
    return stopWith(BuildOutcome::kRefused, columns);
  return {};
}

// What the threads share: their runs, and the scratch blocks that sort
// them, within the budget.
void shareTheBudget(BuildState& s) {
  BuildResult& result = s.result;
  result.memoryBudget = s.options.memoryBytes ? s.options.memoryBytes : defaultBuildMemory();
  s.lines.emplace(s.firstLine);
  const RecordCoding coding = RecordCoding::forKeyBits(keyBits(s.grid));
  const uint64_t runBytes = std::min(kRunBytes, result.memoryBudget / 2);
  const uint64_t sortBytes = result.memoryBudget - runBytes;
  s.shared =
      std::make_unique<Build>(s.options, s.grid, s.layout, *s.source, *s.lines, s.spillDir, coding,
                              std::max<size_t>(kMinRunRecords, static_cast<size_t>(runBytes / coding.recordBytes())),
                              static_cast<size_t>(sortBytes),
                              static_cast<size_t>(std::min(kSpillingSortBytes, sortBytes)), result.dimensionsFromData);
  Build& shared = *s.shared;
  if (s.file != nullptr && s.file->mapped()) shared.mappedInput = s.file;
  if (coding.packed()) shared.groupFrom = rowsToGroupRuns(s.grid);
  if (shared.groupFrom != UINT64_MAX)
    shared.chunks = std::make_unique<ChunkDivisor>(s.grid.cellsPerChunk, 64 - coding.tagBits);
  const size_t threads = static_cast<size_t>(s.threads);
  shared.fairShare = shared.runCapacity / (2 * threads);
  shared.reportRecords = std::clamp<size_t>(shared.runCapacity / (16 * threads), 1, 4096);
}

// The rows parsed into runs on the thread team, with progress now and then
// from this thread; the input is released once it is read.
PhaseEnd parseIntoRuns(BuildState& s) {
  shareTheBudget(s);
  Build& shared = *s.shared;
  for (int t = 0; t < s.threads; t++) s.workers.push_back(std::make_unique<Worker>(shared));
  runThreadTeam(
      s.threads, [&](int t) { s.workers[static_cast<size_t>(t)]->run(); }, kProgressInterval,
      [&] { s.progress(false, 0, 0); });
  Status read = s.source->status();
  s.source.reset();
  if (!read.ok()) return stopWith(BuildOutcome::kInputUnusable, read);
  if (shared.outOfMemory) return stopWith(BuildOutcome::kOutOfMemory, Status::failure(ERR_NOMEM, "out of memory"));
  if (!shared.spillStatus.ok()) return stopWith(BuildOutcome::kWriteFailed, shared.spillStatus);
  s.lines->close();
  s.result.linesRead = s.lines->totalLines();
  s.result.rowsRead = shared.rowsRead;
  return {};
}

// The threads' runs and rejections in one place; once the build spills,
// what each thread holds is spilled too.
PhaseEnd gatherRuns(BuildState& s) {
  for (auto& worker : s.workers) {
    s.rejections.absorb(worker->rejections());
    s.result.zeroRows += worker->zeroRows();
    if (s.shared->anySpilled && !worker->spillRest())
      return stopWith(BuildOutcome::kWriteFailed, s.shared->spillStatus);
    for (SpilledRun& run : worker->spilled()) {
      s.totalRecords += run.count;
      s.spilledRuns.push_back(std::move(run));
    }
    for (MemoryRun& run : worker->records().runs()) {
      s.totalRecords += run.count;
      s.memoryRuns.push_back(std::move(run));
    }
  }
  s.result.runsSpilled = s.shared->runsSpilled;
  return {};
}

// Every run is in memory: ranges of chunks are merged and encoded in parallel.
PhaseEnd mergeInMemory(BuildState& s, bool writing) {
  Clock::time_point lastProgress = Clock::now();
  RangeMerge ranges;
  ranges.options = &s.options;
  ranges.grid = &s.grid;
  ranges.runs = std::move(s.memoryRuns);
  ranges.threads = s.threads;
  ranges.writing = writing;
  ranges.onProgress = [&](uint64_t mergedNow) {
    s.merged = mergedNow;
    if (s.options.onProgress && Clock::now() - lastProgress >= kProgressInterval) {
      lastProgress = Clock::now();
      s.progress(true, s.merged, s.totalRecords);
    }
  };
  RangeMergeResult done = mergeInRanges(ranges, &*s.writer, &s.rejections);
  if (done.outOfMemory) return stopWith(BuildOutcome::kOutOfMemory, Status::failure(ERR_NOMEM, "out of memory"));
  if (!done.written.ok()) return stopWith(BuildOutcome::kWriteFailed, done.written);
  s.result.duplicatesResolved = done.duplicatesResolved;
  return {};
}

// Runs on disk: one merge of them all and of those in memory, on this thread.
PhaseEnd mergeSpilled(BuildState& s, bool writing, size_t bufferBytes) {
  Clock::time_point lastProgress = Clock::now();
  RunMerger merger(std::move(s.memoryRuns), std::move(s.spilledRuns), bufferBytes);
  CellPipe pipe(&*s.writer, s.grid.cellSize);
  CellResolver resolver(s.options, s.grid, &pipe, &s.rejections);
  if (!writing) resolver.stopWriting();
  while (const BuildRecord* record = merger.next()) {
    if (!resolver.take(*record)) return stopWith(BuildOutcome::kWriteFailed, pipe.close());
    if ((++s.merged & 0xffff) == 0 && s.options.onProgress && Clock::now() - lastProgress >= kProgressInterval) {
      lastProgress = Clock::now();
      s.progress(true, s.merged, s.totalRecords);
    }
  }
  if (!merger.status().ok()) return stopWith(BuildOutcome::kWriteFailed, merger.status());
  bool resolved = resolver.finish();
  Status written = pipe.close();
  if (!resolved || !written.ok()) return stopWith(BuildOutcome::kWriteFailed, written);
  s.result.duplicatesResolved = resolver.duplicatesResolved();
  return {};
}

// The runs merged, each cell resolved, while the cube is written: spilled
// runs are first merged down to as many as one merge reads at once. Once
// rows are rejected (and not skipped), only the rejections are wanted.
PhaseEnd mergeAndEncode(BuildState& s) {
  const uint64_t mergeBytes = std::min(kMergeBytes, s.result.memoryBudget);
  size_t fanIn =
      static_cast<size_t>(std::clamp<uint64_t>(mergeBytes / kMinMergeBufferBytes, 3, uint64_t{kMaxMergeFanIn} + 1) - 1);
  size_t runsLeft = std::max<size_t>(1, std::min(s.spilledRuns.size(), fanIn));
  size_t bufferBytes = std::max<size_t>(1024 * sizeof(BuildRecord), static_cast<size_t>(mergeBytes / (runsLeft + 1)));
  Status reduced = reduceRuns(&s.spilledRuns, fanIn, bufferBytes, &s.shared->spillFolder);
  if (!reduced.ok()) return stopWith(BuildOutcome::kWriteFailed, reduced);
  if (s.options.onWriting) s.options.onWriting();
  const bool writing = s.rejections.count() == 0 || s.options.skipBadRows;
  PhaseEnd merged = s.spilledRuns.empty() ? mergeInMemory(s, writing) : mergeSpilled(s, writing, bufferBytes);
  if (!merged.goOn) return merged;
  // The records are merged: their pages go back while the cube is synced.
  s.background.release(std::move(s.workers));
  return {};
}

// The first rejected rows described in line order, the first of the
// duplicates with the way out of them; rejected rows stop the build unless
// they are skipped.
PhaseEnd reportRejections(BuildState& s) {
  const BuildOptions& options = s.options;
  BuildResult& result = s.result;
  result.rowsRejected = s.rejections.count();
  std::vector<Rejection> described = s.rejections.inOrder();
  bool duplicateHinted = false;
  for (size_t i = 0; i < described.size(); i++) {
    const Rejection& rejection = described[i];
    if (i == kMaxDescribedRejections) {
      result.firstUndescribedLine = s.lines->lineOf(rejection.tag);
      break;
    }
    if (!options.onRejected) continue;
    std::string text = "line " + std::to_string(s.lines->lineOf(rejection.tag)) + rejection.text;
    if (rejection.refersBack) text += std::to_string(s.lines->lineOf(rejection.earlierTag));
    if (rejection.refersBack && !duplicateHinted) {
      text += " (use --on-duplicate sum to add the measures, or --on-duplicate last to keep the last row)";
      duplicateHinted = true;
    }
    options.onRejected(text);
  }
  if (result.rowsRejected > 0 && !options.skipBadRows) return stopWith(BuildOutcome::kRowsRejected, Status{});
  return {};
}

// The cube synced and put in place under its name.
PhaseEnd commit(BuildState& s) {
  s.progress(true, s.merged, s.totalRecords);
  if (Status committed = s.writer->commit(); !committed.ok()) return stopWith(BuildOutcome::kWriteFailed, committed);
  s.result.cube = s.writer->summary();
  return {};
}

BuildResult runBuild(const std::string& inputPath, const std::string& outputPath, const BuildOptions& given,
                     Clock::time_point started, BuildResult& result) {
  BuildState state(inputPath, outputPath, given, result);
  PhaseEnd end;
  for (auto phase : {completeOptions, openTheInput, findSizes, openOutput, openBlocks, parseIntoRuns, gatherRuns,
                     mergeAndEncode, reportRejections, commit}) {
    end = phase(state);
    if (!end.goOn) break;
  }
  state.background.join();
  result.outcome = end.outcome;
  result.message = end.status.message;
  result.peakMemoryBytes = peakResidentBytes();
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return result;
}

}  // namespace

BuildResult buildCubeFromRows(const std::string& inputPath, const std::string& outputPath,
                              const BuildOptions& options) {
  const Clock::time_point started = Clock::now();
  BuildResult result;
  try {
    if (options.byName) return buildCubeByName(inputPath, outputPath, options, leastBuildMemory.load());
    return runBuild(inputPath, outputPath, options, started, result);
  } catch (const std::bad_alloc&) {
    // Whatever was made on the way is gone with the stack.
    result.outcome = BuildOutcome::kOutOfMemory;
    result.message = "out of memory";
    return result;
  }
}

}  // namespace holap
