/* Builds a cube file from rows of text: the coordinates of a cell, then its
 * measure.
 *
 * The input is parsed by several threads, block by block, strictly (see
 * rowParser.h). Rows become records that are sorted in runs within a memory
 * budget; runs that do not fit it are spilled to temporary files, and the
 * runs are merged while the cube is written, so memory stays within the
 * budget whatever the input's size. A cell given on more than one row is
 * resolved by the duplicate policy. The cube file appears only when it is
 * complete and synced, and not at all when a row is rejected (unless
 * rejected rows are to be skipped).
 *
 * A build may leave the dimension sizes to the input: each is then one more
 * than the largest coordinate of the rows that are accepted, found by a
 * first pass over the input (dataDimensions.h). A stream is first copied to
 * a nameless temporary file beside the spilled runs, so that it can be read
 * twice. Chunk extents left out are those of defaultChunks() for the sizes.
 *
 * The build by name (BuildOptions::byName) reads records of named columns
 * instead (namedRows.h, csvRecords.h): the first pass takes the kinds and
 * extents of the dimensions, the second the coordinates and cells, which
 * are sorted, spilled and merged within the budget as the rows are here.
 */
#ifndef HOLAP_BUILD_H
#define HOLAP_BUILD_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "build/namedRows.h"
#include "build/rowParser.h"
#include "format/cubeSchema.h"
#include "write/holapWriter.h"

namespace holap {

/* What a cell given on more than one row becomes. */
enum class DuplicatePolicy {
  kError,  // the later rows are rejected
  kLast,   // the measure of the row that comes last in the input
  kSum,    // the sum of the measures, which must fit the cell
};

/* Rejected rows beyond this many are counted, not described. */
constexpr uint64_t kMaxDescribedRejections = 20;

struct BuildProgress {
  bool scanning = false;    // finding the dimension sizes (or copying a stream to find them)
  bool writing = false;     // reading the rows, or merging them into the cube
  uint64_t inputBytes = 0;  // read so far
  uint64_t inputSize = 0;   // 0 for a stream, and while one is copied
  uint64_t rowsRead = 0;
  uint64_t recordsMerged = 0;  // while writing
  uint64_t recordsTotal = 0;
};

struct BuildOptions {
  /* cellSize 1 to 4. No dimension sizes: one more than the largest
   * coordinate of the rows, as many as the first row's coordinates (or
   * those that `columns` names). No chunk extents: defaultChunks(). */
  CubeShape shape;
  DuplicatePolicy policy = DuplicatePolicy::kError;
  char delimiter = 0;   // 0: fields separated by blanks and tabs
  bool header = false;  // the first line names the columns and is no row
  /* The columns of the coordinates, then of the measure: 1-based positions,
   * or names of the header. Empty: the fields in that order. */
  std::vector<std::string> columns;
  bool skipBadRows = false;  // write the cube without the rejected rows
  /* The build by name (namedRows.h), in place of coordinates and a measure
   * of cellSize bytes: the dimensions' columns and kinds, and the
   * measures' columns and types (none: every other column). The sizes, the
   * cell size and the schema come from the rows; `columns` and the shape's
   * sizes are then not used, its chunk extents are (empty: defaultChunks). */
  bool byName = false;
  std::vector<DimensionColumn> dimensionColumns;
  std::vector<MeasureColumn> measureColumns;
  uint64_t memoryBytes = 0;  // the budget for sorting; 0: defaultBuildMemory()
  int threads = 0;           // parsing threads; 0: one per core
  std::string tmpDir;        // where runs are spilled; "": the output's folder
  size_t blockBytes = 0;     // input bytes a thread parses at once; 0: 1 MiB, less for a file of few MiB

  /* Called now and then while the build goes on. */
  std::function<void(const BuildProgress&)> onProgress;
  /* Called once, when every row has been read and the cube is written. */
  std::function<void()> onWriting;
  /* Receives the description of each of the first kMaxDescribedRejections
   * rejected rows, in line order, such as "line 7, position 9 (column 4):
   * measure '1.5' is not an integer". */
  std::function<void(const std::string& reason)> onRejected;
};

enum class BuildOutcome {
  kBuilt,
  kRowsRejected,   // nothing written
  kInputUnusable,  // the input could not be opened or read, or gave no sizes the cube can have; nothing written
  kRefused,        // the options do not fit the input or the output; nothing read or written
  kWriteFailed,    // the cube or a run could not be written; nothing written
  kOutOfMemory,    // nothing written
};

struct BuildResult {
  BuildOutcome outcome = BuildOutcome::kBuilt;
  std::string message;  // why, for every outcome but kBuilt and kRowsRejected
  uint64_t linesRead = 0;
  uint64_t rowsRead = 0;              // lines that are rows, rejected ones included
  uint64_t rowsRejected = 0;          // skipped, with skipBadRows
  uint64_t firstUndescribedLine = 0;  // the first rejected row not described, when there are more
  uint64_t zeroRows = 0;              // rows whose measure is 0
  uint64_t duplicatesResolved = 0;    // rows folded into an earlier row's cell
  uint64_t runsSpilled = 0;
  uint64_t memoryBudget = 0;
  CubeShape shape;                  // the shape built, the sizes and extents found included
  bool dimensionsFromData = false;  // the sizes were taken from the rows
  bool defaultChunks = false;       // the extents are defaultChunks()'
  CubeWriteSummary cube;
  std::shared_ptr<const Schema> schema;  // the build by name's (also shape.schema): names, kinds, labels, measures
  uint64_t peakMemoryBytes = 0;          // the process's peak resident memory
  double seconds = 0;
};

/* min(1 GiB, a quarter of the machine's memory). */
uint64_t defaultBuildMemory();

/* The least memoryBytes a build is given: its scratch for the sorts while
 * it spills, and the merge's buffers of 64 KiB for a fan-in of 255 runs. A
 * smaller budget is refused (kRefused) before anything is read, rather than
 * cut into runs of a few records that take hours to merge. */
constexpr uint64_t kLeastBuildMemory = uint64_t{16} << 20;

/* Sets the least budget builds accept, for tests that spill runs of a few
 * records (0: kLeastBuildMemory again); returns the one it replaces. */
uint64_t setLeastBuildMemoryForTesting(uint64_t bytes);

/* setLeastBuildMemoryForTesting for the life of the object. */
class LeastBuildMemoryForTesting {
 public:
  explicit LeastBuildMemoryForTesting(uint64_t bytes) : replaced_(setLeastBuildMemoryForTesting(bytes)) {}
  ~LeastBuildMemoryForTesting() { setLeastBuildMemoryForTesting(replaced_); }
  LeastBuildMemoryForTesting(const LeastBuildMemoryForTesting&) = delete;
  LeastBuildMemoryForTesting& operator=(const LeastBuildMemoryForTesting&) = delete;

 private:
  uint64_t replaced_;
};

/* Builds `outputPath` from the rows of the text file `inputPath`, or of
 * standard input when it is "-". Sizes that cannot be found (no row
 * accepted, a first row of one field or of too many) make the input
 * kInputUnusable. */
BuildResult buildCubeFromRows(const std::string& inputPath, const std::string& outputPath, const BuildOptions& options);

}  // namespace holap

#endif
