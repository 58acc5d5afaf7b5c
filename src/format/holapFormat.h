/* The ".holap" file format, stated once.
 *
 * A cube file is a sequence of 4096-byte pages; every integer in it is
 * little-endian, the 32-bit ones two's complement.
 *
 *   file page 0            header and page-index entries 0..762
 *   file pages 1..N        data pages 0..N-1 (N = numDataPages)
 *   file pages N+1..       the rest of the page index, 1024 entries a page
 *
 * Header page:
 *   0     4    numDimensions
 *   4     512  dimensionSizes[128]
 *   516   512  chunkSizes[128]
 *   1028  4    cellSize
 *   1032  4    numDataPages
 *   1036  8    reserved (ignored on loading; the writer stores zeros)
 *   1044  3052 page-index entries 0..762
 *
 * Page-index entry k is the chunk number of the first entry that begins on
 * data page k, or entry k-1 when no entry begins there. Entries never
 * decrease from one page to the next.
 *
 * Data page:
 *   0     4    baseChunkNum      chunk number = baseChunkNum + relChunkNum (mod 2^32)
 *   4     4    firstEntryOffset  page offset of the first entry header, 0 if none
 *   8     4088 data area
 *
 * Chunk entry (header wholly inside one data area, payload continued at the
 * start of the next data area when it does not fit):
 *   0     4    payloadSize
 *   4     4    relChunkNum
 *   8     1    encoding: 1 dense, 2 mixed, 3 sparse
 *   9     payloadSize bytes of payload
 *
 * Payloads:
 *   dense   every cell in in-chunk order, cellSize bytes each
 *   mixed   presence bitmap (one run of chunkSizes[d] bits per dimension,
 *           least significant bit first, not byte-aligned, ceil(S/8) bytes),
 *           then the dense core (cells whose values are present in every
 *           dimension, row-major over the present values), then sparse entries
 *   sparse  sparse entries only
 * A sparse entry is the cell's in-chunk offset as a K-byte little-endian key,
 * then the cell; keys ascend. K is the least k with 256^k >= cellsPerChunk.
 */
#ifndef HOLAP_FORMAT_H
#define HOLAP_FORMAT_H

#include <stdint.h>

#define HOLAP_PAGE_SIZE 4096
#define MAX_DIMENSIONS 128
#define HOLAP_SUFFIX ".holap"

#define HEADER_NUM_DIMENSIONS_OFFSET 0
#define HEADER_DIMENSION_SIZES_OFFSET 4
#define HEADER_CHUNK_SIZES_OFFSET 516
#define HEADER_CELL_SIZE_OFFSET 1028
#define HEADER_NUM_DATA_PAGES_OFFSET 1032
#define HEADER_RESERVED_OFFSET 1036
#define HEADER_STORED_SIZE 1036
#define HEADER_INDEX_OFFSET 1044
#define HEADER_INDEX_ENTRIES 763
#define INDEX_ENTRIES_PER_PAGE 1024

#define HOLAP_PAGE_HEADER_SIZE 8
#define HOLAP_DATA_AREA_SIZE 4088
#define PAGE_BASE_CHUNK_OFFSET 0
#define PAGE_FIRST_ENTRY_OFFSET 4

#define CHUNK_ENTRY_HEADER_SIZE 9
/* The last data-area position at which a whole entry header fits; a chain
 * position past it ends the page's entries. */
#define HOLAP_LAST_HEADER_POSITION (HOLAP_DATA_AREA_SIZE - CHUNK_ENTRY_HEADER_SIZE)
#define ENTRY_PAYLOAD_SIZE_OFFSET 0
#define ENTRY_REL_CHUNK_OFFSET 4
#define ENTRY_ENCODING_OFFSET 8

#define CHUNK_DENSE 1
#define CHUNK_MIXED 2
#define CHUNK_SPARSE 3

#define VALUE_ABSENT 255
/* Positions in a mixed chunk's value maps are signed bytes. */
#define MAX_MIXED_VALUES 128

/* Widest cell the format allows; beyond it the sparse entry size would not
 * be exact. */
#define MAX_CELL_SIZE (1 << 26)

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t decodeFixed32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline int32_t decodeInt32(const unsigned char* p) { return (int32_t)decodeFixed32(p); }

static inline void encodeFixed32(unsigned char* p, uint32_t value) {
  p[0] = (unsigned char)value;
  p[1] = (unsigned char)(value >> 8);
  p[2] = (unsigned char)(value >> 16);
  p[3] = (unsigned char)(value >> 24);
}

/* A key of `width` (0..4) bytes, least significant first. One case per
 * width: a walk that decodes key after key of the same width then takes no
 * loop (and no misprediction) per key. */
static inline uint32_t decodeKey(const unsigned char* p, int width) {
  switch (width) {
    case 0:
      return 0;
    case 1:
      return p[0];
    case 2:
      return (uint32_t)p[0] | (uint32_t)p[1] << 8;
    case 3:
      return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
    case 4:
      return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
  }
  uint32_t key = 0;
  for (int i = 0; i < width; i++) key |= (uint32_t)p[i] << (8 * i);
  return key;
}

/* The same key written; one case per width, as decodeKey reads it, since
 * a writer puts key after key of the same width. */
static inline void encodeKey(unsigned char* p, int width, uint32_t key) {
  switch (width) {
    case 4:
      p[3] = (unsigned char)(key >> 24);
      /* fall through */
    case 3:
      p[2] = (unsigned char)(key >> 16);
      /* fall through */
    case 2:
      p[1] = (unsigned char)(key >> 8);
      /* fall through */
    case 1:
      p[0] = (unsigned char)key;
      /* fall through */
    default:
      break;
  }
}

/* Bytes of a sparse key for chunks of `cellsPerChunk` cells. */
static inline int sparseKeyWidth(int64_t cellsPerChunk) {
  int width = 0;
  int64_t reach = 1;
  while (reach < cellsPerChunk) {
    reach *= 256;
    width++;
  }
  return width;
}

/* Bytes of a mixed chunk's presence bitmap: one bit per in-chunk value of
 * every dimension, ceil(S / 8) bytes for S bits. */
static inline int64_t mixedBitmapBytes(const int32_t* chunkSizes, int32_t numDimensions) {
  int64_t bits = 0;
  for (int32_t d = 0; d < numDimensions; d++) bits += chunkSizes[d];
  return (bits + 7) / 8;
}

/* File page of the first index page of a cube with `numDataPages`: the
 * index pages follow the header page and the data pages. */
static inline int64_t firstIndexPage(int32_t numDataPages) { return (int64_t)numDataPages + 1; }

/* File offset of page-index entry `entry` of a cube with `numDataPages`. */
static inline int64_t pageIndexEntryOffset(int32_t numDataPages, int64_t entry) {
  if (entry < HEADER_INDEX_ENTRIES) return HEADER_INDEX_OFFSET + 4 * entry;
  int64_t rest = entry - HEADER_INDEX_ENTRIES;
  return (firstIndexPage(numDataPages) + rest / INDEX_ENTRIES_PER_PAGE) * HOLAP_PAGE_SIZE +
         4 * (rest % INDEX_ENTRIES_PER_PAGE);
}

#ifdef __cplusplus
}
#endif

#endif
