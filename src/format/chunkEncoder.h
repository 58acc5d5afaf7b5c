/* The chunk encoder: chooses each chunk's encoding (dense, mixed or
 * sparse, the smallest) and lays its payload out byte by byte, as the
 * decoder (chunkDecoder.h) reads it. The writer decides which chunks come in
 * which order and where they go; the bytes of a payload are made here. */
#ifndef HOLAP_CHUNK_ENCODER_H
#define HOLAP_CHUNK_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "format/holapFormat.h"
#include "format/holapGrid.h"
#include "util/holapStatus.h"

namespace holap {

// A chunk's stored cells, none of them zero, by ascending offset: their
// values one after another, or in place in the chunk's dense layout.
struct ChunkCells {
  const uint32_t* offsets = nullptr;
  size_t count = 0;
  const unsigned char* values = nullptr;
  bool inLayout = false;  // cell i's value at offsets[i] * cellSize of `values`, not at i * cellSize

  const unsigned char* value(size_t i, size_t cellSize) const {
    return values + (inLayout ? offsets[i] : i) * cellSize;
  }
};

// Chooses each chunk's encoding and lays out its payload.
class ChunkEncoder {
 public:
  explicit ChunkEncoder(const CubeGrid& g);

  // Whether a chunk of `n` stored cells is encoded dense with no mixed
  // layout to plan, as encode() would find; `*denseSize` is its payload's size.
  bool plainlyDense(uint64_t chunk, int64_t n, int64_t* denseSize) const;

  // Encodes one chunk's cells (ascending offsets, none zero). Fails when no
  // encoding fits a chunk entry.
  Status encode(uint64_t chunk, const ChunkCells& cells);

  uint8_t encoding() const { return encoding_; }
  const unsigned char* payload() const { return payload_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(size_); }

 private:
  // Every stored cell costs at least cellSize bytes in a mixed chunk, so
  // the search for a presence bitmap is skipped when it cannot beat `best`.
  bool mixedMayPay(int64_t n, int64_t best) const { return bitmapBytes_ + n * cellSize_ < best; }

  // The in-chunk offset of the chunk's last cell inside the cube: a dense
  // payload must reach it and need not go further.
  int64_t lastValidOffset(uint64_t chunk) const;

  // The sparse entries of all `cells` from `p` on; the usual widths (keys
  // of 2 bytes, cells of 4 one after another) in a loop of their own.
  void putSparseEntries(unsigned char* p, const ChunkCells& cells) const;

  unsigned char* putSparseEntry(unsigned char* p, const ChunkCells& cells, size_t i) const;

  // Whether a plan with `inCore` cells left in the core cannot beat `best`:
  // dropping values only takes cells out of the core, and every core cell
  // saves at most the key width.
  bool cannotPay(size_t inCore, size_t n, int64_t best) const {
    return bitmapBytes_ + static_cast<int64_t>(n) * entrySize_ - int64_t{keyWidth_} * static_cast<int64_t>(inCore) >=
           best;
  }

  // Whether the first sweep gives up before it keeps a value, as most
  // sparse chunks' sweeps do: no slice is dense enough to keep, and value
  // after value is dropped until the plan is hopeless. While every value
  // judged is dropped, a cell leaves the core with the first of its values
  // to be judged, so the core cells of a value at its turn are the cells
  // whose values all take their turns no earlier. Following the sweep on
  // those counts takes one pass over the cells instead of the drops; false
  // when the sweep would keep a value, and the full plan is to decide.
  bool firstSweepGivesUp(size_t n, int64_t best);

  // Looks for a presence bitmap that makes the mixed payload smaller than
  // `best` and returns that size, or INT64_MAX when it finds none. It starts
  // from every value that has a cell (the bounding grid, all cells in the
  // dense core) and drops values while that pays: a dropped value takes one
  // slice out of the core, whose empty cells then cost nothing, and moves
  // the slice's cells to sparse entries, each key-width bytes dearer. Values
  // with the fewest cells are dropped anyway while a dimension has more than
  // MAX_MIXED_VALUES present.
  //
  // The planner works over slots, one per (dimension, value) that holds a
  // cell, never over the bitmap's bits: a chunk extent of 2^28 with a few
  // cells costs what the cells cost.
  int64_t planMixed(const ChunkCells& cells, int64_t best);

  // Numbers the values that hold a cell, dimension by dimension in
  // increasing order (slotValue_), and counts the cells of each slot
  // (counts_). Dimension by dimension, from d * n on, columns_ holds each
  // cell's slot, or for a tabled dimension its value, whose slot the table
  // gives (slotOfValue_ from tableBase_[d] on). The cells ascend by offset,
  // so their values in the first dimension never decrease and are numbered
  // as they come. Another dimension whose extent is small beside the cell
  // count is tabled; a wider one is numbered through its sorted values, so
  // that the cost follows the cells.
  void numberValues(const ChunkCells& cells);

  // Each cell's value along dimension d, into `column`: shifts and masks
  // where the extents are powers of two.
  void valuesAlong(int d, const ChunkCells& cells, uint32_t* column) const;

  // Each cell's slot along each dimension, into positions_ (cell by cell).
  void finishSlots();

  // Takes the value of `slot` (of dimension d) out of the core.
  void dropSlot(int d, uint32_t slot);

  void layOutMixed(const ChunkCells& cells);

  const CubeGrid& g_;
  int dimensions_;
  int32_t cellSize_;
  int keyWidth_;
  int entrySize_;
  std::vector<uint64_t> valueBase_;  // first bit of each dimension's run
  int64_t valueBits_ = 0;            // S, the bits of the presence bitmap
  int64_t bitmapBytes_ = 0;

  uint8_t encoding_ = CHUNK_DENSE;
  int64_t size_ = 0;
  std::vector<unsigned char> payload_;

  // The mixed layout being planned, over the slots: the (dimension, value)
  // pairs that hold a cell, numbered dimension by dimension.
  std::vector<detail::FastDivisor> byStride_;  // per dimension: by the cells of a step along it
  std::vector<int> strideShift_;               // log2 of those cells, or -1 when they are no power of two
  std::vector<uint32_t> columns_;              // per dimension and cell: see numberValues
  std::vector<uint32_t> positions_;            // per cell and dimension: the cell's slot
  std::vector<size_t> slotBase_;               // first slot of each dimension, and the slot count
  std::vector<uint32_t> slotValue_;            // the value of each slot
  std::vector<uint8_t> tabled_;                // per dimension: whether its values are numbered through a table
  std::vector<size_t> tableBase_;              // where each tabled dimension's values begin in slotOfValue_
  std::vector<uint32_t> slotOfValue_;
  std::vector<uint32_t> sortedValues_;
  std::vector<uint32_t> counts_;  // core cells of each slice
  std::vector<size_t> sliceStart_;
  std::vector<uint32_t> sliceCells_;
  std::vector<size_t> cursor_;
  std::vector<uint8_t> present_;
  std::vector<uint8_t> inCore_;
  std::vector<int64_t> presentCount_;
  std::vector<std::vector<uint32_t>> presentValues_;  // per dimension: its present slots, in value order
  struct Candidate {
    double density;  // the slice's core cells over its size
    int d;
    uint32_t slot;
  };
  std::vector<Candidate> candidates_;
  std::vector<uint32_t> turnOf_;     // per slot: its turn in the first sweep
  std::vector<uint32_t> leaving_;    // per turn: the cells that leave the core then, were every value dropped
  std::vector<int64_t> sweepCount_;  // present values per dimension, as the first sweep is followed
  std::vector<uint32_t> firstTurn_;  // per cell: the first turn among its values
  std::vector<uint32_t> turnOfValue_;
  size_t inCoreCount_ = 0;
  int64_t core_ = 0;
  std::vector<int64_t> rank_;
  std::vector<int64_t> coreStride_;
};

}  // namespace holap

#endif
