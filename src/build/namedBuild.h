/* The build by name: records of named columns to a cube with a schema.
 *
 * Two passes over the input (a stream is first copied to a nameless file,
 * as for the integer build that takes its sizes from the rows): the first
 * checks every row and gathers each dimension's labels or extent
 * (namedRows.h), the second turns the rows into records of the cell's key,
 * the row's line and the cell's bytes.
 *
 * Both passes read pieces of the input on several threads. The rows up to
 * the first one accepted are read first, alone, since that row gives the
 * kinds that are not given; the first pass then reads each piece from a
 * line start on the guess that a record begins there, and checks the
 * guesses in input order: a piece whose start is not where the reader of
 * the piece before it stopped (a quoted line end ran across) is read again
 * from there. The first pass also holds each accepted row as it read it
 * (its values, a label as an id of the piece's own, and its cell), within a
 * quarter of the memory budget; the second pass turns a held piece's rows
 * into records once the labels' ranks are known, and reads the text again
 * only for the pieces whose rows did not fit, from the starts so found,
 * each thread into records of its own.
 *
 * Records are held within half the memory budget, sorted and spilled as
 * runs when they do not fit it, and merged (in several rounds when the
 * runs are more than one merge reads at once) into the cube writer, each
 * cell's rows resolved by the duplicate policy, measure by measure. When
 * none was spilled, the keys are cut into ranges merged and resolved on
 * several threads, the ranges' cells then written in order.
 * Internal to the build. */
#ifndef HOLAP_NAMED_BUILD_H
#define HOLAP_NAMED_BUILD_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "build/buildRuns.h"
#include "build/holapBuild.h"
#include "util/holapStatus.h"

namespace holap {

/* buildCubeFromRows for options.byName; `leastMemory` is the least budget
 * a build accepts. */
BuildResult buildCubeByName(const std::string& inputPath, const std::string& outputPath, const BuildOptions& options,
                            uint64_t leastMemory);

/* Records of a fixed width (a key, a tag, then cellBytes of cell) sorted by
 * key, then tag, within a memory budget: what does not fit is sorted and
 * spilled to a file of `folder` as a run, and merge() reads every record
 * back in order. Tags must grow from one record to the next. */
class WideRuns {
 public:
  WideRuns(size_t cellBytes, uint64_t memoryBytes, SpillFolder* folder);
  ~WideRuns();
  WideRuns(const WideRuns&) = delete;
  WideRuns& operator=(const WideRuns&) = delete;

  Status add(uint64_t key, uint64_t tag, const unsigned char* cell);
  /* Sorts the records held and lays them out in their order, which
   * merge() would do otherwise (on its thread); records added after it
   * are sorted again. */
  void arrange();
  /* Every record, least (key, tag) first, to take(key, tag, cell), which
   * returns false to stop; `onMerged` hears of the records merged now and
   * then. The records of `others` (of the same width, spilled to the same
   * folder) are merged in too, and their memory is this merge's. ERR_FAIL
   * or ERR_READ when a run cannot be written or read. */
  Status merge(const std::function<bool(uint64_t key, uint64_t tag, const unsigned char* cell)>& take,
               const std::function<void(uint64_t merged)>& onMerged = nullptr,
               const std::vector<WideRuns*>& others = {});

  /* Whether every record of `parts` is held in memory: none spilled. */
  static bool allHeld(const std::vector<WideRuns*>& parts);
  /* For parts all held: the keys that cut their records into at most
   * `ranges` ranges of about as many records each, no key's records in two
   * of them. Range r holds the keys from cuts[r] (0 for the first) to the
   * next cut, the last one every key from its cut on. Sorts the records
   * held that are not sorted yet. */
  static std::vector<uint64_t> cutKeys(const std::vector<WideRuns*>& parts, size_t ranges);
  /* For parts all held and sorted (by cutKeys): the records of range
   * `range` of `cuts`, least (key, tag) first, to take(key, tag, cell),
   * which returns false to stop. Reads only, so that several threads merge
   * ranges apart at once. */
  static void mergeHeldRange(const std::vector<WideRuns*>& parts, const std::vector<uint64_t>& cuts, size_t range,
                             const std::function<bool(uint64_t key, uint64_t tag, const unsigned char* cell)>& take);

  /* For parts of which some spilled (this one and `others`, as merge()
   * takes them): every record put in runs on disk, merged in rounds while
   * they are more than one merge reads at once, and the keys that cut them
   * into at most `ranges` ranges of about as many records each, no key's
   * records in two (as cutKeys gives them). The parts' memory is let go,
   * for the buffers of mergeSpilledRange. */
  Status spillForRanges(const std::vector<WideRuns*>& others, size_t ranges, std::vector<uint64_t>* cuts);
  /* After spillForRanges: the records of range `range` of `cuts`, least
   * (key, tag) first, to take(key, tag, cell), which returns false to stop;
   * each run is read from where the range begins in it (found through the
   * keys noted as the run was written) through its share of bufferBytes.
   * Reads only, so that several threads merge ranges apart at once.
   * ERR_READ when a run cannot be read. */
  Status mergeSpilledRange(
      const std::vector<uint64_t>& cuts, size_t range, size_t bufferBytes,
      const std::function<bool(uint64_t key, uint64_t tag, const unsigned char* cell)>& take) const;
  // The runs on disk that mergeSpilledRange reads, once spillForRanges ran.
  size_t runsToMerge() const { return runs_.size(); }

  uint64_t records() const { return records_; }
  uint64_t runsSpilled() const { return runsSpilled_; }
  /* The records that one run held at most in memory, and the runs one
   * merge reads at once: for tests that make it merge in rounds. */
  size_t runCapacity() const { return capacity_; }
  void setFanInForTesting(size_t fanIn) { fanIn_ = fanIn; }

 private:
  struct Run {
    std::shared_ptr<int> file;
    uint64_t offset = 0;
    uint64_t count = 0;
    // The key of every stride-th record of the run, from its first, so
    // that a key's place in it is found with few reads.
    std::shared_ptr<const std::vector<uint64_t>> index;
    uint64_t stride = 1;
  };
  void sortHeld();
  // The first sorted held record whose key is at least `key`.
  size_t lowerBound(uint64_t key);
  Status spill();
  // Every part's records to runs of this one on disk, at most fanIn_ of them.
  Status gatherRuns(const std::vector<WideRuns*>& parts, uint64_t mergeBytes);
  // The first record of `run` whose key is at least `key`.
  Status lowerBoundInRun(const Run& run, uint64_t key, uint64_t* at) const;
  // The held record `index` in (key, tag) order, once sorted.
  const unsigned char* sortedAt(size_t index) { return arranged_ ? heldAt(index) : heldAt(order_[index].second); }
  Status mergeRuns(const std::vector<Run>& runs, size_t bufferBytes,
                   const std::function<bool(const unsigned char* record)>& take) const;

  size_t cellBytes_;
  size_t recordBytes_;
  size_t blockShift_;  // a block of held_ holds 2^blockShift_ records, so that a record's place takes no division
  size_t perBlock_;
  uint64_t memoryBytes_;
  SpillFolder* folder_;
  size_t capacity_;  // records held before a spill
  size_t fanIn_;
  unsigned char* heldAt(size_t index) {
    return held_[index >> blockShift_].get() + (index & (perBlock_ - 1)) * recordBytes_;
  }
  std::vector<std::unique_ptr<unsigned char[]>> held_;
  std::vector<std::pair<uint64_t, uint32_t>> order_;  // (key, index) of the held records
  size_t count_ = 0;
  bool sorted_ = false;    // order_ holds the records held, sorted
  bool arranged_ = false;  // the records held are in their order, order_ let go
  std::vector<Run> runs_;
  std::shared_ptr<int> file_;  // runs are appended to it
  uint64_t fileEnd_ = 0;
  uint64_t records_ = 0;
  uint64_t runsSpilled_ = 0;
};

}  // namespace holap

#endif
