/* Builds a cube file from rows of text (coordinates, then a measure): reads
 * them with the row loader, rejects rows that do not fit the cube, resolves
 * cells given more than once, and writes the cube with the cube writer.
 * A build that rejects any row writes nothing. */
#ifndef HOLAP_BUILD_H
#define HOLAP_BUILD_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "holapWriter.h"

namespace holap {

/* What a cell given on more than one row becomes. */
enum class DuplicatePolicy {
  kError,  // the later row is rejected
  kLast,   // the last row's measure
  kSum,    // the sum of the measures; a sum that does not fit the cell is rejected
};

/* Collects checked rows and turns them into cells, one per coordinate tuple. */
class RowCollector {
 public:
  /* `shape` must pass shapeFault; its cellSize is 1 to 4. */
  RowCollector(const CubeShape& shape, DuplicatePolicy policy);

  /* Takes the row read from `line`; returns "" or why it is rejected. */
  std::string add(const int32_t* coordinates, int32_t measure, int32_t line);

  /* Resolves repeated cells and builds the cells to store, non-zero ones
   * only. Returns why rows are rejected, one text per rejected row, in line
   * order; when there are none, cells() and values() are ready. */
  std::vector<std::string> finish();

  /* The cells to store: coordinates row after row, and cellSize value bytes
   * per cell. */
  CellRows cells() const;
  size_t rowCount() const { return rows_.size(); }

 private:
  struct Row {
    uint64_t key;  // the cell's row-major index in the cube
    int32_t measure;
    int32_t line;
  };

  std::string describeCell(uint64_t key) const;
  bool fits(int64_t value) const;
  std::string fitRange() const;

  CubeShape shape_;
  DuplicatePolicy policy_;
  std::vector<uint64_t> strides_;
  std::vector<Row> rows_;
  std::vector<int32_t> coordinates_;
  std::vector<unsigned char> values_;
  size_t cellCount_ = 0;
};

struct BuildOptions {
  CubeShape shape;
  DuplicatePolicy policy = DuplicatePolicy::kError;
  /* Called now and then with the number of rows read so far. */
  std::function<void(uint64_t rowsRead)> onProgress;
  /* Called once, when every row has been read and before the file is written. */
  std::function<void()> onWriting;
  /* Receives each rejected row's reason (the row loader reports its own
   * rejections through the diagnostics routines). */
  std::function<void(const std::string& reason)> onRejected;
};

enum class BuildOutcome {
  kBuilt,
  kRowsRejected,   // nothing written
  kInputUnusable,  // the input could not be opened or read; nothing written
  kWriteFailed,    // the writer failed; its message is in BuildResult::message
};

struct BuildResult {
  BuildOutcome outcome = BuildOutcome::kBuilt;
  uint64_t rowsRead = 0;
  uint64_t rowsRejected = 0;
  std::string message;
};

/* Builds `outputPath` from the rows of the text file `inputPath`, or of
 * standard input when it is "-". */
BuildResult buildCubeFromRows(const std::string& inputPath, const std::string& outputPath,
                              const BuildOptions& options);

}  // namespace holap

#endif
