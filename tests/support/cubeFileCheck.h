// The writer tests' independent oracle: parses the bytes of a ".holap" file
// the way the chunk search walks it, lists every way in which the file breaks
// what the reader relies on, and decodes cells from the parsed entries. It
// shares no code with the library's decoder (src/format/chunkDecoder) or its
// scan (src/read/holapScan) on purpose: a fault in them cannot hide a fault
// of the writer. Do not make it use them.
#ifndef HOLAP_CUBE_FILE_CHECK_H
#define HOLAP_CUBE_FILE_CHECK_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace cube_check {

// What the bitmap of a mixed payload says.
struct MixedLayout {
  std::vector<std::vector<int>> rank;  // per dimension and value: position among present values, -1 if absent
  std::vector<int64_t> counts;         // present values per dimension
  int64_t bitmapBytes = 0;
  int64_t coreCells = 1;
};

struct Entry {
  uint32_t chunk;
  int64_t page;  // data page on which the header lies
  int position;  // data-area position of the header
  uint8_t encoding;
  std::string payload;
  MixedLayout mixed;  // for mixed payloads
};

struct CubeFile {
  int32_t numDimensions = 0;
  std::vector<int32_t> dimensionSizes;  // numDimensions entries
  std::vector<int32_t> chunkSizes;
  int32_t cellSize = 0;
  int32_t numDataPages = 0;
  std::vector<int32_t> pageIndex;
  std::vector<int32_t> baseChunkNums;      // per data page
  std::vector<int32_t> firstEntryOffsets;  // per data page
  std::vector<Entry> entries;              // in file order
  std::map<uint32_t, size_t> entryOfChunk;
  int64_t cellsPerChunk = 1;
  int64_t chunkCount = 1;
};

// Parses `bytes`; every broken constraint is appended to `faults`.
CubeFile parseCubeFile(const std::string& bytes, std::vector<std::string>* faults);

// The stored value of the cell at `coordinates`, zeros when it is not stored.
std::string cellAt(const CubeFile& cube, const std::vector<int32_t>& coordinates);

// Values present in each dimension of a mixed entry's bitmap.
std::vector<int> presentValueCounts(const Entry& entry);

// Calls `visit` with the coordinates of every cell of the cube, row-major.
template <typename Visit>
void forEachCell(const std::vector<int32_t>& sizes, Visit visit) {
  std::vector<int32_t> coordinates(sizes.size(), 0);
  for (;;) {
    visit(coordinates);
    size_t d = sizes.size();
    while (d > 0) {
      d--;
      if (++coordinates[d] < sizes[d]) break;
      coordinates[d] = 0;
      if (d == 0) return;
    }
    if (sizes.empty()) return;
  }
}

}  // namespace cube_check

#endif
