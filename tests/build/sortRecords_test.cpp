// The sort of a build's records: by key, and among equal keys in the order
// the records came in, for keys spread in any way over their bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "build/buildRuns.h"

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

TEST(SortRecordsTest, ChunksOfKeysAreExact) {
  std::mt19937_64 random(5);
  for (uint64_t cellsPerChunk : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{7}, uint64_t{4096}, uint64_t{32768},
                                 uint64_t{1000003}, (uint64_t{1} << 31) - 1, (uint64_t{1} << 40) - 3}) {
    for (int keyBits : {12, 24, 40, 58, 62}) {
      if (cellsPerChunk >> keyBits) continue;
      SCOPED_TRACE(std::to_string(cellsPerChunk) + " cells, keys of " + std::to_string(keyBits) + " bits");
      const holap::ChunkDivisor chunks(cellsPerChunk, keyBits);
      const uint64_t last = (uint64_t{1} << keyBits) - 1;
      std::vector<uint64_t> keys = {0, 1, last, last - 1, cellsPerChunk - 1, cellsPerChunk, cellsPerChunk + 1};
      for (uint64_t k = last / cellsPerChunk * cellsPerChunk; k > 0 && keys.size() < 20; k -= cellsPerChunk)
        keys.insert(keys.end(), {k - 1, k});
      for (int i = 0; i < 2000; i++) keys.push_back(random() & last);
      for (uint64_t key : keys) {
        if (key > last) continue;
        ASSERT_EQ(chunks.chunkOf(key), key / cellsPerChunk) << key;
      }
    }
  }
}

// Packed records in tag order, grouped by chunk, then sorted: they end as
// sortRecords leaves them, whatever the keys and chunks.
TEST(SortRecordsTest, GroupedRecordsSortAsTheRecordsDo) {
  constexpr int kTagBits = 24;
  std::mt19937_64 random(23);
  for (size_t count : {size_t{1}, size_t{31}, size_t{2000}, size_t{2049}, size_t{30000}, size_t{200000}}) {
    for (uint64_t cellsPerChunk : {uint64_t{1}, uint64_t{6}, uint64_t{32768}, uint64_t{1} << 30}) {
      for (uint64_t keys : {uint64_t{1}, uint64_t{5}, uint64_t{100000}, uint64_t{1} << 40}) {
        SCOPED_TRACE(std::to_string(count) + " records, " + std::to_string(cellsPerChunk) + " cells a chunk, " +
                     std::to_string(keys) + " keys");
        std::vector<holap::PackedRecord> records(count);
        for (size_t i = 0; i < count; i++)
          records[i] = {(random() % keys) << kTagBits | i, static_cast<int32_t>(random())};
        std::vector<holap::PackedRecord> expected = records;
        holap::RecordStore<holap::PackedRecord> scratch(count);
        holap::sortRecords(expected.data(), count, kTagBits, &scratch);

        holap::groupRecords(records.data(), count, kTagBits, holap::ChunkDivisor(cellsPerChunk, 64 - kTagBits),
                            &scratch);
        for (size_t i = 1; i < count; i++)
          ASSERT_LE((records[i - 1].word >> kTagBits) / cellsPerChunk, (records[i].word >> kTagBits) / cellsPerChunk)
              << i;
        holap::sortGroupedRecords(records.data(), count, kTagBits, &scratch);
        for (size_t i = 0; i < count; i++) {
          const uint64_t word = records[i].word, expectedWord = expected[i].word;  // packed: no reference to them
          ASSERT_EQ(word, expectedWord) << i;
          ASSERT_EQ(records[i].measure, expected[i].measure) << i;
        }
      }
    }
  }
}

}  // namespace
