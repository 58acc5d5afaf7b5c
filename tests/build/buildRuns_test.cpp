// Sorted runs of build records in every coding: whatever the coding, the
// pieces a run is sorted in and the runs' mix of memory, spill files and
// reduced runs, a merge gives back every record with its own key, tag and
// measure, in (key, tag) order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "build/buildRuns.h"
#include "support/testSupport.h"

namespace {

using holap::BuildRecord;
using holap::RecordCoding;

// Records as a parsing thread makes them: blocks in ascending order, each
// with lines in ascending order, some far apart, keys below 2^keyBits.
std::vector<BuildRecord> threadRecords(std::mt19937_64& random, int keyBits, uint64_t firstBlock, uint64_t blockStep,
                                       size_t count) {
  std::vector<BuildRecord> records;
  uint64_t block = firstBlock, line = 0;
  const uint64_t keys = keyBits >= 64 ? ~uint64_t{0} : (uint64_t{1} << keyBits) - 1;
  // Few keys, so that cells are given in several runs.
  const uint64_t pool = 1 + random() % 500;
  std::vector<uint64_t> cells;
  for (uint64_t c = 0; c < pool; c++) cells.push_back(random() & keys);
  for (size_t i = 0; i < count; i++) {
    switch (random() % 8) {
      case 0:
        block += blockStep * (1 + random() % 3);
        line = random() % 3;
        break;
      case 1:
        line += 1 + random() % 5000;  // past the lines of a table entry
        break;
      default:
        line += 1 + random() % 3;
    }
    records.push_back(
        {cells[random() % cells.size()], holap::makeTag(block, line), static_cast<int32_t>(random() % 2001) - 1000, 0});
  }
  return records;
}

std::vector<BuildRecord> mergeAll(holap::RunMerger& merger) {
  std::vector<BuildRecord> merged;
  while (const BuildRecord* record = merger.next()) merged.push_back(*record);
  EXPECT_TRUE(merger.status().ok()) << merger.status().message;
  return merged;
}

void expectSameRecords(const std::vector<BuildRecord>& got, const std::vector<BuildRecord>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].key, want[i].key) << "record " << i;
    ASSERT_EQ(got[i].tag, want[i].tag) << "record " << i;
    ASSERT_EQ(got[i].measure, want[i].measure) << "record " << i;
  }
}

TEST(BuildRunsTest, CodingPacksKeysThatLeaveTheTagRoom) {
  struct Case {
    int keyBits;
    int tagBits;
    int lineBits;
  } cases[] = {{0, 56, 21},  {24, 40, 21}, {30, 34, 21}, {35, 29, 21},
               {36, 28, 20}, {40, 24, 16}, {41, 0, 0},   {62, 0, 0}};
  for (const Case& c : cases) {
    RecordCoding coding = RecordCoding::forKeyBits(c.keyBits);
    EXPECT_EQ(coding.tagBits, c.tagBits) << c.keyBits;
    EXPECT_EQ(coding.lineBits, c.lineBits) << c.keyBits;
    EXPECT_EQ(coding.recordBytes(), c.tagBits ? 12u : sizeof(BuildRecord)) << c.keyBits;
  }
}

TEST(BuildRunsTest, EveryCodingMergesBackToTheRecords) {
  struct Case {
    const char* name;
    RecordCoding coding;
    int keyBits;
  } cases[] = {
      {"packed, tables of 16 entries of 4 lines", {6, 2}, 58},
      {"packed, tables of 256 entries", {24, 16}, 40},
      {"packed as a small cube", RecordCoding::forKeyBits(12), 12},
      {"packed, one key", RecordCoding::forKeyBits(0), 0},
      {"whole records", RecordCoding{}, 62},
  };
  testing_support::TempDir dir;
  std::mt19937_64 random(7);
  for (const Case& c : cases) {
    for (int round = 0; round < 8; round++) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const int threads = 1 + static_cast<int>(random() % 3);
      std::vector<BuildRecord> all;
      std::vector<std::unique_ptr<holap::RunBuilder>> builders;
      // A small limit sorts each run in several pieces.
      holap::ScratchPool pool((1 + random() % 300) * c.coding.recordBytes());
      for (int t = 0; t < threads; t++) {
        std::vector<BuildRecord> records =
            threadRecords(random, c.keyBits, static_cast<uint64_t>(t), static_cast<uint64_t>(threads), random() % 3000);
        builders.push_back(std::make_unique<holap::RunBuilder>(c.coding, records.size() + 1));
        for (const BuildRecord& record : records)
          ASSERT_TRUE(builders.back()->add(record.key, record.tag, record.measure));
        all.insert(all.end(), records.begin(), records.end());
        builders.back()->sort(&pool);
      }
      std::sort(all.begin(), all.end(), holap::recordBefore);

      std::vector<holap::MemoryRun> memoryRuns;
      for (auto& builder : builders)
        for (holap::MemoryRun& run : builder->runs()) memoryRuns.push_back(run);
      holap::RunMerger inMemory(memoryRuns, {}, 1);
      expectSameRecords(mergeAll(inMemory), all);

      // The same runs spilled, all but the first thread's, beside those in memory.
      holap::SpillFolder folder(dir.path());
      holap::RunWriter writer(&folder);
      std::vector<holap::SpilledRun> spilled;
      for (size_t t = 1; t < builders.size(); t++) {
        ASSERT_TRUE(builders[t]->spill(&pool, &writer, &spilled).ok());
        builders[t]->clear(random() % 2 == 0);
      }
      holap::RunMerger mixed(builders[0]->runs(), spilled, 1 + random() % 100);
      expectSameRecords(mergeAll(mixed), all);

      // Reduced two at a time into runs of whole records.
      ASSERT_TRUE(builders[0]->spill(&pool, &writer, &spilled).ok());
      ASSERT_TRUE(holap::reduceRuns(&spilled, 2, 1 + random() % 200, &folder).ok());
      EXPECT_LE(spilled.size(), 2u);
      holap::RunMerger reduced({}, spilled, 64);
      expectSameRecords(mergeAll(reduced), all);
    }
  }
  EXPECT_TRUE(testing_support::listDirectory(dir.path()).empty());  // spill files have no name
}

// Runs grouped by chunk, as a build leaves those that it keeps in memory:
// each chunk's records together and the chunks in order; sorted in place,
// or spilled, they give what sorted runs give.
TEST(BuildRunsTest, GroupedRunsSortAndSpillToTheSortedRecords) {
  struct Case {
    const char* name;
    RecordCoding coding;
    int keyBits;
    uint64_t cellsPerChunk;
  } cases[] = {
      {"tables of 16 entries of 4 lines, chunks of 3 cells", {6, 2}, 58, 3},
      {"chunks of one cell", {24, 16}, 40, 1},
      {"chunks of 2^12 cells", {24, 16}, 40, 4096},
      {"a small cube, chunks of 7 cells", RecordCoding::forKeyBits(12), 12, 7},
      {"one chunk", RecordCoding::forKeyBits(12), 12, 4096},
  };
  testing_support::TempDir dir;
  std::mt19937_64 random(17);
  for (const Case& c : cases) {
    for (int round = 0; round < 6; round++) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const holap::ChunkDivisor chunks(c.cellsPerChunk, 64 - c.coding.tagBits);
      std::vector<BuildRecord> records = threadRecords(random, c.keyBits, 0, 1, random() % 40000);
      std::vector<BuildRecord> all = records;
      std::sort(all.begin(), all.end(), holap::recordBefore);
      holap::ScratchPool pool((1 + random() % 300) * c.coding.recordBytes());
      holap::RunBuilder builder(c.coding, records.size() + 1);
      for (const BuildRecord& record : records) ASSERT_TRUE(builder.add(record.key, record.tag, record.measure));
      builder.group(&pool, chunks);

      std::vector<holap::MemoryRun> runs = builder.runs();
      for (const holap::MemoryRun& run : runs) {
        ASSERT_TRUE(run.grouped || run.count == 0);
        for (size_t i = 1; i < run.count; i++) {
          uint64_t before = run.format.keyAt(run.records + (i - 1) * run.format.recordBytes());
          uint64_t key = run.format.keyAt(run.records + i * run.format.recordBytes());
          ASSERT_LE(before / c.cellsPerChunk, key / c.cellsPerChunk) << "record " << i;
        }
      }
      // Sorted in place a part at a time, each part whole chunks, as the merge's ranges are.
      for (holap::MemoryRun& run : runs) {
        const size_t recordBytes = run.format.recordBytes();
        for (size_t begin = 0; begin < run.count;) {
          size_t end = std::min(run.count, begin + static_cast<size_t>(random() % 5000));
          uint64_t chunk =
              run.format.keyAt(run.records + (end > begin ? end - 1 : begin) * recordBytes) / c.cellsPerChunk;
          while (end < run.count && run.format.keyAt(run.records + end * recordBytes) / c.cellsPerChunk == chunk) end++;
          holap::MemoryRun part{run.records + begin * recordBytes, end - begin, run.format, true};
          holap::sortGroupedRun(&part);
          EXPECT_FALSE(part.grouped);
          begin = end;
        }
        run.grouped = false;
      }
      holap::RunMerger sorted(runs, {}, 1);
      expectSameRecords(mergeAll(sorted), all);

      // A build that spills after grouping sorts the grouped runs first.
      std::vector<BuildRecord> again = threadRecords(random, c.keyBits, 0, 1, random() % 40000);
      holap::RunBuilder spilling(c.coding, again.size() + 1);
      for (const BuildRecord& record : again) ASSERT_TRUE(spilling.add(record.key, record.tag, record.measure));
      spilling.group(&pool, chunks);
      std::sort(again.begin(), again.end(), holap::recordBefore);
      holap::SpillFolder folder(dir.path());
      holap::RunWriter writer(&folder);
      std::vector<holap::SpilledRun> spilled;
      ASSERT_TRUE(spilling.spill(&pool, &writer, &spilled).ok());
      holap::RunMerger merged({}, spilled, 1 + random() % 100);
      expectSameRecords(mergeAll(merged), again);
    }
  }
}

}  // namespace
