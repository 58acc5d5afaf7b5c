// Temporary: until the schema trailer and the measure reads land.
#pragma once
#include <memory>
#include <string>

#include "format/formatApi.h"
#include "write/writeApi.h"

namespace holap_python {
holap::Status writeWithSchema(const std::string& path, const holap::CubeShape& shape,
                              std::shared_ptr<const holap::Schema> schema, const holap::CellRows& rows);
}
