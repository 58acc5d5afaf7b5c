// The input as a ".holap" file. It is scanned as the holap tool's check,
// info and dump scan it, loaded as the catalog loads a cube, and queried by
// a spread of coordinates (corners, cells of the chunks that the page index
// names, pseudo-random and out-of-range ones) through the value query and
// through the fast read path, one cell at a time and in a batch. Whatever
// the bytes, nothing may crash, leak, hang or touch memory it does not own.
// The fast path's batch must agree with its point queries; and when the scan
// finds the file sound, the value query, the fast path and the cells that
// the scan decoded must all give the same value for every cell. On every
// file that holds all of its data pages the fast path and the value query
// agree, answer for answer; and the decoder's lookups keep their cost
// bounds: the map's pass reads each data page once, a lookup through it
// visits one page on an orderly file and at most two sweeps otherwise, and
// gives what the plain search gives. The schema trailer after the pages
// reads the same through the mapping and through the descriptor.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "format/entryStarts.h"
#include "fuzzSupport.h"
#include "read/cubeNames.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "read/measureQuery.h"
#include "scan/holapScan.h"
#include "util/utils.h"

namespace {

constexpr int kMaxQueries = 48;
// The value query rereads its pages every time (up to every data page of the
// file for one search), so it answers only the first of them.
constexpr size_t kValueQueries = 24;
// Cells wider than this are queried once only, so that one input stays fast.
constexpr int32_t kWideCell = 1 << 16;

[[noreturn]] void mismatch(const char* what) {
  fprintf(stderr, "fuzz_cube_file: %s\n", what);
  abort();
}

// A small deterministic generator, so that a crash reproduces.
struct Random {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
};

std::vector<std::vector<int32_t>> querySpread(const HolapFileHeader& header, uint64_t seed) {
  const int dims = header.numDimensions;
  std::vector<std::vector<int32_t>> queries;
  std::vector<int32_t> low(dims, 0), high(dims);
  for (int d = 0; d < dims; d++) high[d] = header.dimensionSizes[d] - 1;
  queries.push_back(low);
  queries.push_back(high);
  Random random{seed};
  // Cells of the chunks named by the page index, where the stored data lies.
  std::vector<int64_t> chunksAlong(dims);
  for (int d = 0; d < dims; d++)
    chunksAlong[d] = (header.dimensionSizes[d] + static_cast<int64_t>(header.chunkSizes[d]) - 1) / header.chunkSizes[d];
  for (int32_t k = 0; k < header.numDataPages && queries.size() < kValueQueries - 2; k++) {
    for (uint32_t delta : {0u, 1u}) {
      int64_t chunk = static_cast<uint32_t>(header.pageIndex[k]) + delta;
      std::vector<int32_t> cell(dims);
      for (int d = dims - 1; d >= 0; d--) {
        int64_t along = chunk % chunksAlong[d];
        chunk /= chunksAlong[d];
        int64_t coordinate = along * header.chunkSizes[d] + random.next() % header.chunkSizes[d];
        cell[d] = static_cast<int32_t>(std::min<int64_t>(coordinate, high[d]));
      }
      queries.push_back(cell);
    }
  }
  while (queries.size() < kMaxQueries) {
    std::vector<int32_t> cell(dims);
    for (int d = 0; d < dims; d++) {
      uint32_t pick = random.next();
      if (pick % 97 == 0) {
        cell[d] = pick % 2 ? -1 : header.dimensionSizes[d];  // out of range
      } else {
        cell[d] = static_cast<int32_t>(pick % static_cast<uint32_t>(header.dimensionSizes[d]));
      }
    }
    queries.push_back(cell);
  }
  return queries;
}

// What one query gave: its status and, on success, the cell.
struct Answer {
  int status = 0;
  std::string cell;
};
using Answers = std::vector<Answer>;

size_t answeredCount(int32_t cellSize, size_t queries, size_t limit) {
  return cellSize > kWideCell ? 1 : std::min(queries, limit);
}

// The value query must leave the cell buffer alone unless it succeeds.
Answers queryValues(const HolapFileHeader& header, const std::vector<std::vector<int32_t>>& queries) {
  Answers answers(answeredCount(header.cellSize, queries.size(), kValueQueries));
  std::vector<unsigned char> cell(static_cast<size_t>(header.cellSize) + 1);
  for (size_t i = 0; i < answers.size(); i++) {
    memset(cell.data(), 0xA5, cell.size());
    int status = getHOLAPValue(&header, queries[i].data(), cell.data());
    if (status != STATUS_OK && status != ERR_DIM_RANGE && status != ERR_FAIL) mismatch("unknown query status");
    if (cell.back() != 0xA5) mismatch("the query wrote past the cell");
    if (status != STATUS_OK)
      for (unsigned char byte : cell)
        if (byte != 0xA5) mismatch("a failed query wrote the cell");
    answers[i].status = status;
    if (status == STATUS_OK) answers[i].cell.assign(reinterpret_cast<const char*>(cell.data()), header.cellSize);
  }
  return answers;
}

// Point queries, then the same as one batch, which must agree with them.
Answers queryFastPath(const std::string& path, const std::vector<std::vector<int32_t>>& queries) {
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) return {};
  const int32_t cellSize = holapCubeHeader(cube)->cellSize;
  Answers answers(answeredCount(cellSize, queries.size(), queries.size()));
  std::vector<unsigned char> cell(static_cast<size_t>(cellSize));
  for (size_t i = 0; i < answers.size(); i++) {
    answers[i].status = holapCubeGetCell(cube, queries[i].data(), cell.data());
    if (answers[i].status == STATUS_OK) answers[i].cell.assign(reinterpret_cast<const char*>(cell.data()), cellSize);
  }
  if (answers.size() > 1) {
    const int dims = holapCubeHeader(cube)->numDimensions;
    std::vector<int32_t> flat;
    for (size_t i = 0; i < answers.size(); i++) flat.insert(flat.end(), queries[i].begin(), queries[i].begin() + dims);
    std::vector<unsigned char> cells(answers.size() * static_cast<size_t>(cellSize));
    std::vector<int> statuses(answers.size());
    holapCubeGetCells(cube, static_cast<int64_t>(answers.size()), flat.data(), cells.data(), statuses.data());
    for (size_t i = 0; i < answers.size(); i++) {
      if (statuses[i] != answers[i].status) mismatch("a batch status differs from the point query's");
      if (statuses[i] == STATUS_OK && memcmp(cells.data() + i * cellSize, answers[i].cell.data(), cellSize) != 0)
        mismatch("a batch cell differs from the point query's");
    }
  }
  holapCubeClose(cube);
  return answers;
}

// The scan of check, info and dump over the image: every violation and every
// stored cell formatted as the tool prints them. Returns the violations and
// fills `stored` with the cells that the scan decoded at queried coordinates.
// The figures a whole-cube box query must give: the stored non-zero cells as
// the box reads them (1 to 3 bytes unsigned, 4 bytes signed).
struct CellTotals {
  int64_t count = 0;
  __int128 sum = 0;
  int64_t minimum = 0;
  int64_t maximum = 0;
  void add(const unsigned char* cell, int cellSize) {
    uint32_t bits = 0;
    for (int i = 0; i < cellSize; i++) bits |= static_cast<uint32_t>(cell[i]) << (8 * i);
    int64_t value = cellSize == 4 ? static_cast<int64_t>(static_cast<int32_t>(bits)) : static_cast<int64_t>(bits);
    if (value == 0) return;
    minimum = count == 0 ? value : std::min(minimum, value);
    maximum = count == 0 ? value : std::max(maximum, value);
    count++;
    sum += value;
  }
};

uint64_t scanAsTheToolDoes(const uint8_t* data, size_t size, const std::vector<std::vector<int32_t>>& queries,
                           std::map<std::vector<int32_t>, std::string>* stored, HolapScanSummary* summary,
                           CellTotals* totals = nullptr) {
  std::map<std::vector<int32_t>, size_t> wanted;
  for (size_t i = 0; i < queries.size(); i++) wanted.emplace(queries[i], i);
  std::vector<int32_t> key;
  size_t printed = 0;
  int cellSize = 0;
  if (size >= HOLAP_PAGE_SIZE) cellSize = static_cast<int>(decodeInt32(data + HEADER_CELL_SIZE_OFFSET));
  const int dims = queries.empty() ? 0 : static_cast<int>(queries[0].size());
  holap::scanImage(
      data, size,
      [&](const holap::ScanViolation& violation) {
        if (printed++ < 16) holap::formatViolation("fuzz.holap", violation);
      },
      summary,
      [&](const int32_t* coordinates, const unsigned char* cell) {
        if (printed++ < 64) holap::formatCellValue(cell, cellSize);
        if (totals && cellSize >= 1 && cellSize <= 4) totals->add(cell, cellSize);
        if (dims == 0) return;
        key.assign(coordinates, coordinates + dims);
        if (wanted.count(key)) (*stored)[key].assign(reinterpret_cast<const char*>(cell), cellSize);
      });
  return summary->violations;
}

// The scan of an open file must see what the scan of its image saw.
void compareSummaries(const HolapFileHeader& header, const HolapScanSummary& image) {
  HolapScanSummary file{};
  if (holapScanFile(&header, &file) != STATUS_OK) mismatch("the scan of the open file failed");
  if (file.violations != image.violations || file.storedCells != image.storedCells ||
      file.denseChunks != image.denseChunks || file.mixedChunks != image.mixedChunks ||
      file.sparseChunks != image.sparseChunks || file.notStoredChunks != image.notStoredChunks)
    mismatch("the scans of the file and of its image differ");
}

bool inRange(const HolapFileHeader& header, const std::vector<int32_t>& coordinates) {
  for (int d = 0; d < header.numDimensions; d++)
    if (coordinates[d] < 0 || coordinates[d] >= header.dimensionSizes[d]) return false;
  return true;
}

bool holdsEveryDataPage(const HolapFileHeader& header, size_t size) {
  return static_cast<int64_t>(size) >= (static_cast<int64_t>(header.numDataPages) + 1) * HOLAP_PAGE_SIZE;
}

// In a sound file every reader gives every cell the value that it stores.
// The value query reads a last data page that the file cuts short over the
// bytes of the page read before it, as it is specified to, rather than over
// zeros: it is held to the stored cells only on a file of whole pages.
void compareAnswers(const HolapFileHeader& header, size_t size, const std::vector<std::vector<int32_t>>& queries,
                    const std::map<std::vector<int32_t>, std::string>& stored, const Answers& values,
                    const Answers& fast) {
  const std::string zero(static_cast<size_t>(header.cellSize), '\0');
  const bool wholePages = holdsEveryDataPage(header, size);
  for (size_t i = 0; i < queries.size(); i++) {
    bool valid = inRange(header, queries[i]);
    auto found = stored.find(queries[i]);
    const std::string& expected = found == stored.end() ? zero : found->second;
    for (const Answers* answers : {&values, &fast}) {
      if (answers == &values && !wholePages) continue;
      if (i >= answers->size()) continue;
      const Answer& answer = (*answers)[i];
      if (answer.status != (valid ? STATUS_OK : ERR_DIM_RANGE))
        mismatch(answers == &values ? "the value query fails on a sound file" : "the fast path fails on a sound file");
      if (valid && answer.cell != expected)
        mismatch(answers == &values ? "the value query gives another value than the file stores"
                                    : "the fast path gives another value than the file stores");
    }
  }
}

// The file image's pages, visits counted.
class CountedPages : public holap::MemoryPages {
 public:
  using MemoryPages::MemoryPages;
  const unsigned char* page(int32_t p) override {
    visits++;
    return MemoryPages::page(p);
  }
  int64_t visits = 0;
};

uint32_t chunkOf(const HolapFileHeader& header, const std::vector<int32_t>& coordinates) {
  return static_cast<uint32_t>(findChunkNumber(&header, coordinates.data()));
}

// Lookups through the map of entry-start pages cost what the map promises
// and find what the search without it finds; the walk over the stored
// chunks gives exactly the chunks that lookups find.
void checkLookupCosts(const uint8_t* data, size_t size, const HolapFileHeader& header,
                      const std::vector<std::vector<int32_t>>& queries) {
  const int32_t pages = header.numDataPages;
  if (pages <= 0) return;
  const holap::CubeGrid grid = holap::gridOf(header);
  CountedPages counted(data, static_cast<int64_t>(size), pages);
  holap::EntryStarts starts;
  starts.build(counted, grid.totalChunks);
  // A file out of chunk order gets a second pass over its entry-start pages,
  // which collects the numbers that entries hold (and stops at a chain that
  // runs backwards).
  const int64_t secondPass = starts.orderly() ? 0 : starts.count();
  if (counted.visits < pages || counted.visits > pages + secondPass)
    mismatch("the map's passes do not read each data page once");
  std::vector<uint32_t> stored;
  if (starts.orderly()) {
    counted.visits = 0;
    holap::StoredEntryCursor cursor(counted, starts, 0, grid.totalChunks - 1);
    holap::StoredEntry entry;
    while (cursor.next(&entry)) stored.push_back(entry.header.chunkNum);
    if (counted.visits > starts.count()) mismatch("the walk over the stored chunks reads a page twice");
    for (size_t i = 1; i < stored.size(); i++)
      if (stored[i] <= stored[i - 1]) mismatch("the walk over the stored chunks is not in chunk order");
  }
  for (const std::vector<int32_t>& query : queries) {
    if (!inRange(header, query)) continue;
    uint32_t chunk = chunkOf(header, query);
    int32_t startPage = findPageNumber(&header, chunk);
    counted.visits = 0;
    holap::EntrySearch mapped = holap::lookupEntry(counted, starts, startPage, chunk);
    int64_t bound = starts.orderly() ? 1 : 2 * static_cast<int64_t>(pages) + 2;
    if (counted.visits > bound) mismatch("a lookup visits more pages than its bound");
    holap::MemoryPages plain(data, static_cast<int64_t>(size), pages);
    holap::EntrySearch searched = holap::searchEntry(plain, startPage, chunk, 2 * static_cast<int64_t>(pages) + 2);
    if (mapped.outcome != searched.outcome || (mapped.outcome == holap::EntrySearch::kFound &&
                                               (mapped.page != searched.page || mapped.position != searched.position)))
      mismatch("a lookup through the map finds another entry than the search");
    if (starts.orderly()) {
      bool walked = std::binary_search(stored.begin(), stored.end(), chunk) && starts.nextStart(startPage) >= 0;
      if (walked != (mapped.outcome == holap::EntrySearch::kFound))
        mismatch("the walk over the stored chunks and the lookups disagree");
    }
  }
}

// A file that holds all of its data pages reads the same through the fast
// path and the value query: statuses and cells.
void compareReaders(const HolapFileHeader& header, size_t size, const Answers& values, const Answers& fast) {
  if (!holdsEveryDataPage(header, size)) return;
  if (fast.empty()) mismatch("the fast path cannot open a file that the catalog loads");
  for (size_t i = 0; i < values.size() && i < fast.size(); i++) {
    if (values[i].status != fast[i].status) mismatch("the fast path and the value query give different statuses");
    if (values[i].status == STATUS_OK && values[i].cell != fast[i].cell)
      mismatch("the fast path and the value query give different cells");
  }
}

// On a file the scan finds without errors, a box over the whole cube must
// give what the scan's cells add up to, on one thread and on several.
void compareWholeCubeBox(const std::string& path, const HolapFileHeader& header, const CellTotals& totals) {
  if (header.cellSize < 1 || header.cellSize > 4) return;
  // On a file whose entries are out of chunk order a box searches chunk by
  // chunk, so its cost follows the grid: keep those grids small here.
  uint64_t chunks = 1;
  for (int d = 0; d < header.numDimensions && chunks <= (1u << 16); d++)
    chunks *= (static_cast<uint64_t>(header.dimensionSizes[d]) + header.chunkSizes[d] - 1) / header.chunkSizes[d];
  if (chunks > (1u << 16)) return;
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) return;
  std::vector<int32_t> low(header.numDimensions, 0), high(header.numDimensions);
  for (int d = 0; d < header.numDimensions; d++) high[d] = header.dimensionSizes[d] - 1;
  for (int threads : {1, 3}) {
    HolapBoxAggregate result{};
    int status = holapBoxAggregateThreaded(cube, low.data(), high.data(), threads, &result);
    const bool fits = totals.sum >= INT64_MIN && totals.sum <= INT64_MAX;
    if (!fits) {
      if (status == STATUS_OK) mismatch("the box sums past 64 bits");
      continue;
    }
    if (status != STATUS_OK) mismatch("the box fails on a file the scan finds sound");
    if (result.count != totals.count || result.sum != static_cast<int64_t>(totals.sum) ||
        (totals.count > 0 && (result.minimum != totals.minimum || result.maximum != totals.maximum)))
      mismatch("the box and the scan give different totals");
  }
  holapCubeClose(cube);
}

// On the same files, the measure reads of the whole cube: the cell as the
// box reads it (uint8, uint16 or int32) totals what the scan's cells total,
// exactly even past 64 bits, and the stored cells visited are the scan's,
// at any cell size up to four bytes.
void compareWholeCubeMeasure(const std::string& path, const HolapFileHeader& header, const CellTotals& totals) {
  if (header.cellSize < 1 || header.cellSize > 4) return;
  uint64_t chunks = 1;  // kept small, as for the box
  for (int d = 0; d < header.numDimensions && chunks <= (1u << 16); d++)
    chunks *= (static_cast<uint64_t>(header.dimensionSizes[d]) + header.chunkSizes[d] - 1) / header.chunkSizes[d];
  if (chunks > (1u << 16)) return;
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) return;
  int64_t visited = 0;
  holap::Status walked = holap::visitStoredCells(cube, {}, [&](const int32_t*, const unsigned char*) {
    visited++;
    return true;
  });
  if (!walked.ok() || visited != totals.count) mismatch("the stored cells visited are not the scan's");
  if (header.cellSize != 3) {
    holap::MeasureField field;
    field.type = header.cellSize == 1   ? holap::MeasureType::kUInt8
                 : header.cellSize == 2 ? holap::MeasureType::kUInt16
                                        : holap::MeasureType::kInt32;
    for (int threads : {1, 3}) {
      std::vector<holap::MeasureFigures> groups;
      holap::Status status = holap::aggregateMeasure(cube, {}, {}, field, threads, &groups);
      if (!status.ok() || groups.size() != 1) mismatch("the measure read fails on a file the scan finds sound");
      const holap::MeasureFigures& figures = groups[0];
      if (static_cast<int64_t>(figures.count) != totals.count || figures.sum != totals.sum ||
          (totals.count > 0 && (figures.min != totals.minimum || figures.max != totals.maximum)))
        mismatch("the measure read and the scan give different totals");
    }
  }
  holapCubeClose(cube);
}

// The schema trailer after the pages, as the mapped cube decodes it at open
// and as check reads it through the descriptor: the same verdict, in the
// same words, and a stored schema that fits the header.
void compareSchemaReaders(const std::string& path, const HolapFileHeader& header) {
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) return;
  const holap::Schema* mapped = nullptr;
  bool mappedStored = false;
  holap::Status fromMap = holap::cubeSchema(cube, &mapped, &mappedStored);
  holap::Schema read;
  bool found = false;
  holap::Status fromFile = holap::readCubeSchema(header.fd, header, &read, &found);
  if (fromMap.code != fromFile.code || fromMap.message != fromFile.message) mismatch("the schema readers disagree");
  if (fromMap.ok() != (mapped != nullptr)) mismatch("a schema without its status");
  if (fromMap.ok() && mappedStored != found) mismatch("the schema readers disagree on a stored schema");
  if (fromMap.ok() && found &&
      !holap::fitsShape(*mapped, header.numDimensions, header.dimensionSizes, header.cellSize).ok())
    mismatch("a stored schema that does not fit");
  holapCubeClose(cube);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::silenceReports();
  fuzz_support::MemoryFile file(data, size);
  HolapFileHeader* header = nullptr;
  if (holapFileOpenReadOnly(file.path().c_str(), &header) != STATUS_OK) {
    HolapScanSummary summary{};
    std::map<std::vector<int32_t>, std::string> stored;
    if (scanAsTheToolDoes(data, size, {}, &stored, &summary) == 0) mismatch("the scan accepts an unloadable file");
    return 0;
  }
  uint64_t seed = size;
  for (size_t i = 0; i < size; i += 509) seed = seed * 31 + data[i];
  const std::vector<std::vector<int32_t>> queries = querySpread(*header, seed);

  HolapScanSummary summary{};
  std::map<std::vector<int32_t>, std::string> stored;
  CellTotals totals;
  uint64_t violations = scanAsTheToolDoes(data, size, queries, &stored, &summary, &totals);
  compareSummaries(*header, summary);
  Answers values = queryValues(*header, queries);
  Answers fast = queryFastPath(file.path(), queries);
  compareReaders(*header, size, values, fast);
  compareSchemaReaders(file.path(), *header);
  checkLookupCosts(data, size, *header, queries);
  if (violations == 0) {
    compareAnswers(*header, size, queries, stored, values, fast);
    compareWholeCubeBox(file.path(), *header, totals);
    compareWholeCubeMeasure(file.path(), *header, totals);
  }
  holapFileClose(header);
  return 0;
}
