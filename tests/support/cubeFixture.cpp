/*
 * Assembles cube files in memory from a shape, data pages, index overrides and raw pokes, and
 * hands them out as bytes, as a file or as an open cube. The builder just records what it is told;
 * bytes() lays it all out in a fixed order in which later layers overwrite earlier ones.
 * appendEntry derives page words and index entries, while putEntryAt and the setters accept
 * inconsistent values so that faulty files can be built. open() writes the file, fills a header
 * from the builder's fields and passes descriptor and page index to an OpenCube, which releases
 * them.
 */
#include "cubeFixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace cube_fixture {

namespace {

// The pointer is valid until the string grows, so callers resize first and then ask for it.
unsigned char* at(std::string& bytes, size_t offset) { return reinterpret_cast<unsigned char*>(&bytes[offset]); }

void put32(std::string& bytes, size_t offset, uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4, '\0');
  encodeFixed32(at(bytes, offset), value);
}

// Grows the string with zeros when the data reaches past its end, which lets a poke lie beyond the
// last page.
void putBytes(std::string& bytes, size_t offset, const std::string& data) {
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The first HEADER_INDEX_ENTRIES entries live in the header page; the remainder is rounded up to
// whole pages, so a single entry too many already costs one page.
int64_t indexPagesFor(int32_t numDataPages) {
  if (numDataPages <= HEADER_INDEX_ENTRIES) return 0;
  int64_t rest = static_cast<int64_t>(numDataPages) - HEADER_INDEX_ENTRIES;
  return (rest + INDEX_ENTRIES_PER_PAGE - 1) / INDEX_ENTRIES_PER_PAGE;
}

}  // namespace

// ---- Payload and value helpers ----

std::string cellBytes(uint64_t value, int width) {
  std::string bytes(static_cast<size_t>(width), '\0');
  // Stops after 8 bytes because shifting a 64-bit value by 64 or more is undefined; wider cells
  // keep zeros there. The value 0x0102 with width 4 becomes 02 01 00 00.
  for (int i = 0; i < width && i < 8; i++) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string cell32(int32_t value) { return cellBytes(static_cast<uint32_t>(value), 4); }

std::string denseCells(const std::vector<int32_t>& values) {
  std::string bytes;
  for (int32_t value : values) bytes += cell32(value);
  return bytes;
}

std::string sparseEntries(int keyWidth, const std::vector<std::pair<uint32_t, std::string>>& entries) {
  // Width 0 is allowed and gives entries that consist of their cell alone.
  if (keyWidth < 0 || keyWidth > 4) throw std::invalid_argument("key width must be 0 to 4");
  std::string bytes;
  for (const auto& [key, cell] : entries) {
    std::string keyBytes(static_cast<size_t>(keyWidth), '\0');
    if (keyWidth > 0) encodeKey(at(keyBytes, 0), keyWidth, key);
    bytes += keyBytes + cell;
  }
  return bytes;
}

// For extents {4, 3} and present values {{0, 2}, {0, 1}}, the runs start at bits 0 and 4, so bits
// 0, 2, 4 and 5 are set: one byte, 0x35. A dimension missing from `present` keeps an empty run.
std::string mixedBitmap(const std::vector<int32_t>& chunkSizes, const std::vector<std::vector<int32_t>>& present) {
  int64_t bits = 0;
  for (int32_t extent : chunkSizes) bits += extent;
  std::string bytes(static_cast<size_t>((bits + 7) / 8), '\0');
  int64_t runStart = 0;
  for (size_t d = 0; d < chunkSizes.size(); d++) {
    if (d < present.size()) {
      for (int32_t value : present[d]) {
        // A value beyond its extent would set a bit in the next dimension's run.
        if (value < 0 || value >= chunkSizes[d]) throw std::invalid_argument("value outside the chunk");
        int64_t bit = runStart + value;
        bytes[static_cast<size_t>(bit / 8)] |= static_cast<char>(1 << (bit % 8));
      }
    }
    runStart += chunkSizes[d];
  }
  return bytes;
}

std::string mixedPayload(const std::vector<int32_t>& chunkSizes, const std::vector<std::vector<int32_t>>& present,
                         const std::string& denseCore, const std::string& sparseSection) {
  // The core's length is not compared with the bitmap. A reader finds the sparse section from the
  // bitmap's counts, so the caller must supply one cell per combination of present values, unless
  // a bad payload is wanted.
  return mixedBitmap(chunkSizes, present) + denseCore + sparseSection;
}

int keyWidthFor(const std::vector<int32_t>& chunkSizes) {
  int64_t cells = 1;
  // The width depends on the number of cells in a full chunk, for example 4 * 3 = 12, and not on
  // how much of an edge chunk is inside the cube.
  for (int32_t extent : chunkSizes) cells *= extent;
  return sparseKeyWidth(cells);
}

// ---- OpenCube ----

OpenCube::OpenCube(const HolapFileHeader& header, std::string path) : header_(header), path_(std::move(path)) {}

OpenCube::~OpenCube() { close(); }

// release() leaves the source with nothing to free, so its destructor does not close the
// descriptor a second time. The source keeps its path.
OpenCube::OpenCube(OpenCube&& other) noexcept : header_(other.release()), path_(other.path_) {}

OpenCube& OpenCube::operator=(OpenCube&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor and free the index
  // it is about to take over.
  if (this != &other) {
    close();
    path_ = other.path_;
    header_ = other.release();
  }
  return *this;
}

// Clears just the two owned fields; the shape stays readable in the old object.
HolapFileHeader OpenCube::release() {
  HolapFileHeader handed = header_;
  header_.fd = -1;
  header_.pageIndex = nullptr;
  return handed;
}

void OpenCube::close() {
  // Descriptor 0 is valid, hence -1 as the empty mark. The leading :: picks the system call over
  // this method.
  if (header_.fd >= 0) ::close(header_.fd);
  free(header_.pageIndex);
  // Resetting both fields makes a second call harmless, as when the destructor runs after the
  // handle was released.
  header_.fd = -1;
  header_.pageIndex = nullptr;
}

// ---- Pages ----

CubeFileBuilder::Page& CubeFileBuilder::Page::setBase(uint32_t baseChunkNum) {
  encodeFixed32(at(bytes_, PAGE_BASE_CHUNK_OFFSET), baseChunkNum);
  // Tells appendEntry to keep this base instead of using the chunk number.
  baseSet_ = true;
  return *this;
}

CubeFileBuilder::Page& CubeFileBuilder::Page::setFirstEntry(int32_t firstEntryOffset) {
  encodeFixed32(at(bytes_, PAGE_FIRST_ENTRY_OFFSET), static_cast<uint32_t>(firstEntryOffset));
  firstEntrySet_ = true;
  return *this;
}

CubeFileBuilder::Page& CubeFileBuilder::Page::putData(int32_t position, const std::string& bytes) {
  // Checked against the data area before the shift by the page header, so data cannot spill into
  // the next page; putEntryAt does the splitting.
  if (position < 0 || position + bytes.size() > HOLAP_DATA_AREA_SIZE)
    throw std::out_of_range("data bytes outside the data area");
  return putRaw(position + HOLAP_PAGE_HEADER_SIZE, bytes);
}

CubeFileBuilder::Page& CubeFileBuilder::Page::putRaw(int32_t pageOffset, const std::string& bytes) {
  // Reaches the header words too but does not mark them as set, so the first appendEntry on the
  // page replaces words written this way. Use setBase and setFirstEntry for values that must stay.
  if (pageOffset < 0 || pageOffset + bytes.size() > HOLAP_PAGE_SIZE) throw std::out_of_range("bytes outside the page");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + pageOffset);
  return *this;
}

uint32_t CubeFileBuilder::Page::base() const {
  return decodeFixed32(reinterpret_cast<const unsigned char*>(bytes_.data()) + PAGE_BASE_CHUNK_OFFSET);
}

int32_t CubeFileBuilder::Page::firstEntry() const {
  return decodeInt32(reinterpret_cast<const unsigned char*>(bytes_.data()) + PAGE_FIRST_ENTRY_OFFSET);
}

// ---- Builder ----

CubeFileBuilder::CubeFileBuilder() { setHeader({10, 7}, {4, 3}, 4); }

CubeFileBuilder& CubeFileBuilder::setHeader(const std::vector<int32_t>& dimensionSizes,
                                            const std::vector<int32_t>& chunkSizes, int32_t cellSize) {
  // Checks the number of dimensions only; sizes and extents of zero or below pass, so that bad
  // headers can be built.
  if (dimensionSizes.size() != chunkSizes.size() || dimensionSizes.size() > MAX_DIMENSIONS)
    throw std::invalid_argument("one size and one chunk extent per dimension, at most 128");
  dimensionSizes_ = dimensionSizes;
  chunkSizes_ = chunkSizes;
  cellSize_ = cellSize;
  return *this;
}

int64_t CubeFileBuilder::cellsPerChunk() const {
  int64_t cells = 1;
  for (int32_t extent : chunkSizes_) cells *= extent;
  return cells;
}

// The pages sit in a vector, so a returned reference becomes invalid as soon as a higher page is
// created.
CubeFileBuilder::Page& CubeFileBuilder::page(int32_t k) {
  if (k < 0) throw std::out_of_range("negative data page");
  if (static_cast<size_t>(k) >= pages_.size()) pages_.resize(static_cast<size_t>(k) + 1);
  return pages_[static_cast<size_t>(k)];
}

CubeFileBuilder& CubeFileBuilder::setNumDataPages(int32_t count) {
  // Pages are added but not removed: a count below the present number changes nothing.
  if (count > 0) page(count - 1);
  return *this;
}

// `payloadSize` goes into the header as given and is not compared with `bytes`, so a header can
// claim more or less than what follows.
Place CubeFileBuilder::putEntryAt(int32_t pageNumber, int32_t position, int32_t payloadSize, int32_t relChunkNum,
                                  uint8_t encoding, const std::string& bytes) {
  if (position < 0 || position > HOLAP_DATA_AREA_SIZE - CHUNK_ENTRY_HEADER_SIZE)
    throw std::out_of_range("an entry header must lie wholly inside the data area");
  std::string header(CHUNK_ENTRY_HEADER_SIZE, '\0');
  encodeFixed32(at(header, ENTRY_PAYLOAD_SIZE_OFFSET), static_cast<uint32_t>(payloadSize));
  encodeFixed32(at(header, ENTRY_REL_CHUNK_OFFSET), static_cast<uint32_t>(relChunkNum));
  header[ENTRY_ENCODING_OFFSET] = static_cast<char>(encoding);
  page(pageNumber).putData(position, header);

  Place place{pageNumber, position + CHUNK_ENTRY_HEADER_SIZE};
  size_t written = 0;
  while (written < bytes.size()) {
    // Moves on only while bytes remain. A payload that fills the page exactly therefore returns
    // position 4088 on that page, not 0 on the next.
    if (place.position == HOLAP_DATA_AREA_SIZE) place = {place.page + 1, 0};
    size_t room = static_cast<size_t>(HOLAP_DATA_AREA_SIZE - place.position);
    // With a header at position 4000 and 200 bytes, 79 bytes go from 4009 to the page end and 121
    // to the next page, and the result is position 121 there.
    size_t piece = std::min(room, bytes.size() - written);
    page(place.page).putData(place.position, bytes.substr(written, piece));
    written += piece;
    place.position += static_cast<int32_t>(piece);
  }
  return place;
}

Place CubeFileBuilder::appendEntry(uint32_t chunkNumber, uint8_t encoding, const std::string& payload) {
  Place start = cursor_;
  // The cursor may stand in the last 8 bytes of a page or at its very end; no header fits there.
  if (start.position > HOLAP_DATA_AREA_SIZE - CHUNK_ENTRY_HEADER_SIZE) start = {start.page + 1, 0};
  Page& target = page(start.page);
  // The first entry appended on a page fixes its header words, unless they were set by hand.
  // firstChunk_ is recorded in both cases because index() derives the page's entry from it.
  if (!target.firstChunk_) {
    target.firstChunk_ = chunkNumber;
    if (!target.firstEntrySet_) target.setFirstEntry(start.position + HOLAP_PAGE_HEADER_SIZE);
    if (!target.baseSet_) target.setBase(chunkNumber);
  }
  // Read the base before calling putEntryAt, which may create pages and so invalidate `target`.
  // Chunk 8 on base 5 stores 3; a chunk below the base wraps, and adding the base in 32 bits gives
  // it back.
  uint32_t rel = chunkNumber - target.base();
  cursor_ = putEntryAt(start.page, start.position, static_cast<int32_t>(payload.size()), static_cast<int32_t>(rel),
                       encoding, payload);
  return start;
}

CubeFileBuilder& CubeFileBuilder::setCursor(int32_t pageNumber, int32_t position) {
  // Not checked here; a negative position makes the next appendEntry throw.
  cursor_ = {pageNumber, position};
  return *this;
}

CubeFileBuilder& CubeFileBuilder::setIndex(const std::vector<int32_t>& entries) {
  indexOverrides_.clear();
  for (size_t k = 0; k < entries.size(); k++) indexOverrides_[static_cast<int32_t>(k)] = entries[k];
  return *this;
}

CubeFileBuilder& CubeFileBuilder::setIndexEntry(int32_t k, int32_t value) {
  indexOverrides_[k] = value;
  return *this;
}

// Overrides come first, then the page's first appended chunk, then the entry before. The carried
// value is the final one, so overriding entry 0 with 9 when first chunks are 0, none, 5 gives 9,
// 9, 5. Overrides for pages that do not exist are ignored.
std::vector<int32_t> CubeFileBuilder::index() const {
  std::vector<int32_t> entries(pages_.size(), 0);
  for (size_t k = 0; k < pages_.size(); k++) {
    auto override = indexOverrides_.find(static_cast<int32_t>(k));
    if (override != indexOverrides_.end()) {
      entries[k] = override->second;
    } else if (pages_[k].firstChunk_) {
      entries[k] = static_cast<int32_t>(*pages_[k].firstChunk_);
    } else if (k > 0) {
      entries[k] = entries[k - 1];
    }
  }
  return entries;
}

CubeFileBuilder& CubeFileBuilder::poke(int64_t fileOffset, const std::string& bytes) {
  if (fileOffset < 0) throw std::out_of_range("negative file offset");
  // Kept in call order, so where two pokes overlap the later one wins.
  pokes_.emplace_back(fileOffset, bytes);
  return *this;
}

CubeFileBuilder& CubeFileBuilder::poke32(int64_t fileOffset, int32_t value) {
  std::string bytes(4, '\0');
  encodeFixed32(at(bytes, 0), static_cast<uint32_t>(value));
  return poke(fileOffset, bytes);
}

CubeFileBuilder& CubeFileBuilder::setFileLength(int64_t bytes) {
  fileLength_ = bytes;
  return *this;
}

std::string CubeFileBuilder::bytes() const {
  int32_t dataPages = numDataPages();
  // One header page, then the data pages, then the index pages.
  int64_t totalPages = 1 + static_cast<int64_t>(dataPages) + indexPagesFor(dataPages);
  std::string file(static_cast<size_t>(totalPages * HOLAP_PAGE_SIZE), '\0');

  put32(file, HEADER_NUM_DIMENSIONS_OFFSET, static_cast<uint32_t>(numDimensions()));
  for (size_t d = 0; d < dimensionSizes_.size(); d++) {
    put32(file, HEADER_DIMENSION_SIZES_OFFSET + 4 * d, static_cast<uint32_t>(dimensionSizes_[d]));
    put32(file, HEADER_CHUNK_SIZES_OFFSET + 4 * d, static_cast<uint32_t>(chunkSizes_[d]));
  }
  put32(file, HEADER_CELL_SIZE_OFFSET, static_cast<uint32_t>(cellSize_));
  put32(file, HEADER_NUM_DATA_PAGES_OFFSET, static_cast<uint32_t>(dataPages));

  std::vector<int32_t> entries = index();
  // The offset depends on the number of data pages as well as on the entry, since later entries
  // lie behind the data pages.
  for (size_t e = 0; e < entries.size(); e++)
    put32(file, static_cast<size_t>(pageIndexEntryOffset(dataPages, static_cast<int64_t>(e))),
          static_cast<uint32_t>(entries[e]));

  for (size_t k = 0; k < pages_.size(); k++) putBytes(file, (k + 1) * HOLAP_PAGE_SIZE, pages_[k].bytes_);
  // Pokes must follow the header, index and pages, or these would overwrite them. The length is
  // applied last, so a cut also removes poked bytes.
  for (const auto& [offset, data] : pokes_) putBytes(file, static_cast<size_t>(offset), data);
  if (fileLength_) file.resize(static_cast<size_t>(*fileLength_), '\0');
  return file;
}

HolapFileHeader CubeFileBuilder::header() const {
  // Zero-initialised so that the slots of unused dimensions are 0. The values come from the
  // builder's fields: a poke into the file's header does not show here.
  HolapFileHeader header{};
  header.numDimensions = numDimensions();
  for (size_t d = 0; d < dimensionSizes_.size(); d++) {
    header.dimensionSizes[d] = dimensionSizes_[d];
    header.chunkSizes[d] = chunkSizes_[d];
  }
  header.cellSize = cellSize_;
  header.numDataPages = numDataPages();
  header.fd = -1;
  header.pageIndex = nullptr;
  return header;
}

void CubeFileBuilder::writeTo(const std::string& path) const {
  std::string file = bytes();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  // A failed open and a failed write both leave the stream in an error state, so one test serves
  // for the two.
  if (!out) throw std::runtime_error("cannot write " + path);
}

OpenCube CubeFileBuilder::open(const std::string& path) const {
  // The stream is closed when writeTo returns, so the file is complete before it is opened again
  // below.
  writeTo(path);
  HolapFileHeader record = header();
  std::vector<int32_t> entries = index();
  // Allocated with calloc because OpenCube releases it with free. At least one element is
  // requested, since a request for zero may return null and look like a failure.
  record.pageIndex = static_cast<int32_t*>(calloc(std::max<size_t>(entries.size(), 1), sizeof(int32_t)));
  if (!record.pageIndex) throw std::bad_alloc();
  std::copy(entries.begin(), entries.end(), record.pageIndex);
  record.fd = ::open(path.c_str(), O_RDWR);
  if (record.fd < 0) {
    // No OpenCube owns the block yet, so it must be freed here before throwing.
    free(record.pageIndex);
    throw std::runtime_error("cannot open " + path);
  }
  return OpenCube(record, path);
}

}  // namespace cube_fixture
