// The span kernels of the box queries against a cell-by-cell reading, and
// the totals that the threads' partial figures merge into.
#include "read/holapBoxKernels.h"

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
// and runs of every length up to past a vector's width, and past the blocks
// whose zeros a narrow lane counts (255 one-byte cells, 65535 two-byte ones);
// the count alone of dense cells too, and both through a mask.
TEST(HolapBoxKernelsTest, SpansGiveTheFiguresOfTheirCellsForEveryCellAndKeyWidth) {
  std::mt19937 rng(11);
  for (int cellSize = 1; cellSize <= 4; cellSize++) {
    for (int keyWidth = -1; keyWidth <= 4; keyWidth++) {  // -1: dense cells, no key
      const int stride = cellSize + std::max(keyWidth, 0);
      for (int64_t count : {0, 1, 2, 3, 7, 15, 16, 17, 31, 33, 64, 255, 256, 257, 511, 1000, 65535, 65536, 70001}) {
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
        const BoxTotals expected = cellByCell(bytes.data() + std::max(keyWidth, 0), count, stride, cellSize);
        expectSameTotals(totals, expected);
        if (keyWidth < 0) {
          EXPECT_EQ(holap::countCells(bytes.data(), count, cellSize), expected.count);
          // Masked: the cells left out read as zeros.
          std::vector<uint8_t> mask(static_cast<size_t>(count) + 1);
          std::vector<unsigned char> kept = bytes;
          for (int64_t i = 0; i < count; i++) {
            mask[i] = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 255);
            if (mask[i] == 0) std::fill_n(kept.begin() + i * cellSize, cellSize, 0);
          }
          const BoxTotals expectedKept = cellByCell(kept.data(), count, stride, cellSize);
          BoxTotals masked;
          holap::addMaskedCells(bytes.data(), mask.data(), count, cellSize, &masked);
          expectSameTotals(masked, expectedKept);
          EXPECT_EQ(holap::countMaskedCells(bytes.data(), mask.data(), count, cellSize), expectedKept.count);
        }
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

namespace {

// Sparse entries laid out as a chunk of 2^bits[0] x 2^bits[1] x 2^bits[2]
// cells stores them: keys of keyWidth bytes, then cells of cellSize bytes.
struct EntryCase {
  int keyWidth, cellSize;
  int bits[3];
  int64_t cellsPerChunk() const { return int64_t{1} << (bits[0] + bits[1] + bits[2]); }
};

struct Entries {
  std::vector<int64_t> keys;
  std::vector<unsigned char> bytes;
};

Entries entriesOf(const EntryCase& c, const std::vector<int64_t>& keys, std::mt19937& rng, int valueKind) {
  const int stride = c.keyWidth + c.cellSize;
  Entries entries{keys, std::vector<unsigned char>(keys.size() * stride)};
  for (size_t i = 0; i < keys.size(); i++) {
    unsigned char* entry = entries.bytes.data() + i * stride;
    encodeKey(entry, c.keyWidth, static_cast<uint32_t>(keys[i]));
    for (int b = 0; b < c.cellSize; b++) {
      int pick = static_cast<int>(rng() % 8);
      // 0: random bytes with zeros and extremes; 1: every cell negative
      // (4-byte cells); 2: every cell zero.
      unsigned char byte = pick < 2 ? 0 : pick == 2 ? 0xFF : pick == 3 ? 0x80 : static_cast<unsigned char>(rng());
      if (valueKind == 1 && b == c.cellSize - 1) byte |= 0x80;
      if (valueKind == 2) byte = 0;
      entry[c.keyWidth + b] = byte;
    }
  }
  return entries;
}

// `count` distinct keys below the chunk's cells, ascending, the first and
// the last at the chunk's edges when `edges`.
std::vector<int64_t> ascendingKeys(const EntryCase& c, int64_t count, bool edges, std::mt19937& rng) {
  const int64_t cells = c.cellsPerChunk();
  std::vector<int64_t> keys;
  std::vector<bool> taken(static_cast<size_t>(cells), false);
  if (edges && count >= 2) {
    keys = {0, cells - 1};
    taken[0] = taken[cells - 1] = true;
  }
  while (static_cast<int64_t>(keys.size()) < count) {
    int64_t key = std::uniform_int_distribution<int64_t>(0, cells - 1)(rng);
    if (!taken[key]) keys.push_back(key), taken[key] = true;
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A cut of the chunk along the dimensions that `cut` names, as the box
// queries make it.
holap::KeyRange keyRangeOf(const EntryCase& c, int cut, std::mt19937& rng) {
  holap::KeyRange range;
  int shift = 0;
  for (int d = 2; d >= 0; d--) {
    const uint32_t extent = uint32_t{1} << c.bits[d];
    if (cut & (1 << d)) {
      uint32_t a = rng() % extent, b = rng() % extent;
      int k = range.dimensions++;
      range.shift[k] = shift;
      range.mask[k] = extent - 1;
      range.low[k] = std::min(a, b);
      range.span[k] = std::max(a, b) - std::min(a, b);
    }
    shift += c.bits[d];
  }
  return range;
}

// What the kernel must give: whether the keys ascend strictly from
// `previous` and stay below the chunk's cells, and the figures of the
// non-zero cells whose keys the range takes.
bool checkedOneByOne(const EntryCase& c, const Entries& entries, int64_t previous, const holap::KeyRange* range,
                     BoxTotals* totals) {
  bool ascend = true;
  for (size_t i = 0; i < entries.keys.size(); i++) {
    const int64_t key = entries.keys[i];
    ascend = ascend && key > previous && key < c.cellsPerChunk();
    previous = key;
    if (range && !range->contains(static_cast<uint32_t>(key))) continue;
    holap::addCell(entries.bytes.data() + i * (c.keyWidth + c.cellSize) + c.keyWidth, c.cellSize, totals);
  }
  return ascend;
}

const EntryCase kEntryCases[] = {
    {1, 1, {2, 3, 2}}, {1, 2, {2, 3, 2}}, {1, 3, {2, 3, 2}}, {1, 4, {2, 3, 2}}, {2, 1, {4, 4, 4}},
    {2, 2, {4, 4, 4}}, {2, 3, {4, 4, 4}}, {2, 4, {4, 4, 4}}, {2, 4, {3, 5, 4}}, {3, 1, {6, 6, 6}},
    {3, 2, {6, 6, 6}}, {3, 3, {6, 6, 6}}, {3, 4, {6, 6, 6}}, {4, 1, {8, 8, 9}}, {4, 4, {8, 8, 9}},
};

// Counts around the groups of eight that the vectors take (and the entry
// after a group that they compare with), with and without a cut.
TEST(HolapBoxKernelsTest, CheckedEntriesGiveTheFiguresOfTheirCellsForEveryWidth) {
  std::mt19937 rng(23);
  for (const EntryCase& c : kEntryCases) {
    for (int64_t count : {0, 1, 2, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 23, 24, 25, 26, 31, 33, 40, 64, 205, 1000}) {
      if (count > c.cellsPerChunk()) continue;
      for (int valueKind = 0; valueKind < 3; valueKind++) {
        for (int cut = 0; cut < 8; cut++) {
          SCOPED_TRACE("key width " + std::to_string(c.keyWidth) + ", cell size " + std::to_string(c.cellSize) +
                       ", count " + std::to_string(count) + ", values " + std::to_string(valueKind) + ", cut " +
                       std::to_string(cut));
          Entries entries = entriesOf(c, ascendingKeys(c, count, cut % 2 == 0, rng), rng, valueKind);
          holap::KeyRange range = keyRangeOf(c, cut, rng);
          const holap::KeyRange* cutBy = cut ? &range : nullptr;
          BoxTotals expected, actual;
          ASSERT_TRUE(checkedOneByOne(c, entries, -1, cutBy, &expected));
          int64_t previous = -1;
          ASSERT_TRUE(holap::addCheckedEntryCells(entries.bytes.data(), count, c.keyWidth, c.cellSize, &previous,
                                                  c.cellsPerChunk(), cutBy, &actual));
          expectSameTotals(actual, expected);
          EXPECT_EQ(previous, count > 0 ? entries.keys.back() : -1);
        }
      }
    }
  }
}

// A key that repeats the one before, falls below it, or reaches past the
// chunk, at every place of a section (the first, inside a group, at a
// group's edge, the last), is found; so is a first key not above the key
// of the piece before.
TEST(HolapBoxKernelsTest, CheckedEntriesFindEveryKeyOutOfOrder) {
  std::mt19937 rng(29);
  for (const EntryCase& c : kEntryCases) {
    for (int64_t count : {1, 2, 9, 10, 17, 26, 41}) {
      if (count + 1 > c.cellsPerChunk()) continue;
      for (int64_t at = 0; at < count; at++) {
        for (int fault = 0; fault < 4; fault++) {
          SCOPED_TRACE("key width " + std::to_string(c.keyWidth) + ", cell size " + std::to_string(c.cellSize) +
                       ", count " + std::to_string(count) + ", fault " + std::to_string(fault) + " at " +
                       std::to_string(at));
          std::vector<int64_t> keys = ascendingKeys(c, count, false, rng);
          int64_t previous = -1;
          if (fault == 0 && at > 0) keys[at] = keys[at - 1];      // a repeat
          if (fault == 0 && at == 0) previous = keys[0];          // not above the piece before
          if (fault == 1 && at > 0) keys[at] = keys[at - 1] - 1;  // below the one before
          if (fault == 1 && at == 0) previous = keys[0] + 1;
          if (fault == 2) keys[at] = c.cellsPerChunk() + static_cast<int64_t>(rng() % 3);  // past the chunk
          if (fault == 3) std::swap(keys[at], keys[(at + 1) % count]);                     // two swapped
          if (fault == 3 && count == 1) keys[0] = c.cellsPerChunk();
          if (c.keyWidth < 4 && keys[at] >= (int64_t{1} << (8 * c.keyWidth))) continue;  // a key that does not fit
          if (keys[at] < 0) continue;
          Entries entries = entriesOf(c, keys, rng, 0);
          BoxTotals ignored;
          ASSERT_FALSE(checkedOneByOne(c, entries, previous, nullptr, &ignored));
          for (int cut = 0; cut < 2; cut++) {
            holap::KeyRange range = keyRangeOf(c, cut ? 5 : 0, rng);
            int64_t before = previous;
            BoxTotals totals;
            EXPECT_FALSE(holap::addCheckedEntryCells(entries.bytes.data(), count, c.keyWidth, c.cellSize, &before,
                                                     c.cellsPerChunk(), cut ? &range : nullptr, &totals))
                << (cut ? "cut" : "whole");
          }
        }
      }
    }
  }
}

}  // namespace
