/*
 * Builds cube files byte by byte in a temporary directory, scans the directory into the catalog
 * and checks what was filed, printed and returned. A HeaderShape goes through cubeFile to become
 * bytes, addCube writes them, and scan fills holapFileVector, where getHolapFileHeader then finds
 * the records. That vector is shared by the whole process, so the catalog has to be shut down
 * between one scan and the next. Failing system calls are arranged through the fault counters,
 * which are reset around each test. Some tests also open a cube by its path, to check that it
 * loads the same index and gives its own wording for a bad header.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/holapCatalog.h"
#include "format/holapFormat.h"
#include "read/holapFastRead.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The header fields cubeFile writes. By default 10 x 20 cells lie in chunks of 5 x 5, which makes
// 2 x 4 = 8 chunks, and two data pages hold chunks 0 and 5. dimensionSizes and chunkSizes must
// have the same length, because cubeFile walks both with one index.
struct HeaderShape {
  std::vector<int32_t> dimensionSizes{10, 20};
  std::vector<int32_t> chunkSizes{5, 5};
  int32_t cellSize = 4;
  // The chunk number of each data page, in page order.
  std::vector<int32_t> pageIndex{0, 5};
  int32_t numDimensionsOverride = 0;  // 0: the number of sizes given
  int32_t numDataPagesOverride = -1;  // -1: the number of index entries
};

// Grows the string with zero bytes when the field ends past it. cubeFile relies on this for index
// entries that lie beyond the last data page.
void put32(std::string& bytes, int64_t offset, int32_t value) {
  if (bytes.size() < static_cast<size_t>(offset + 4)) bytes.resize(offset + 4, '\0');
  encodeFixed32(reinterpret_cast<unsigned char*>(&bytes[offset]), static_cast<uint32_t>(value));
}

// A cube file of whole pages: header page, blank data pages and the index
// pages after them.
std::string cubeFile(const HeaderShape& shape) {
  // The override changes the count field alone: the loop below still writes the sizes given, so a
  // header can claim 129 dimensions while holding two.
  int32_t dims =
      shape.numDimensionsOverride ? shape.numDimensionsOverride : static_cast<int32_t>(shape.dimensionSizes.size());
  int32_t pages =
      shape.numDataPagesOverride >= 0 ? shape.numDataPagesOverride : static_cast<int32_t>(shape.pageIndex.size());
  // Room for the header page and the data pages. Index pages are not counted here; writing their
  // entries extends the string.
  std::string bytes(HOLAP_PAGE_SIZE * (static_cast<size_t>(pages) + 1), '\0');
  put32(bytes, HEADER_NUM_DIMENSIONS_OFFSET, dims);
  for (size_t d = 0; d < shape.dimensionSizes.size(); d++) {
    put32(bytes, HEADER_DIMENSION_SIZES_OFFSET + 4 * d, shape.dimensionSizes[d]);
    put32(bytes, HEADER_CHUNK_SIZES_OFFSET + 4 * d, shape.chunkSizes[d]);
  }
  put32(bytes, HEADER_CELL_SIZE_OFFSET, shape.cellSize);
  put32(bytes, HEADER_NUM_DATA_PAGES_OFFSET, pages);
  put32(bytes, HEADER_RESERVED_OFFSET, 0x7777);  // ignored on loading
  for (size_t e = 0; e < shape.pageIndex.size(); e++)
    put32(bytes, pageIndexEntryOffset(pages, static_cast<int64_t>(e)), shape.pageIndex[e]);
  // Index pages are read whole, so the last one is padded to its full size. With 764 data pages
  // the one entry after them ends at byte 765 * 4096 + 4 = 3133444, and the file is rounded up to
  // 766 * 4096 = 3137536 bytes.
  bytes.resize((bytes.size() + HOLAP_PAGE_SIZE - 1) / HOLAP_PAGE_SIZE * HOLAP_PAGE_SIZE, '\0');
  return bytes;
}

// Gives each test an empty directory and no armed faults. The shutdown in TearDown also runs after
// tests that have already shut the catalog down, so a second shutdown in a row has to be harmless.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { faultReset(); }
  void TearDown() override {
    // Empties the process-wide catalog while the directory still exists; dir is removed later,
    // with the fixture object.
    holapCatalogModuleExit();
    faultReset();
  }

  void addCube(const std::string& name, const HeaderShape& shape = {}) { writeFile(dir.file(name), cubeFile(shape)); }
  // Runs the scan with standard output captured into `out`.
  int scan(std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    int status = holapCatalogModuleInitDir(dir.path().c_str());
    // The capture works on the file descriptor, so text still in the stdio buffer has to be
    // flushed to become part of it.
    fflush(stdout);
    std::string captured = testing::internal::GetCapturedStdout();
    if (out) *out = captured;
    return status;
  }
  std::vector<std::string> catalogued() const {
    return std::vector<std::string>(holapFileVector.keys, holapFileVector.keys + holapFileVector.length);
  }

  TempDir dir;
};

// Gives 1, 4, 7 and so on. All entries differ, so one read from the wrong place shows up in a
// comparison.
std::vector<int32_t> sequence(int32_t count) {
  std::vector<int32_t> entries(count);
  for (int32_t i = 0; i < count; i++) entries[i] = 3 * i + 1;
  return entries;
}

TEST_F(CatalogTest, HeaderListingMatchesTheExampleToTheByte) {
  addCube("experiment.holap");
  ASSERT_EQ(scan(), STATUS_OK);
  HolapFileHeader* header = getHolapFileHeader("experiment.holap");
  ASSERT_NE(header, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(printHolapFileHeader(header), 0);
  fflush(stdout);
  // The comparison covers spelling, padding and blank lines, so a change to the text
  // printHolapFileHeader prints has to be made here as well.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n\nPrinting File Header....\n"
            "numDimensions: 2\n"
            "cellSize: 4\n"
            "numDataPages: 2\n"
            "Dimesnion Size for DIM 0 is 10\n"
            "Dimesnion Size for DIM 1 is 20\n"
            "Chunk Size for DIM 0 is 5\n"
            "Chunk Size for DIM 1 is 5\n"
            "Page Num:   0  ChunkNum:     0\n"
            "Page Num:   1  ChunkNum:     5\n"
            "\n\n");
}

TEST_F(CatalogTest, ListingOfAThreeDimensionalCubeWithNoDataPages) {
  HeaderShape shape;
  shape.dimensionSizes = {3, 4, 5};
  shape.chunkSizes = {1, 2, 3};
  shape.cellSize = 1;
  // With no data pages the file is the header page alone, and the listing goes from the chunk
  // sizes straight to its closing blank lines.
  shape.pageIndex = {};
  addCube("c.holap", shape);
  ASSERT_EQ(scan(), STATUS_OK);
  HolapFileHeader* header = getHolapFileHeader("c.holap");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->numDataPages, 0);
  testing::internal::CaptureStdout();
  printHolapFileHeader(header);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n\nPrinting File Header....\nnumDimensions: 3\ncellSize: 1\nnumDataPages: 0\n"
            "Dimesnion Size for DIM 0 is 3\nDimesnion Size for DIM 1 is 4\nDimesnion Size for DIM 2 is 5\n"
            "Chunk Size for DIM 0 is 1\nChunk Size for DIM 1 is 2\nChunk Size for DIM 2 is 3\n\n\n");
}

TEST_F(CatalogTest, IndexEntriesComeFromThePagesAfterTheDataPages) {
  // The header page holds the first 763 entries and each index page 4096 / 4 = 1024 more. So 763
  // needs no index page, 764 puts one entry on the first, 763 + 1024 fills it exactly, and 763 +
  // 1025 starts a second.
  for (int32_t pages : {763, 764, 763 + 1024, 763 + 1025}) {
    SCOPED_TRACE(pages);
    TempDir local;
    HeaderShape shape;
    shape.pageIndex = sequence(pages);
    writeFile(local.file("big.holap"), cubeFile(shape));
    testing::internal::CaptureStdout();
    ASSERT_EQ(holapCatalogModuleInitDir(local.path().c_str()), STATUS_OK);
    testing::internal::GetCapturedStdout();
    HolapFileHeader* header = getHolapFileHeader("big.holap");
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(header->numDataPages, pages);
    EXPECT_EQ(std::vector<int32_t>(header->pageIndex, header->pageIndex + pages), shape.pageIndex);
    // The next round scans another directory into the same global catalog, so this one is closed
    // first. If an ASSERT leaves the loop early, TearDown does it.
    holapCatalogModuleExit();
  }
}

TEST_F(CatalogTest, IndexPagesAreReadOneWholePageAtATime) {
  HeaderShape shape;
  shape.pageIndex = sequence(763 + 1024);
  addCube("a.holap", shape);
  // Starts the call counts at zero, so that they cover the scan alone.
  faultReset();
  ASSERT_EQ(scan(), STATUS_OK);
  EXPECT_EQ(faultCallCount(FAULT_READ), 2);  // page 0 and one index page
  // One seek skips the data pages; the index page is then read from there.
  EXPECT_EQ(faultCallCount(FAULT_LSEEK), 1);
}

// The suffix match is case-sensitive and needs the dot, yet nothing has to stand before it:
// ".holap" is filed, "A.HOLAP" and "holap" are not.
TEST_F(CatalogTest, OnlyRegularFilesEndingInTheSuffixAreCatalogued) {
  for (const char* name : {"A.HOLAP", "x.holap.bak", ".holap", "b.holap", "holap", "a.hol",
                           "a_name_much_longer_than_thirty_one_characters.holap"})
    addCube(name);
  // The link points to a valid cube and is still left out, so the scan judges the entry itself and
  // not its target.
  ASSERT_EQ(symlink(dir.file("b.holap").c_str(), dir.file("link.holap").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub.holap").c_str(), 0755), 0);
  ASSERT_EQ(scan(), STATUS_OK);
  EXPECT_EQ(catalogued(),
            (std::vector<std::string>{".holap", "a_name_much_longer_than_thirty_one_characters.holap", "b.holap"}));
  EXPECT_NE(getHolapFileHeader("a_name_much_longer_than_thirty_one_characters.holap"), nullptr);
}

// Two lookups give the same address, so callers share the catalog's own record and do not get a
// copy each.
TEST_F(CatalogTest, LookupIsExactAndReturnsTheSameRecord) {
  addCube("experiment.holap");
  ASSERT_EQ(scan(), STATUS_OK);
  HolapFileHeader* first = getHolapFileHeader("experiment.holap");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(getHolapFileHeader("experiment.holap"), first);
  EXPECT_EQ(getHolapFileHeader("Experiment.holap"), nullptr);
  EXPECT_EQ(getHolapFileHeader("experiment"), nullptr);
  EXPECT_EQ(first->cellSize, 4);
  EXPECT_EQ(first->dimensionSizes[1], 20);
  EXPECT_GE(first->fd, 0);
}

TEST_F(CatalogTest, DirectoryWithoutCubesLoadsNothing) {
  addCube("notes.txt");
  ASSERT_EQ(scan(), STATUS_OK);
  EXPECT_EQ(getHolapFileHeader("notes.txt"), nullptr);
  EXPECT_EQ(holapCatalogModuleExit(), STATUS_OK);
}

TEST_F(CatalogTest, MissingDirectoryIsAScandirError) {
  std::string out;
  testing::internal::CaptureStdout();
  EXPECT_EQ(holapCatalogModuleInitDir(dir.file("missing").c_str()), ERR_FAIL);
  fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  // The error number is fixed as 2 (ENOENT), while its description comes from strerror, whose
  // wording depends on the platform.
  EXPECT_EQ(out, std::string("DB_SYS_ERR: holapCatalogModuleInit: scandir error ERR_NO: 2 ERR_DESC: ") +
                     strerror(ENOENT) + "\n");
  EXPECT_EQ(holapCatalogModuleExit(), STATUS_OK);
}

TEST_F(CatalogTest, FailedOpenStopsTheScanAndKeepsWhatWasFiled) {
  addCube("a.holap");
  addCube("b.holap");
  addCube("c.holap");
  // Files are taken in name order, so the second open is that of b.holap: a.holap is already filed
  // and c.holap is not reached.
  faultArm(FAULT_OPEN, 2, EACCES);
  std::string out;
  EXPECT_EQ(scan(&out), ERR_OPEN);
  EXPECT_EQ(out, std::string("DB_SYS_ERR: holapCatalogModuleInit: open returned error ERR_NO: 13 ERR_DESC: ") +
                     strerror(EACCES) + "\n");
  EXPECT_EQ(catalogued(), std::vector<std::string>{"a.holap"});
}

TEST_F(CatalogTest, ShutdownClosesEveryFile) {
  addCube("a.holap");
  addCube("b.holap");
  ASSERT_EQ(scan(), STATUS_OK);
  // The descriptors are noted before the shutdown, since the records cannot be looked up after it.
  int fdA = getHolapFileHeader("a.holap")->fd;
  int fdB = getHolapFileHeader("b.holap")->fd;
  EXPECT_EQ(holapCatalogModuleExit(), STATUS_OK);
  // fcntl fails on a closed descriptor. Nothing may open a file between the shutdown and these
  // checks, as it could be given the same number.
  EXPECT_EQ(fcntl(fdA, F_GETFD), -1);
  EXPECT_EQ(fcntl(fdB, F_GETFD), -1);
  EXPECT_EQ(holapFileVector.length, 0);
  EXPECT_EQ(getHolapFileHeader("a.holap"), nullptr);
}

TEST_F(CatalogTest, FailedCloseIsReportedAndTheShutdownGoesOn) {
  addCube("a.holap");
  addCube("b.holap");
  ASSERT_EQ(scan(), STATUS_OK);
  // The first of two closes fails. One report is expected, the status stays STATUS_OK and the
  // vector still ends up empty.
  faultArm(FAULT_CLOSE, 1, EIO);
  testing::internal::CaptureStdout();
  EXPECT_EQ(holapCatalogModuleExit(), STATUS_OK);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("DB_SYS_ERR: holapCatalogModuleExit: call to close failed ERR_NO: 5 ERR_DESC: ") +
                strerror(EIO) + "\n");
  EXPECT_EQ(holapFileVector.length, 0);
}

struct InvalidHeaderCase {
  const char* label;
  HeaderShape shape;
  size_t truncateTo;  // 0: keep the whole file
  // Null when the header is valid and must load. Otherwise the part of the message that the scan
  // and the open by path have in common.
  const char* reason;
};

// The catalog keeps its own words for a header it skips; a cube opened by
// its path (the tool's and Python's open) names the path as given and, for a
// header no writer makes, says that the file is no cube file at all.
TEST_F(CatalogTest, InvalidHeadersAreReportedAndSkipped) {
  // Each case starts from the default shape and changes just what it is about, so that no other
  // check can reject the header first.
  auto with = [](auto change) {
    HeaderShape shape;
    change(shape);
    return shape;
  };
  // In the last case 800 entries are 37 more than the header page holds, so the index ends at 801
  // * 4096 + 37 * 4 = 3281044. Cutting the file at 801 * 4096 + 100 = 3280996 leaves it 48 bytes
  // short.
  const std::vector<InvalidHeaderCase> cases = {
      {"dims0", with([](HeaderShape& s) { s.numDimensionsOverride = -1; }), 0, "numDimensions -1 is outside 1 to 128"},
      {"dims129", with([](HeaderShape& s) { s.numDimensionsOverride = 129; }), 0,
       "numDimensions 129 is outside 1 to 128"},
      {"size", with([](HeaderShape& s) {
         s.dimensionSizes = {10, 0};
       }),
       0, "dimensionSizes[1] is 0, below 1"},
      {"chunk", with([](HeaderShape& s) {
         s.chunkSizes = {-5, 5};
       }),
       0, "chunkSizes[0] is -5, below 1"},
      {"cell", with([](HeaderShape& s) { s.cellSize = 0; }), 0, "cellSize 0 is outside 1 to 67108864"},
      {"pages", with([](HeaderShape& s) {
         // A cube without data pages is valid, so this case has no reason and must load silently.
         s.pageIndex = {};
         s.numDataPagesOverride = 0;
       }),
       0, nullptr},
      {"chunks", with([](HeaderShape& s) {
         // Each size fits, but 65536 * 65536 chunks of one cell are 2^32, above the limit of 2^31
         // - 1.
         s.dimensionSizes = {65536, 65536};
         s.chunkSizes = {1, 1};
       }),
       0, "the number of chunks does not fit a signed 32-bit integer"},
      {"extents", with([](HeaderShape& s) {
         // Here there is a single chunk, so the chunk count passes and the 2^32 cells within that
         // chunk are what exceeds the limit.
         s.dimensionSizes = {65536, 65536};
         s.chunkSizes = {65536, 65536};
       }),
       0, "the product of the chunk extents does not fit a signed 32-bit integer"},
      {"short", HeaderShape{}, 1000, "the file is 1000 bytes, shorter than its header page"},
      {"index", with([](HeaderShape& s) { s.pageIndex = sequence(800); }), 801 * 4096 + 100,
       "the file is 3280996 bytes, shorter than its page index, which ends at byte 3281044"},
  };
  for (const InvalidHeaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir local;
    std::string bytes = cubeFile(c.shape);
    if (c.truncateTo) bytes.resize(c.truncateTo);
    writeFile(local.file("bad.holap"), bytes);
    // Comes after bad.holap in name order, so finding it shows that the scan went on past the bad
    // header.
    writeFile(local.file("good.holap"), cubeFile(HeaderShape{}));
    testing::internal::CaptureStdout();
    ASSERT_EQ(holapCatalogModuleInitDir(local.path().c_str()), STATUS_OK);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.reason) {
      EXPECT_EQ(out,
                std::string("DB_USR_ERR: holapCatalogModuleInit: invalid header in bad.holap: ") + c.reason + "\n");
      EXPECT_EQ(getHolapFileHeader("bad.holap"), nullptr);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_NE(getHolapFileHeader("bad.holap"), nullptr);
    }
    EXPECT_NE(getHolapFileHeader("good.holap"), nullptr);
    holapCatalogModuleExit();

    const std::string path = local.file("bad.holap");
    testing_support::CapturedReports reports;
    HolapCube* cube = nullptr;
    const int opened = holapCubeOpen(path.c_str(), &cube);
    holapCubeClose(cube);
    if (!c.reason) {
      EXPECT_EQ(opened, STATUS_OK) << reports.text();
      continue;
    }
    EXPECT_EQ(opened, ERR_FAIL);
    // A file cut within its index still has a readable header, so the message gives the reason
    // after a colon. The file of 1000 bytes has no whole header page and counts as no cube file,
    // like those with bad fields.
    const std::string fault = std::string(c.label) == "index"  // a sound header, the file cut short
                                  ? ": " + std::string(c.reason)
                                  : " is not a holap cube file (" + std::string(c.reason) + ")";
    // The catalog's report is the one a failed holapCubeOpen makes.
    EXPECT_EQ(reports.text(), "DB_USR_ERR: holapFileOpenReadOnly: " + path + fault + "\n");
  }
}

TEST_F(CatalogTest, NegativePageCountIsInvalid) {
  HeaderShape shape;
  shape.pageIndex = {};
  std::string bytes = cubeFile(shape);
  // Patched into the finished bytes, because a negative numDataPagesOverride means that there is
  // no override.
  put32(bytes, HEADER_NUM_DATA_PAGES_OFFSET, -3);
  writeFile(dir.file("neg.holap"), bytes);
  std::string out;
  ASSERT_EQ(scan(&out), STATUS_OK);
  EXPECT_EQ(out, "DB_USR_ERR: holapCatalogModuleInit: invalid header in neg.holap: numDataPages -3 is negative\n");
}

// Each failure of the scan's own calls gives its message and status, files
// nothing for the failing file, and leaks nothing (the sanitizer build checks).
struct ScanFault {
  FaultKind kind;
  long nth;
  int status;
  // Looked for as a part of the output, which also carries the error number and its description.
  const char* message;
};

TEST_F(CatalogTest, ScanFailuresReportAndStop) {
  HeaderShape shape;
  // One entry more than the header page holds, so that the scan makes the lseek and the second
  // read that the cases below let fail.
  shape.pageIndex = sequence(764);
  addCube("a.holap", shape);
  addCube("b.holap");
  // Calls of one scan over a.holap: calloc #1 vector keys, #2 values, #3 name,
  // #4 record, #5 page index; read #1 page 0, #2 index page; lseek #1.
  const std::vector<ScanFault> faults = {
      {FAULT_CALLOC, 1, ERR_FAIL, "DB_SYS_ERR: initVector: calloc failed"},
      {FAULT_CALLOC, 3, ERR_NOMEM, "DB_SYS_ERR: holapCatalogModuleInit: call to calloc failed"},
      {FAULT_CALLOC, 4, ERR_NOMEM, "DB_SYS_ERR: holapCatalogModuleInit: call to calloc failed"},
      {FAULT_CALLOC, 5, ERR_NOMEM, "DB_SYS_ERR: holapFilePrepareModuleInit: call to calloc failed!"},
      {FAULT_READ, 1, ERR_READ, "DB_SYS_ERR: holapCatalogModuleInit: call to read failed"},
      {FAULT_READ, 2, ERR_READ, "DB_SYS_ERR: holapFilePrepareModuleExit: call to read failed"},
      {FAULT_LSEEK, 1, ERR_SEEK, "DB_SYS_ERR: holapFilePrepareModuleExit: call to lseek failed!"},
  };
  for (const ScanFault& fault : faults) {
    SCOPED_TRACE(fault.message);
    // Restarts the counting, so that nth refers to the calls of this one scan.
    faultReset();
    faultArm(fault.kind, fault.nth, EIO);
    std::string out;
    EXPECT_EQ(scan(&out), fault.status);
    EXPECT_NE(out.find(fault.message), std::string::npos) << out;
    EXPECT_EQ(getHolapFileHeader("a.holap"), nullptr);
    // b.holap is sound, so its absence shows that the scan stopped at the failure and did not skip
    // to the next file.
    EXPECT_EQ(getHolapFileHeader("b.holap"), nullptr);
    EXPECT_EQ(holapCatalogModuleExit(), STATUS_OK);
  }
  faultReset();
  // A failed initVector is reported twice, by itself and by its caller. The loop checked the first
  // report, this the second.
  faultArm(FAULT_CALLOC, 1, ENOMEM);
  std::string out;
  EXPECT_EQ(scan(&out), ERR_FAIL);
  EXPECT_NE(out.find("DB_USR_ERR: holapCatalogModuleInit: initVector returned error\n"), std::string::npos);
}

TEST_F(CatalogTest, ReadOnlyOpenLoadsThroughTheSameCode) {
  HeaderShape shape;
  shape.pageIndex = sequence(770);
  addCube("r.holap", shape);
  // Without write permission on the file, the open has to ask for reading alone.
  ASSERT_EQ(chmod(dir.file("r.holap").c_str(), 0444), 0);
  HolapFileHeader* record = nullptr;
  ASSERT_EQ(holapFileOpenReadOnly(dir.file("r.holap").c_str(), &record), STATUS_OK);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::vector<int32_t>(record->pageIndex, record->pageIndex + 770), shape.pageIndex);
  // This record was opened by path and not by a scan, so the test closes it itself.
  EXPECT_EQ(holapFileClose(record), STATUS_OK);

  testing::internal::CaptureStdout();
  EXPECT_EQ(holapFileOpenReadOnly(dir.file("none.holap").c_str(), &record), ERR_OPEN);
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  // record still held the address of the closed record, so the failed open must have set it to
  // null.
  EXPECT_EQ(record, nullptr);
}

}  // namespace
