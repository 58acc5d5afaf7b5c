/* A cube file's header as every reader and the writer hold it: the stored
 * fields of the header page (see holapFormat.h for their bytes), and, once
 * the file is open, its descriptor and its page index. */
#ifndef HOLAP_FILE_HEADER_H
#define HOLAP_FILE_HEADER_H

#include <stdint.h>

#include "format/holapFormat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HolapFileHeader {
  int32_t numDimensions;
  int32_t dimensionSizes[MAX_DIMENSIONS];
  int32_t chunkSizes[MAX_DIMENSIONS];
  int32_t cellSize;
  int32_t numDataPages;
  int fd;
  int32_t* pageIndex;
} HolapFileHeader;

#ifdef __cplusplus
}
#endif

#endif
