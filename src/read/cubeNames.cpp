#include "read/cubeNames.h"

#include <new>

#include "format/headerPage.h"
#include "read/holapFastReadInternal.h"

namespace holap {

void loadCubeSchema(HolapCube* cube) {
  const HolapFileHeader& header = *cube->header;
  // The trailer starts where the pages the header accounts for end; a file
  // that ends before (one cut inside its last data page) has none.
  const int64_t pagesEnd =
      (firstIndexPage(header.numDataPages) + indexPageCount(header.numDataPages)) * int64_t{HOLAP_PAGE_SIZE};
  const size_t after = cube->mapLength > pagesEnd ? static_cast<size_t>(cube->mapLength - pagesEnd) : 0;
  try {
    auto schema = std::make_unique<Schema>();
    bool found = false;
    Status decoded =
        decodeSchemaTrailerAt(after > 0 ? cube->map + pagesEnd : nullptr, after, pagesEnd, schema.get(), &found);
    if (decoded.ok() && found) {
      Status fits = fitsShape(*schema, header.numDimensions, header.dimensionSizes, header.cellSize);
      if (!fits.ok()) {
        decoded = Status::failure("schema trailer at byte " + std::to_string(pagesEnd) +
                                  ": it does not fit the cube's header: " + fits.message);
      }
    }
    if (!decoded.ok()) {
      cube->schemaStatus = decoded;
      return;
    }
    if (!found) *schema = defaultSchema(header.numDimensions, header.cellSize);
    cube->schemaStored = found;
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
