/* The searches of the batch queries over a sparse section's keys: the
 * value query's binary search (runSparseSearch, format/chunkDecoder.h) for
 * several keys in lock step and without a branch on a key, and the quicker
 * searches that keys which ascend strictly allow, from the whole section or
 * from a window where a key is likely to lie. Each gives the entry that
 * runSparseSearch gives. */
#ifndef HOLAP_SPARSE_SEARCHES_H
#define HOLAP_SPARSE_SEARCHES_H

#include <stdint.h>

#include <algorithm>

#include "format/chunkDecoder.h"

namespace holap {

/* Probes of the search below over `count` (>= 1) keys: ceil(log2 count) + 1. */
inline int sparseSearchProbes(int64_t count) {
  int probes = 1;
  while ((int64_t{1} << (probes - 1)) < count) probes++;
  return probes;
}

/* The binary search of the value query over `count` (>= 1) keys, for
 * kLanes keys at once: `keyAt(i)` gives the key of entry i as a signed
 * 32-bit number; found[l] becomes the index of the entry found for keys[l],
 * or -1. From lo 0 and hi count a search probes mid = (lo + hi) / 2; a key
 * equal to the one sought ends it with that entry, lo meeting mid ends it
 * with -1, and otherwise the half above or below mid is kept. On keys that
 * do not ascend the answer is still the one these probes give.
 *
 * Written without a branch on a key and with a fixed number of probes, so
 * that searches overlap in the processor (those of one call in lock step)
 * rather than wait on mispredicted branches: an ended search stays where it
 * ended, hi = lo + 1 and lo at the entry it ended on (the entry found, as a
 * hit moves lo there; the last one probed otherwise), so that each further
 * probe reads that entry again and the last probe tells the answer. */
template <int kLanes, typename KeyAt>
inline void runSparseSearches(const KeyAt& keyAt, int64_t count, const int32_t* keys, int64_t* found) {
  int64_t lo[kLanes], size[kLanes], hit[kLanes];  // hi is lo + size; hit is 0 or all ones
  for (int l = 0; l < kLanes; l++) {
    lo[l] = 0;
    size[l] = count;
  }
  for (int probe = sparseSearchProbes(count); probe > 0; probe--) {
    for (int l = 0; l < kLanes; l++) {
      // Masks (0 or all ones) rather than conditions, which the compilers
      // would turn back into branches.
      const int64_t half = size[l] >> 1;
      const int64_t mid = lo[l] + half;
      const int32_t at = keyAt(mid);
      const int64_t above = -static_cast<int64_t>(at > keys[l]);
      hit[l] = -static_cast<int64_t>(at == keys[l]);
      lo[l] += half & ~above;                               // lo = above ? lo : mid
      const int64_t below = size[l] - half;                 // hi stays
      const int64_t kept = below - ((below - 1) & hit[l]);  // a hit: 1
      const int64_t upper = half + (half == 0);             // hi = mid, at least lo + 1
      size[l] = kept ^ ((kept ^ upper) & above);            // above ? upper : kept
    }
  }
  for (int l = 0; l < kLanes; l++) found[l] = lo[l] | ~hit[l];  // hit ? lo : -1
}

/* Whether the `count` keys ascend strictly, as signed 32-bit numbers, as a
 * writer lays them out. Over such keys runSparseSearches finds exactly the
 * entry that holds the key sought, as findAscendingKeys does with fewer
 * operations. */
template <typename KeyAt>
inline bool sparseKeysAscend(const KeyAt& keyAt, int64_t count) {
  bool ascending = true;
  int32_t previous = keyAt(0);
  for (int64_t i = 1; i < count; i++) {
    const int32_t key = keyAt(i);
    ascending &= key > previous;
    previous = key;
  }
  return ascending;
}

/* runSparseSearches over `count` (>= 1) keys that ascend strictly
 * (sparseKeysAscend): for each key sought, the last entry whose key is at
 * most that key, then whether it holds that key. */
template <int kLanes, typename KeyAt>
inline void findAscendingKeys(const KeyAt& keyAt, int64_t count, const int32_t* keys, int64_t* found) {
  int64_t base[kLanes];
  for (int l = 0; l < kLanes; l++) base[l] = 0;
  for (int64_t size = count; size > 1;) {
    const int64_t half = size >> 1;
    for (int l = 0; l < kLanes; l++)
      base[l] += half & -static_cast<int64_t>(keyAt(base[l] + half) <= keys[l]);  // a mask, not a branch
    size -= half;
  }
  for (int l = 0; l < kLanes; l++) found[l] = keyAt(base[l]) == keys[l] ? base[l] : -1;
}

/* Where a key sought would lie among `count` keys that ascend strictly if
 * they were spread evenly over [0, span), as the in-chunk offsets of a
 * sparse chunk's cells are: the kNearEntries entries around entry
 * key * count / span. A key's rank strays from that guess by about the
 * square root of the count (7 entries for 200 keys of 4096 cells), so the
 * window nearly always holds the answer, and its few cache lines are all
 * that a search reads of the section. */
class KeyGuess {
 public:
  static constexpr int64_t kNearEntries = 32;

  KeyGuess(int64_t count, int64_t span) : count_(count), span_(span > 0 ? span : 1), scale_((count << 32) / span_) {}
  int64_t count() const { return count_; }
  /* Whether a search may start at the window: only over more keys than it holds. */
  bool useful() const { return count_ > kNearEntries; }
  /* The first entry of the window for `key` (useful() only). */
  int64_t windowStart(int32_t key) const {
    const int64_t clamped = std::min<int64_t>(std::max<int64_t>(key, 0), span_ - 1);
    const int64_t guess = (clamped * scale_) >> 32;  // below count: clamped < span
    return std::min(std::max<int64_t>(guess - kNearEntries / 2, 0), count_ - kNearEntries);
  }

 private:
  int64_t count_, span_;
  int64_t scale_;  // count / span in 32.32 fixed point
};

/* findAscendingKeys, started at the window of `guess` (over guess.count()
 * keys that ascend strictly): the last entry of the window whose key is at
 * most the key sought, then whether it holds that key. Where the key could
 * still lie outside the window (the window's keys all above it, or all
 * below it, with entries beyond), the whole section is searched. */
template <int kLanes, typename KeyAt>
inline void findAscendingKeysNear(const KeyAt& keyAt, const KeyGuess& guess, const int32_t* keys, int64_t* found) {
  const int64_t count = guess.count();
  if (!guess.useful()) return findAscendingKeys<kLanes>(keyAt, count, keys, found);
  constexpr int64_t kNear = KeyGuess::kNearEntries;
  int64_t first[kLanes], base[kLanes];
  for (int l = 0; l < kLanes; l++) first[l] = base[l] = guess.windowStart(keys[l]);
  for (int64_t size = kNear; size > 1;) {
    const int64_t half = size >> 1;
    for (int l = 0; l < kLanes; l++)
      base[l] += half & -static_cast<int64_t>(keyAt(base[l] + half) <= keys[l]);  // a mask, not a branch
    size -= half;
  }
  for (int l = 0; l < kLanes; l++) {
    // Masks and bitwise operators, not conditions: whether a key is stored
    // is as good as random.
    const int32_t at = keyAt(base[l]);
    found[l] = base[l] | -static_cast<int64_t>(at != keys[l]);  // -1 unless found
    const bool before = (at > keys[l]) & (first[l] > 0);
    const bool after = (at < keys[l]) & (base[l] == first[l] + kNear - 1) & (base[l] + 1 < count);
    if (before | after) findAscendingKeys<1>(keyAt, count, keys + l, found + l);
  }
}

}  // namespace holap

#endif
