// Builds ".holap" files byte by byte for tests: the header page, data pages
// with their header words, chunk entries (placed at an exact data-area
// position or appended so that they flow across pages), page-index words and
// raw pokes, then writes the file and hands out a ready HolapFileHeader.
//
//   cube_fixture::CubeFileBuilder cube;
//   cube.setHeader({10, 7}, {4, 3}, 4);
//   cube.appendEntry(0, CHUNK_DENSE, cube_fixture::denseCells({1, 2, 3}));
//   cube.appendEntry(5, CHUNK_SPARSE, cube_fixture::sparseEntries(1, {{3, cell32(7)}}));
//   cube_fixture::OpenCube open = cube.open(dir.file("c.holap"));
//   getHOLAPValue(open.header(), coordinates, &value);
#ifndef HOLAP_TESTS_CUBE_FIXTURE_H
#define HOLAP_TESTS_CUBE_FIXTURE_H

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/holapCatalog.h"
#include "format/holapFormat.h"

namespace cube_fixture {

// ---- Payload and value helpers ----

// A cell of `width` bytes holding `value` little-endian (truncated or
// zero-extended).
std::string cellBytes(uint64_t value, int width);
// A 4-byte little-endian cell.
std::string cell32(int32_t value);
// Dense cells of 4 bytes each, in the given order.
std::string denseCells(const std::vector<int32_t>& values);
// Sparse entries: each key as `keyWidth` little-endian bytes followed by its
// cell bytes, in the given order (not sorted, so that bad orders can be built).
std::string sparseEntries(int keyWidth, const std::vector<std::pair<uint32_t, std::string>>& entries);
// The presence bitmap of a mixed chunk: one run of chunkSizes[d] bits per
// dimension, `present[d]` listing the in-chunk values present in dimension d.
std::string mixedBitmap(const std::vector<int32_t>& chunkSizes, const std::vector<std::vector<int32_t>>& present);
// A whole mixed payload: bitmap, dense core bytes, sparse section bytes.
std::string mixedPayload(const std::vector<int32_t>& chunkSizes, const std::vector<std::vector<int32_t>>& present,
                         const std::string& denseCore, const std::string& sparseSection);
// Key width of a cube whose chunks have the given extents.
int keyWidthFor(const std::vector<int32_t>& chunkSizes);

// A data-area place: data page and data-area position (page offset - 8).
struct Place {
  int32_t page = 0;
  int32_t position = 0;
  bool operator==(const Place& other) const { return page == other.page && position == other.position; }
};

// The cube file, open, with an in-memory header filled from the builder (not
// loaded through the catalog). Owns the descriptor and the page index, which
// is a heap block released with free, as the catalog's records hold it.
class OpenCube {
 public:
  OpenCube() { header_.fd = -1; }
  OpenCube(const HolapFileHeader& header, std::string path);
  ~OpenCube();
  OpenCube(OpenCube&& other) noexcept;
  OpenCube& operator=(OpenCube&& other) noexcept;
  OpenCube(const OpenCube&) = delete;
  OpenCube& operator=(const OpenCube&) = delete;

  HolapFileHeader* header() { return &header_; }
  const std::string& path() const { return path_; }
  // Hands the descriptor and page index over to the caller (for instance to
  // holapFileClose); the OpenCube then owns nothing.
  HolapFileHeader release();

 private:
  void close();
  HolapFileHeader header_{};
  std::string path_;
};

class CubeFileBuilder {
 public:
  class Page {
   public:
    // Sets the page's baseChunkNum word.
    Page& setBase(uint32_t baseChunkNum);
    // Sets the page's firstEntryOffset word (a page offset: data-area
    // position + 8, or 0 for none; any value, for faulty pages).
    Page& setFirstEntry(int32_t firstEntryOffset);
    // Writes bytes into the data area at `position`, not beyond the page.
    Page& putData(int32_t position, const std::string& bytes);
    // Writes bytes at a page offset (header words included).
    Page& putRaw(int32_t pageOffset, const std::string& bytes);
    uint32_t base() const;
    int32_t firstEntry() const;

   private:
    friend class CubeFileBuilder;
    std::string bytes_ = std::string(HOLAP_PAGE_SIZE, '\0');
    bool baseSet_ = false;
    bool firstEntrySet_ = false;
    std::optional<uint32_t> firstChunk_;  // chunk number of the first entry appended here
  };

  CubeFileBuilder();

  // The cube's shape. numDimensions is the number of sizes given.
  CubeFileBuilder& setHeader(const std::vector<int32_t>& dimensionSizes, const std::vector<int32_t>& chunkSizes,
                             int32_t cellSize);
  int32_t numDimensions() const { return static_cast<int32_t>(dimensionSizes_.size()); }
  const std::vector<int32_t>& dimensionSizes() const { return dimensionSizes_; }
  const std::vector<int32_t>& chunkSizes() const { return chunkSizes_; }
  int32_t cellSize() const { return cellSize_; }
  int64_t cellsPerChunk() const;
  int keyWidth() const { return keyWidthFor(chunkSizes_); }

  // Data page k, created (with every page below it) if missing.
  Page& page(int32_t k);
  // Number of data pages: the pages created, or at least `count`.
  CubeFileBuilder& setNumDataPages(int32_t count);
  int32_t numDataPages() const { return static_cast<int32_t>(pages_.size()); }

  // Writes an entry header (payloadSize, relChunkNum, encoding) at data-area
  // position `position` of data page `page`, then `bytes` right after it,
  // continuing at position 0 of the following data pages where a data area
  // ends. The header must fit in the data area (position <= 4079). Page
  // headers and the index are left alone. Returns the place just after the
  // bytes written.
  Place putEntryAt(int32_t page, int32_t position, int32_t payloadSize, int32_t relChunkNum, uint8_t encoding,
                   const std::string& bytes);

  // Appends the entry of chunk `chunkNumber` where the previous one ended,
  // as a writer lays entries out: on a fresh page when fewer than 9 bytes are
  // left, payload continued across pages. Sets the firstEntryOffset of the
  // page the entry begins on, its baseChunkNum (the chunk number, unless set
  // before), and so the derived page index. Returns where the entry begins.
  Place appendEntry(uint32_t chunkNumber, uint8_t encoding, const std::string& payload);
  // Where the next appended entry goes; an entry header does not fit there
  // when position > 4079, and then appendEntry moves to the next page.
  CubeFileBuilder& setCursor(int32_t page, int32_t position);
  Place cursor() const { return cursor_; }

  // Page-index entries. Unless set, entry k is the chunk number of the first
  // entry appended on data page k, or entry k-1 when none was (0 for page 0).
  // setIndex sets entries 0 to entries.size() - 1 and forgets earlier ones.
  CubeFileBuilder& setIndex(const std::vector<int32_t>& entries);
  CubeFileBuilder& setIndexEntry(int32_t k, int32_t value);
  std::vector<int32_t> index() const;

  // Raw bytes at a file offset, applied last, over everything else. The
  // file grows as needed.
  CubeFileBuilder& poke(int64_t fileOffset, const std::string& bytes);
  CubeFileBuilder& poke32(int64_t fileOffset, int32_t value);
  // Cuts (or zero-extends) the written file to `bytes` bytes.
  CubeFileBuilder& setFileLength(int64_t bytes);

  // The whole file: header page, data pages, index pages, pokes.
  std::string bytes() const;
  // The in-memory header (fd -1, pageIndex null).
  HolapFileHeader header() const;
  void writeTo(const std::string& path) const;
  // Writes the file and opens it for reading and writing.
  OpenCube open(const std::string& path) const;

 private:
  std::vector<int32_t> dimensionSizes_;
  std::vector<int32_t> chunkSizes_;
  int32_t cellSize_ = 4;
  std::vector<Page> pages_;
  Place cursor_;
  std::map<int32_t, int32_t> indexOverrides_;
  std::vector<std::pair<int64_t, std::string>> pokes_;
  std::optional<int64_t> fileLength_;
};

}  // namespace cube_fixture

#endif
