// Writing a generated cube as a ".holap" file with the library's writer.
#ifndef HOLAP_BENCH_CUBE_FILE_H
#define HOLAP_BENCH_CUBE_FILE_H

#include <string>

#include "benchSupport.h"

namespace bench {

// Writes every stored cell of `data` to a new cube file at `path`. Returns
// the seconds that the writer took (the data is already in memory).
double buildHolapCube(const Dataset& data, const std::string& path);

}  // namespace bench

#endif
