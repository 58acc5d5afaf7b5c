#include "format/pageIndex.h"

namespace holap {

int32_t pageIndexStart(const int32_t* pageIndex, int32_t numDataPages, uint32_t chunk) {
  if (numDataPages <= 0) return 0;
  int32_t lo = 0;
  int32_t hi = numDataPages;
  int32_t mid;
  for (;;) {
    mid = lo + (hi - lo) / 2;
    uint32_t entry = static_cast<uint32_t>(pageIndex[mid]);
    if (entry == chunk || lo == mid) break;
    if (entry > chunk) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  // The search can stop anywhere in a run of equal entries; the chunk search
  // starts at the run's first page.
  const int32_t value = pageIndex[mid];
  while (mid > 0 && pageIndex[mid - 1] == value) mid--;
  return mid;
}

}  // namespace holap
