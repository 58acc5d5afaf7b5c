/*
 * Decodes the schema trailer behind a cube's pages into the cube, and answers later requests for
 * that schema. loadCubeSchema has to run before cubeSchema, which only reads what the load left in
 * the cube.
 */
#include "read/cubeNames.h"

#include <new>

#include "read/holapFastReadInternal.h"

namespace holap {

void loadCubeSchema(HolapCube* cube) {
  const HolapFileHeader& header = *cube->header;
  // A file that ends before the end of its pages (one cut inside its last
  // data page) has no trailer.
  const int64_t start = schemaTrailerOffset(header.numDataPages);
  // Comparing first keeps a negative difference from becoming a huge size_t; a cut file gives 0.
  const size_t after = cube->mapLength > start ? static_cast<size_t>(cube->mapLength - start) : 0;
  try {
    auto schema = std::make_unique<Schema>();
    bool found = false;
    Status decoded = decodeCubeSchema(after > 0 ? cube->map + start : nullptr, after, start, header.numDimensions,
                                      header.dimensionSizes, header.cellSize, schema.get(), &found);
    if (!decoded.ok()) {
      cube->schemaStatus = decoded;
      return;
    }
    if (!found) *schema = defaultSchema(header.numDimensions, header.cellSize);
    cube->schemaStored = found;
    // Set only once decoding has succeeded, so a null schema tells cubeSchema to return
    // schemaStatus.
    cube->schema = std::move(schema);
  } catch (const std::bad_alloc&) {
    cube->schema.reset();
    cube->schemaStatus = Status::failure(ERR_NOMEM, "not enough memory for the cube's schema");
  }
}

Status cubeSchema(const HolapCube* cube, const Schema** schema, bool* stored) {
  if (schema) *schema = cube->schema.get();
  if (stored) *stored = cube->schemaStored;
  if (!cube->schema) return cube->schemaStatus;
  return Status{};
}

}  // namespace holap
