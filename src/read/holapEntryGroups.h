/* The sparse entries of a section eight at a time, in 256-bit vectors on
 * processors with AVX2: each group's keys are checked to ascend, and the
 * cells of its entries (those whose keys a KeyRange takes, when one is
 * given) are counted, summed and their minimum and maximum taken, zero cells
 * left out. The plain loops of holapBoxKernels.cpp take the entries that
 * are left, and every entry where the machine or the entry's widths do not
 * suit the vectors. */
#ifndef HOLAP_ENTRY_GROUPS_H
#define HOLAP_ENTRY_GROUPS_H

#include <stdint.h>

#include "read/holapBoxKernels.h"

namespace holap {

struct EntryGroups {
  int64_t entries = 0;    // entries taken, from the first on
  bool ascending = true;  // each key of entries 1 .. `entries` is above the one before it
  int64_t nonZero = 0;    // of the cells taken
  int64_t sum = 0;
  int64_t lowest = 0;  // of the non-zero cells taken; meaningless when nonZero is 0
  int64_t highest = 0;
};

/* Takes the entries of `count` sparse entries at `entries` (keys of
 * keyWidth bytes, then cells of cellSize bytes) in groups of eight, from the
 * first on, as long as the entry after a group is there (its key is
 * compared with the group's last); the last group may overlap the one before
 * it. A few entries at the end are left (at least one). The key of the
 * first entry is not compared with anything. Cells read as boxCellValue reads them. Takes
 * nothing on a machine without AVX2, or for key widths other than 1 to 3,
 * or where two entries and a key do not fit in 16 bytes. */
void addEntryGroups(const unsigned char* entries, int64_t count, int keyWidth, int cellSize, const KeyRange* range,
                    EntryGroups* groups);

}  // namespace holap

#endif
