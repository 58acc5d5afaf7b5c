#include "build/namedBuild.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <queue>

#include "build/buildCells.h"
#include "build/buildFiles.h"
#include "build/csvRecords.h"
#include "build/namedRows.h"
#include "format/defaultChunks.h"
#include "format/holapFormat.h"

namespace holap {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
constexpr size_t kWriteBytes = size_t{1} << 20;
constexpr size_t kMinMergeBufferBytes = size_t{64} << 10;
constexpr size_t kMaxFanIn = 4096;
constexpr size_t kMinRunRecords = 16;
// The records held grow by blocks of this many bytes, which are kept from
// one run to the next: never copied as they grow, and no more memory than
// the records take.
constexpr size_t kHeldBlockBytes = size_t{1} << 20;

uint64_t loadWord(const unsigned char* at) {
  uint64_t word;
  memcpy(&word, at, sizeof word);
  return word;
}

void storeWord(unsigned char* at, uint64_t word) { memcpy(at, &word, sizeof word); }

// Appends records to a spill file through a buffer of its own.
class RunOutput {
 public:
  explicit RunOutput(int fd) : fd_(fd) { buffer_.reserve(kWriteBytes); }
  bool put(const unsigned char* bytes, size_t length) {
    if (buffer_.size() + length > kWriteBytes && !flush()) return false;
    if (length > kWriteBytes) return writeAll(fd_, reinterpret_cast<const char*>(bytes), length);
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    return true;
  }
  bool flush() {
    bool written = buffer_.empty() || writeAll(fd_, reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    buffer_.clear();
    return written;
  }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
};

}  // namespace

WideRuns::WideRuns(size_t cellBytes, uint64_t memoryBytes, SpillFolder* folder)
    : cellBytes_(cellBytes),
      recordBytes_(16 + cellBytes),
      perBlock_(std::max<size_t>(1, kHeldBlockBytes / recordBytes_)),
      memoryBytes_(memoryBytes),
      folder_(folder) {
  // Half the budget for the records held, each with its place in the order.
  const uint64_t perRecord = recordBytes_ + sizeof(std::pair<uint64_t, uint32_t>);
  capacity_ = static_cast<size_t>(std::max<uint64_t>(kMinRunRecords, memoryBytes / 2 / perRecord));
  capacity_ = std::min<size_t>(capacity_, UINT32_MAX);
  fanIn_ = static_cast<size_t>(std::clamp<uint64_t>(memoryBytes / 2 / kMinMergeBufferBytes, 2, kMaxFanIn));
}

WideRuns::~WideRuns() = default;

Status WideRuns::add(uint64_t key, uint64_t tag, const unsigned char* cell) {
  if (count_ == capacity_) {
    Status spilled = spill();
    if (!spilled.ok()) return spilled;
  }
  if (count_ % perBlock_ == 0 && count_ / perBlock_ == held_.size())
    held_.emplace_back(new unsigned char[perBlock_ * recordBytes_]);
  unsigned char* at = heldAt(count_);
  storeWord(at, key);
  storeWord(at + 8, tag);
  memcpy(at + 16, cell, cellBytes_);
  count_++;
  records_++;
  return Status{};
}

void WideRuns::sortHeld() {
  order_.resize(count_);
  for (size_t i = 0; i < count_; i++) order_[i] = {loadWord(heldAt(i)), static_cast<uint32_t>(i)};
  // Within a key, the index orders the records as their tags do.
  std::sort(order_.begin(), order_.end());
}

Status WideRuns::spill() {
  if (count_ == 0) return Status{};
  if (!file_) {
    Status created = folder_->create(&file_);
    if (!created.ok()) return created;
  }
  sortHeld();
  RunOutput output(*file_);
  for (const auto& entry : order_)
    if (!output.put(heldAt(entry.second), recordBytes_))
      return systemFailure(ERR_FAIL, "cannot write a sorted run to " + folder_->folder());
  if (!output.flush()) return systemFailure(ERR_FAIL, "cannot write a sorted run to " + folder_->folder());
  runs_.push_back({file_, fileEnd_, count_});
  fileEnd_ += count_ * recordBytes_;
  runsSpilled_++;
  order_.clear();
  count_ = 0;
  return Status{};
}

Status WideRuns::mergeRuns(const std::vector<Run>& runs, size_t bufferBytes,
                           const std::function<bool(const unsigned char* record)>& take) {
  struct Cursor {
    Run run;  // what is left of it to read
    std::vector<unsigned char> buffer;
    size_t at = 0;
    size_t end = 0;
  };
  const size_t bufferRecords = std::max<size_t>(1, bufferBytes / recordBytes_);
  std::vector<Cursor> cursors(runs.size());
  Status failed;
  auto refill = [&](Cursor& cursor) {
    const size_t records = static_cast<size_t>(std::min<uint64_t>(bufferRecords, cursor.run.count));
    cursor.buffer.resize(records * recordBytes_);
    size_t got = 0;
    while (got < cursor.buffer.size()) {
      ssize_t read = pread(*cursor.run.file, cursor.buffer.data() + got, cursor.buffer.size() - got,
                           static_cast<off_t>(cursor.run.offset + got));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) {
        if (read == 0) errno = EIO;
        failed = systemFailure(ERR_READ, "cannot read a sorted run back");
        return false;
      }
      got += static_cast<size_t>(read);
    }
    cursor.run.offset += got;
    cursor.run.count -= records;
    cursor.at = 0;
    cursor.end = got;
    return records > 0;
  };
  auto record = [&](size_t c) { return &cursors[c].buffer[cursors[c].at]; };
  auto later = [&](size_t a, size_t b) {
    const uint64_t ka = loadWord(record(a)), kb = loadWord(record(b));
    if (ka != kb) return ka > kb;
    return loadWord(record(a) + 8) > loadWord(record(b) + 8);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t c = 0; c < runs.size(); c++) {
    cursors[c].run = runs[c];
    if (refill(cursors[c])) heap.push(c);
    if (!failed.ok()) return failed;
  }
  while (!heap.empty()) {
    const size_t c = heap.top();
    heap.pop();
    if (!take(record(c))) return Status{};
    Cursor& cursor = cursors[c];
    cursor.at += recordBytes_;
    if (cursor.at == cursor.end) {
      std::vector<unsigned char>().swap(cursor.buffer);
      if (cursor.run.count == 0) continue;
      if (!refill(cursor)) return failed;
    }
    heap.push(c);
  }
  return Status{};
}

Status WideRuns::merge(const std::function<bool(uint64_t key, uint64_t tag, const unsigned char* cell)>& take,
                       const std::function<void(uint64_t merged)>& onMerged) {
  uint64_t merged = 0;
  Clock::time_point lastProgress = Clock::now();
  auto give = [&](const unsigned char* record) {
    if (onMerged && (++merged & 0xffff) == 0 && Clock::now() - lastProgress >= kProgressInterval) {
      lastProgress = Clock::now();
      onMerged(merged);
    }
    return take(loadWord(record), loadWord(record + 8), record + 16);
  };
  if (runs_.empty()) {
    sortHeld();
    for (const auto& entry : order_)
      if (!give(heldAt(entry.second))) break;
    return Status{};
  }
  // Once any run is on disk, all are: the memory they held goes to the
  // merge's buffers.
  Status spilled = spill();
  if (!spilled.ok()) return spilled;
  held_.clear();
  std::vector<std::pair<uint64_t, uint32_t>>().swap(order_);
  const uint64_t mergeBytes = std::max<uint64_t>(memoryBytes_ / 2, kMinMergeBufferBytes * 2);
  while (runs_.size() > fanIn_) {
    // A round: each fanIn_ runs into one, in a file of their own.
    std::shared_ptr<int> file;
    Status created = folder_->create(&file);
    if (!created.ok()) return created;
    std::vector<Run> longer;
    uint64_t end = 0;
    RunOutput output(*file);
    for (size_t first = 0; first < runs_.size(); first += fanIn_) {
      std::vector<Run> group(runs_.begin() + static_cast<ptrdiff_t>(first),
                             runs_.begin() + static_cast<ptrdiff_t>(std::min(runs_.size(), first + fanIn_)));
      uint64_t count = 0;
      bool written = true;
      Status read =
          mergeRuns(group, static_cast<size_t>(mergeBytes / (group.size() + 1)), [&](const unsigned char* record) {
            count++;
            return written = output.put(record, recordBytes_);
          });
      if (!read.ok()) return read;
      if (!written || !output.flush())
        return systemFailure(ERR_FAIL, "cannot write a sorted run to " + folder_->folder());
      longer.push_back({file, end, count});
      end += count * recordBytes_;
    }
    runs_ = std::move(longer);
  }
  return mergeRuns(runs_, static_cast<size_t>(mergeBytes / (runs_.size() + 1)), give);
}

namespace {

struct Stop {
  BuildOutcome outcome;
  Status status;
};

// One build by name, its phases in order; each returns false when the
// build stops, `stop` then saying how.
class NamedBuild {
 public:
  NamedBuild(const std::string& inputPath, const std::string& outputPath, const BuildOptions& options,
             BuildResult& result)
      : inputPath_(inputPath), outputPath_(outputPath), options_(options), result_(result) {}

  bool run(uint64_t leastMemory) {
    return checkOptions(leastMemory) && openFiles() && firstPass() && shapeTheCube() && secondPass() && writeCells();
  }
  const Stop& stop() const { return stop_; }

 private:
  bool fail(BuildOutcome outcome, Status status) {
    stop_ = {outcome, std::move(status)};
    return false;
  }

  void progress(bool scanning, bool writing, uint64_t bytes, uint64_t merged) {
    if (!options_.onProgress) return;
    BuildProgress now;
    now.scanning = scanning;
    now.writing = writing;
    now.inputBytes = bytes;
    now.inputSize = inputSize_;
    now.rowsRead = rowsSeen_;
    now.recordsMerged = merged;
    now.recordsTotal = runs_ ? runs_->records() : 0;
    options_.onProgress(now);
  }
  // Counts a row read, and says whether progress is due.
  bool progressDue() {
    if ((++rowsSeen_ & 0xfff) != 0 || !options_.onProgress || Clock::now() - lastProgress_ < kProgressInterval)
      return false;
    lastProgress_ = Clock::now();
    return true;
  }

  bool checkOptions(uint64_t leastMemory) {
    result_.dimensionsFromData = true;
    result_.defaultChunks = options_.shape.chunkSizes.empty();
    if (options_.memoryBytes != 0 && options_.memoryBytes < leastMemory)
      return fail(BuildOutcome::kRefused,
                  Status::failure("--memory " + sizeText(options_.memoryBytes) +
                                  " is below the least the build can work in, " + sizeText(leastMemory)));
    result_.memoryBudget = options_.memoryBytes ? options_.memoryBytes : defaultBuildMemory();
    return true;
  }

  bool openFiles() {
    if (Status opened = openInput(inputPath_, &input_); !opened.ok()) return fail(BuildOutcome::kInputUnusable, opened);
    if (Status output = checkOutput(outputPath_, input_); !output.ok()) return fail(BuildOutcome::kRefused, output);
    spillDir_ = options_.tmpDir.empty() ? folderOf(outputPath_) : options_.tmpDir;
    removeStaleTemporaries(folderOf(outputPath_));
    if (spillDir_ != folderOf(outputPath_)) removeStaleTemporaries(spillDir_);
    // An output that cannot be written is known before the input is read.
    {
      CubeOutput probe;
      if (Status opened = probe.open(outputPath_); !opened.ok()) return fail(BuildOutcome::kWriteFailed, opened);
    }
    folder_ = std::make_unique<SpillFolder>(spillDir_);
    if (!options_.tmpDir.empty()) {
      std::shared_ptr<int> probe;
      if (Status created = folder_->create(&probe); !created.ok()) return fail(BuildOutcome::kWriteFailed, created);
    }
    if (!S_ISREG(input_.info.st_mode)) {
      Status copied = copyStream(input_.fd, *folder_, &inputCopy_, [&](uint64_t bytes) {
        inputSize_ = 0;
        progress(true, false, bytes, 0);
      });
      if (!copied.ok())
        return fail(copied.code == ERR_READ ? BuildOutcome::kInputUnusable : BuildOutcome::kWriteFailed, copied);
      if (input_.owned) close(input_.fd);
      input_.owned = false;
      input_.fd = *inputCopy_;
      if (fstat(input_.fd, &input_.info) != 0)
        return fail(BuildOutcome::kInputUnusable, systemFailure(ERR_READ, "cannot read the copy of the input"));
    }
    inputSize_ = static_cast<uint64_t>(input_.info.st_size);
    return true;
  }

  // The header, when there is one, read off `reader`.
  bool readHeader(CsvReader& reader, std::vector<std::string>* names) {
    std::vector<CsvField> fields;
    uint64_t line = 0;
    std::string fault;
    CsvNext next = reader.next(&fields, &line, &fault);
    if (next == CsvNext::kStopped) return fail(BuildOutcome::kInputUnusable, reader.status());
    if (next == CsvNext::kFault)
      return fail(BuildOutcome::kInputUnusable, Status::failure("line " + std::to_string(line) + fault));
    if (next == CsvNext::kEnd) return fail(BuildOutcome::kInputUnusable, Status::failure("no header and no rows"));
    for (const CsvField& field : fields) names->push_back(std::string(field.text));
    return true;
  }

  bool firstPass() {
    CsvReader reader(input_.fd, inputSize_, options_.delimiter);
    std::vector<std::string> header;
    if (options_.header && !readHeader(reader, &header)) return false;
    bool resolved = false;
    std::vector<CsvField> fields;
    uint64_t line = 0;
    std::string fault;
    for (;;) {
      CsvNext next = reader.next(&fields, &line, &fault);
      if (next == CsvNext::kEnd) break;
      if (next == CsvNext::kStopped) return fail(BuildOutcome::kInputUnusable, reader.status());
      result_.rowsRead++;
      if (progressDue()) progress(true, false, reader.bytesRead(), 0);
      if (next == CsvNext::kFault) {
        rejections_.add({line, fault});
        continue;
      }
      if (!resolved) {
        Status found = rows_.resolve(options_.dimensionColumns, options_.measureColumns, header, options_.header,
                                     options_.header ? header.size() : fields.size());
        if (!found.ok()) return fail(BuildOutcome::kRefused, found);
        resolved = true;
      }
      if (!rows_.observe(fields, &fault)) rejections_.add({line, fault});
    }
    lastLine_ = line;
    if (!resolved && rejections_.count() == 0)
      return fail(BuildOutcome::kInputUnusable, Status::failure("no rows to build from"));
    if (rejections_.count() > 0 && !options_.skipBadRows) {
      reportRejections();
      return fail(BuildOutcome::kRowsRejected, Status{});
    }
    if (!resolved) {
      reportRejections();
      return fail(BuildOutcome::kInputUnusable, Status::failure("no row is accepted"));
    }
    Schema schema;
    if (Status finished = rows_.finish(&schema, &sizes_); !finished.ok())
      return fail(BuildOutcome::kInputUnusable, finished);
    schema_ = std::make_shared<Schema>(std::move(schema));
    result_.schema = schema_;
    return true;
  }

  bool shapeTheCube() {
    CubeShape& shape = result_.shape;
    shape.dimensionSizes = sizes_;
    shape.cellSize = rows_.cellSize();
    shape.chunkSizes = options_.shape.chunkSizes;
    shape.schema = schema_;  // written as the cube's trailer
    if (shape.chunkSizes.empty()) shape.chunkSizes = defaultChunks(sizes_, shape.cellSize);
    if (shape.chunkSizes.size() != sizes_.size())
      return fail(BuildOutcome::kRefused,
                  Status::failure("--chunks gives " + std::to_string(shape.chunkSizes.size()) +
                                  " extents; --dims names " + std::to_string(sizes_.size()) + " dimensions"));
    Status shaped = detail::gridOfShape(shape, &grid_);
    if (!shaped.ok()) {
      std::string sizes;
      for (int32_t size : sizes_) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
      return fail(BuildOutcome::kInputUnusable,
                  Status::failure("invalid cube shape (dimensions " + sizes + " from the data): " + shaped.message));
    }
    writer_ = std::make_unique<SortedCubeWriter>(shape);
    if (Status opened = writer_->open(outputPath_); !opened.ok()) return fail(BuildOutcome::kWriteFailed, opened);
    return true;
  }

  bool secondPass() {
    runs_ = std::make_unique<WideRuns>(static_cast<size_t>(rows_.cellSize()), result_.memoryBudget, folder_.get());
    CsvReader reader(input_.fd, inputSize_, options_.delimiter);
    std::vector<std::string> header;
    if (options_.header && !readHeader(reader, &header)) return false;
    std::vector<CsvField> fields;
    uint64_t line = 0;
    std::string fault;
    int32_t coordinates[MAX_DIMENSIONS];
    std::vector<unsigned char> cell(static_cast<size_t>(rows_.cellSize()));
    rowsSeen_ = 0;
    for (;;) {
      CsvNext next = reader.next(&fields, &line, &fault);
      if (next == CsvNext::kEnd) break;
      if (next == CsvNext::kStopped) return fail(BuildOutcome::kInputUnusable, reader.status());
      if (progressDue()) progress(false, false, reader.bytesRead(), 0);
      // A row rejected here was rejected, and counted, by the first pass.
      if (next == CsvNext::kFault || !rows_.convert(fields, coordinates, cell.data(), &fault)) continue;
      if (std::all_of(cell.begin(), cell.end(), [](unsigned char b) { return b == 0; })) result_.zeroRows++;
      Status added = runs_->add(detail::chunkOrderKeyInside(grid_, coordinates), line, cell.data());
      if (!added.ok()) return fail(BuildOutcome::kWriteFailed, added);
    }
    if (rowsSeen_ != result_.rowsRead)
      return fail(BuildOutcome::kInputUnusable, Status::failure("the input changed between the two passes"));
    return true;
  }

  // The runs merged, each cell's rows resolved by the policy, and the
  // cells written.
  bool writeCells() {
    if (options_.onWriting) options_.onWriting();
    const size_t cellBytes = static_cast<size_t>(rows_.cellSize());
    CellPipe pipe(writer_.get(), rows_.cellSize());
    constexpr size_t kBatch = 16384;
    std::vector<uint64_t> keys;
    std::vector<unsigned char> values;
    keys.reserve(kBatch);
    values.reserve(kBatch * cellBytes);
    bool writing = true;
    auto put = [&](uint64_t key, const unsigned char* cell) {
      if (!writing) return true;
      if (std::all_of(cell, cell + cellBytes, [](unsigned char b) { return b == 0; })) return true;
      keys.push_back(key);
      values.insert(values.end(), cell, cell + cellBytes);
      if (keys.size() < kBatch) return true;
      bool ok = pipe.put(keys.data(), values.data(), keys.size());
      keys.clear();
      values.clear();
      return ok;
    };
    NamedRows::Sum sum(rows_);
    std::vector<unsigned char> kept(cellBytes);
    uint64_t cellKey = 0, firstTag = 0, lastTag = 0, count = 0;
    auto cellText = [&](uint64_t key) {
      int32_t coordinates[MAX_DIMENSIONS];
      detail::coordinatesOfKey(grid_, key, coordinates);
      return rows_.describeCell(coordinates);
    };
    auto finishCell = [&]() {
      if (count == 0) return true;
      if (options_.policy == DuplicatePolicy::kSum && count > 1) {
        std::string fault;
        if (!sum.result(kept.data(), &fault)) {
          rejections_.add({lastTag, ": cell " + cellText(cellKey) + ": " + fault});
          if (!options_.skipBadRows) writing = false;
          return true;
        }
      }
      return put(cellKey, kept.data());
    };
    auto take = [&](uint64_t key, uint64_t tag, const unsigned char* cell) {
      if (count > 0 && key == cellKey) {
        count++;
        lastTag = tag;
        if (options_.policy == DuplicatePolicy::kError) {
          rejections_.add({tag, ": cell " + cellText(key) + " is already given at line ", true, firstTag});
          if (!options_.skipBadRows) writing = false;
        } else {
          result_.duplicatesResolved++;
          if (options_.policy == DuplicatePolicy::kSum) sum.add(cell);
          if (options_.policy == DuplicatePolicy::kLast) memcpy(kept.data(), cell, cellBytes);
        }
        return true;
      }
      if (!finishCell()) return false;
      cellKey = key;
      count = 1;
      firstTag = lastTag = tag;
      memcpy(kept.data(), cell, cellBytes);
      if (options_.policy == DuplicatePolicy::kSum) sum.start(cell);
      return true;
    };
    Status merged = runs_->merge(take, [&](uint64_t done) { progress(false, true, inputSize_, done); });
    bool pipeOk =
        merged.ok() && finishCell() && (keys.empty() || !writing || pipe.put(keys.data(), values.data(), keys.size()));
    Status written = pipe.close();
    result_.runsSpilled = runs_->runsSpilled();
    result_.linesRead = lastLine_;
    if (!merged.ok()) return fail(BuildOutcome::kWriteFailed, merged);
    if (!pipeOk || !written.ok()) return fail(BuildOutcome::kWriteFailed, written);
    runs_.reset();
    if (rejections_.count() > 0) {
      reportRejections();
      if (!options_.skipBadRows) return fail(BuildOutcome::kRowsRejected, Status{});
    }
    progress(false, true, inputSize_, result_.rowsRead);
    if (Status committed = writer_->commit(); !committed.ok()) return fail(BuildOutcome::kWriteFailed, committed);
    result_.cube = writer_->summary();
    return true;
  }

  // The first rejected rows described in line order (a tag here is the
  // line), the first duplicate with the way out of it.
  void reportRejections() {
    result_.rowsRejected = rejections_.count();
    bool duplicateHinted = false;
    std::vector<Rejection> described = rejections_.inOrder();
    for (size_t i = 0; i < described.size(); i++) {
      const Rejection& rejection = described[i];
      if (i == kMaxDescribedRejections) {
        result_.firstUndescribedLine = rejection.tag;
        break;
      }
      if (!options_.onRejected) continue;
      std::string text = "line " + std::to_string(rejection.tag) + rejection.text;
      if (rejection.refersBack) text += std::to_string(rejection.earlierTag);
      if (rejection.refersBack && !duplicateHinted) {
        text += " (use --on-duplicate sum to add the measures, or --on-duplicate last to keep the last row)";
        duplicateHinted = true;
      }
      options_.onRejected(text);
    }
  }

  const std::string& inputPath_;
  const std::string& outputPath_;
  const BuildOptions& options_;
  BuildResult& result_;
  Stop stop_{BuildOutcome::kBuilt, Status{}};
  Input input_;
  std::shared_ptr<int> inputCopy_;
  uint64_t inputSize_ = 0;
  std::string spillDir_;
  std::unique_ptr<SpillFolder> folder_;
  NamedRows rows_;
  RejectionList rejections_;
  uint64_t lastLine_ = 0;
  uint64_t rowsSeen_ = 0;
  Clock::time_point lastProgress_ = Clock::now();
  std::vector<int32_t> sizes_;
  std::shared_ptr<Schema> schema_;
  CubeGrid grid_{};
  std::unique_ptr<SortedCubeWriter> writer_;
  std::unique_ptr<WideRuns> runs_;
};

}  // namespace

BuildResult buildCubeByName(const std::string& inputPath, const std::string& outputPath, const BuildOptions& options,
                            uint64_t leastMemory) {
  const Clock::time_point started = Clock::now();
  BuildResult result;
  try {
    NamedBuild build(inputPath, outputPath, options, result);
    if (!build.run(leastMemory)) {
      result.outcome = build.stop().outcome;
      result.message = build.stop().status.message;
    }
  } catch (const std::bad_alloc&) {
    result.outcome = BuildOutcome::kOutOfMemory;
    result.message = "out of memory";
  }
  result.peakMemoryBytes = peakResidentBytes();
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return result;
}

}  // namespace holap
