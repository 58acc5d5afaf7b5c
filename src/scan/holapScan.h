/* Walks a cube file from its first data page to its last, reading each page
 * once, and decodes every chunk entry into its stored cells. It is the one
 * definition of a sound file: whatever the file holds, it reads nothing
 * outside its buffers, never loops, and reports what it finds at one of two
 * levels (docs/format.md lists every rule and why it has its level):
 *
 *   error  something the value query relies on is broken: some query on
 *          the file fails or answers a value that was not written;
 *   note   the file is unusual (not what our writer makes) but every query
 *          answers exactly the written cells.
 *
 * The C++ interface (namespace holap) serves the holap tool: `check` prints
 * the violations, `info` the summary, `dump` the stored cells. The C entry
 * points scan an open cube or a whole file image held in memory. */
#ifndef HOLAP_SCAN_H
#define HOLAP_SCAN_H

#include <stddef.h>
#include <stdint.h>

#include "console/holapCatalog.h"
#include "format/cubeSchema.h"
#include "format/holapGrid.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HolapScanSummary {
  uint64_t denseChunks; /* entries by encoding */
  uint64_t mixedChunks;
  uint64_t sparseChunks;
  uint64_t notStoredChunks; /* chunks of the grid without an entry */
  uint64_t storedCells;     /* non-zero cells stored inside the cube */
  uint64_t cubeCells;       /* cells of the cube (product of the dimension sizes) */
  double fillRatio;         /* storedCells / cubeCells */
  int64_t fileSize;
  uint64_t violations; /* errors */
  uint64_t notes;      /* unusual but harmless findings */
} HolapScanSummary;

/* Scans the cube open in `header` (as loaded by holapFileOpenReadOnly) and
 * fills `summary`. Returns STATUS_OK, or the status of a failed page read,
 * which it reports. */
int holapScanFile(const HolapFileHeader* header, HolapScanSummary* summary);

/* Scans a whole cube file image of `size` bytes. A header that breaks its
 * limits counts as one violation. Returns STATUS_OK. */
int holapScanImage(const unsigned char* data, size_t size, HolapScanSummary* summary);

#ifdef __cplusplus
}

#include <functional>
#include <string>
#include <vector>

#include "util/holapStatus.h"

namespace holap {

enum class ScanLevel { kError, kNote };

/* A finding and where it lies: a data page and a page offset, or page -1 for
 * the header and the page index. */
struct ScanViolation {
  int64_t page;
  int64_t pageOffset;
  std::string rule;
  ScanLevel level = ScanLevel::kError;
};

/* One chunk entry, its payload assembled across the pages it spans. */
struct ScanEntry {
  int32_t page;        // data page of the entry header
  int32_t pageOffset;  // page offset of the entry header
  uint32_t chunkNumber;
  uint8_t encoding;
  const unsigned char* payload;
  size_t payloadSize;
};

/* Data pages of a cube file. */
class PageSource {
 public:
  virtual ~PageSource() = default;
  /* Bytes in the whole file. */
  virtual int64_t fileSize() = 0;
  /* Reads data page `page` into `buffer` (HOLAP_PAGE_SIZE bytes), the bytes
   * read in *got, fewer than a page at the end of the file; or the failed
   * system call of a read that failed. */
  virtual Status readDataPage(int32_t page, unsigned char* buffer, int64_t* got) = 0;
};

/* The pages of an open file, read through its descriptor. */
class FilePageSource : public PageSource {
 public:
  explicit FilePageSource(int fd) : fd_(fd) {}
  int64_t fileSize() override;
  Status readDataPage(int32_t page, unsigned char* buffer, int64_t* got) override;

 private:
  int fd_;
};

/* The pages of a file image in memory. */
class MemoryPageSource : public PageSource {
 public:
  MemoryPageSource(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  int64_t fileSize() override { return static_cast<int64_t>(size_); }
  Status readDataPage(int32_t page, unsigned char* buffer, int64_t* got) override;

 private:
  const unsigned char* data_;
  size_t size_;
};

using EntryHandler = std::function<void(const ScanEntry&)>;
using ViolationHandler = std::function<void(const ScanViolation&)>;
using CellHandler = std::function<void(uint32_t offset, const unsigned char* cell)>;
using StoredCellHandler = std::function<void(const int32_t* coordinates, const unsigned char* cell)>;

/* Reads every data page once, in order, and hands over every entry that a
 * query can ask for whose header is sound (in chunk order, below the number
 * of chunks, with a payload inside the data pages and the file), and every
 * finding, errors and notes, about the header, the page index, the page
 * headers, the entry chain and the chunk search. Payloads are not decoded
 * here. Succeeds, whatever it finds, unless a page read fails (that read's
 * Status). */
Status walkCube(const HolapFileHeader& header, PageSource& pages, const EntryHandler& onEntry,
                const ViolationHandler& onViolation);

using NoteHandler = std::function<void(const std::string& note)>;

/* Checks the payload of chunk `chunkNumber` (below totalChunks) against its
 * encoding's layout. When no query on it fails, calls `onCell` (if any) for
 * each cell a query reads from it, in ascending in-chunk offset, hands each
 * harmless oddity to `onNote` (if any) and succeeds; otherwise gives ERR_FAIL
 * with the error and calls nothing. A dense payload needs to reach only the
 * last cell of its chunk inside the cube. */
Status decodePayload(const CubeGrid& geometry, uint32_t chunkNumber, uint8_t encoding, const unsigned char* payload,
                     size_t payloadSize, const CellHandler& onCell, const NoteHandler& onNote = nullptr);

/* walkCube and decodePayload together: every error to `onViolation`, every
 * note to `onNote` (if given), the summary, and (if `onStoredCell` is
 * given) every non-zero cell stored inside the cube, in chunk order and in
 * offset order inside a chunk: exactly the cells the value query answers.
 * Fails only as walkCube does; reports nothing. */
Status scanCube(const HolapFileHeader& header, PageSource& pages, const ViolationHandler& onViolation,
                HolapScanSummary* summary, const StoredCellHandler& onStoredCell = nullptr,
                const ViolationHandler& onNote = nullptr);

/* scanCube over a whole cube file image of `size` bytes, its header and
 * page index decoded from the image. */
Status scanImage(const unsigned char* data, size_t size, const ViolationHandler& onViolation, HolapScanSummary* summary,
                 const StoredCellHandler& onStoredCell = nullptr, const ViolationHandler& onNote = nullptr);

/* Reads the stored header of the file at `path` for a check, before the
 * file is opened: ERR_FAIL, saying how, when the header breaks its limits
 * ("not a holap cube file (REASON)" when it fails checkHeaderFields) or the
 * file ends before its last data page (both errors of the scan,
 * which the readers refuse to open). Succeeds otherwise, also when the file
 * cannot be read: opening it (holapFileOpenReadOnly) then reports that.
 * Reports nothing. */
Status checkStoredHeader(const char* path);

/* The schema trailer after the pages of the file open as `fd`, whose
 * header is `header`, decoded and checked against the header
 * (decodeCubeSchema): ok when the file has none (*found false) or a sound
 * one (in *schema); its damage as kFail, naming the byte of the file and
 * the fault; a failed read as that system call's status. It reads the
 * trailer's fixed fields, then at most one byte more than the length they
 * give, bounded by the file's length: bytes after the pages that do not
 * start with the tag cost no more than those fields. */
Status readCubeSchema(int fd, const HolapFileHeader& header, Schema* schema, bool* found);

/* "FILE: data page P offset O: RULE", or "FILE: RULE" for page -1. */
std::string formatViolation(const std::string& file, const ScanViolation& violation);
/* The same with the level after the file: "FILE: error: ..." or "FILE: note: ...". */
std::string formatFinding(const std::string& file, const ScanViolation& finding);

/* A cell as the console prints it, least significant byte first: a plain
 * decimal for 1 to 4 bytes (non-negative below 4 bytes, signed for 4), hex
 * bytes in file order for wider cells. */
std::string formatCellValue(const unsigned char* cell, int cellSize);

/* Whether all `count` bytes are zero. */
bool isAllZero(const unsigned char* bytes, int64_t count);

}  // namespace holap

#endif

#endif
