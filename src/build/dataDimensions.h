/* The dimension sizes of a build that is given none: each one more than the
 * largest coordinate of the rows that are accepted, found by a pass over
 * the input before the build reads it again.
 *
 * The pass parses the rows as the build does (rowParser.h), with every size
 * as large as a cube allows, so it accepts exactly the rows that the build
 * then accepts with the sizes it found. It reads a regular file in blocks
 * shared by several threads, holding a block per thread. */
#ifndef HOLAP_DATA_DIMENSIONS_H
#define HOLAP_DATA_DIMENSIONS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "build/rowParser.h"
#include "util/holapStatus.h"

namespace holap {

struct DimensionScanOptions {
  RowLayout layout;
  /* 0: the fields of the first row, less the measure (only without
   * layout.columns, which otherwise say how many). */
  int numDimensions = 0;
  int32_t cellSize = 4;
  bool header = false;  // the first line is no row
  int threads = 1;
  size_t blockBytes = size_t{1} << 20;
  /* Now and then, from the calling thread: the bytes read so far. */
  std::function<void(uint64_t bytesRead)> onProgress;
};

struct DimensionScan {
  std::vector<int32_t> sizes;
  uint64_t rowsAccepted = 0;
  uint64_t rowsRejected = 0;
};

/* Finds the sizes of the rows of the regular file `fd` of `size` bytes
 * (not closed here, read with pread or through a guarded mapping). Fails
 * with ERR_READ when the file cannot be read; ERR_FAIL, with why, when it
 * gives no sizes: no rows, no row accepted, a first row of one field or of
 * more fields than a cube has dimensions; ERR_NOMEM. */
Status scanDimensions(int fd, uint64_t size, const DimensionScanOptions& options, DimensionScan* scan);

}  // namespace holap

#endif
