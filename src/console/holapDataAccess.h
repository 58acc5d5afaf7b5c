/* Cell addressing, chunk retrieval, cell extraction and the value query. */
#ifndef HOLAP_DATA_ACCESS_H
#define HOLAP_DATA_ACCESS_H

#include <stdint.h>

#include "console/holapCatalog.h"
#include "format/holapFormat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One located and decoded chunk. */
typedef struct HOLAPDataChunk {
  int32_t size;
  uint32_t chunkNum;
  uint8_t encoding;
  unsigned char* payload;
  /* Points into payload, so it is never freed on its own. */
  unsigned char* denseBase;
  unsigned char* sparseBase;
  /* Mixed chunks only: per dimension, each in-chunk value's position among the present ones, or
     VALUE_ABSENT. */
  unsigned char** valueMaps;
  int32_t* valueCounts;
  int32_t entrySize;
} HOLAPDataChunk;

int isDimValueValid_HOLAP(const HolapFileHeader* header, const int32_t* coordinates);
/* Partial chunks count: sizes 10x10 in 4x4 chunks give 3 per row, so (5, 9) is chunk 1*3+2 = 5. */
int32_t findChunkNumber(const HolapFileHeader* header, const int32_t* coordinates);
int32_t findPageNumber(const HolapFileHeader* header, uint32_t chunkNumber);

int getHOLAPDataPage(const HolapFileHeader* header, int32_t pageNumber, unsigned char* buffer);
/* Zero the record first and free it even after an error, which can leave buffers allocated; a
   chunk not stored succeeds with size 0. */
int getHOLAPDataChunk(const HolapFileHeader* header, int32_t pageNumber, uint32_t chunkNumber, HOLAPDataChunk* chunk);
int freeHOLAPDataChunk(const HolapFileHeader* header, HOLAPDataChunk* chunk);

int getCellFromDataChunk(const HolapFileHeader* header, const HOLAPDataChunk* chunk, const int32_t* coordinates,
                         void* cellOut);
/* ERR_DIM_RANGE leaves cellOut untouched; a cell not stored gives zero bytes. */
int getHOLAPValue(const HolapFileHeader* header, const int32_t* coordinates, void* cellOut);

#ifdef __cplusplus
}
#endif

#endif
