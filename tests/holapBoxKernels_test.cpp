// The span kernels of the box queries against a cell-by-cell reading, and
// the totals that the threads' partial figures merge into.
#include "holapBoxKernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using holap::BoxTotals;

// The figures of the non-zero cells, read one by one.
BoxTotals cellByCell(const unsigned char* bytes, int64_t count, int stride, int cellSize) {
  BoxTotals totals;
  for (int64_t i = 0; i < count; i++) {
    int64_t value = holap::boxCellValue(bytes + i * stride, cellSize);
    if (value == 0) continue;
    totals.count++;
    totals.sum += value;
    totals.minimum = std::min(totals.minimum, value);
    totals.maximum = std::max(totals.maximum, value);
  }
  return totals;
}

void expectSameTotals(const BoxTotals& actual, const BoxTotals& expected) {
  EXPECT_EQ(actual.count, expected.count);
  EXPECT_TRUE(actual.sum == expected.sum)
      << static_cast<int64_t>(actual.sum) << " vs " << static_cast<int64_t>(expected.sum);
  EXPECT_EQ(actual.minimum, expected.minimum);
  EXPECT_EQ(actual.maximum, expected.maximum);
}

// Random bytes with many zero cells, extreme values (0xFF.., 0x80 00 00 00)
// and runs of every length up to past a vector's width.
TEST(HolapBoxKernelsTest, SpansGiveTheFiguresOfTheirCellsForEveryCellAndKeyWidth) {
  std::mt19937 rng(11);
  for (int cellSize = 1; cellSize <= 4; cellSize++) {
    for (int keyWidth = -1; keyWidth <= 4; keyWidth++) {  // -1: dense cells, no key
      const int stride = cellSize + std::max(keyWidth, 0);
      for (int64_t count : {0, 1, 2, 3, 7, 15, 16, 17, 31, 33, 64, 257, 1000}) {
        SCOPED_TRACE("cell size " + std::to_string(cellSize) + ", key width " + std::to_string(keyWidth) + ", count " +
                     std::to_string(count));
        std::vector<unsigned char> bytes(static_cast<size_t>(count * stride + 1));
        for (unsigned char& byte : bytes) {
          int pick = static_cast<int>(rng() % 8);
          byte = pick < 3 ? 0 : pick == 3 ? 0xFF : pick == 4 ? 0x80 : static_cast<unsigned char>(rng());
        }
        BoxTotals totals;
        if (keyWidth < 0)
          holap::addCells(bytes.data(), count, cellSize, &totals);
        else
          holap::addEntryCells(bytes.data(), count, keyWidth, cellSize, &totals);
        expectSameTotals(totals, cellByCell(bytes.data() + std::max(keyWidth, 0), count, stride, cellSize));
      }
    }
  }
}

TEST(HolapBoxKernelsTest, SpansAddToWhatTheTotalsHeld) {
  const unsigned char cells[] = {5, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};  // 5, -2
  BoxTotals totals;
  totals.count = 3;
  totals.sum = 100;
  totals.minimum = 1;
  totals.maximum = 50;
  holap::addCells(cells, 2, 4, &totals);
  EXPECT_EQ(totals.count, 5);
  EXPECT_TRUE(totals.sum == 103);
  EXPECT_EQ(totals.minimum, -2);
  EXPECT_EQ(totals.maximum, 50);
}

// A sum past 64 bits is found whichever way the partial figures are split
// among threads and merged; one that comes back below the edge is not.
TEST(HolapBoxKernelsTest, TotalsFindSumsBeyondSixtyFourBitsWhateverTheMergeOrder) {
  auto partial = [](__int128 sum) {
    BoxTotals totals;
    totals.count = 1;
    totals.sum = sum;
    totals.minimum = totals.maximum = 1;
    return totals;
  };
  const __int128 top = INT64_MAX, bottom = INT64_MIN;
  struct Case {
    std::vector<__int128> partials;
    bool fits;
  };
  const Case cases[] = {
      {{top}, true},
      {{top, 1}, false},
      {{top, 1, -1}, true},  // over the edge on the way, back below at the end
      {{bottom}, true},
      {{bottom, -1}, false},
      {{bottom, -1, 2}, true},
      {{top, top, bottom, bottom}, true},
      {{top / 2, top / 2, 2}, false},
  };
  for (const Case& c : cases) {
    // One thread merges in order; several merge their shares, then merge.
    for (size_t threads = 1; threads <= c.partials.size(); threads++) {
      std::vector<BoxTotals> shares(threads);
      for (size_t i = 0; i < c.partials.size(); i++) shares[i % threads].merge(partial(c.partials[i]));
      BoxTotals total;
      for (size_t t = threads; t-- > 0;) total.merge(shares[t]);
      EXPECT_EQ(total.sumFits(), c.fits) << "threads " << threads;
      EXPECT_EQ(total.count, static_cast<int64_t>(c.partials.size()));
    }
  }
}

}  // namespace
