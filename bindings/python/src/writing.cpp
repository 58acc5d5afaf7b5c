#include "writing.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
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

// Encodes one range after another into batches: one per thread.
class RangeEncoder {
 public:
  virtual ~RangeEncoder() = default;
  // Range r into `batch`, which is finished.
  virtual Stop encode(size_t r, holap::ChunkBatch* batch, holap::Status* status) = 0;
};

// Encodes ranges of chunks on several threads and lays them out, in chunk
// order, through one writer: the file is the same whatever the thread
// count. Both holap.write and holap.write_cells write through it.
class RangeWriting {
 public:
  using MakeEncoder = std::function<std::unique_ptr<RangeEncoder>()>;

  RangeWriting(const holap::CubeShape& shape, size_t ranges, int threads, MakeEncoder make)
      : ranges_(ranges), make_(std::move(make)) {
    threads_ = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(std::max(1, threads)), ranges_));
    const size_t slots = std::max<size_t>(1, std::min(ranges_, static_cast<size_t>(threads_) * kSlotsPerThread));
    for (size_t s = 0; s < slots; s++) slots_.push_back(std::make_unique<RangeSlot>(shape));
  }

  // Lays out every range through `writer`; the first that stopped short
  // stops the writing, its number in *stoppedAt and why in *failed.
  Stop write(holap::SortedCubeWriter& writer, holap::Status* failed, size_t* stoppedAt) {
    std::vector<std::thread> workers;
    for (int t = 0; threads_ > 1 && t < threads_; t++) {
      try {
        workers.emplace_back(&RangeWriting::work, this);
      } catch (const std::system_error&) {
        break;  // those running share the ranges
      }
    }
    std::unique_ptr<RangeEncoder> own;
    Stop stop = Stop::kNone;
    for (size_t r = 0; r < ranges_ && stop == Stop::kNone; r++) {
      RangeSlot& slot = *slots_[r % slots_.size()];
      if (workers.empty()) {
        encode(r, slot, own);  // no other thread: this one does it all
      } else {
        std::unique_lock<std::mutex> lock(mutex_);
        slot.changed.wait(lock, [&] { return slot.ready && slot.range == r; });
      }
      stop = slot.stop;
      *failed = slot.status;
      *stoppedAt = r;
      if (stop == Stop::kNone) {
        *failed = writer.add(slot.batch);
        if (!failed->ok()) stop = Stop::kStatus;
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
    return stop;
  }

 private:
  // A thread that encodes ranges, in order, while there is room for them.
  void work() {
    std::unique_ptr<RangeEncoder> encoder;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && next_ < ranges_) {
      size_t r = next_++;
      RangeSlot& slot = *slots_[r % slots_.size()];
      slot.changed.wait(lock, [&] { return stop_ || (r < laidOut_ + slots_.size() && !slot.ready); });
      if (stop_) return;
      lock.unlock();
      encode(r, slot, encoder);
      lock.lock();
      slot.range = r;
      slot.ready = true;
      slot.changed.notify_all();
    }
  }

  // Encodes range r into `slot`; `encoder` is the calling thread's, made when first needed.
  void encode(size_t r, RangeSlot& slot, std::unique_ptr<RangeEncoder>& encoder) {
    slot.status = holap::Status{};
    try {
      if (!encoder) encoder = make_();
      slot.stop = encoder->encode(r, &slot.batch, &slot.status);
    } catch (const std::bad_alloc&) {
      slot.stop = Stop::kNoMemory;
      encoder.reset();
    }
  }

  size_t ranges_ = 0;
  int threads_ = 1;
  MakeEncoder make_;
  std::vector<std::unique_ptr<RangeSlot>> slots_;

  // Guards the slots' state; a slot's `changed` wakes the threads that wait on it.
  std::mutex mutex_;
  size_t next_ = 0;  // the next range to encode
  size_t laidOut_ = 0;
  bool stop_ = false;
};

// The threads to write on: `threads` when asked (at most kMostAskedThreads), else holap's choice.
int writeThreads(int threads) {
  return threads > 0 ? std::min(threads, kMostAskedThreads)
                     : std::min<int>(kMostWriteThreads, std::max(1u, std::thread::hardware_concurrency()));
}

// The chunks of the dense array gathered a range at a time.
class DenseEncoder : public RangeEncoder {
 public:
  DenseEncoder(const DenseLayout& layout, const DenseArray& array, uint64_t chunksPerRange)
      : gathering_(layout, array), totalChunks_(layout.totalChunks), chunksPerRange_(chunksPerRange) {}
  Stop encode(size_t r, holap::ChunkBatch* batch, holap::Status* status) override {
    const uint64_t first = r * chunksPerRange_;
    const uint64_t end = std::min(totalChunks_, first + chunksPerRange_);
    return gathering_.gather(first, end, batch, status);
  }

 private:
  ChunkGathering gathering_;
  uint64_t totalChunks_, chunksPerRange_;
};

}  // namespace

bool writeDense(const std::string& path, const holap::CubeShape& shape, const DenseArray& array, int threads) {
  requireSoundShape(shape);
  const DenseLayout layout = layoutOf(shape);
  const uint64_t chunkBytes = std::max<uint64_t>(1, layout.fullestCells * static_cast<uint64_t>(shape.cellSize));
  uint64_t arrayBytes = static_cast<uint64_t>(shape.cellSize);
  for (int64_t size : layout.size) arrayBytes *= static_cast<uint64_t>(size);
  const int most = writeThreads(threads);
  const uint64_t rangeBytes = std::clamp<uint64_t>(arrayBytes / (static_cast<uint64_t>(most) * kRangesPerThread),
                                                   kMinRangeBytes, kMaxRangeBytes);
  const uint64_t chunksPerRange = std::max<uint64_t>(1, rangeBytes / chunkBytes);
  const size_t ranges = static_cast<size_t>((layout.totalChunks + chunksPerRange - 1) / chunksPerRange);
  RangeWriting writing(shape, ranges, most,
                       [&] { return std::make_unique<DenseEncoder>(layout, array, chunksPerRange); });
  holap::SortedCubeWriter writer(shape);
  check(writer.open(path), path);
  holap::Status failed;
  size_t stoppedAt = 0;
  const Stop stop = writing.write(writer, &failed, &stoppedAt);
  if (stop != Stop::kNone) writer.discard();
  if (stop == Stop::kOutside) return false;
  if (stop == Stop::kNoMemory) throw BindingError(ErrorKind::kGeneral, "out of memory");
  check(failed, path);
  check(writer.commit(), path);
  return true;
}

namespace {

// Rows whose coordinates are read and keyed together.
constexpr size_t kKeyBlock = 4096;
// Rows of a range of write_cells' chunks: about a thread's eighth of the
// rows, within these bounds, and always whole chunks.
constexpr size_t kMinRangeRows = size_t{1} << 16;
constexpr size_t kMaxRangeRows = size_t{1} << 20;
// Fewer rows than this are keyed and sorted on one thread.
constexpr size_t kParallelRows = size_t{1} << 16;

// The rows' arrays, of 8 to 16 bytes a row, are as large as the rows are
// many: allocated in huge pages where the system gives them, their
// elements left unset until written, so that the pass does not wait on a
// page fault every 4 KiB nor on zeroing what it overwrites at once.
constexpr size_t kHugePage = size_t{2} << 20;

template <typename T>
struct RowsAllocator {
  using value_type = T;
  RowsAllocator() = default;
  template <typename U>
  explicit RowsAllocator(const RowsAllocator<U>&) {}
  T* allocate(size_t count) {
    size_t bytes = count * sizeof(T);
    if (bytes < 2 * kHugePage) return std::allocator<T>().allocate(count);
    bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = aligned_alloc(kHugePage, bytes);
    if (!memory) throw std::bad_alloc();
    madvise(memory, bytes, MADV_HUGEPAGE);  // a hint: without it, pages of 4 KiB
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t count) {
    if (count * sizeof(T) < 2 * kHugePage)
      std::allocator<T>().deallocate(memory, count);
    else
      free(memory);
  }
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const RowsAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const RowsAllocator<U>&) const {
    return false;
  }
};

template <typename T>
using RowsVector = std::vector<T, RowsAllocator<T>>;

// Runs fn(begin, end) over [0, count) split among at most `threads` threads.
template <typename Fn>
void parallelFor(size_t count, int threads, Fn fn, size_t grain = kParallelRows) {
  const size_t parts = count < grain ? 1 : std::min<size_t>(static_cast<size_t>(std::max(1, threads)), count);
  std::vector<std::thread> workers;
  const size_t each = (count + parts - 1) / std::max<size_t>(1, parts);
  size_t begin = each;
  for (size_t p = 1; p < parts && begin < count; p++, begin += each) {
    try {
      workers.emplace_back(fn, begin, std::min(count, begin + each));
    } catch (const std::system_error&) {
      fn(begin, std::min(count, begin + each));
    }
  }
  fn(0, std::min(count, each));
  for (std::thread& worker : workers) worker.join();
}

// Reads `count` rows of coordinates from row `first` into int32s, row after row.
// False when a coordinate lies outside 0 to sizes[d] - 1.
using ReadPoints = bool (*)(const DenseArray&, const int32_t*, size_t, size_t, size_t, int32_t*);

template <typename T, bool Swap>
bool readPoints(const DenseArray& points, const int32_t* sizes, size_t first, size_t count, size_t n, int32_t* out) {
  const int64_t rowStride = points.strides[0];
  const int64_t step = points.strides[1];
  bool inside = true;
  for (size_t i = 0; i < count; i++) {
    const unsigned char* row = points.data + static_cast<int64_t>(first + i) * rowStride;
    for (size_t d = 0; d < n; d++) {
      T value;
      memcpy(&value, row + static_cast<int64_t>(d) * step, sizeof(T));
      if constexpr (Swap) value = byteSwapped(value);
      if constexpr (std::is_signed_v<T>) inside &= value >= 0;
      inside &= static_cast<uint64_t>(value) < static_cast<uint64_t>(sizes[d]);
      out[i * n + d] = static_cast<int32_t>(value);
    }
  }
  return inside;
}

template <typename T>
ReadPoints readPointsOf(bool swapped) {
  return swapped ? &readPoints<T, true> : &readPoints<T, false>;
}

ReadPoints readPointsFor(const DenseArray& points) {
  const bool isSigned = points.kind == DenseArray::kSigned;
  switch (points.itemSize) {
    case 1:
      return isSigned ? readPointsOf<int8_t>(false) : readPointsOf<uint8_t>(false);
    case 2:
      return isSigned ? readPointsOf<int16_t>(points.swapped) : readPointsOf<uint16_t>(points.swapped);
    case 4:
      return isSigned ? readPointsOf<int32_t>(points.swapped) : readPointsOf<uint32_t>(points.swapped);
    default:
      return isSigned ? readPointsOf<int64_t>(points.swapped) : readPointsOf<uint64_t>(points.swapped);
  }
}

// The rows of one pass, in key order: their keys and, unless they are the
// rows 0 to count - 1 in order, their numbers.
struct PassRows {
  RowsVector<uint64_t> keys;
  RowsVector<uint64_t> rows;  // empty: row i is row i
  bool repeated = false;      // some cell is given on more than one row
  uint64_t row(size_t i) const { return rows.empty() ? i : rows[i]; }
};

struct KeyedRow {
  uint64_t key;
  uint64_t row;
  bool operator<(const KeyedRow& other) const { return key != other.key ? key < other.key : row < other.row; }
};

// Sorts the pass's rows by key, a cell's rows in the order given: by key
// and row, which is that order, in parts on several threads merged in pairs.
void sortRows(PassRows* pass, int threads) {
  const size_t count = pass->keys.size();
  RowsVector<KeyedRow> keyed(count);
  for (size_t i = 0; i < count; i++) keyed[i] = {pass->keys[i], pass->row(i)};
  size_t parts = count < kParallelRows ? 1 : static_cast<size_t>(std::max(1, threads));
  std::vector<size_t> bounds;
  for (size_t p = 0; p <= parts; p++) bounds.push_back(count * p / parts);
  parallelFor(parts * kParallelRows, static_cast<int>(parts), [&](size_t begin, size_t end) {
    for (size_t p = begin / kParallelRows; p < end / kParallelRows; p++)
      std::sort(keyed.begin() + static_cast<ptrdiff_t>(bounds[p]),
                keyed.begin() + static_cast<ptrdiff_t>(bounds[p + 1]));
  });
  while (bounds.size() > 2) {
    std::vector<size_t> merged;
    std::vector<std::thread> workers;
    for (size_t p = 0; p + 2 < bounds.size(); p += 2) {
      auto first = keyed.begin();
      const ptrdiff_t low = static_cast<ptrdiff_t>(bounds[p]);
      const ptrdiff_t middle = static_cast<ptrdiff_t>(bounds[p + 1]);
      const ptrdiff_t high = static_cast<ptrdiff_t>(bounds[p + 2]);
      auto merge = [first, low, middle, high] { std::inplace_merge(first + low, first + middle, first + high); };
      try {
        workers.emplace_back(merge);
      } catch (const std::system_error&) {
        merge();
      }
      merged.push_back(bounds[p]);
    }
    if (bounds.size() % 2 == 0) merged.push_back(bounds[bounds.size() - 2]);  // an odd part out waits a round
    merged.push_back(count);
    for (std::thread& worker : workers) worker.join();
    bounds = std::move(merged);
  }
  pass->rows.resize(count);
  for (size_t i = 0; i < count; i++) {
    pass->keys[i] = keyed[i].key;
    pass->rows[i] = keyed[i].row;
  }
}

// Sorts the pass's rows as sortRows does, by chunk first: the rows counted
// per chunk and moved there, keeping their order, on several threads; then
// the rows of each chunk sorted by key and row only where they are out of
// order. Rows given in row-major order, the usual order of coordinates, are
// so in chunk order after the first step alone. False, with nothing done,
// when the chunks are too many for their counts to cost less than the rows.
bool sortByChunks(PassRows* pass, int threads, uint64_t cellsPerChunk, uint64_t totalChunks) {
  const size_t count = pass->keys.size();
  const size_t parts = count < kParallelRows ? 1 : static_cast<size_t>(std::max(1, threads));
  if (totalChunks * parts > std::max<size_t>(count, kParallelRows)) return false;
  const size_t chunks = static_cast<size_t>(totalChunks);
  std::vector<uint64_t> at(parts * chunks, 0);  // part p's next place for chunk c: at[p * chunks + c]
  const size_t each = (count + parts - 1) / parts;
  auto eachPart = [&](auto fn) {
    parallelFor(
        parts, static_cast<int>(parts),
        [&](size_t begin, size_t end) {
          for (size_t p = begin; p < end; p++) fn(p, std::min(count, p * each), std::min(count, (p + 1) * each));
        },
        1);
  };
  eachPart([&](size_t p, size_t begin, size_t end) {
    uint64_t* counts = at.data() + p * chunks;
    for (size_t i = begin; i < end; i++) counts[pass->keys[i] / cellsPerChunk]++;
  });
  std::vector<uint64_t> chunkStart(chunks + 1);
  uint64_t place = 0;
  for (size_t c = 0; c < chunks; c++) {
    chunkStart[c] = place;
    for (size_t p = 0; p < parts; p++) {
      const uint64_t rows = at[p * chunks + c];
      at[p * chunks + c] = place;
      place += rows;
    }
  }
  chunkStart[chunks] = place;
  RowsVector<uint64_t> keys(count), rows(count);
  eachPart([&](size_t p, size_t begin, size_t end) {
    uint64_t* next = at.data() + p * chunks;
    for (size_t i = begin; i < end; i++) {
      const uint64_t key = pass->keys[i];
      const uint64_t to = next[key / cellsPerChunk]++;
      keys[to] = key;
      rows[to] = pass->row(i);
    }
  });
  at = std::vector<uint64_t>();
  parallelFor(
      chunks, threads,
      [&](size_t begin, size_t end) {
        std::vector<KeyedRow> keyed;
        for (size_t c = begin; c < end; c++) {
          const size_t low = static_cast<size_t>(chunkStart[c]);
          const size_t high = static_cast<size_t>(chunkStart[c + 1]);
          if (std::is_sorted(keys.begin() + static_cast<ptrdiff_t>(low), keys.begin() + static_cast<ptrdiff_t>(high)))
            continue;  // a cell's rows stay in the order given
          keyed.resize(high - low);
          for (size_t i = low; i < high; i++) keyed[i - low] = {keys[i], rows[i]};
          std::sort(keyed.begin(), keyed.end());
          for (size_t i = low; i < high; i++) {
            keys[i] = keyed[i - low].key;
            rows[i] = keyed[i - low].row;
          }
        }
      },
      2);
  pass->keys = std::move(keys);
  pass->rows = std::move(rows);
  return true;
}

// The least and greatest values of cells of `cellSize` bytes (1 to 4).
void cellBounds(int32_t cellSize, int64_t* low, int64_t* high) {
  *low = cellSize == 4 ? INT32_MIN : 0;
  *high = cellSize == 4 ? INT32_MAX : (int64_t{1} << (8 * cellSize)) - 1;
}

// Encodes ranges of a pass's rows, each of whole chunks, resolving a cell
// given twice by the policy; a sum that does not fit stops the range.
class CellsEncoder : public RangeEncoder {
 public:
  CellsEncoder(const PassRows& pass, const std::vector<size_t>& bounds, const DenseArray& values, int32_t cellSize,
               Duplicates duplicates, std::vector<CellsOutcome>* outside)
      : pass_(pass),
        bounds_(bounds),
        values_(values),
        cellSize_(cellSize),
        duplicates_(duplicates),
        cast_(values.kind == DenseArray::kRaw ? nullptr : castOf(values, cellSize)),
        outside_(outside) {}

  Stop encode(size_t r, holap::ChunkBatch* batch, holap::Status* status) override {
    const size_t begin = bounds_[r];
    const size_t end = bounds_[r + 1];
    const size_t cellSize = static_cast<size_t>(cellSize_);
    cells_.resize((end - begin) * cellSize);
    const uint64_t* keys = pass_.keys.data() + begin;
    size_t count = end - begin;
    if (pass_.rows.empty() && !pass_.repeated) {
      // The rows in order, each its own cell: their values as they lie.
      castValues(begin, count, cells_.data());
    } else if (!pass_.repeated) {
      // A chunk's rows of row-major input come in runs of consecutive rows, a run for each of its rows.
      const uint64_t* rows = pass_.rows.data() + begin;
      for (size_t i = 0; i < count;) {
        size_t j = i + 1;
        while (j < count && rows[j] == rows[j - 1] + 1) j++;
        castValues(rows[i], j - i, cells_.data() + i * cellSize);
        i = j;
      }
    } else {
      keys_.clear();
      size_t k = 0;
      for (size_t i = begin; i < end;) {
        size_t j = i + 1;
        while (j < end && pass_.keys[j] == pass_.keys[i]) j++;
        unsigned char* cell = cells_.data() + k * cellSize;
        if (duplicates_ == Duplicates::kSum && j - i > 1) {
          int64_t sum = 0;
          for (size_t at = i; at < j; at++) sum += valueOf(pass_.row(at));
          int64_t low, high;
          cellBounds(cellSize_, &low, &high);
          if (!unfit_ && (sum < low || sum > high)) {
            (*outside_)[r] = CellsOutcome{CellsOutcome::kSumOutside, static_cast<int64_t>(pass_.row(i)), 0, sum};
            return Stop::kOutside;
          }
          const uint64_t bits = static_cast<uint64_t>(sum);
          memcpy(cell, &bits, cellSize);  // little-endian: the cell's bytes first
        } else {
          castValues(pass_.row(j - 1), 1, cell);  // one row, or the last of the cell's
        }
        keys_.push_back(pass_.keys[i]);
        k++;
        i = j;
      }
      keys = keys_.data();
      count = k;
    }
    if (unfit_) {
      (*outside_)[r] = CellsOutcome{CellsOutcome::kUnfit, 0, 0, 0};
      return Stop::kOutside;
    }
    *status = batch->add(keys, cells_.data(), count);
    if (status->ok()) *status = batch->finish();
    return status->ok() ? Stop::kNone : Stop::kStatus;
  }

 private:
  // A value that does not fit its cell sets unfit_.
  void castValues(size_t row, size_t count, unsigned char* cells) {
    const unsigned char* source = values_.data + static_cast<int64_t>(row) * values_.strides[0];
    size_t stored = 0;
    if (cast_)
      unfit_ |= !cast_(source, values_.strides[0], static_cast<int64_t>(count), cells, &stored);
    else
      copyRow(source, values_.strides[0], static_cast<int64_t>(count), cells, cellSize_, &stored);
  }

  // A row's value as a number: its cell's bytes, signed for cells of 4.
  int64_t valueOf(size_t row) {
    unsigned char cell[8] = {};  // cells of 1 to 4 bytes: sums are of those only
    castValues(row, 1, cell);
    uint32_t bits;
    memcpy(&bits, cell, 4);
    return cellSize_ == 4 ? static_cast<int64_t>(static_cast<int32_t>(bits)) : static_cast<int64_t>(bits);
  }

  const PassRows& pass_;
  const std::vector<size_t>& bounds_;
  const DenseArray& values_;
  int32_t cellSize_;
  Duplicates duplicates_;
  CastRow cast_;
  std::vector<CellsOutcome>* outside_;
  std::vector<unsigned char> cells_;
  std::vector<uint64_t> keys_;
  bool unfit_ = false;
};

class CellsWriting {
 public:
  CellsWriting(const holap::CubeShape& shape, const CellArrays& cells, Duplicates duplicates, int threads)
      : shape_(shape), cells_(cells), duplicates_(duplicates), threads_(writeThreads(threads)) {
    check(holap::detail::gridOfShape(shape, &grid_), "");
    read_ = readPointsFor(cells.points);
    n_ = shape.dimensionSizes.size();
  }

  // The keys of rows [first, first + count) into `keys`.
  // Runs fn(part, begin, end) over the rows split into parts on several
  // threads; the number of parts (and nothing run, when only counting).
  template <typename Fn>
  size_t eachPart(Fn fn, bool onlyCount = false) const {
    const size_t count = cells_.count;
    const size_t parts = count < kParallelRows ? 1 : static_cast<size_t>(threads_);
    if (onlyCount) return parts;
    const size_t each = (count + parts - 1) / parts;
    parallelFor(
        parts, static_cast<int>(parts),
        [&](size_t begin, size_t end) {
          for (size_t p = begin; p < end; p++) fn(p, std::min(count, p * each), std::min(count, (p + 1) * each));
        },
        1);
    return parts;
  }

  // A row with a coordinate outside the cube sets outside_ and keys nothing more.
  void keysOf(size_t first, size_t count, uint64_t* keys, std::vector<int32_t>* scratch) const {
    scratch->resize(kKeyBlock * n_);
    for (size_t at = 0; at < count; at += kKeyBlock) {
      const size_t block = std::min(kKeyBlock, count - at);
      if (!read_(cells_.points, shape_.dimensionSizes.data(), first + at, block, n_, scratch->data())) {
        outside_ = true;
        std::fill(keys + at, keys + count, 0);
        return;
      }
      for (size_t i = 0; i < block; i++)
        keys[at + i] = holap::detail::chunkOrderKeyInside(grid_, scratch->data() + i * n_);
    }
  }

  // Every row, keyed once; sorted only when out of order.
  void passOfAll(PassRows* pass) const {
    const size_t count = cells_.count;
    pass->keys.resize(count);
    std::atomic<bool> inOrder{true};
    parallelFor(count, threads_, [&](size_t begin, size_t end) {
      std::vector<int32_t> scratch;
      keysOf(begin, end - begin, pass->keys.data() + begin, &scratch);
    });
    if (outside_) return;
    parallelFor(count, threads_, [&](size_t begin, size_t end) {
      // Each part checks its own rows and the one before them.
      for (size_t i = std::max<size_t>(begin, 1); i < end; i++)
        if (pass->keys[i] < pass->keys[i - 1]) {
          inOrder = false;
          break;
        }
    });
    if (!inOrder) sort(pass);
  }

  void sort(PassRows* pass) const {
    uint64_t totalChunks = 1;
    for (size_t d = 0; d < n_; d++) totalChunks *= static_cast<uint64_t>(grid_.chunksAlong[d]);
    if (!sortByChunks(pass, threads_, static_cast<uint64_t>(grid_.cellsPerChunk), totalChunks))
      sortRows(pass, threads_);
  }

  // The rows whose keys lie in [low, high), in key order: gathered in parts
  // on several threads, one after another.
  void passOf(uint64_t low, uint64_t high, PassRows* pass) const {
    const size_t parts = eachPart([](size_t, size_t, size_t) {}, true);
    std::vector<RowsVector<uint64_t>> keys(parts), rows(parts);
    eachPart([&](size_t p, size_t begin, size_t end) {
      std::vector<int32_t> scratch;
      std::vector<uint64_t> block(kKeyBlock);
      for (size_t at = begin; at < end; at += kKeyBlock) {
        const size_t count = std::min(kKeyBlock, end - at);
        keysOf(at, count, block.data(), &scratch);
        for (size_t i = 0; i < count; i++)
          if (block[i] >= low && block[i] < high) {
            keys[p].push_back(block[i]);
            rows[p].push_back(at + i);
          }
      }
    });
    size_t total = 0;
    for (const RowsVector<uint64_t>& part : keys) total += part.size();
    pass->keys.resize(total);
    pass->rows.resize(total);
    for (size_t p = 0, at = 0; p < parts; at += keys[p].size(), p++) {
      std::copy(keys[p].begin(), keys[p].end(), pass->keys.begin() + static_cast<ptrdiff_t>(at));
      std::copy(rows[p].begin(), rows[p].end(), pass->rows.begin() + static_cast<ptrdiff_t>(at));
    }
    if (!std::is_sorted(pass->keys.begin(), pass->keys.end())) sort(pass);
  }

  // Ranges of keys, ascending, each of whole chunks and at most
  // rowsPerPass rows (unless the rows of one chunk, or of one 65536th of
  // the keys, are more), holding every row.
  std::vector<uint64_t> keyRanges(size_t rowsPerPass) const {
    const uint64_t cellsPerChunk = static_cast<uint64_t>(grid_.cellsPerChunk);
    uint64_t space = 1;
    for (size_t d = 0; d < n_; d++)
      space *= static_cast<uint64_t>(grid_.chunksAlong[d]) * static_cast<uint64_t>(grid_.chunkSizes[d]);
    std::vector<uint64_t> edges{0};
    if (cells_.count > rowsPerPass) {
      int bits = 0;
      while (bits < 64 && (space >> bits) != 0) bits++;
      const int shift = std::max(0, bits - 16);
      const size_t buckets = static_cast<size_t>(space >> shift) + 1;
      std::vector<uint64_t> counts(buckets * eachPart([](size_t, size_t, size_t) {}, true));
      eachPart([&](size_t p, size_t begin, size_t end) {
        std::vector<int32_t> scratch;
        std::vector<uint64_t> keys(kKeyBlock);
        uint64_t* mine = counts.data() + p * buckets;
        for (size_t at = begin; at < end; at += kKeyBlock) {
          const size_t block = std::min(kKeyBlock, end - at);
          keysOf(at, block, keys.data(), &scratch);
          for (size_t i = 0; i < block; i++) mine[keys[i] >> shift]++;
        }
      });
      for (size_t at = buckets; at < counts.size(); at++) counts[at % buckets] += counts[at];
      counts.resize(buckets);
      uint64_t held = 0;
      for (size_t bucket = 0; bucket < counts.size(); bucket++) {
        if (counts[bucket] == 0) continue;
        // A range starts at a chunk's first cell, so that each encodes whole chunks.
        const uint64_t edge = (static_cast<uint64_t>(bucket) << shift) / cellsPerChunk * cellsPerChunk;
        if (held && held + counts[bucket] > rowsPerPass && edge > edges.back()) {
          edges.push_back(edge);
          held = 0;
        }
        held += counts[bucket];
      }
    }
    edges.push_back(space);
    return edges;
  }

  // The first duplicate of the pass as kError names it, or kWritten.
  static CellsOutcome firstDuplicate(const PassRows& pass) {
    CellsOutcome found;
    size_t start = 0;
    for (size_t i = 1; i < pass.keys.size(); i++) {
      if (pass.keys[i] != pass.keys[i - 1]) {
        start = i;
      } else if (i == start + 1) {
        const int64_t second = static_cast<int64_t>(pass.row(i));
        if (found.kind == CellsOutcome::kWritten || second < found.row)
          found = CellsOutcome{CellsOutcome::kDuplicate, second, static_cast<int64_t>(pass.row(start)), 0};
      }
    }
    return found;
  }

  CellsOutcome write(const std::string& path, size_t rowsPerPass) {
    holap::SortedCubeWriter writer(shape_);
    check(writer.open(path), path);
    const std::vector<uint64_t> edges = keyRanges(std::max<size_t>(1, rowsPerPass));
    CellsOutcome outcome;
    PassRows pass;
    for (size_t p = 0; p + 1 < edges.size() && !outside_; p++) {
      if (edges.size() == 2)
        passOfAll(&pass);
      else
        passOf(edges[p], edges[p + 1], &pass);
      if (outside_) break;
      pass.repeated = false;
      for (size_t i = 1; i < pass.keys.size() && !pass.repeated; i++) pass.repeated = pass.keys[i] == pass.keys[i - 1];
      if (pass.repeated && duplicates_ == Duplicates::kError) {
        // Refused once every pass is looked at: the cell named is the one
        // whose second row comes first in all of them.
        CellsOutcome found = firstDuplicate(pass);
        if (outcome.kind == CellsOutcome::kWritten || found.row < outcome.row) outcome = found;
      }
      if (outcome.kind != CellsOutcome::kWritten) continue;
      outcome = encodePass(pass, writer, path);
      if (outcome.kind != CellsOutcome::kWritten) break;
    }
    if (outside_) outcome = CellsOutcome{CellsOutcome::kOutsideCube, 0, 0, 0};
    if (outcome.kind != CellsOutcome::kWritten) {
      writer.discard();
      return outcome;
    }
    check(writer.commit(), path);
    return outcome;
  }

 private:
  CellsOutcome encodePass(const PassRows& pass, holap::SortedCubeWriter& writer, const std::string& path) {
    const size_t count = pass.keys.size();
    const uint64_t cellsPerChunk = static_cast<uint64_t>(grid_.cellsPerChunk);
    const size_t rangeRows =
        std::clamp<size_t>(count / (static_cast<size_t>(threads_) * kRangesPerThread), kMinRangeRows, kMaxRangeRows);
    std::vector<size_t> bounds{0};
    while (bounds.back() < count) {
      size_t end = std::min(count, bounds.back() + rangeRows);
      // Whole chunks: the range runs on to the last row of its last chunk.
      while (end < count && pass.keys[end] / cellsPerChunk == pass.keys[end - 1] / cellsPerChunk) end++;
      bounds.push_back(end);
    }
    const size_t ranges = bounds.size() - 1;
    std::vector<CellsOutcome> outside(ranges);
    RangeWriting writing(shape_, ranges, threads_, [&] {
      return std::make_unique<CellsEncoder>(pass, bounds, cells_.values, shape_.cellSize, duplicates_, &outside);
    });
    holap::Status failed;
    size_t stoppedAt = 0;
    const Stop stop = writing.write(writer, &failed, &stoppedAt);
    if (stop == Stop::kOutside) return outside[stoppedAt];
    if (stop != Stop::kNone) writer.discard();
    if (stop == Stop::kNoMemory) throw BindingError(ErrorKind::kGeneral, "out of memory");
    check(failed, path);
    return CellsOutcome{};
  }

  const holap::CubeShape& shape_;
  const CellArrays& cells_;
  Duplicates duplicates_;
  int threads_;
  holap::CubeGrid grid_;
  ReadPoints read_ = nullptr;
  size_t n_ = 0;
  mutable std::atomic<bool> outside_{false};
};

}  // namespace

CellsOutcome writeCells(const std::string& path, const holap::CubeShape& shape, const CellArrays& cells,
                        Duplicates duplicates, size_t rowsPerPass, int threads) {
  requireSoundShape(shape);
  return CellsWriting(shape, cells, duplicates, threads).write(path, rowsPerPass);
}

}  // namespace holap_python
