/* The merge of a build whose sorted runs are all in memory, in ranges of
 * chunks: each range's records are merged, resolved and encoded by one of
 * several threads, while the calling thread lays the encoded chunks out in
 * chunk order, into the very bytes that one merge would have written.
 * Memory stays bounded: a thread starts a range only while fewer than a
 * fixed number of encoded ranges wait to be laid out. Internal to the build.
 */
#ifndef HOLAP_BUILD_RANGES_H
#define HOLAP_BUILD_RANGES_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <utility>
#include <vector>

#include "build/buildCells.h"
#include "build/buildRuns.h"
#include "build/holapBuild.h"
#include "write/holapWriter.h"

namespace holap {

struct RangeMerge {
  const BuildOptions* options = nullptr;
  const CubeGrid* grid = nullptr;
  std::vector<MemoryRun> runs;  // sorted, or grouped by chunk (a range's are sorted when it is merged)
  int threads = 1;
  bool writing = true;  // false: rows are already rejected, so only the rejections are wanted
  /* Called after each range is laid out, with the records merged so far. */
  std::function<void(uint64_t merged)> onProgress;
};

struct RangeMergeResult {
  Status written;  // the first failure to encode or lay out a chunk
  bool outOfMemory = false;
  uint64_t duplicatesResolved = 0;
};

/* Merges `merge.runs` into `writer` as above; the rejections of the
 * duplicate policy go to `rejections`. */
RangeMergeResult mergeInRanges(const RangeMerge& merge, SortedCubeWriter* writer, RejectionList* rejections);

/* The rows from which the runs kept in memory are better grouped by chunk
 * than sorted: the merge gathers the chunks of grouped runs straight into a
 * dense layout, for want of duplicate cells, where rows that make the chunks
 * dense on average pay for it, while a sparser chunk of one sorted run is
 * gathered cell by cell. UINT64_MAX where chunks are too large to gather. */
uint64_t rowsToGroupRuns(const CubeGrid& grid);

/* The first keys of the ranges: 0, then chunk starts in ascending order, so
 * that each range holds about `rangeRecords` of the runs' records and no
 * cell's records are split. */
std::vector<uint64_t> rangeStarts(const std::vector<MemoryRun>& runs, uint64_t cellsPerChunk, size_t rangeRecords);

}  // namespace holap

#endif
