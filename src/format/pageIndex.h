/* The page index read as the value query reads it: where the search for a
 * chunk's entry starts. The console's findPageNumber, the mapped read path
 * and the check's scan all start there, so that the check judges the very
 * page the queries read first. */
#ifndef HOLAP_PAGE_INDEX_H
#define HOLAP_PAGE_INDEX_H

#include <stdint.h>

namespace holap {

/* The data page at which the search for chunk `chunk` starts, over the
 * `numDataPages` entries of `pageIndex` (0 when there are none): a binary
 * search from lo 0 and hi numDataPages that probes mid = lo + (hi - lo) / 2,
 * ends on an entry equal to the chunk or when lo meets mid, and otherwise
 * keeps the half below or above mid; entries compare as unsigned 32-bit
 * numbers. The search can stop anywhere in a run of equal entries, so the
 * page is the run's first. Any index gives a page in 0..numDataPages-1. */
int32_t pageIndexStart(const int32_t* pageIndex, int32_t numDataPages, uint32_t chunk);

}  // namespace holap

#endif
