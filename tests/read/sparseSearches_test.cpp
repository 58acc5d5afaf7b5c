// The batch queries' searches over a sparse section's keys against the value
// query's binary search, on keys of every kind.
#include "read/sparseSearches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace holap;

// The binary search of the value query, written plainly: probe (lo + hi) / 2,
// stop at an equal key or when lo meets mid.
int64_t plainSearch(const std::vector<int32_t>& keys, int32_t key) {
  int64_t lo = 0, hi = static_cast<int64_t>(keys.size());
  for (;;) {
    int64_t mid = (lo + hi) / 2;
    if (keys[mid] == key) return mid;
    if (lo == mid) return -1;
    if (keys[mid] > key)
      hi = mid;
    else
      lo = mid;
  }
}

// The branch-free searches give the plain search's entry on any keys
// (unordered, repeated, negative as 4-byte keys read signed), one key or
// four in lock step; on keys that ascend strictly, so does the quicker one.
TEST(SparseSearchesTest, TheSearchesFindWhatThePlainBinarySearchFinds) {
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; round++) {
    const int64_t count = 1 + static_cast<int64_t>(rng() % (round < 1500 ? 40 : 700));
    const int kind = round % 3;  // 0: random, 1: ascending, 2: ascending with faults
    std::uniform_int_distribution<int32_t> pick(kind == 0 ? -8 : -100000, kind == 0 ? 40 : 100000);
    std::vector<int32_t> keys(static_cast<size_t>(count));
    for (int32_t& key : keys) key = pick(rng);
    if (kind > 0) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    if (kind == 2 && keys.size() > 1) {  // a repeated or a swapped key
      size_t at = rng() % (keys.size() - 1);
      if (rng() % 2)
        keys[at + 1] = keys[at];
      else
        std::swap(keys[at], keys[at + 1]);
    }
    const int64_t n = static_cast<int64_t>(keys.size());
    auto keyAt = [&](int64_t i) { return keys[static_cast<size_t>(i)]; };
    const bool ascending = std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<int32_t>()) == keys.end();
    ASSERT_EQ(sparseKeysAscend(keyAt, n), ascending) << "round " << round;
    for (int q = 0; q < 8; q++) {
      int32_t wanted[4];
      for (int32_t& w : wanted) w = rng() % 2 ? keys[rng() % keys.size()] : pick(rng);
      int64_t lanes[4], quick[4];
      runSparseSearches<4>(keyAt, n, wanted, lanes);
      findAscendingKeys<4>(keyAt, n, wanted, quick);
      for (int l = 0; l < 4; l++) {
        const int64_t expected = plainSearch(keys, wanted[l]);
        ASSERT_EQ(runSparseSearch(keyAt, n, wanted[l]), expected) << "round " << round << ", key " << wanted[l];
        ASSERT_EQ(lanes[l], expected) << "round " << round << ", lane " << l;
        if (ascending) {
          ASSERT_EQ(quick[l], expected) << "round " << round << ", key " << wanted[l];
        }
      }
    }
  }
}

// The search from a key's window finds the plain search's entry on keys
// that ascend strictly however they lie in the chunk: spread evenly,
// clustered at either end, at random, beyond the chunk's cells, few or one;
// for stored keys, the first and the last, keys between them and outside.
TEST(SparseSearchesTest, TheSearchFromAKeysWindowFindsWhatThePlainSearchFinds) {
  constexpr int32_t kSpan = 4096;
  std::mt19937 rng(11);
  auto randomKeys = [&](int count, int32_t low, int32_t high) {
    std::set<int32_t> keys;
    while (static_cast<int>(keys.size()) < count) keys.insert(low + static_cast<int32_t>(rng() % (high - low)));
    return std::vector<int32_t>(keys.begin(), keys.end());
  };
  auto everyNth = [](int count, int32_t first, int32_t step) {
    std::vector<int32_t> keys;
    for (int i = 0; i < count; i++) keys.push_back(first + i * step);
    return keys;
  };
  const std::vector<std::pair<const char*, std::vector<int32_t>>> layouts = {
      {"spread evenly", everyNth(205, 3, 20)},
      {"random", randomKeys(205, 0, kSpan)},
      {"clustered at the start", everyNth(300, 0, 1)},
      {"clustered at the end", everyNth(300, kSpan - 300, 1)},
      {"two clusters",
       [&] {
         std::vector<int32_t> keys = everyNth(100, 0, 1), high = everyNth(100, kSpan - 100, 1);
         keys.insert(keys.end(), high.begin(), high.end());
         return keys;
       }()},
      {"every cell", everyNth(kSpan, 0, 1)},
      {"beyond the chunk", everyNth(100, kSpan - 50, 7)},
      {"negative and beyond", everyNth(120, -2000, 97)},
      {"one entry", {1234}},
      {"two entries", {5, 4000}},
      {"as many as a window", randomKeys(KeyGuess::kNearEntries, 0, kSpan)},
      {"one more than a window", randomKeys(KeyGuess::kNearEntries + 1, 0, kSpan)},
  };
  for (const auto& [name, keys] : layouts) {
    const int64_t n = static_cast<int64_t>(keys.size());
    auto keyAt = [&](int64_t i) { return keys[static_cast<size_t>(i)]; };
    ASSERT_TRUE(sparseKeysAscend(keyAt, n)) << name;
    const KeyGuess guess(n, kSpan);
    std::vector<int32_t> wanted = {keys.front(), keys.back(), keys.front() - 1, keys.back() + 1, 0, kSpan - 1,
                                   -1,           kSpan,       INT32_MIN,        INT32_MAX};
    for (int32_t key : keys) wanted.insert(wanted.end(), {key, key - 1, key + 1});
    for (int i = 0; i < 2000; i++) wanted.push_back(static_cast<int32_t>(rng() % kSpan));
    while (wanted.size() % 4 != 0) wanted.push_back(keys.front());
    for (size_t w = 0; w < wanted.size(); w += 4) {
      int64_t lanes[4], one;
      findAscendingKeysNear<4>(keyAt, guess, &wanted[w], lanes);
      findAscendingKeysNear<1>(keyAt, guess, &wanted[w], &one);
      for (int l = 0; l < 4; l++)
        ASSERT_EQ(lanes[l], plainSearch(keys, wanted[w + l])) << name << ", key " << wanted[w + l];
      ASSERT_EQ(one, lanes[0]) << name;
    }
  }
}

}  // namespace
