/* A cube's names: its schema.
 *
 * A cube file may carry a schema: a name and a kind of coordinates for each
 * dimension, the measures packed in each cell, and a few free-form
 * attributes (title, source, units). A cube without one reads as
 * dimensions "d0", "d1", ... of kind HOLAP_DIMENSION_INDEX and one measure
 * "value", the cell as an integer of its size (uint8 for 1 byte, uint16 for
 * 2, int32 for 4; a cell of another size has no measure).
 *
 * Dimension kinds:
 *   HOLAP_DIMENSION_INDEX   coordinates 0 to size - 1, named by themselves
 *   HOLAP_DIMENSION_RANGE   integers first, first + 1, ..., first + size - 1
 *   HOLAP_DIMENSION_LABELS  strings, sorted bytewise and distinct: a
 *                           coordinate is its label's rank
 *   HOLAP_DIMENSION_DATES   days, months or years from a first date, named
 *                           in ISO 8601 ("2024-05-17", "2024-05", "2024")
 *
 * Measures lie one after another in the cell, in their order, each least
 * significant byte first: int8 to int64, uint8 to uint64, float32, float64,
 * and decimal(s), a signed 64-bit integer scaled by 10^s (s 0 to 18). A
 * cell whose bytes are all zero is not stored: it reads as absent.
 *
 * A damaged schema (a trailer that fails its checksum, is cut short or does
 * not fit the cube's header) does not stop holapCubeOpen: the cells still
 * read by coordinates, but every call here fails with HOLAP_ERR_FAIL and a
 * report that says where and how ("schema trailer at byte N: checksum does
 * not match"), since names that lie would give wrong answers.
 *
 * Names, labels and attributes are bytes with a length; a label may hold
 * any bytes, a NUL included. The calls that give one write it into the
 * caller's buffer as snprintf does: they return its length in bytes (the
 * NUL not counted) whatever `size` is, and write min(length, size - 1)
 * bytes and a NUL when size is above 0; buffer may be null when size is 0.
 * A failure is a negative status instead, and the buffer is untouched.
 *
 * Arguments: a null cube or output pointer, a negative index, size or
 * length is HOLAP_ERR_FAIL (see holap/status.h); an index past the last
 * dimension, measure, attribute or label, and a coordinate outside its
 * dimension, is HOLAP_ERR_DIM_RANGE. */
#ifndef HOLAP_PUBLIC_SCHEMA_H
#define HOLAP_PUBLIC_SCHEMA_H

#include <stdint.h>

#include "holap/cube.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dimension kinds, date units and measure types: the numbers the file stores. */
#define HOLAP_DIMENSION_INDEX 0
#define HOLAP_DIMENSION_RANGE 1
#define HOLAP_DIMENSION_LABELS 2
#define HOLAP_DIMENSION_DATES 3

#define HOLAP_DATE_DAY 0   /* first counts days from 1970-01-01 */
#define HOLAP_DATE_MONTH 1 /* first counts months from 1970-01 */
#define HOLAP_DATE_YEAR 2  /* first is the year */

#define HOLAP_MEASURE_INT8 0
#define HOLAP_MEASURE_INT16 1
#define HOLAP_MEASURE_INT32 2
#define HOLAP_MEASURE_INT64 3
#define HOLAP_MEASURE_UINT8 4
#define HOLAP_MEASURE_UINT16 5
#define HOLAP_MEASURE_UINT32 6
#define HOLAP_MEASURE_UINT64 7
#define HOLAP_MEASURE_FLOAT32 8
#define HOLAP_MEASURE_FLOAT64 9
#define HOLAP_MEASURE_DECIMAL 10

/* ---- Reading the schema of an open cube ---- */

/* *stored is 1 when the file carries a schema, 0 when it reads as the
 * default one above. Returns HOLAP_STATUS_OK; HOLAP_ERR_FAIL for a damaged
 * schema or a null argument. */
int holapCubeSchemaStored(const HolapCube* cube, int* stored);

/* What a dimension's coordinates are. */
typedef struct HolapDimensionInfo {
  int32_t kind;       /* HOLAP_DIMENSION_* */
  int32_t unit;       /* HOLAP_DATE_* for HOLAP_DIMENSION_DATES, else 0 */
  int64_t first;      /* the first integer (RANGE) or date (DATES, as `unit` counts), else 0 */
  int32_t size;       /* coordinates along the dimension, as holapCubeDimensionSize */
  int32_t labelCount; /* LABELS: `size` labels; else 0 */
} HolapDimensionInfo;

/* Fills *info for dimension `dimension` (0 to holapCubeNumDimensions - 1).
 * Returns HOLAP_STATUS_OK; HOLAP_ERR_DIM_RANGE for a dimension the cube
 * does not have; HOLAP_ERR_FAIL for a damaged schema or a bad argument. */
int holapCubeDimensionInfo(const HolapCube* cube, int32_t dimension, HolapDimensionInfo* info);

/* The dimension's name, and label `label` (0 to labelCount - 1) of a
 * dimension of labels, written into buffer as above: the length, or
 * HOLAP_ERR_DIM_RANGE for a dimension or label that is not there (a
 * dimension of another kind has none), HOLAP_ERR_FAIL. */
int64_t holapCubeDimensionName(const HolapCube* cube, int32_t dimension, char* buffer, int64_t size);
int64_t holapCubeDimensionLabel(const HolapCube* cube, int32_t dimension, int32_t label, char* buffer, int64_t size);

/* Where a measure lies in a cell and what it holds. */
typedef struct HolapMeasureInfo {
  int32_t type;   /* HOLAP_MEASURE_* */
  int32_t scale;  /* HOLAP_MEASURE_DECIMAL: the value is the integer / 10^scale; else 0 */
  int32_t offset; /* bytes from the cell's start: the widths of the measures before it */
  int32_t width;  /* bytes: 1, 2, 4 or 8 */
} HolapMeasureInfo;

/* The number of measures (0 or more; their widths add up to the cell
 * size), or HOLAP_ERR_FAIL for a damaged schema or a null cube. */
int32_t holapCubeMeasureCount(const HolapCube* cube);

/* Fills *info for measure `measure` (0 to holapCubeMeasureCount - 1).
 * Returns HOLAP_STATUS_OK, HOLAP_ERR_DIM_RANGE for a measure that is not
 * there, HOLAP_ERR_FAIL. */
int holapCubeMeasureInfo(const HolapCube* cube, int32_t measure, HolapMeasureInfo* info);

/* The measure's name, written into buffer as above: the length,
 * HOLAP_ERR_DIM_RANGE, HOLAP_ERR_FAIL. */
int64_t holapCubeMeasureName(const HolapCube* cube, int32_t measure, char* buffer, int64_t size);

/* The number of attributes (0 or more), or HOLAP_ERR_FAIL; an attribute's
 * key (distinct, not empty) and value, written into buffer as above: the
 * length, HOLAP_ERR_DIM_RANGE for an attribute that is not there,
 * HOLAP_ERR_FAIL. */
int32_t holapCubeAttributeCount(const HolapCube* cube);
int64_t holapCubeAttributeKey(const HolapCube* cube, int32_t attribute, char* buffer, int64_t size);
int64_t holapCubeAttributeValue(const HolapCube* cube, int32_t attribute, char* buffer, int64_t size);

/* ---- Names and coordinates ---- */

/* The coordinate of `name` (nameLength bytes, not NUL-terminated of need)
 * along `dimension`: a label, an integer in decimal (INDEX, RANGE), or an
 * ISO 8601 date of the dimension's unit (DATES). Returns HOLAP_STATUS_OK
 * with *coordinate set; HOLAP_ERR_DIM_RANGE for a name of the right form
 * that the dimension does not hold (a label it lacks, an integer or date
 * outside it) or a dimension the cube does not have; HOLAP_ERR_FAIL for a
 * name of another form ("2024-13" on a dimension of months, "x" on one of
 * integers), a damaged schema or a bad argument. */
int holapCubeCoordinateOf(const HolapCube* cube, int32_t dimension, const char* name, int64_t nameLength,
                          int32_t* coordinate);

/* The name of `coordinate` along `dimension`, as the tool prints it (an
 * integer in decimal, a label as stored, a date in ISO 8601), written into
 * buffer as above: the length; HOLAP_ERR_DIM_RANGE for a coordinate outside
 * the dimension or a dimension the cube does not have; HOLAP_ERR_FAIL. */
int64_t holapCubeCoordinateName(const HolapCube* cube, int32_t dimension, int32_t coordinate, char* buffer,
                                int64_t size);

/* ---- Writing a cube with a schema ---- */

/* One dimension's names. */
typedef struct HolapDimensionSchema {
  const char* name; /* NUL-terminated, not empty, distinct among the dimensions */
  int32_t kind;     /* HOLAP_DIMENSION_* */
  int32_t unit;     /* HOLAP_DATE_*, for HOLAP_DIMENSION_DATES; else ignored */
  int64_t first;    /* the first integer or date, for RANGE and DATES; else ignored */
  /* LABELS: the dimension's size of labels, sorted bytewise and distinct;
   * else ignored (may be null). labelLengths gives their lengths in bytes,
   * or is null for NUL-terminated labels. */
  const char* const* labels;
  const int64_t* labelLengths;
} HolapDimensionSchema;

typedef struct HolapMeasureSchema {
  const char* name; /* NUL-terminated, not empty, distinct among the measures */
  int32_t type;     /* HOLAP_MEASURE_* */
  int32_t scale;    /* HOLAP_MEASURE_DECIMAL: 0 to 18; else ignored */
} HolapMeasureSchema;

typedef struct HolapAttribute {
  const char* key;   /* NUL-terminated, not empty, distinct */
  const char* value; /* NUL-terminated, may be empty */
} HolapAttribute;

typedef struct HolapSchema {
  const HolapDimensionSchema* dimensions; /* one per dimension of the cube */
  const HolapMeasureSchema* measures;     /* in cell order; their widths add up to the cell size */
  int32_t measureCount;
  const HolapAttribute* attributes; /* may be null when attributeCount is 0 */
  int32_t attributeCount;
} HolapSchema;

/* holapWriteCube (holap/writer.h) with the cube's schema stored in the
 * file, which copying the file copies. The schema must fit the shape: a
 * dimension each, label counts equal to the sizes, labels sorted and
 * distinct, ranges and dates whose last coordinate can be named (dates of
 * the years 0000 to 9999), measure widths that add up to cellSize, names
 * distinct and not empty; else HOLAP_ERR_FAIL, saying which rule broke,
 * and nothing is written. Returns the statuses of holapWriteCube, and
 * HOLAP_ERR_FAIL for a null schema, null dimensions, a null measures with
 * measureCount above 0, null attributes with attributeCount above 0, a null
 * name, key, value or labels where one is needed, or a negative count. */
int holapWriteCubeWithSchema(const char* path, int32_t numDimensions, const int32_t* dimensionSizes,
                             const int32_t* chunkSizes, int32_t cellSize, const int32_t* coordinates,
                             const void* values, int64_t count, const HolapSchema* schema);

#ifdef __cplusplus
}
#endif

#endif
