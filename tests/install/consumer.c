/* A C program built against the installed holap: it writes a cube, reads a
 * cell, sums a box, writes the cube again with names and reads them back,
 * and takes the library's reports through the hook.
 *
 *   consumer-c DIRECTORY    (writes DIRECTORY/consumer-c.holap) */
#include <holap/holap.h>

#include <stdio.h>
#include <string.h>

static int reportsSeen = 0;

static void onReport(void* userData, int kind, int errorNumber, const char* message) {
  (void)userData;
  (void)errorNumber;
  /* Counts only reports that name the missing file, so that debug output or a report about the
     good cube cannot satisfy the last check. */
  if (kind != HOLAP_REPORT_DEBUG && strstr(message, "missing.holap") != NULL) reportsSeen++;
}

static int fail(const char* what, int status) {
  fprintf(stderr, "consumer-c: %s: %s (%d)\n", what, holapStatusText(status), status);
  return 1;
}

int main(int argc, char** argv) {
  char path[4096];
  if (argc != 2) return fail("usage: consumer-c DIRECTORY", HOLAP_ERR_FAIL);
  snprintf(path, sizeof path, "%s/consumer-c.holap", argv[1]);
  if (strcmp(holapVersion(), HOLAP_VERSION) != 0) return fail("version", HOLAP_ERR_FAIL);
  holapSetReportHandler(onReport, NULL);

  /* A 10 x 8 x 6 cube of 4-byte cells in 4 x 4 x 3 chunks. */
  const int32_t sizes[3] = {10, 8, 6};
  const int32_t chunks[3] = {4, 4, 3};
  const int32_t coordinates[4 * 3] = {0, 0, 0, 9, 7, 5, 4, 3, 2, 5, 3, 2};
  const int32_t values[4] = {1, 1000, 42, -8};
  int status = holapWriteCube(path, 3, sizes, chunks, 4, coordinates, values, 4);
  if (status != HOLAP_STATUS_OK) return fail("holapWriteCube", status);

  HolapCube* cube = NULL;
  status = holapCubeOpen(path, &cube);
  if (status != HOLAP_STATUS_OK) return fail("holapCubeOpen", status);
  const int32_t at[3] = {4, 3, 2};
  int32_t cell = 0;
  status = holapCubeGetCell(cube, at, &cell);
  if (status != HOLAP_STATUS_OK || cell != 42) return fail("holapCubeGetCell", status);

  const int32_t low[3] = {1, 1, 1};
  const int32_t high[3] = {9, 7, 5};
  HolapBoxAggregate box;
  status = holapBoxAggregate(cube, low, high, &box);
  if (status != HOLAP_STATUS_OK || box.count != 3 || box.sum != 1034) return fail("holapBoxAggregate", status);
  holapCubeClose(cube);

  /* The same cells with names: a dimension of labels, one of months from
   * 2024-01 and one of integers from 2019, and the cell as one measure. */
  {
    const char* regions[10] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    HolapDimensionSchema dimensions[3];
    HolapMeasureSchema measure;
    HolapSchema schema;
    HolapDimensionInfo month;
    char label[8];
    int32_t coordinate = -1;
    int stored = 0;
    memset(dimensions, 0, sizeof dimensions);
    dimensions[0].name = "region";
    dimensions[0].kind = HOLAP_DIMENSION_LABELS;
    dimensions[0].labels = regions;
    dimensions[1].name = "month";
    dimensions[1].kind = HOLAP_DIMENSION_DATES;
    dimensions[1].unit = HOLAP_DATE_MONTH;
    dimensions[1].first = 648;
    dimensions[2].name = "year";
    dimensions[2].kind = HOLAP_DIMENSION_RANGE;
    dimensions[2].first = 2019;
    measure.name = "units";
    measure.type = HOLAP_MEASURE_INT32;
    measure.scale = 0;
    memset(&schema, 0, sizeof schema);
    schema.dimensions = dimensions;
    schema.measures = &measure;
    schema.measureCount = 1;
    snprintf(path, sizeof path, "%s/consumer-c-named.holap", argv[1]);
    status = holapWriteCubeWithSchema(path, 3, sizes, chunks, 4, coordinates, values, 4, &schema);
    if (status != HOLAP_STATUS_OK) return fail("holapWriteCubeWithSchema", status);
    status = holapCubeOpen(path, &cube);
    if (status != HOLAP_STATUS_OK) return fail("holapCubeOpen", status);
    if (holapCubeSchemaStored(cube, &stored) != HOLAP_STATUS_OK || stored != 1)
      return fail("holapCubeSchemaStored", HOLAP_ERR_FAIL);
    if (holapCubeCoordinateName(cube, 1, 3, label, sizeof label) != 7 || strcmp(label, "2024-04") != 0)
      return fail("holapCubeCoordinateName", HOLAP_ERR_FAIL);
    status = holapCubeCoordinateOf(cube, 0, "e", 1, &coordinate);
    if (status != HOLAP_STATUS_OK || coordinate != 4) return fail("holapCubeCoordinateOf", status);
    status = holapCubeDimensionInfo(cube, 1, &month);
    if (status != HOLAP_STATUS_OK || month.kind != HOLAP_DIMENSION_DATES || month.first != 648)
      return fail("holapCubeDimensionInfo", status);
    holapCubeClose(cube);
  }

  snprintf(path, sizeof path, "%s/missing.holap", argv[1]);
  if (holapCubeOpen(path, &cube) == HOLAP_STATUS_OK || reportsSeen == 0) return fail("report hook", HOLAP_ERR_FAIL);
  /* The failure's message names the file that could not be opened. */
  if (strstr(holapLastError(), "missing.holap") == NULL) return fail("holapLastError", HOLAP_ERR_FAIL);

  printf("consumer-c %s: cell %d, box count %lld sum %lld\n", holapVersion(), (int)cell, (long long)box.count,
         (long long)box.sum);
  return 0;
}
