#include "writing.h"

#include <string.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "errors.h"
#include "scan/scanApi.h"

namespace holap_python {

void requireSoundShape(const holap::CubeShape& shape) {
  holap::Status shaped = holap::checkShape(shape);
  if (!shaped.ok()) throw BindingError(ErrorKind::kInput, "invalid cube shape: " + shaped.message);
}

namespace {

void check(const holap::Status& status, const std::string& path) {
  if (status.ok()) return;
  ErrorKind kind = status.code == ERR_NOMEM ? ErrorKind::kGeneral : ErrorKind::kFile;
  throw BindingError(kind, path + ": " + status.message, 0, path);
}

// A chunk is gathered into its dense layout when that layout is at most
// this many bytes, or at most twice the cells of the array that the fullest
// chunk covers; a chunk that sticks out of the cube further is gathered as
// its cells inside the cube only, so that no thread holds more than those.
constexpr uint64_t kLayoutBytes = uint64_t{4} << 20;

// A range of chunks is aimed at an eighth of a thread's share of the
// cells' bytes, between these bounds: ranges enough that every thread has several, few
// enough that laying them out is no work.
constexpr uint64_t kMinRangeBytes = uint64_t{1} << 20;
constexpr uint64_t kMaxRangeBytes = uint64_t{8} << 20;
constexpr uint64_t kRangesPerThread = 8;
// Encoded ranges waiting to be laid out, per thread: enough that no thread
// waits for the one that lays them out, few enough to bound the memory.
constexpr size_t kSlotsPerThread = 2;
// At most this many threads when the caller leaves the count to holap.
constexpr int kMostWriteThreads = 8;
// At most this many however many are asked for: each holds a chunk and
// two ranges, so that the memory stays bounded.
constexpr int kMostAskedThreads = 64;

template <typename T>
T byteSwapped(T value) {
  if constexpr (sizeof(T) == 1) {
    return value;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(value)));
  } else {
    return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)));
  }
}

// Casts one row of `count` values of type T, `stride` bytes apart, into
// cells of `Cell` bytes one after another at `cells`, least significant
// byte first. Returns false when a value does not fit the cell (0 to
// 2^(8 Cell) - 1 for cells of 1 to 3 bytes, any int32 for 4), adding the
// row's non-zero cells to `*stored` otherwise.
template <typename T, int Cell, bool Swap, bool Bool>
bool castRow(const unsigned char* source, int64_t stride, int64_t count, unsigned char* cells, size_t* stored) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "cells are laid out as the host's little-endian words");
  constexpr int64_t kLow = Cell == 4 ? INT32_MIN : 0;
  constexpr int64_t kHigh = Cell == 4 ? INT32_MAX : (int64_t{1} << (8 * Cell)) - 1;
  size_t nonZero = 0;
  bool fits = true;
  auto cast = [&](int64_t step) {
    for (int64_t j = 0; j < count; j++) {
      T value;
      memcpy(&value, source + j * step, sizeof(T));
      if constexpr (Swap) value = byteSwapped(value);
      if constexpr (Bool) value = value != 0;
      if constexpr (std::is_signed_v<T>) {
        fits &= static_cast<int64_t>(value) >= kLow && static_cast<int64_t>(value) <= kHigh;
      } else {
        fits &= static_cast<uint64_t>(value) <= static_cast<uint64_t>(kHigh);
      }
      const uint32_t bits = static_cast<uint32_t>(value);
      memcpy(cells + j * Cell, &bits, Cell);
      nonZero += bits != 0;
    }
  };
  if (stride == static_cast<int64_t>(sizeof(T)))
    cast(sizeof(T));  // the usual row, contiguous: a constant step
  else
    cast(stride);
  *stored += nonZero;
  return fits;
}

// Whether the cell is all zero bytes: the usual widths as one word.
inline bool isZeroCell(const unsigned char* cell, int32_t cellSize) {
  auto word = [cell](auto zero) {
    memcpy(&zero, cell, sizeof zero);
    return zero == 0;
  };
  switch (cellSize) {
    case 1:
      return *cell == 0;
    case 2:
      return word(uint16_t{0});
    case 4:
      return word(uint32_t{0});
    case 8:
      return word(uint64_t{0});
    default:
      return holap::isAllZero(cell, cellSize);
  }
}

// The offsets of the non-zero cells among `count` cells of sizeof(W)
// bytes, into `offsets`, which has room for one more than there are:
// without a branch, as a chunk of mixed cells would mispredict one a cell.
template <typename W>
void listStored(const unsigned char* cells, uint64_t count, uint32_t* offsets) {
  size_t k = 0;
  for (uint64_t offset = 0; offset < count; offset++) {
    W word;
    memcpy(&word, cells + offset * sizeof(W), sizeof(W));
    offsets[k] = static_cast<uint32_t>(offset);
    k += word != 0;
  }
}

// Raw cells, copied as they are.
bool copyRow(const unsigned char* source, int64_t stride, int64_t count, unsigned char* cells, int32_t cellSize,
             size_t* stored) {
  for (int64_t j = 0; j < count; j++) {
    memcpy(cells + j * cellSize, source + j * stride, static_cast<size_t>(cellSize));
    *stored += !isZeroCell(cells + j * cellSize, cellSize);
  }
  return true;
}

using CastRow = bool (*)(const unsigned char*, int64_t, int64_t, unsigned char*, size_t*);

template <typename T, int Cell>
CastRow castFor(bool swapped, bool isBool) {
  if (isBool) return &castRow<T, Cell, false, true>;
  return swapped ? &castRow<T, Cell, true, false> : &castRow<T, Cell, false, false>;
}

template <typename T>
CastRow castToCells(int32_t cellSize, bool swapped, bool isBool) {
  switch (cellSize) {
    case 1:
      return castFor<T, 1>(swapped, isBool);
    case 2:
      return castFor<T, 2>(swapped, isBool);
    case 3:
      return castFor<T, 3>(swapped, isBool);
    default:
      return castFor<T, 4>(swapped, isBool);
  }
}

// The cast of an array's integers into cells, or null for raw cells.
CastRow castOf(const DenseArray& array, int32_t cellSize) {
  const bool isBool = array.kind == DenseArray::kBool;
  const bool isSigned = array.kind == DenseArray::kSigned;
  switch (array.itemSize) {
    case 1:
      return isSigned ? castToCells<int8_t>(cellSize, false, false) : castToCells<uint8_t>(cellSize, false, isBool);
    case 2:
      return isSigned ? castToCells<int16_t>(cellSize, array.swapped, false)
                      : castToCells<uint16_t>(cellSize, array.swapped, false);
    case 4:
      return isSigned ? castToCells<int32_t>(cellSize, array.swapped, false)
                      : castToCells<uint32_t>(cellSize, array.swapped, false);
    default:
      return isSigned ? castToCells<int64_t>(cellSize, array.swapped, false)
                      : castToCells<uint64_t>(cellSize, array.swapped, false);
  }
}

// Where the chunks lie in the array, and how one is gathered from it.
struct DenseLayout {
  size_t n = 0;
  int32_t cellSize = 0;
  std::vector<int64_t> size, extentOf, chunksAlong, offsetStride;
  uint64_t cellsPerChunk = 0;
  uint64_t totalChunks = 0;
  uint64_t fullestCells = 0;  // the cells of the array in chunk 0, the fullest
  bool inLayout = true;       // chunks gathered into their dense layout, else as their cells inside the cube
};

DenseLayout layoutOf(const holap::CubeShape& shape) {
  DenseLayout layout;
  const size_t n = layout.n = shape.dimensionSizes.size();
  layout.cellSize = shape.cellSize;
  layout.size.resize(n);
  layout.extentOf.resize(n);
  layout.chunksAlong.resize(n);
  layout.offsetStride.resize(n);
  layout.totalChunks = 1;
  layout.fullestCells = 1;
  for (size_t d = 0; d < n; d++) {
    layout.size[d] = shape.dimensionSizes[d];
    layout.extentOf[d] = shape.chunkSizes[d];
    layout.chunksAlong[d] = (layout.size[d] + layout.extentOf[d] - 1) / layout.extentOf[d];
    layout.totalChunks *= static_cast<uint64_t>(layout.chunksAlong[d]);
    layout.fullestCells *= static_cast<uint64_t>(std::min(layout.size[d], layout.extentOf[d]));
  }
  layout.offsetStride[n - 1] = 1;
  for (size_t d = n - 1; d-- > 0;) layout.offsetStride[d] = layout.offsetStride[d + 1] * layout.extentOf[d + 1];
  layout.cellsPerChunk = static_cast<uint64_t>(layout.offsetStride[0] * layout.extentOf[0]);
  const uint64_t cellSize = static_cast<uint64_t>(shape.cellSize);
  layout.inLayout = layout.cellsPerChunk * cellSize <= kLayoutBytes || layout.cellsPerChunk <= 2 * layout.fullestCells;
  return layout;
}

// Why a range stopped short.
enum class Stop { kNone, kOutside, kStatus, kNoMemory };

// Gathers chunks from the array and encodes them into a batch: one per thread.
class ChunkGathering {
 public:
  ChunkGathering(const DenseLayout& layout, const DenseArray& array)
      : layout_(layout),
        array_(array),
        cast_(array.kind == DenseArray::kRaw ? nullptr : castOf(array, layout.cellSize)) {
    const size_t n = layout.n;
    chunkAt_.resize(n);
    origin_.resize(n);
    extent_.resize(n);
    within_.resize(n);
    const uint64_t cells = layout.inLayout ? layout.cellsPerChunk : layout.fullestCells;
    cells_.resize(cells * static_cast<uint64_t>(layout.cellSize));
  }

  // Chunks [first, end) into `batch`, which is finished.
  Stop gather(uint64_t first, uint64_t end, holap::ChunkBatch* batch, holap::Status* status) {
    for (uint64_t chunk = first; chunk < end; chunk++) {
      size_t stored = 0;
      if (!gatherChunk(chunk, &stored)) return Stop::kOutside;
      if (stored == 0) continue;
      *status = layout_.inLayout ? addInLayout(chunk, stored, batch) : addCells(chunk, batch);
      if (!status->ok()) return Stop::kStatus;
    }
    *status = batch->finish();
    return status->ok() ? Stop::kNone : Stop::kStatus;
  }

 private:
  // Casts the chunk's cells from the array into cells_, row by row along
  // the last dimension: in the chunk's dense layout (zero where it sticks
  // out of the cube), or one row after another. False when a value does not fit.
  bool gatherChunk(uint64_t chunk, size_t* stored) {
    const size_t n = layout_.n;
    const int32_t cellSize = layout_.cellSize;
    uint64_t rest = chunk;
    bool edge = false;
    inCube_ = 1;
    for (size_t d = n; d-- > 0;) {
      chunkAt_[d] = static_cast<int64_t>(rest % static_cast<uint64_t>(layout_.chunksAlong[d]));
      rest /= static_cast<uint64_t>(layout_.chunksAlong[d]);
      origin_[d] = chunkAt_[d] * layout_.extentOf[d];
      extent_[d] = std::min(layout_.extentOf[d], layout_.size[d] - origin_[d]);
      edge |= extent_[d] < layout_.extentOf[d];
      within_[d] = 0;
      inCube_ *= static_cast<uint64_t>(extent_[d]);
    }
    if (edge && layout_.inLayout) std::fill(cells_.begin(), cells_.end(), 0);
    const int64_t rowLength = extent_[n - 1];
    const int64_t rowStride = array_.strides[n - 1];
    int64_t next = 0;  // where the next row goes when the cells are gathered row after row
    for (;;) {
      const unsigned char* row = array_.data + origin_[n - 1] * rowStride;
      int64_t offset = 0;
      for (size_t d = 0; d + 1 < n; d++) {
        row += (origin_[d] + within_[d]) * array_.strides[d];
        offset += within_[d] * layout_.offsetStride[d];
      }
      unsigned char* cells = cells_.data() + (layout_.inLayout ? offset : next) * cellSize;
      next += rowLength;
      const bool fits = cast_ ? cast_(row, rowStride, rowLength, cells, stored)
                              : copyRow(row, rowStride, rowLength, cells, cellSize, stored);
      if (!fits) return false;
      size_t d = n - 1;
      while (d-- > 0 && ++within_[d] == extent_[d]) within_[d] = 0;
      if (d == SIZE_MAX) return true;  // every row of the chunk
    }
  }

  bool isZero(const unsigned char* cell) const { return isZeroCell(cell, layout_.cellSize); }

  holap::Status addInLayout(uint64_t chunk, size_t stored, holap::ChunkBatch* batch) {
    // A chunk whose every cell is stored is most likely dense, which needs
    // no list; else the stored cells are listed here, where their cells'
    // width is known.
    if (stored == inCube_) return batch->addChunk(chunk, cells_.data(), stored, nullptr);
    offsets_.resize(stored + 1);  // the list's writes run one past its last cell
    const unsigned char* cells = cells_.data();
    const uint64_t count = layout_.cellsPerChunk;
    switch (layout_.cellSize) {
      case 1:
        listStored<uint8_t>(cells, count, offsets_.data());
        break;
      case 2:
        listStored<uint16_t>(cells, count, offsets_.data());
        break;
      case 4:
        listStored<uint32_t>(cells, count, offsets_.data());
        break;
      case 8:
        listStored<uint64_t>(cells, count, offsets_.data());
        break;
      default:
        for (uint64_t offset = 0, k = 0; offset < count; offset++)
          if (!isZero(cells + offset * layout_.cellSize)) offsets_[k++] = static_cast<uint32_t>(offset);
    }
    return batch->addChunk(chunk, cells_.data(), stored, offsets_.data());
  }

  // The chunk's cells, gathered row after row, as offsets and values.
  holap::Status addCells(uint64_t chunk, holap::ChunkBatch* batch) {
    const size_t n = layout_.n;
    const size_t cellSize = static_cast<size_t>(layout_.cellSize);
    offsets_.clear();
    values_.clear();
    std::fill(within_.begin(), within_.end(), 0);
    const unsigned char* cell = cells_.data();
    for (;;) {
      int64_t offset = 0;
      for (size_t d = 0; d + 1 < n; d++) offset += within_[d] * layout_.offsetStride[d];
      for (int64_t j = 0; j < extent_[n - 1]; j++, cell += cellSize) {
        if (isZero(cell)) continue;
        offsets_.push_back(static_cast<uint32_t>(offset + j));
        values_.insert(values_.end(), cell, cell + cellSize);
      }
      size_t d = n - 1;
      while (d-- > 0 && ++within_[d] == extent_[d]) within_[d] = 0;
      if (d == SIZE_MAX) break;
    }
    return batch->addChunkCells(chunk, offsets_.data(), values_.data(), offsets_.size());
  }

  const DenseLayout& layout_;
  const DenseArray& array_;
  CastRow cast_;
  std::vector<int64_t> chunkAt_, origin_, extent_, within_;
  uint64_t inCube_ = 0;               // cells of the gathered chunk inside the cube
  std::vector<unsigned char> cells_;  // the gathered chunk's cells
  std::vector<uint32_t> offsets_;
  std::vector<unsigned char> values_;
};

// One range's encoded chunks, from the thread that encoded it to the one that lays it out.
struct RangeSlot {
  explicit RangeSlot(const holap::CubeShape& shape) : batch(shape) {}
  holap::ChunkBatch batch;
  holap::Status status;
  Stop stop = Stop::kNone;
  size_t range = 0;  // the range it holds, once ready
  bool ready = false;
  std::condition_variable changed;  // ready, laid out, or the writing stopped
};

// Encodes ranges of chunks on several threads and lays them out, in chunk
// order, through one writer: the file is the same whatever the thread count.
class DenseWriting {
 public:
  DenseWriting(const holap::CubeShape& shape, const DenseArray& array, int threads)
      : shape_(shape), layout_(layoutOf(shape)), array_(array) {
    const uint64_t chunkBytes = std::max<uint64_t>(1, layout_.fullestCells * static_cast<uint64_t>(shape.cellSize));
    uint64_t arrayBytes = static_cast<uint64_t>(shape.cellSize);
    for (int64_t size : layout_.size) arrayBytes *= static_cast<uint64_t>(size);
    const int most = threads > 0 ? std::min(threads, kMostAskedThreads)
                                 : std::min<int>(kMostWriteThreads, std::max(1u, std::thread::hardware_concurrency()));
    const uint64_t rangeBytes = std::clamp<uint64_t>(arrayBytes / (static_cast<uint64_t>(most) * kRangesPerThread),
                                                     kMinRangeBytes, kMaxRangeBytes);
    chunksPerRange_ = std::max<uint64_t>(1, rangeBytes / chunkBytes);
    ranges_ = static_cast<size_t>((layout_.totalChunks + chunksPerRange_ - 1) / chunksPerRange_);
    threads_ = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(most), ranges_));
    const size_t slots = std::min(ranges_, static_cast<size_t>(threads_) * kSlotsPerThread);
    for (size_t s = 0; s < slots; s++) slots_.push_back(std::make_unique<RangeSlot>(shape));
  }

  // False when a value does not fit its cell; nothing is written then.
  bool write(const std::string& path) {
    holap::SortedCubeWriter writer(shape_);
    check(writer.open(path), path);
    std::vector<std::thread> workers;
    for (int t = 0; threads_ > 1 && t < threads_; t++) {
      try {
        workers.emplace_back(&DenseWriting::work, this);
      } catch (const std::system_error&) {
        break;  // those running share the ranges
      }
    }
    std::unique_ptr<ChunkGathering> own;
    Stop stop = Stop::kNone;
    holap::Status failed;
    for (size_t r = 0; r < ranges_ && stop == Stop::kNone; r++) {
      RangeSlot& slot = *slots_[r % slots_.size()];
      if (workers.empty()) {
        encode(r, slot, own);  // no other thread: this one does it all
      } else {
        std::unique_lock<std::mutex> lock(mutex_);
        slot.changed.wait(lock, [&] { return slot.ready && slot.range == r; });
      }
      stop = slot.stop;
      failed = slot.status;
      if (stop == Stop::kNone) {
        failed = writer.add(slot.batch);
        if (!failed.ok()) stop = Stop::kStatus;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      slot.batch.clear();
      slot.ready = false;
      laidOut_ = r + 1;
      slot.changed.notify_all();  // the thread that waits for room in it
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      for (const std::unique_ptr<RangeSlot>& slot : slots_) slot->changed.notify_all();
    }
    for (std::thread& worker : workers) worker.join();
    if (stop != Stop::kNone) writer.discard();
    if (stop == Stop::kOutside) return false;
    if (stop == Stop::kNoMemory) throw BindingError(ErrorKind::kGeneral, "out of memory");
    check(failed, path);
    check(writer.commit(), path);
    return true;
  }

 private:
  // A thread that encodes ranges, in order, while there is room for them.
  void work() {
    std::unique_ptr<ChunkGathering> gathering;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && next_ < ranges_) {
      size_t r = next_++;
      RangeSlot& slot = *slots_[r % slots_.size()];
      slot.changed.wait(lock, [&] { return stop_ || (r < laidOut_ + slots_.size() && !slot.ready); });
      if (stop_) return;
      lock.unlock();
      encode(r, slot, gathering);
      lock.lock();
      slot.range = r;
      slot.ready = true;
      slot.changed.notify_all();
    }
  }

  // Gathers and encodes range r into `slot`; `gathering` is the calling thread's, made when first needed.
  void encode(size_t r, RangeSlot& slot, std::unique_ptr<ChunkGathering>& gathering) {
    slot.status = holap::Status{};
    try {
      if (!gathering) gathering = std::make_unique<ChunkGathering>(layout_, array_);
      const uint64_t first = r * chunksPerRange_;
      const uint64_t end = std::min(layout_.totalChunks, first + chunksPerRange_);
      slot.stop = gathering->gather(first, end, &slot.batch, &slot.status);
    } catch (const std::bad_alloc&) {
      slot.stop = Stop::kNoMemory;
      gathering.reset();
    }
  }

  const holap::CubeShape& shape_;
  const DenseLayout layout_;
  const DenseArray& array_;
  uint64_t chunksPerRange_ = 1;
  size_t ranges_ = 0;
  int threads_ = 1;
  std::vector<std::unique_ptr<RangeSlot>> slots_;

  // Guards the slots' state; a slot's `changed` wakes the threads that wait on it.
  std::mutex mutex_;
  size_t next_ = 0;  // the next range to encode
  size_t laidOut_ = 0;
  bool stop_ = false;
};

}  // namespace

bool writeDense(const std::string& path, const holap::CubeShape& shape, const DenseArray& array, int threads) {
  requireSoundShape(shape);
  return DenseWriting(shape, array, threads).write(path);
}

SortedCells::SortedCells(std::string path, holap::CubeShape shape) : path_(std::move(path)), writer_(shape) {
  requireSoundShape(shape);
  keySpace_ = 1;
  for (size_t d = 0; d < shape.dimensionSizes.size(); d++) {
    const uint64_t extent = static_cast<uint64_t>(shape.chunkSizes[d]);
    keySpace_ *= (static_cast<uint64_t>(shape.dimensionSizes[d]) + extent - 1) / extent * extent;
  }
  check(writer_.open(path_), path_);
}

void SortedCells::add(const uint64_t* keys, const unsigned char* values, size_t count) {
  if (count > 0 && keys[count - 1] >= keySpace_)
    throw BindingError(ErrorKind::kCoordinate, "a cell lies outside the cube");
  check(writer_.add(keys, values, count), path_);
}

void SortedCells::commit() { check(writer_.commit(), path_); }

}  // namespace holap_python
