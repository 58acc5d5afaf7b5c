/*
 * Turns the bytes of a cube file into a CubeFile and collects broken rules as text. parseCubeFile
 * reads the header page first, because the page count and chunk shape there decide where
 * everything else lies. It then walks the data pages in order to gather entries, and finally
 * compares the page index and payloads with what the walk found. Faults that make further reading
 * pointless end the parse early with a partly filled CubeFile, so check the fault list before
 * using the result. cellAt works on the parsed entries: it maps coordinates to a chunk and an
 * in-chunk offset, then looks there according to the encoding.
 */
#include "cubeFileCheck.h"

#include <algorithm>

#include "format/holapFormat.h"

namespace cube_check {

namespace {

const unsigned char* at(const std::string& bytes, int64_t offset) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
}

// The header page comes first in the file, so data page 0 starts one whole page in.
int64_t pageStart(int64_t dataPage) { return (dataPage + 1) * HOLAP_PAGE_SIZE; }

// Splits an in-chunk offset into one position per dimension, the last dimension varying fastest.
// With chunk extents {4, 3}, offset 7 gives 7 % 3 = 1, then 7 / 3 = 2, so the positions are {2,
// 1}.
std::vector<int64_t> positionsInChunk(const CubeFile& cube, uint32_t offset) {
  std::vector<int64_t> positions(cube.numDimensions);
  for (int d = cube.numDimensions - 1; d >= 0; d--) {
    positions[d] = offset % cube.chunkSizes[d];
    offset /= cube.chunkSizes[d];
  }
  return positions;
}

// The in-chunk offset of the chunk's last cell inside the cube.
int64_t lastValidOffset(const CubeFile& cube, uint32_t chunk) {
  // Peels the chunk number apart from the last dimension, as positionsInChunk does for offsets.
  // For sizes {10, 7} and extents {4, 3}, chunk 8 is chunk 2 along both dimensions; 1 value is
  // inside the cube in the last one and 2 in the first, so the result is 0 * 1 + 1 * 3 = 3.
  int64_t offset = 0;
  int64_t stride = 1;
  for (int d = cube.numDimensions - 1; d >= 0; d--) {
    int64_t along = (cube.dimensionSizes[d] + int64_t{cube.chunkSizes[d]} - 1) / cube.chunkSizes[d];
    int64_t index = chunk % along;
    chunk = static_cast<uint32_t>(chunk / along);
    // A chunk at the upper edge of a dimension may stick out of the cube, so the extent is clipped
    // to what remains.
    int64_t inside = std::min<int64_t>(cube.chunkSizes[d], cube.dimensionSizes[d] - index * cube.chunkSizes[d]);
    offset += (inside - 1) * stride;
    stride *= cube.chunkSizes[d];
  }
  return offset;
}

// The dimensions' bit runs follow each other without padding, lowest bit of a byte first. With
// extents {4, 3} and the byte 0x35, bits 0 and 2 give dimension 0 the ranks {0, -1, 1, -1}, and
// bits 4 and 5 give dimension 1 the ranks {0, 1, -1}; coreCells is 2 * 2 = 4.
MixedLayout mixedLayout(const CubeFile& cube, const std::string& payload) {
  MixedLayout layout;
  int64_t bit = 0;
  for (int d = 0; d < cube.numDimensions; d++) {
    layout.rank.emplace_back(cube.chunkSizes[d], -1);
    int64_t count = 0;
    for (int v = 0; v < cube.chunkSizes[d]; v++, bit++) {
      size_t byte = static_cast<size_t>(bit / 8);
      // Bits beyond a short payload count as absent, so the layout can be built before the
      // payload's length has been checked.
      if (byte < payload.size() && (static_cast<unsigned char>(payload[byte]) >> (bit % 8)) & 1)
        layout.rank[d][v] = static_cast<int>(count++);
    }
    layout.counts.push_back(count);
    // A dimension without present values makes the product 0: the core is then empty.
    layout.coreCells *= count;
  }
  layout.bitmapBytes = (bit + 7) / 8;
  return layout;
}

// Patterns must use %lld for their numbers, three at the most; arguments a pattern does not name
// are ignored. Text beyond 255 characters is cut off.
std::string format(const char* pattern, long long a, long long b = 0, long long c = 0) {
  char text[256];
  snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// Checks the layout of one payload against its encoding.
void checkPayload(const CubeFile& cube, const Entry& entry, std::vector<std::string>* faults) {
  int keyWidth = sparseKeyWidth(cube.cellsPerChunk);
  int64_t entrySize = keyWidth + cube.cellSize;
  int64_t size = static_cast<int64_t>(entry.payload.size());
  std::string where = format("chunk %lld: ", entry.chunk);
  int64_t sparseStart = 0;
  // Stays null for sparse payloads, which turns off the core test in the loop below.
  const MixedLayout* layout = nullptr;
  const MixedLayout& mixed = entry.mixed;
  if (entry.encoding == CHUNK_DENSE) {
    // A dense payload may stop after the last cell inside the cube, so an edge chunk needs fewer
    // bytes than a full one. More bytes than needed are accepted.
    int64_t needed = (lastValidOffset(cube, entry.chunk) + 1) * cube.cellSize;
    if (size < needed) faults->push_back(where + format("dense payload of %lld bytes, %lld needed", size, needed));
    return;
  }
  if (entry.encoding == CHUNK_MIXED) {
    layout = &mixed;
    for (int d = 0; d < cube.numDimensions; d++)
      if (mixed.counts[d] > MAX_MIXED_VALUES)
        faults->push_back(where + format("%lld values of dimension %lld present", mixed.counts[d], d));
    // The sparse section starts right behind the bitmap and the core, so its place depends on how
    // many values the bitmap marks.
    sparseStart = mixed.bitmapBytes + mixed.coreCells * cube.cellSize;
    if (size < sparseStart) {
      faults->push_back(where + format("mixed payload of %lld bytes, shorter than its core", size));
      return;
    }
  }
  if ((size - sparseStart) % entrySize != 0)
    faults->push_back(where + format("sparse section of %lld bytes is no whole number of entries", size - sparseStart));
  // Starting at -1 lets key 0 come first, while a repeated key is still reported because the order
  // must be strict.
  int64_t previous = -1;
  for (int64_t p = sparseStart; p + entrySize <= size; p += entrySize) {
    int64_t key = decodeKey(at(entry.payload, p), keyWidth);
    if (key <= previous) faults->push_back(where + format("sparse key %lld after %lld", key, previous));
    if (key >= cube.cellsPerChunk) faults->push_back(where + format("sparse key %lld beyond the chunk", key));
    previous = key;
    if (layout) {
      // The remainders keep each position below its extent, so even a key beyond the chunk,
      // reported above, indexes rank within bounds.
      std::vector<int64_t> positions = positionsInChunk(cube, static_cast<uint32_t>(key));
      bool inCore = true;
      for (int d = 0; d < cube.numDimensions; d++) inCore = inCore && layout->rank[d][positions[d]] >= 0;
      // A cell whose positions are present in every dimension has its place in the core, and
      // cellAt looks for it there without reading the sparse section.
      if (inCore) faults->push_back(where + format("sparse key %lld belongs to the dense core", key));
    }
  }
}

}  // namespace

CubeFile parseCubeFile(const std::string& bytes, std::vector<std::string>* faults) {
  CubeFile cube;
  // Needing at least one whole page keeps the header reads below inside the bytes.
  if (bytes.size() < HOLAP_PAGE_SIZE || bytes.size() % HOLAP_PAGE_SIZE != 0) {
    faults->push_back(format("the file is %lld bytes, not whole pages", static_cast<long long>(bytes.size())));
    return cube;
  }
  cube.numDimensions = decodeInt32(at(bytes, HEADER_NUM_DIMENSIONS_OFFSET));
  if (cube.numDimensions < 1 || cube.numDimensions > MAX_DIMENSIONS) {
    faults->push_back(format("numDimensions %lld", cube.numDimensions));
    return cube;
  }
  // Walks the unused slots too, since they must hold zeros.
  for (int d = 0; d < MAX_DIMENSIONS; d++) {
    int32_t size = decodeInt32(at(bytes, HEADER_DIMENSION_SIZES_OFFSET + 4 * d));
    int32_t extent = decodeInt32(at(bytes, HEADER_CHUNK_SIZES_OFFSET + 4 * d));
    if (d >= cube.numDimensions) {
      if (size != 0 || extent != 0) faults->push_back(format("unused dimension slot %lld is not zero", d));
      continue;
    }
    cube.dimensionSizes.push_back(size);
    cube.chunkSizes.push_back(extent);
    // Rounds up so that a partial chunk at the edge counts: size 10 with extent 4 gives 13 / 4 = 3
    // chunks.
    cube.chunkCount *= (size + int64_t{extent} - 1) / extent;
    cube.cellsPerChunk *= extent;
  }
  cube.cellSize = decodeInt32(at(bytes, HEADER_CELL_SIZE_OFFSET));
  cube.numDataPages = decodeInt32(at(bytes, HEADER_NUM_DATA_PAGES_OFFSET));
  if (decodeFixed32(at(bytes, HEADER_RESERVED_OFFSET)) != 0 ||
      decodeFixed32(at(bytes, HEADER_RESERVED_OFFSET + 4)) != 0)
    faults->push_back("the reserved header words are not zero");
  int64_t pages = cube.numDataPages;
  // Index entries that do not fit in the header page go to index pages behind the data pages,
  // again rounded up to whole pages.
  int64_t indexPages = pages > HEADER_INDEX_ENTRIES
                           ? (pages - HEADER_INDEX_ENTRIES + INDEX_ENTRIES_PER_PAGE - 1) / INDEX_ENTRIES_PER_PAGE
                           : 0;
  int64_t expectedSize = (1 + pages + indexPages) * HOLAP_PAGE_SIZE;
  // An exact match is needed before reading on, as the index and page reads below rely on the page
  // count. A negative count makes the expected size 0 or less and so ends here too.
  if (static_cast<int64_t>(bytes.size()) != expectedSize) {
    faults->push_back(format("the file is %lld bytes; its header calls for %lld", static_cast<long long>(bytes.size()),
                             expectedSize));
    return cube;
  }
  for (int64_t e = 0; e < pages; e++)
    cube.pageIndex.push_back(decodeInt32(at(bytes, pageIndexEntryOffset(cube.numDataPages, e))));

  // Walk the data pages as the chunk search does: from each page's first
  // entry through the entries that follow it on the page.
  int64_t spill = 0;   // bytes of a payload still to come on later pages
  bool ended = false;  // the search has met a number above every chunk
  std::vector<int64_t> firstChunkOnPage(pages, -1);
  for (int64_t k = 0; k < pages; k++) {
    const unsigned char* page = at(bytes, pageStart(k));
    int32_t base = decodeInt32(page + PAGE_BASE_CHUNK_OFFSET);
    int32_t first = decodeInt32(page + PAGE_FIRST_ENTRY_OFFSET);
    cube.baseChunkNums.push_back(base);
    cube.firstEntryOffsets.push_back(first);
    // A page takes at most one data area of a running payload; the rest stays in spill for the
    // next page.
    int64_t continued = std::min<int64_t>(spill, HOLAP_DATA_AREA_SIZE);
    spill -= continued;
    // Zero means that no entry begins here, which is fine while a payload from an earlier page
    // runs through.
    if (first == 0) {
      if (continued == 0) faults->push_back(format("data page %lld holds neither an entry nor a continued payload", k));
      continue;
    }
    if (spill > 0) faults->push_back(format("data page %lld is covered by a payload but names an entry", k));
    if (ended) faults->push_back(format("data page %lld holds entries after the end of the search", k));
    // The stored word counts from the page start, while q counts from the start of the data area.
    int64_t q = static_cast<int64_t>(first) - HOLAP_PAGE_HEADER_SIZE;
    if (q < continued)
      faults->push_back(format("data page %lld: first entry at %lld inside a continued payload", k, q));
    while (q < HOLAP_DATA_AREA_SIZE) {
      // An entry that ends exactly at the page end leaves the loop normally. One that leaves a gap
      // of 1 to 8 bytes lands here, because a 9-byte header no longer fits.
      if (q > HOLAP_DATA_AREA_SIZE - CHUNK_ENTRY_HEADER_SIZE) {
        faults->push_back(
            format("data page %lld: the search reads a header at position %lld, across the page end", k, q));
        break;
      }
      const unsigned char* header = page + HOLAP_PAGE_HEADER_SIZE + q;
      // The sum wraps in 32 bits, so a chunk below the page's base also works: base 5 plus a
      // stored -2 gives 3.
      uint32_t chunk = static_cast<uint32_t>(base) + decodeFixed32(header + ENTRY_REL_CHUNK_OFFSET);
      if (chunk >= cube.chunkCount) {
        // Ends this page only; later pages are still visited so that entries on them are reported.
        ended = true;  // whatever the search wants, this reads as not stored
        break;
      }
      if (ended) faults->push_back(format("data page %lld: entry after the end of the search", k));
      int32_t size = decodeInt32(header + ENTRY_PAYLOAD_SIZE_OFFSET);
      Entry entry{chunk, k, static_cast<int>(q), header[ENTRY_ENCODING_OFFSET], "", {}};
      if (entry.encoding < CHUNK_DENSE || entry.encoding > CHUNK_SPARSE)
        faults->push_back(format("chunk %lld: encoding %lld", chunk, entry.encoding));
      if (size < 0) {
        faults->push_back(format("chunk %lld: payload size %lld", chunk, size));
        // Without a usable size the next entry cannot be found, so the walk stops.
        return cube;
      }
      if (!cube.entries.empty() && chunk <= cube.entries.back().chunk)
        faults->push_back(format("chunk %lld follows chunk %lld", chunk, cube.entries.back().chunk));
      // Remembered for the page-index check after the walk.
      if (firstChunkOnPage[k] < 0) firstChunkOnPage[k] = chunk;
      // Copy the payload as the reader does, across page ends.
      int64_t r = q + CHUNK_ENTRY_HEADER_SIZE;
      int64_t p = k;
      int64_t left = size;
      while (left > 0) {
        if (p >= pages) {
          faults->push_back(format("chunk %lld: payload runs past the last data page", chunk));
          return cube;
        }
        // With a header at position 4000 and 200 payload bytes, r starts at 4009: 79 bytes come
        // from this page and 121 from the next. When the header ends exactly at the page end, the
        // first part is 0 and the loop just moves on.
        int64_t part = std::min<int64_t>(left, HOLAP_DATA_AREA_SIZE - r);
        entry.payload.append(reinterpret_cast<const char*>(at(bytes, pageStart(p) + HOLAP_PAGE_HEADER_SIZE + r)),
                             static_cast<size_t>(part));
        left -= part;
        r += part;
        if (left > 0) {
          p++;
          r = 0;
        }
      }
      if (entry.encoding == CHUNK_MIXED) entry.mixed = mixedLayout(cube, entry.payload);
      // Must run before push_back, while the size is still the new entry's index. If a chunk
      // appears twice, the later entry wins.
      cube.entryOfChunk[chunk] = cube.entries.size();
      cube.entries.push_back(std::move(entry));
      q += CHUNK_ENTRY_HEADER_SIZE + size;
      if (q > HOLAP_DATA_AREA_SIZE) spill = q - HOLAP_DATA_AREA_SIZE;
    }
  }
  if (spill > 0) faults->push_back("a payload runs past the last data page");
  if (pages > 0 && firstChunkOnPage[0] < 0) faults->push_back("no entry begins on data page 0");
  for (int64_t k = 0; k < pages; k++) {
    // A page on which no entry begins repeats the index entry before it: first chunks 0, none, 5
    // call for 0, 0, 5. The stored neighbour is used, so a wrong entry is not reported again for
    // pages that merely repeat it.
    int64_t expected = firstChunkOnPage[k] >= 0 ? firstChunkOnPage[k] : (k > 0 ? cube.pageIndex[k - 1] : -1);
    if (cube.pageIndex[k] != expected)
      faults->push_back(format("page-index entry %lld is %lld, expected %lld", k, cube.pageIndex[k], expected));
  }
  for (const Entry& entry : cube.entries) checkPayload(cube, entry, faults);
  return cube;
}

// Expects one coordinate per dimension, each within the cube; this is not checked here.
std::string cellAt(const CubeFile& cube, const std::vector<int32_t>& coordinates) {
  std::string zeros(static_cast<size_t>(cube.cellSize), '\0');
  int64_t chunk = 0;
  int64_t offset = 0;
  for (int d = 0; d < cube.numDimensions; d++) {
    int64_t along = (cube.dimensionSizes[d] + int64_t{cube.chunkSizes[d]} - 1) / cube.chunkSizes[d];
    // Builds both numbers row-major. With sizes {10, 7} and extents {4, 3}, the cell {9, 5} lies
    // in chunk 2 * 3 + 1 = 7 at offset 1 * 3 + 2 = 5.
    chunk = chunk * along + coordinates[d] / cube.chunkSizes[d];
    offset = offset * cube.chunkSizes[d] + coordinates[d] % cube.chunkSizes[d];
  }
  auto found = cube.entryOfChunk.find(static_cast<uint32_t>(chunk));
  if (found == cube.entryOfChunk.end()) return zeros;
  const Entry& entry = cube.entries[found->second];
  const std::string& payload = entry.payload;
  // A cell that would lie outside the payload yields a marker text instead of bytes, so a short
  // payload is not mistaken for zeros.
  auto cell = [&](int64_t start) {
    if (start < 0 || start + cube.cellSize > static_cast<int64_t>(payload.size())) return std::string("<outside>");
    return payload.substr(static_cast<size_t>(start), static_cast<size_t>(cube.cellSize));
  };
  if (entry.encoding == CHUNK_DENSE) return cell(offset * cube.cellSize);
  int64_t sparseStart = 0;
  if (entry.encoding == CHUNK_MIXED) {
    const MixedLayout& layout = entry.mixed;
    std::vector<int64_t> positions = positionsInChunk(cube, static_cast<uint32_t>(offset));
    int64_t index = 0;
    bool inCore = true;
    for (int d = 0; d < cube.numDimensions; d++) {
      int rank = layout.rank[d][positions[d]];
      inCore = inCore && rank >= 0;
      // Row-major over present values only. The number means nothing once a rank is -1, and is
      // used only if inCore held throughout. Ranks {1, 1} with counts {2, 2} give index 3.
      index = index * layout.counts[d] + rank;
    }
    if (inCore) return cell(layout.bitmapBytes + index * cube.cellSize);
    sparseStart = layout.bitmapBytes + layout.coreCells * cube.cellSize;
  }
  int keyWidth = sparseKeyWidth(cube.cellsPerChunk);
  int64_t entrySize = keyWidth + cube.cellSize;
  // Keys ascend (parseCubeFile checks it): a binary search over the entries.
  int64_t lo = 0;
  // Counts whole entries. For a payload shorter than its core this is 0 or less, so the search
  // ends at once.
  int64_t hi = (static_cast<int64_t>(payload.size()) - sparseStart) / entrySize;
  while (lo < hi) {
    int64_t mid = (lo + hi) / 2;
    int64_t p = sparseStart + mid * entrySize;
    int64_t key = decodeKey(at(payload, p), keyWidth);
    if (key == offset) return cell(p + keyWidth);
    if (key < offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return zeros;
}

// Empty for dense and sparse entries, whose layout is not filled in.
std::vector<int> presentValueCounts(const Entry& entry) {
  return std::vector<int>(entry.mixed.counts.begin(), entry.mixed.counts.end());
}

}  // namespace cube_check
