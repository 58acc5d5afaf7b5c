// The input as the bytes after a cube's pages. The decoder must never read
// outside them, allocate more than they hold can claim, crash or hang; a
// trailer it accepts must encode back to exactly its bytes (one way to
// write each schema), and fit the shape its own dimensions and measures
// make, with every coordinate's name mapping back to its coordinate.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "format/cubeSchema.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  fprintf(stderr, "fuzz_schema_trailer: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  holap::Schema schema;
  bool found = false;
  holap::Status status = holap::decodeSchemaTrailer(data, size, &schema, &found);
  if (!status.ok()) {
    if (!found) mismatch("a failure without the tag");
    if (!schema.dimensions.empty()) mismatch("a failure left a schema");
    return 0;
  }
  if (!found) return 0;
  const std::string again = holap::encodeSchemaTrailer(schema);
  if (again.size() != size || again.compare(0, size, reinterpret_cast<const char*>(data), size) != 0)
    mismatch("an accepted trailer does not encode back to its bytes");
  // The shape the schema describes: label counts for labelled dimensions,
  // a few coordinates for the others, the measures' widths as the cell.
  std::vector<int32_t> sizes;
  for (const holap::SchemaDimension& dimension : schema.dimensions)
    sizes.push_back(dimension.kind == holap::DimensionKind::kLabels ? static_cast<int32_t>(dimension.labels.size())
                                                                    : 3);
  int32_t cellSize = 0;
  for (const holap::SchemaMeasure& measure : schema.measures) cellSize += holap::measureWidth(measure.type);
  if (!holap::fitsShape(schema, static_cast<int32_t>(sizes.size()), sizes.data(), cellSize).ok()) return 0;
  for (size_t d = 0; d < schema.dimensions.size(); d++) {
    for (int32_t c = 0; c < sizes[d] && c < 64; c++) {
      int32_t back = -1;
      if (!holap::coordinateOf(schema.dimensions[d], sizes[d], holap::nameOf(schema.dimensions[d], c), &back).ok() ||
          back != c)
        mismatch("a coordinate's name does not map back to it");
    }
  }
  return 0;
}
