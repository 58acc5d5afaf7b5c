// holap get: the value of the cell at each coordinate tuple, from the
// command line or one tuple a line from standard input, answered in batches
// through the fast read path.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "commands.h"
#include "lineReader.h"
#include "toolSupport.h"
#include "toolText.h"

namespace holap_tool {

namespace {

// Tuples are answered in batches of at most this many, and fewer when their
// coordinates and cells would take more than kBatchBytes.
constexpr size_t kTuplesPerBatch = size_t{1} << 16;
constexpr size_t kBatchBytes = size_t{1} << 24;

constexpr char kQueryFailed[] = "error: query failed";

// Tuples gathered and then answered together by one batch query, their
// output lines and reports given in the order the tuples came.
class TupleBatch {
 public:
  TupleBatch(const std::string& file, const Cube& cube) : file_(file), cube_(cube), header_(cube.header()) {
    size_t perTuple = static_cast<size_t>(header_.cellSize) + sizeof(int32_t) * header_.numDimensions + sizeof(int);
    capacity_ = std::max<size_t>(1, std::min(kTuplesPerBatch, kBatchBytes / perTuple));
    coordinates_.resize(capacity_ * static_cast<size_t>(header_.numDimensions));
    cells_.resize(capacity_ * static_cast<size_t>(header_.cellSize));
    statuses_.resize(capacity_);
  }

  bool empty() const { return tuples_ == 0; }
  bool full() const { return tuples_ >= capacity_; }

  // `readablePast`: as parseTuple takes it.
  void add(std::string_view tuple, bool readablePast = false) {
    if (!parseTuple(tuple, header_.numDimensions, parsed_, readablePast)) {
      addFault(tuple, "error: malformed tuple",
               "expected " + std::to_string(header_.numDimensions) + " integers separated by commas or blanks");
      return;
    }
    for (int d = 0; d < header_.numDimensions; d++) {
      if (parsed_[d] < 0 || parsed_[d] >= header_.dimensionSizes[d]) {
        addFault(tuple, "error: out of range",
                 "coordinate " + std::to_string(d) + " is " + std::to_string(parsed_[d]) + ", outside 0 to " +
                     std::to_string(header_.dimensionSizes[d] - 1));
        return;
      }
    }
    int32_t* coordinates = &coordinates_[queries_ * static_cast<size_t>(header_.numDimensions)];
    for (int d = 0; d < header_.numDimensions; d++) coordinates[d] = static_cast<int32_t>(parsed_[d]);
    queries_++;
    tuples_++;
  }

  // A line cut short at the reader's limit: only its start is there.
  void addOverlong(std::string_view start) {
    addFault(start, "error: malformed tuple",
             "the line is longer than " + std::to_string(LineReader::kMaxLine) + " bytes");
  }

  // Queries the sound tuples, appends one line per tuple to `out` and
  // starts an empty batch. False, with nothing appended, when the file
  // changed while the batch was read.
  bool answer(Output& out) {
    const size_t cellSize = static_cast<size_t>(header_.cellSize);
    auto lookUp = [&] {
      return holapCubeGetCells(cube_.get(), static_cast<int64_t>(queries_), coordinates_.data(), cells_.data(),
                               statuses_.data());
    };
    int status = STATUS_OK;
    if (!cube_.guardedRead(lookUp, &status)) return false;
    if (status == ERR_NOMEM) throw std::bad_alloc();
    const size_t lineRoom = std::max(cellValueWidth(header_.cellSize), sizeof kQueryFailed) + 1;
    size_t fault = 0, query = 0;
    for (size_t i = 0; i < tuples_; i++) {
      if (fault < faults_.size() && faults_[fault].tuple == i) {
        failed_ = true;
        report("get", file_, "tuple '" + faults_[fault].quoted + "': " + faults_[fault].reason);
        out.append(std::string(faults_[fault].line) + "\n");
        fault++;
        continue;
      }
      if (lineRoom > Output::kRoom && statuses_[query] == STATUS_OK) {  // a cell wider than a block of text
        std::string value;
        appendCellValue(value, &cells_[query * cellSize], header_.cellSize);
        out.append(value + "\n");
        query++;
        continue;
      }
      char* at = out.room(std::min(lineRoom, Output::kRoom));
      if (statuses_[query] != STATUS_OK) {
        failed_ = true;
        report("get", file_, "tuple '" + tupleText(query) + "': the value query failed");
        at = std::copy(kQueryFailed, kQueryFailed + sizeof kQueryFailed - 1, at);
      } else {
        at = writeCellValue(at, &cells_[query * cellSize], header_.cellSize);
      }
      *at++ = '\n';
      out.commit(at);
      query++;
    }
    tuples_ = queries_ = 0;
    faults_.clear();
    return true;
  }

  bool anyFailed() const { return failed_; }

 private:
  struct Fault {
    size_t tuple;
    const char* line;
    std::string quoted;
    std::string reason;
  };

  void addFault(std::string_view tuple, const char* line, std::string reason) {
    faults_.push_back({tuples_, line, quoteInput(tuple), std::move(reason)});
    tuples_++;
  }

  // The coordinates of the sound tuple `query`, as "3,4,0".
  std::string tupleText(size_t query) const {
    std::string text;
    for (int d = 0; d < header_.numDimensions; d++) {
      if (d) text += ',';
      appendInteger(text, coordinates_[query * header_.numDimensions + d]);
    }
    return text;
  }

  const std::string& file_;
  const Cube& cube_;
  const HolapFileHeader& header_;
  size_t capacity_;
  size_t tuples_ = 0;                 // tuples in the batch, sound or not
  size_t queries_ = 0;                // the sound ones
  std::vector<Fault> faults_;         // malformed and out-of-range tuples, in order
  std::vector<int32_t> coordinates_;  // the sound tuples' coordinates, room for a full batch
  int64_t parsed_[MAX_DIMENSIONS];
  std::vector<unsigned char> cells_;
  std::vector<int> statuses_;
  bool failed_ = false;
};

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

struct GetArguments {
  std::string file;
  std::vector<std::string> tuples;
};

// Answers the batch and writes its lines at once, so that a caller waiting
// for them gets them. False when the cube changed under the batch.
bool answerNow(TupleBatch& batch, Output& out) {
  if (!batch.answer(out)) return false;
  out.flush();
  return true;
}

// Reads tuples from standard input into `batch`, answering a batch at a
// time, and at once when no more input is waiting, so that a caller who
// writes one tuple and waits for its value gets it. False when the cube
// changed; `readFailed` tells that the input could not be read to its end.
bool answerStandardInput(TupleBatch& batch, Output& out, bool& readFailed) {
  LineReader input(STDIN_FILENO);
  std::string_view line;
  bool overlong = false;
  for (;;) {
    while (input.nextLine(line, overlong)) {
      if (overlong)
        batch.addOverlong(line);
      else
        batch.add(withoutLineEnd(line), true);
      if (batch.full() && !answerNow(batch, out)) return false;
    }
    if (!batch.empty() && !input.ready() && !answerNow(batch, out)) return false;
    if (!input.fill()) break;
  }
  while (input.nextLine(line, overlong)) {  // the last line, without a newline
    if (overlong)
      batch.addOverlong(line);
    else
      batch.add(withoutLineEnd(line), true);
  }
  if (input.error() != 0) {
    report("get", "<stdin>", std::string("cannot read the tuples: ") + strerror(input.error()));
    readFailed = true;
  }
  return true;
}

int runGet(const GetArguments& arguments) {
  Cube cube;
  if (!cube.open("get", arguments.file)) return kExitUnusable;
  TupleBatch batch(arguments.file, cube);
  Output out;
  bool readFailed = false;
  bool unchanged = true;
  if (!arguments.tuples.empty()) {
    for (const std::string& tuple : arguments.tuples) {
      batch.add(tuple);
      if (batch.full() && !(unchanged = answerNow(batch, out))) break;
    }
  } else {
    unchanged = answerStandardInput(batch, out, readFailed);
  }
  if (unchanged && !batch.empty()) unchanged = answerNow(batch, out);
  if (!unchanged) {
    reportChanged("get", arguments.file);
    return kExitProblem;
  }
  return batch.anyFailed() || readFailed ? kExitProblem : kExitOk;
}

}  // namespace

CommandRunner defineGet(CLI::App& command) {
  auto arguments = std::make_shared<GetArguments>();
  command.add_option("FILE", arguments->file, "cube file")->required();
  command.add_option("COORDS", arguments->tuples,
                     "coordinate tuples such as 3,4,0 or \"3 4 0\"; read one a line from stdin when none");
  return [arguments] { return runGet(*arguments); };
}

}  // namespace holap_tool
