/*
 * Builds a cube from input rows, keeping the accepted ones in memory until the input ends.
 * buildCubeFromRows passes each row it reads to RowCollector::add, which checks it and packs its
 * coordinates into one key. finish then sorts the rows, settles those that share a cell by the
 * duplicate policy and fills the arrays that cells hands to writeCube. One rejected row is enough
 * to keep the cube from being written, yet reading goes on so that later faults are reported too.
 */
#include "holapBuild.h"

#include <algorithm>

#include "dataLoader.h"
#include "holapFormat.h"
#include "utils.h"

namespace holap {

namespace {

constexpr uint64_t kProgressStep = 1 << 16;

std::string bytesWord(int cellSize) { return cellSize == 1 ? "1 byte" : std::to_string(cellSize) + " bytes"; }

}  // namespace

// Strides are row-major, the last dimension varying fastest: sizes 3, 4, 5 give strides 20, 5, 1,
// so cell (1, 2, 3) gets key 33. Keys are distinct as long as the product of the sizes fits 64
// bits.
RowCollector::RowCollector(const CubeShape& shape, DuplicatePolicy policy)
    : shape_(shape), policy_(policy), strides_(shape.dimensionSizes.size()) {
  uint64_t stride = 1;
  for (size_t d = strides_.size(); d-- > 0;) {
    strides_[d] = stride;
    stride *= static_cast<uint64_t>(shape_.dimensionSizes[d]);
  }
}

// Cells narrower than 4 bytes are unsigned: 1 byte takes 0 to 255. The 64-bit parameter lets a sum
// be tested before it is narrowed.
bool RowCollector::fits(int64_t value) const {
  if (shape_.cellSize >= 4) return value >= INT32_MIN && value <= INT32_MAX;
  return value >= 0 && value < (int64_t(1) << (8 * shape_.cellSize));
}

std::string RowCollector::fitRange() const {
  if (shape_.cellSize >= 4) return "-2147483648 to 2147483647";
  return "0 to " + std::to_string((int64_t(1) << (8 * shape_.cellSize)) - 1);
}

// Undoes the packing: with sizes 3, 4, 5, key 33 gives 33 / 20 = 1, 33 / 5 % 4 = 2 and 33 % 5 = 3.
std::string RowCollector::describeCell(uint64_t key) const {
  std::string text = "(";
  for (size_t d = 0; d < strides_.size(); d++) {
    if (d > 0) text += ", ";
    text += std::to_string((key / strides_[d]) % static_cast<uint64_t>(shape_.dimensionSizes[d]));
  }
  return text + ")";
}

// Returns an empty string when the row is kept, otherwise the reason, and then nothing is stored.
std::string RowCollector::add(const int32_t* coordinates, int32_t measure, int32_t line) {
  std::string where = "line " + std::to_string(line) + ": ";
  uint64_t key = 0;
  for (size_t d = 0; d < strides_.size(); d++) {
    // An out-of-range coordinate would land on another cell's key: with sizes 3, 4, 5, (0, 4, 0)
    // would give 20, which is (1, 0, 0).
    if (coordinates[d] < 0 || coordinates[d] >= shape_.dimensionSizes[d])
      return where + "coordinate " + std::to_string(d) + " is " + std::to_string(coordinates[d]) +
             ", outside 0 to " + std::to_string(shape_.dimensionSizes[d] - 1);
    key += static_cast<uint64_t>(coordinates[d]) * strides_[d];
  }
  if (!fits(measure))
    return where + "measure " + std::to_string(measure) + " does not fit a cell of " + bytesWord(shape_.cellSize) +
           " (" + fitRange() + ")";
  rows_.push_back({key, measure, line});
  return "";
}

std::vector<std::string> RowCollector::finish() {
  // Line order within a key makes the first row of a group the earliest, which the duplicate
  // message names, and the last one the latest, which kLast keeps.
  std::sort(rows_.begin(), rows_.end(),
            [](const Row& a, const Row& b) { return a.key != b.key ? a.key < b.key : a.line < b.line; });
  std::vector<std::pair<int32_t, std::string>> rejected;  // by line
  std::vector<std::pair<uint64_t, int64_t>> cells;
  for (size_t first = 0; first < rows_.size();) {
    size_t end = first + 1;
    while (end < rows_.size() && rows_[end].key == rows_[first].key) end++;
    int64_t value = rows_[first].measure;
    // When summing, every running total must fit, and a row that breaks this is left out of the
    // value: in 1-byte cells, 200, 100, 50 rejects the 100 (300) and goes on to 250.
    for (size_t i = first + 1; i < end; i++) {
      const Row& row = rows_[i];
      std::string where = "line " + std::to_string(row.line) + ": ";
      if (policy_ == DuplicatePolicy::kError) {
        rejected.emplace_back(row.line, where + "cell " + describeCell(row.key) + " is already given at line " +
                                            std::to_string(rows_[first].line));
      } else if (policy_ == DuplicatePolicy::kLast) {
        value = row.measure;
      } else if (!fits(value + row.measure)) {
        rejected.emplace_back(row.line, where + "the sum for cell " + describeCell(row.key) + " reaches " +
                                            std::to_string(value + row.measure) + ", which does not fit a cell of " +
                                            bytesWord(shape_.cellSize) + " (" + fitRange() + ")");
      } else {
        value += row.measure;
      }
    }
    // Zero cells are not stored, whether a sum cancelled out or the last row gave 0.
    if (value != 0) cells.emplace_back(rows_[first].key, value);
    first = end;
  }
  // Frees the rows before the output arrays are allocated; clear() would keep their capacity.
  rows_ = std::vector<Row>();

  std::vector<std::string> reasons;
  if (!rejected.empty()) {
    // Rejections were found in cell order; this puts them back in input order.
    std::stable_sort(rejected.begin(), rejected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, reason] : rejected) reasons.push_back(std::move(reason));
    return reasons;
  }
  size_t dimensions = strides_.size();
  cellCount_ = cells.size();
  coordinates_.resize(cellCount_ * dimensions);
  values_.resize(cellCount_ * static_cast<size_t>(shape_.cellSize));
  for (size_t i = 0; i < cellCount_; i++) {
    for (size_t d = 0; d < dimensions; d++)
      coordinates_[i * dimensions + d] = static_cast<int32_t>(
          (cells[i].first / strides_[d]) % static_cast<uint64_t>(shape_.dimensionSizes[d]));
    unsigned char bytes[4];
    encodeFixed32(bytes, static_cast<uint32_t>(cells[i].second));
    std::copy(bytes, bytes + shape_.cellSize, values_.begin() + static_cast<std::ptrdiff_t>(i * shape_.cellSize));
  }
  return reasons;
}

// The pointers are borrowed from the collector, which must outlive their use.
CellRows RowCollector::cells() const {
  CellRows rows;
  rows.coordinates = coordinates_.data();
  rows.values = values_.data();
  rows.count = cellCount_;
  return rows;
}

BuildResult buildCubeFromRows(const std::string& inputPath, const std::string& outputPath,
                              const BuildOptions& options) {
  BuildResult result;
  int opened = inputPath == "-" ? loadDataRowByRowInitStream(stdin) : loadDataRowByRowInit(inputPath.c_str());
  if (opened != STATUS_OK) {
    result.outcome = BuildOutcome::kInputUnusable;
    result.message = "cannot open the input";
    return result;
  }
  const int numDimensions = static_cast<int>(options.shape.dimensionSizes.size());
  RowCollector collector(options.shape, options.policy);
  std::vector<int32_t> coordinates(static_cast<size_t>(numDimensions));
  int32_t measure = 0;
  auto reject = [&](const std::string& reason) {
    result.rowsRejected++;
    if (options.onRejected) options.onRejected(reason);
  };
  int status;
  while ((status = getNextRow(numDimensions, coordinates.data(), &measure)) != END_OF_ROWS) {
    // A failed read ends the build, while any other bad status costs only its own row.
    if (status == ERR_READ) {
      loadDataRowByRowExit();
      result.outcome = BuildOutcome::kInputUnusable;
      result.message = "reading the input failed";
      return result;
    }
    result.rowsRead++;
    if (status != STATUS_OK) {
      result.rowsRejected++;  // the row loader has reported it
    } else {
      std::string fault = collector.add(coordinates.data(), measure, lineNum);
      if (!fault.empty()) reject(fault);
    }
    if (options.onProgress && result.rowsRead % kProgressStep == 0) options.onProgress(result.rowsRead);
  }
  loadDataRowByRowExit();
  if (options.onProgress) options.onProgress(result.rowsRead);

  // Duplicates and overflowing sums show up only here, so rowsRejected can still grow after the
  // last progress call.
  for (const std::string& reason : collector.finish()) reject(reason);
  if (result.rowsRejected > 0) {
    result.outcome = BuildOutcome::kRowsRejected;
    return result;
  }
  if (options.onWriting) options.onWriting();
  Status written = writeCube(outputPath, options.shape, collector.cells());
  if (!written.ok()) {
    result.outcome = BuildOutcome::kWriteFailed;
    result.message = written.message;
  }
  return result;
}

}  // namespace holap
