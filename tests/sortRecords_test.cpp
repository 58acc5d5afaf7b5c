// The sort of a build's records: by key, and among equal keys in the order
// the records came in, for keys spread in any way over their bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "buildRuns.h"

namespace {

using holap::BuildRecord;

// Records in tag order, keys from `key`, sorted by sortRecords and by a
// stable comparison sort.
template <class Key>
void expectSortedAsStable(size_t count, Key key) {
  std::vector<BuildRecord> records(count);
  for (size_t i = 0; i < count; i++) records[i] = BuildRecord{key(i), i, static_cast<int32_t>(i * 7), 0};
  std::vector<BuildRecord> expected = records;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const BuildRecord& a, const BuildRecord& b) { return a.key < b.key; });
  holap::RecordBuffer scratch(count);
  holap::sortRecords(records.data(), records.size(), &scratch);
  for (size_t i = 0; i < count; i++) {
    ASSERT_EQ(records[i].key, expected[i].key) << i;
    ASSERT_EQ(records[i].tag, expected[i].tag) << i;
    ASSERT_EQ(records[i].measure, expected[i].measure) << i;
  }
}

TEST(SortRecordsTest, KeysOfEveryShapeSortStably) {
  std::mt19937_64 random(11);
  for (size_t count : {size_t{1}, size_t{2000}, size_t{2049}, size_t{10923}, size_t{200000}}) {
    SCOPED_TRACE(count);
    // Few bits, many duplicates.
    expectSortedAsStable(count, [&](size_t) { return random() % 5; });
    // Bits that every key shares, above and below those that differ.
    expectSortedAsStable(count, [&](size_t) { return (uint64_t{1} << 60) | ((random() % 100000) << 7) | 0x55; });
    // All 64 bits.
    expectSortedAsStable(count, [&](size_t) { return random(); });
    // Nearly all in one bucket of the highest digit, a few far above.
    expectSortedAsStable(count, [&](size_t i) { return i % 1000 == 0 ? (uint64_t{1} << 40) + i : random() % 3000; });
    // Each bucket of the highest digit first holds the records of the next.
    expectSortedAsStable(
        count, [&](size_t i) { return ((uint64_t{i} * 2048 / count + 1) % 2048) << 20 | (count - i) % 1000; });
    // Already sorted, and in reverse, as rows of a cube in chunk order come.
    expectSortedAsStable(count, [&](size_t i) { return uint64_t{i} / 3; });
    expectSortedAsStable(count, [&](size_t i) { return uint64_t{count - i} * 1000003; });
  }
}

}  // namespace
