// The writer's memory follows the cells it stores, not the extent of their
// chunk. This program counts every byte taken through operator new (which
// is why it is a program of its own) and refuses allocations past a cap, so
// that a planner that grows with the extent fails here with "not enough
// memory" instead of taking the machine's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "support/testSupport.h"
#include "write/holapWriter.h"

// The blocks come from malloc and go back to free, with the size in front;
// GCC cannot see that the two operators pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Each block carries its size in front, so that delete can count it back.
constexpr size_t kHeader = alignof(std::max_align_t);
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};
std::atomic<size_t> capBytes{SIZE_MAX};

}  // namespace

void* operator new(size_t size) {
  size_t live = liveBytes.fetch_add(size) + size;
  if (live > capBytes.load()) {
    liveBytes.fetch_sub(size);
    throw std::bad_alloc();
  }
  size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  void* block = malloc(size + kHeader);
  if (!block) {
    liveBytes.fetch_sub(size);
    throw std::bad_alloc();
  }
  *static_cast<size_t*>(block) = size;
  return static_cast<char*>(block) + kHeader;
}

void operator delete(void* pointer) noexcept {
  if (!pointer) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  liveBytes.fetch_sub(*static_cast<size_t*>(block));
  free(block);
}

void operator delete(void* pointer, size_t) noexcept { operator delete(pointer); }

namespace {

// Bytes that `body` takes at its peak beyond what was live before it.
template <typename Body>
size_t peakOf(Body body, size_t cap) {
  size_t before = liveBytes.load();
  peakBytes.store(before);
  capBytes.store(before + cap);
  body();
  capBytes.store(SIZE_MAX);
  return peakBytes.load() - before;
}

// One chunk with an extent of 2^21 (a presence bitmap of 2^21 bits) holding
// 100000 cells spread over it: stored mixed, a 256 KiB bitmap and a byte per
// cell. A planner that keeps some 30 bytes per bitmap bit needs 60 MiB.
TEST(WriterMemoryTest, MixedPlannerFollowsTheStoredCells) {
  constexpr int32_t kExtent = 1 << 21;
  constexpr int32_t kCells = 100000;
  holap::CubeShape shape{{kExtent}, {kExtent}, 1};
  std::vector<int32_t> coordinates(kCells);
  std::vector<unsigned char> values(kCells, 7);
  for (int32_t i = 0; i < kCells; i++) coordinates[i] = static_cast<int32_t>((int64_t{i} * 2654435761u) % kExtent);
  testing_support::TempDir dir;
  const std::string path = dir.file("wide.holap");
  holap::Status status;
  // The rows' records, sorted (16 bytes a cell, twice), the chunk's cell
  // list and the planner's arrays: about 100 bytes a cell, 10 MB.
  size_t peak = peakOf(
      [&] {
        status = holap::writeCube(path, shape, {coordinates.data(), values.data(), kCells});
      },
      size_t{24} << 20);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_LT(peak, size_t{24} << 20);
  EXPECT_GT(testing_support::readFile(path).size(), size_t{kExtent / 8});  // the bitmap is written: the chunk is mixed
}

}  // namespace
