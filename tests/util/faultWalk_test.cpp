// Fault walks: every fallible call that an operation makes is failed in turn,
// one run per call. A clean run counts the calls first, so the walk covers
// each of them and stops once the armed call number exceeds the count. Each
// failure must give its own report, then one report per level above it, the
// status of its kind, a consistent state, and nothing leaked (the sanitizer
// build checks memory at exit; descriptors are counted here).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "console/dataLoader.h"
#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "format/holapFormat.h"
#include "support/cubeFixture.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "util/utils.h"
#include "write/holapWriter.h"

using testing_support::readFile;
using testing_support::TempDir;

namespace {

const char* kindName(FaultKind kind) {
  static const char* const names[] = {"calloc", "read",  "lseek", "open",  "close",
                                      "fopen",  "fgets", "write", "fsync", "seek-holes"};
  return names[kind];
}

// The errno that each kind of call fails with in the walks.
int walkErrno(FaultKind kind) {
  switch (kind) {
    case FAULT_CALLOC:
      return ENOMEM;
    case FAULT_OPEN:
    case FAULT_FOPEN:
      return EACCES;
    case FAULT_LSEEK:
      return EINVAL;
    case FAULT_WRITE:
      return ENOSPC;
    default:
      return EIO;
  }
}

std::string sysLine(const std::string& message, int error) {
  return "DB_SYS_ERR: " + message + " ERR_NO: " + std::to_string(error) + " ERR_DESC: " + strerror(error) + "\n";
}
std::string usrLine(const std::string& message) { return "DB_USR_ERR: " + message + "\n"; }

int openDescriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) count++;
    closedir(dir);
  }
  return count;
}

// One armed run: what it printed, whether the fault fired, and how many calls
// of the armed kind it made.
struct ArmedRun {
  std::string out;
  bool fired = false;
  long calls = 0;
};

// Everything that the armed runs of the current test printed, in order.
std::string reportedSoFar;

// Runs `body` with call `nth` of `kind` armed to fail (nth 0: nothing armed),
// standard output captured. The counters are cleared again afterwards, so
// the cleanup that follows runs unarmed.
ArmedRun runArmed(FaultKind kind, long nth, const std::function<void()>& body) {
  faultReset();
  if (nth > 0) faultArm(kind, nth, walkErrno(kind));
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  ArmedRun run;
  run.out = testing::internal::GetCapturedStdout();
  reportedSoFar += run.out;
  run.fired = faultFired(kind) != 0;
  run.calls = faultCallCount(kind);
  faultReset();
  return run;
}

// Counts the calls of `kind` in a clean run of `body`.
long countCalls(FaultKind kind, const std::function<void()>& body) { return runArmed(kind, 0, body).calls; }

// Every walk writes its reports to logs in its own folder as well; at the end
// both logs must hold exactly what standard output showed, in order.
class FaultWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faultReset();
    reportedSoFar.clear();
    ASSERT_EQ(utilsModuleInitPaths(logs.file("debug.log").c_str(), logs.file("error.log").c_str()), STATUS_OK);
  }
  void TearDown() override {
    faultReset();
    utilsModuleExit();
    EXPECT_EQ(readFile(logs.file("error.log")), reportedSoFar);
    EXPECT_EQ(readFile(logs.file("debug.log")), reportedSoFar);
  }

  TempDir logs;
};

/* ---- Diagnostics log ---- */

TEST(FaultWalkLogTest, EveryFailingOpenOfTheLogsIsReportedOnStandardError) {
  TempDir dir;
  const std::string debugPath = dir.file("debug.log"), errorPath = dir.file("error.log");
  faultReset();
  ASSERT_EQ(utilsModuleInitPaths(debugPath.c_str(), errorPath.c_str()), STATUS_OK);
  ASSERT_EQ(faultCallCount(FAULT_OPEN), 2);
  utilsModuleExit();
  const char* messages[] = {"INIT_ERR: Unable to create debug log file!", "INIT_ERR: Unable to create error log file!"};
  for (long n = 1; n <= 3; n++) {
    SCOPED_TRACE("open #" + std::to_string(n));
    unlink(debugPath.c_str());
    unlink(errorPath.c_str());
    faultReset();
    faultArm(FAULT_OPEN, n, EACCES);
    testing::internal::CaptureStderr();
    int status = utilsModuleInitPaths(debugPath.c_str(), errorPath.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(faultCallCount(FAULT_OPEN), n < 3 ? n : 2) << "the start went on after the failure";
    faultReset();
    EXPECT_EQ(status, n < 3 ? ERR_FAIL : STATUS_OK);
    EXPECT_EQ(err, n < 3 ? std::string(messages[n - 1]) + ": " + strerror(EACCES) + "\n" : "");
    EXPECT_EQ(debugLog != nullptr, n >= 2);
    EXPECT_EQ(errorLog != nullptr, n >= 3);
    EXPECT_EQ(testing_support::fileExists(debugPath), n >= 2);
    EXPECT_EQ(utilsModuleExit(), STATUS_OK);
  }
}

// What `body` writes to standard error, caught without flushing the other
// streams first (a flush of every stream would empty the logs' buffers).
std::string standardErrorOf(const std::function<void()>& body, const std::string& scratch) {
  fflush(stderr);
  int saved = dup(2);
  int sink = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(sink, 2);
  close(sink);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return readFile(scratch);
}

// A log whose last lines cannot be written out fails to close. The log's
// descriptor is swapped for a read-only one, so the final flush fails with
// EBADF (a log must be a regular file, so /dev/full cannot stand in).
void breakLog(FILE* log) {
  int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  ASSERT_GE(dup2(readOnly, fileno(log)), 0);
  close(readOnly);
}

TEST(FaultWalkLogTest, LogThatCannotBeClosedIsReported) {
  TempDir dir;
  const std::string debugPath = dir.file("debug.log"), errorPath = dir.file("error.log");
  FILE* quiet = fopen("/dev/null", "w");
  ASSERT_NE(quiet, nullptr);
  utilsSetEchoStream(quiet);
  int status = 0;

  ASSERT_EQ(utilsModuleInitPaths(debugPath.c_str(), errorPath.c_str()), STATUS_OK);
  printusrerr("a line that never reaches the debug log");
  breakLog(debugLog);
  EXPECT_EQ(standardErrorOf([&] { status = utilsModuleExit(); }, dir.file("stderr")),
            std::string("EXIT_ERR: Unable to close debug log file!: ") + strerror(EBADF) + "\n");
  EXPECT_EQ(status, ERR_FAIL);
  // The error log was not closed then; the next shutdown closes it.
  EXPECT_NE(errorLog, nullptr);
  EXPECT_EQ(utilsModuleExit(), STATUS_OK);
  EXPECT_EQ(readFile(errorPath), "DB_USR_ERR: a line that never reaches the debug log\n");
  EXPECT_EQ(readFile(debugPath), "");

  ASSERT_EQ(utilsModuleInitPaths(debugPath.c_str(), errorPath.c_str()), STATUS_OK);
  printusrerr("a line that never reaches the error log");
  breakLog(errorLog);
  EXPECT_EQ(standardErrorOf([&] { status = utilsModuleExit(); }, dir.file("stderr")),
            std::string("EXIT_ERR: Unable to close error log file!: ") + strerror(EBADF) + "\n");
  EXPECT_EQ(status, ERR_FAIL);
  EXPECT_EQ(readFile(debugPath), "DB_USR_ERR: a line that never reaches the error log\n");
  EXPECT_EQ(readFile(errorPath), "");
  EXPECT_EQ(utilsModuleExit(), STATUS_OK);

  utilsSetEchoStream(nullptr);
  fclose(quiet);
}

/* ---- Catalog scan ---- */

void put32(std::string& bytes, size_t offset, int32_t value) {
  encodeFixed32(reinterpret_cast<unsigned char*>(&bytes[offset]), static_cast<uint32_t>(value));
}

// Writes a cube file with blank data pages: page 0 and the index pages are
// written, the data pages are left as a hole.
void writeCubeHeader(const std::string& path, int32_t numDataPages, int32_t firstEntry) {
  std::string page0(HOLAP_PAGE_SIZE, '\0');
  put32(page0, HEADER_NUM_DIMENSIONS_OFFSET, 2);
  put32(page0, HEADER_DIMENSION_SIZES_OFFSET, 1 << 20);
  put32(page0, HEADER_DIMENSION_SIZES_OFFSET + 4, 4);
  put32(page0, HEADER_CHUNK_SIZES_OFFSET, 1);
  put32(page0, HEADER_CHUNK_SIZES_OFFSET + 4, 4);
  put32(page0, HEADER_CELL_SIZE_OFFSET, 4);
  put32(page0, HEADER_NUM_DATA_PAGES_OFFSET, numDataPages);
  int64_t indexPages = numDataPages > HEADER_INDEX_ENTRIES
                           ? (numDataPages - HEADER_INDEX_ENTRIES + INDEX_ENTRIES_PER_PAGE - 1) / INDEX_ENTRIES_PER_PAGE
                           : 0;
  std::string rest(static_cast<size_t>(indexPages) * HOLAP_PAGE_SIZE, '\0');
  for (int32_t e = 0; e < numDataPages; e++) {
    int64_t offset = pageIndexEntryOffset(numDataPages, e);
    if (e < HEADER_INDEX_ENTRIES) {
      put32(page0, static_cast<size_t>(offset), firstEntry + e);
    } else {
      put32(rest, static_cast<size_t>(offset - (numDataPages + 1LL) * HOLAP_PAGE_SIZE), firstEntry + e);
    }
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, page0.data(), page0.size(), 0), static_cast<ssize_t>(page0.size()));
  if (!rest.empty()) {
    ASSERT_EQ(pwrite(fd, rest.data(), rest.size(), (numDataPages + 1LL) * HOLAP_PAGE_SIZE),
              static_cast<ssize_t>(rest.size()));
  }
  close(fd);
}

// What one directory entry of the scan is.
struct ScanEntry {
  std::string name;
  enum Kind { kCube, kOtherFile, kDirectory } kind;
  int32_t numDataPages = 0;
};

// What the scan must do when a given call fails.
struct ScanFailure {
  std::string out;  // every report, in order
  int status;
  size_t filed;  // cube files catalogued before the failure
};

class FaultWalkCatalogTest : public FaultWalkTest {
 protected:
  void SetUp() override {
    FaultWalkTest::SetUp();
    // Listing order is byte order: a.holap, b.txt, c00.holap .. c10.holap, d.holap.
    entries.push_back({"a.holap", ScanEntry::kCube, HEADER_INDEX_ENTRIES + INDEX_ENTRIES_PER_PAGE + 1});
    entries.push_back({"b.txt", ScanEntry::kOtherFile});
    for (int i = 0; i <= 10; i++) {
      char name[16];
      snprintf(name, sizeof name, "c%02d.holap", i);
      entries.push_back({name, ScanEntry::kCube, i % 3});
    }
    entries.push_back({"d.holap", ScanEntry::kDirectory});
    for (const ScanEntry& entry : entries) {
      if (entry.kind == ScanEntry::kCube) {
        writeCubeHeader(cubes.file(entry.name), entry.numDataPages, 7 * static_cast<int32_t>(cubeNames.size()));
        cubeNames.push_back(entry.name);
      } else if (entry.kind == ScanEntry::kOtherFile) {
        testing_support::writeFile(cubes.file(entry.name), "not a cube");
      } else {
        ASSERT_EQ(mkdir(cubes.file(entry.name).c_str(), 0755), 0);
      }
    }
  }
  void TearDown() override {
    holapCatalogModuleExit();
    FaultWalkTest::TearDown();
  }

  int scan() { return holapCatalogModuleInitDir(cubes.path().c_str()); }

  // The calls of `kind` that a clean scan makes, in order, each with what
  // its failure must give.
  std::vector<ScanFailure> expectedFailures(FaultKind kind) const {
    int e = walkErrno(kind);
    std::vector<ScanFailure> calls;
    size_t filed = 0;
    int capacity = 10;
    auto add = [&](const std::string& out, int status) { calls.push_back({out, status, filed}); };
    if (kind == FAULT_CALLOC) {
      for (int i = 0; i < 2; i++)
        add(sysLine("initVector: calloc failed", e) + usrLine("holapCatalogModuleInit: initVector returned error"),
            ERR_FAIL);
    }
    for (const ScanEntry& entry : entries) {
      if (entry.kind == ScanEntry::kDirectory) continue;
      if (kind == FAULT_CALLOC) add(sysLine("holapCatalogModuleInit: call to calloc failed", e), ERR_NOMEM);
      if (entry.kind != ScanEntry::kCube) continue;
      if (kind == FAULT_OPEN) add(sysLine("holapCatalogModuleInit: open returned error", e), ERR_OPEN);
      if (kind == FAULT_CALLOC) add(sysLine("holapCatalogModuleInit: call to calloc failed", e), ERR_NOMEM);
      if (kind == FAULT_READ) add(sysLine("holapCatalogModuleInit: call to read failed", e), ERR_READ);
      if (kind == FAULT_CALLOC) add(sysLine("holapFilePrepareModuleInit: call to calloc failed!", e), ERR_NOMEM);
      for (int32_t i = HEADER_INDEX_ENTRIES; i < entry.numDataPages; i += INDEX_ENTRIES_PER_PAGE) {
        if (kind == FAULT_LSEEK) add(sysLine("holapFilePrepareModuleExit: call to lseek failed!", e), ERR_SEEK);
        if (kind == FAULT_READ) add(sysLine("holapFilePrepareModuleExit: call to read failed", e), ERR_READ);
      }
      if (static_cast<int>(filed) == capacity) {
        for (int i = 0; kind == FAULT_CALLOC && i < 2; i++)
          add(sysLine("extendVector: calloc failed", e) + usrLine("add2Vector: extend vector failed") +
                  usrLine("holapCatalogModuleInit: call to add2Vector failed"),
              ERR_FAIL);
        capacity += 5;
      }
      filed++;
    }
    return calls;
  }

  // Every filed cube is complete: its index as written and its file open.
  void expectFiled(size_t count) {
    ASSERT_EQ(std::vector<std::string>(holapFileVector.keys, holapFileVector.keys + holapFileVector.length),
              std::vector<std::string>(cubeNames.begin(), cubeNames.begin() + count));
    for (size_t i = 0; i < count; i++) {
      HolapFileHeader* header = getHolapFileHeader(cubeNames[i].c_str());
      ASSERT_NE(header, nullptr);
      EXPECT_NE(fcntl(header->fd, F_GETFD), -1) << cubeNames[i];
      for (int32_t k = 0; k < header->numDataPages; k++)
        ASSERT_EQ(header->pageIndex[k], static_cast<int32_t>(7 * i) + k) << cubeNames[i] << " entry " << k;
    }
  }

  TempDir cubes;
  std::vector<ScanEntry> entries;
  std::vector<std::string> cubeNames;
};

TEST_F(FaultWalkCatalogTest, EveryFailingCallOfTheScanStopsItAndKeepsWhatWasFiled) {
  int descriptors = openDescriptorCount();
  for (FaultKind kind : {FAULT_CALLOC, FAULT_OPEN, FAULT_READ, FAULT_LSEEK}) {
    const std::vector<ScanFailure> expected = expectedFailures(kind);
    long count = countCalls(kind, [&] { EXPECT_EQ(scan(), STATUS_OK); });
    expectFiled(cubeNames.size());
    holapCatalogModuleExit();
    ASSERT_EQ(count, static_cast<long>(expected.size())) << kindName(kind);
    for (long n = 1; n <= count + 1; n++) {
      SCOPED_TRACE(std::string(kindName(kind)) + " #" + std::to_string(n));
      int status = 0;
      const ArmedRun run = runArmed(kind, n, [&] { status = scan(); });
      if (n > count) {
        EXPECT_FALSE(run.fired);
        EXPECT_EQ(status, STATUS_OK);
        EXPECT_EQ(run.out, "");
        expectFiled(cubeNames.size());
      } else {
        const ScanFailure& failure = expected[n - 1];
        EXPECT_TRUE(run.fired);
        EXPECT_EQ(status, failure.status);
        EXPECT_EQ(run.out, failure.out);
        EXPECT_EQ(run.calls, n) << "the scan went on after the failure";
        expectFiled(failure.filed);
      }
      EXPECT_EQ(holapCatalogModuleExit(), STATUS_OK);
      EXPECT_EQ(openDescriptorCount(), descriptors) << "a descriptor was left open";
    }
  }
  // A scan makes no other fallible call; the shutdown closes each file once.
  for (FaultKind kind : {FAULT_CLOSE, FAULT_FOPEN, FAULT_FGETS, FAULT_WRITE, FAULT_FSYNC})
    EXPECT_EQ(countCalls(kind,
                         [&] {
                           scan();
                           holapCatalogModuleExit();
                         }),
              kind == FAULT_CLOSE ? static_cast<long>(cubeNames.size()) : 0)
        << kindName(kind);
}

TEST_F(FaultWalkCatalogTest, EveryFailingCloseOfTheShutdownIsReportedAndTheRestStillClose) {
  int descriptors = openDescriptorCount();
  long count = countCalls(FAULT_CLOSE, [&] {
    scan();
    holapCatalogModuleExit();
  });
  ASSERT_EQ(count, static_cast<long>(cubeNames.size()));
  for (long n = 1; n <= count + 1; n++) {
    SCOPED_TRACE("close #" + std::to_string(n));
    runArmed(FAULT_CLOSE, 0, [&] { ASSERT_EQ(scan(), STATUS_OK); });
    std::vector<int> fds;
    for (const std::string& name : cubeNames) fds.push_back(getHolapFileHeader(name.c_str())->fd);
    int status = 0;
    const ArmedRun run = runArmed(FAULT_CLOSE, n, [&] { status = holapCatalogModuleExit(); });
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(run.out, n <= count ? sysLine("holapCatalogModuleExit: call to close failed", EIO) : "");
    EXPECT_EQ(run.calls, count);
    EXPECT_EQ(holapFileVector.length, 0);
    EXPECT_EQ(getHolapFileHeader(cubeNames[0].c_str()), nullptr);
    for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(openDescriptorCount(), descriptors);
  }
}

// The tool's read-only open loads through the same code as the scan.
TEST_F(FaultWalkCatalogTest, EveryFailingCallOfAReadOnlyOpenLeavesNothingBehind) {
  const std::string path = cubes.file("a.holap");
  int descriptors = openDescriptorCount();
  for (FaultKind kind : {FAULT_OPEN, FAULT_CALLOC, FAULT_READ, FAULT_LSEEK}) {
    int e = walkErrno(kind);
    std::vector<std::pair<std::string, int>> expected;
    if (kind == FAULT_OPEN) expected = {{sysLine("holapFileOpenReadOnly: " + path + ": cannot open", e), ERR_OPEN}};
    if (kind == FAULT_CALLOC)
      expected = {{sysLine("holapFileOpenReadOnly: call to calloc failed", e), ERR_NOMEM},
                  {sysLine("holapFilePrepareModuleInit: call to calloc failed!", e), ERR_NOMEM}};
    if (kind == FAULT_READ)
      expected = {{sysLine("holapCatalogModuleInit: call to read failed", e), ERR_READ},
                  {sysLine("holapFilePrepareModuleExit: call to read failed", e), ERR_READ},
                  {sysLine("holapFilePrepareModuleExit: call to read failed", e), ERR_READ}};
    if (kind == FAULT_LSEEK)
      expected = {{sysLine("holapFilePrepareModuleExit: call to lseek failed!", e), ERR_SEEK},
                  {sysLine("holapFilePrepareModuleExit: call to lseek failed!", e), ERR_SEEK}};
    HolapFileHeader* record = nullptr;
    long count = countCalls(kind, [&] {
      ASSERT_EQ(holapFileOpenReadOnly(path.c_str(), &record), STATUS_OK);
      holapFileClose(record);
    });
    ASSERT_EQ(count, static_cast<long>(expected.size())) << kindName(kind);
    for (long n = 1; n <= count; n++) {
      SCOPED_TRACE(std::string(kindName(kind)) + " #" + std::to_string(n));
      int status = 0;
      record = reinterpret_cast<HolapFileHeader*>(&status);  // must be cleared
      const ArmedRun run = runArmed(kind, n, [&] { status = holapFileOpenReadOnly(path.c_str(), &record); });
      EXPECT_EQ(status, expected[n - 1].second);
      EXPECT_EQ(run.out, expected[n - 1].first);
      EXPECT_EQ(record, nullptr);
      EXPECT_EQ(openDescriptorCount(), descriptors);
    }
  }
}

/* ---- Vector growth ---- */

TEST_F(FaultWalkTest, EveryFailingAllocationOfAGrowingVectorLeavesItConsistent) {
  constexpr int kInsertions = 16;  // grows twice: capacity 10, 15, 20
  auto keyOf = [](int i) { return "k" + std::to_string(100 + i); };
  Vector vector{};
  int failedAt = -1;  // insertion that failed; -1: initVector; kInsertions: none
  int status = 0;
  auto fill = [&] {
    failedAt = -1;
    status = initVector(&vector, 10, 5);
    if (status != STATUS_OK) return;
    for (failedAt = 0; failedAt < kInsertions; failedAt++) {
      char* key = strdup(keyOf(failedAt).c_str());
      int* value = static_cast<int*>(malloc(sizeof(int)));
      *value = failedAt;
      status = add2Vector(&vector, key, value);
      if (status != STATUS_OK) {  // both stay the caller's
        free(key);
        free(value);
        return;
      }
    }
  };
  long count = countCalls(FAULT_CALLOC, fill);
  freeVector(&vector);
  ASSERT_EQ(count, 6);  // two arrays for the set-up and for each growth
  for (long n = 1; n <= count + 1; n++) {
    SCOPED_TRACE("calloc #" + std::to_string(n));
    const ArmedRun run = runArmed(FAULT_CALLOC, n, fill);
    EXPECT_EQ(run.calls, n <= count ? n : count);
    if (n <= 2) {
      EXPECT_EQ(status, ERR_NOMEM);
      EXPECT_EQ(failedAt, -1);
      EXPECT_EQ(run.out, sysLine("initVector: calloc failed", ENOMEM));
      EXPECT_EQ(vector.capacity, 0);
    } else if (n <= count) {
      int capacity = n <= 4 ? 10 : 15;
      EXPECT_EQ(status, ERR_FAIL);
      EXPECT_EQ(failedAt, capacity);
      EXPECT_EQ(run.out, sysLine("extendVector: calloc failed", ENOMEM) + usrLine("add2Vector: extend vector failed"));
      EXPECT_EQ(vector.capacity, capacity);
    } else {
      EXPECT_EQ(status, STATUS_OK);
      EXPECT_EQ(failedAt, kInsertions);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(vector.capacity, 20);
    }
    int stored = failedAt < 0 ? 0 : failedAt;
    EXPECT_EQ(vector.length, stored);
    for (int i = 0; i < stored; i++) {
      int* value = static_cast<int*>(getFromVector(&vector, keyOf(i).c_str()));
      ASSERT_NE(value, nullptr) << keyOf(i);
      EXPECT_EQ(*value, i);
    }
    EXPECT_EQ(getFromVector(&vector, keyOf(stored).c_str()), nullptr);
    EXPECT_EQ(freeVector(&vector), STATUS_OK);
  }
}

/* ---- strclone ---- */

TEST_F(FaultWalkTest, StrcloneMakesOneAllocationAndReportsItsFailure) {
  const std::string texts[] = {"", "experiment.holap", std::string(5000, 'x')};
  for (const std::string& text : texts) {
    long count = countCalls(FAULT_CALLOC, [&] { free(strclone(text.c_str())); });
    ASSERT_EQ(count, 1);
    for (long n = 1; n <= count + 1; n++) {
      char* copy = nullptr;
      const ArmedRun run = runArmed(FAULT_CALLOC, n, [&] { copy = strclone(text.c_str()); });
      if (n == 1) {
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(run.out, sysLine("strclone: calloc returned error!", ENOMEM));
      } else {
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::string(copy), text);
        EXPECT_EQ(run.out, "");
      }
      free(copy);
    }
  }
}

/* ---- Value query ---- */

// A cube of 40 x 6 cells in chunks of 4 x 3 (chunk number = 2 * (x / 4) + y / 3):
//   data page 0: chunk 0 dense, 2 mixed, 3 sparse, then chunk 4, dense, its
//                payload padded so that it runs over the whole of page 1
//                and 33 bytes into page 2;
//   data page 1: no entry begins here;
//   data page 2: the rest of chunk 4, then chunk 7 sparse and 9 dense;
//   data page 3: chunk 12 dense. Its index entry says 9, so searches for
//                chunks 9 and 10 start here and move back to page 2.
cube_fixture::OpenCube openQueryCube(const std::string& path) {
  using namespace cube_fixture;
  CubeFileBuilder cube;
  cube.setHeader({40, 6}, {4, 3}, 4);
  std::vector<int32_t> cells(12);
  for (int i = 0; i < 12; i++) cells[i] = 100 + i;
  cube.appendEntry(0, CHUNK_DENSE, denseCells(cells));
  cube.appendEntry(2, CHUNK_MIXED,
                   mixedPayload({4, 3}, {{0, 2}, {1}}, denseCells({201, 221}), sparseEntries(1, {{4, cell32(211)}})));
  cube.appendEntry(3, CHUNK_SPARSE, sparseEntries(1, {{2, cell32(302)}, {5, cell32(305)}, {10, cell32(310)}}));
  std::string spanning = denseCells({401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412});
  spanning.resize(static_cast<size_t>(HOLAP_DATA_AREA_SIZE - cube.cursor().position - CHUNK_ENTRY_HEADER_SIZE +
                                      HOLAP_DATA_AREA_SIZE + 33),
                  '\0');
  cube.appendEntry(4, CHUNK_DENSE, spanning);
  cube.appendEntry(7, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(700)}, {11, cell32(711)}}));
  cube.appendEntry(9, CHUNK_DENSE, denseCells(std::vector<int32_t>(12, 900)));
  cube.setCursor(3, 0);
  cube.appendEntry(12, CHUNK_DENSE, denseCells(std::vector<int32_t>(12, 1200)));
  cube.setIndexEntry(3, 9);
  return cube.open(path);
}

struct QueryCase {
  const char* label;
  std::vector<int32_t> coordinates;
  int32_t value;               // the cell when the query succeeds
  std::vector<int32_t> pages;  // data pages read, in order
  int allocations;             // payload, and for a mixed chunk its maps and counts
};

const std::vector<QueryCase> kQueries = {
    {"dense", {1, 2}, 105, {0}, 1},
    {"mixed core", {6, 1}, 221, {0}, 5},
    {"mixed sparse", {5, 1}, 211, {0}, 5},
    {"mixed absent", {7, 1}, 0, {0}, 5},
    {"sparse", {7, 4}, 310, {0}, 1},
    {"sparse absent", {6, 3}, 0, {0}, 1},
    {"between two chunks", {0, 3}, 0, {0}, 0},
    {"spanning three pages", {11, 2}, 412, {0, 1, 2}, 1},
    {"past a page without entries", {8, 5}, 0, {0, 1, 2}, 0},
    {"after moving back", {17, 5}, 900, {3, 2}, 1},
    {"moving back, not stored", {20, 0}, 0, {3, 2, 3}, 0},
    {"above every chunk", {39, 5}, 0, {3}, 0},
};

class FaultWalkQueryTest : public FaultWalkTest {
 protected:
  void SetUp() override {
    FaultWalkTest::SetUp();
    cube = openQueryCube(dir.file("q.holap"));
  }
  // Runs the query with the cell buffer preset to a marker.
  int query(const QueryCase& q, int32_t* cell) {
    *cell = kUntouched;
    return getHOLAPValue(cube.header(), q.coordinates.data(), cell);
  }
  static constexpr int32_t kUntouched = 0x5A5A5A5A;
  TempDir dir;
  cube_fixture::OpenCube cube;
};

TEST_F(FaultWalkQueryTest, EveryFailingCallOfAQueryIsReportedAtEachLevelAndLeavesNothing) {
  const std::string queryLine = usrLine("getHOLAPValue: call to getHOLAPDataChunk failed!");
  const std::string pageLine = usrLine("getHOLAPDataChunk: call to getHOLAPDataPage failed!");
  for (const QueryCase& q : kQueries) {
    SCOPED_TRACE(q.label);
    int32_t cell = 0;
    int status = 0;
    // The clean query: its value, and one seek and one read per page visited.
    for (FaultKind kind : {FAULT_LSEEK, FAULT_READ, FAULT_CALLOC}) {
      long expectedCount = kind == FAULT_CALLOC ? q.allocations : static_cast<long>(q.pages.size());
      EXPECT_EQ(countCalls(kind, [&] { status = query(q, &cell); }), expectedCount) << kindName(kind);
      EXPECT_EQ(status, STATUS_OK);
      EXPECT_EQ(cell, q.value);
    }
    for (FaultKind kind : {FAULT_CLOSE, FAULT_OPEN, FAULT_FOPEN, FAULT_FGETS, FAULT_WRITE, FAULT_FSYNC})
      EXPECT_EQ(countCalls(kind, [&] { query(q, &cell); }), 0) << kindName(kind);

    for (FaultKind kind : {FAULT_LSEEK, FAULT_READ, FAULT_CALLOC}) {
      long count = kind == FAULT_CALLOC ? q.allocations : static_cast<long>(q.pages.size());
      for (long n = 1; n <= count + 1; n++) {
        SCOPED_TRACE(std::string(kindName(kind)) + " #" + std::to_string(n));
        const ArmedRun run = runArmed(kind, n, [&] { status = query(q, &cell); });
        if (n > count) {
          EXPECT_FALSE(run.fired);
          EXPECT_EQ(status, STATUS_OK);
          EXPECT_EQ(cell, q.value);
          EXPECT_EQ(run.out, "");
          continue;
        }
        EXPECT_TRUE(run.fired);
        EXPECT_EQ(status, ERR_FAIL);
        EXPECT_EQ(cell, kUntouched) << "the cell buffer was written after a failure";
        EXPECT_EQ(run.calls, n) << "the query went on after the failure";
        if (kind == FAULT_CALLOC) {
          EXPECT_EQ(run.out, sysLine("getHOLAPDataChunk: call to calloc failed", ENOMEM) + queryLine);
        } else {
          const char* message =
              kind == FAULT_LSEEK ? "getHOLAPDataPage: call to lseek failed" : "getHOLAPDataPage: call to read failed";
          EXPECT_EQ(run.out, sysLine(message, walkErrno(kind)) + pageLine + queryLine);
        }
        // Nothing was cached or left behind: the same query answers again.
        EXPECT_EQ(query(q, &cell), STATUS_OK);
        EXPECT_EQ(cell, q.value);
      }
    }
  }
}

TEST_F(FaultWalkQueryTest, OutOfRangeQueryMakesNoCallAtAll) {
  for (const std::vector<int32_t>& coordinates :
       std::vector<std::vector<int32_t>>{{40, 0}, {0, 6}, {-1, 0}, {0, -2147483647 - 1}}) {
    int32_t cell = kUntouched;
    int status = 0;
    for (int k = 0; k < FAULT_KIND_COUNT; k++) {
      FaultKind kind = static_cast<FaultKind>(k);
      const ArmedRun run = runArmed(kind, 1, [&] { status = getHOLAPValue(cube.header(), coordinates.data(), &cell); });
      EXPECT_EQ(run.calls, 0) << kindName(kind);
      EXPECT_EQ(status, ERR_DIM_RANGE);
      EXPECT_EQ(run.out, usrLine("getCellFromDataChunk: input dimension values are not valid!"));
      EXPECT_EQ(cell, kUntouched);
    }
  }
}

/* ---- Cube writer ---- */

// Every failing call of a write leaves the directory as it was: no file under
// the target name (or the old file, untouched), no temporary file, and a
// status whose message names the failure.
class FaultWalkWriterTest : public FaultWalkTest {
 protected:
  // About 80 data pages of dense, mixed and sparse chunks: more than the
  // writer buffers at once, so the data pages take more than one write.
  void SetUp() override {
    FaultWalkTest::SetUp();
    for (int32_t x = 0; x < 900; x++)
      for (int32_t y = 0; y < 100; y++) {
        bool keep = x < 700 ? true : x < 800 ? (x % 10 < 7 && y % 10 < 6) || (x + y) % 17 == 0 : (x * y) % 23 == 1;
        if (keep) {
          ASSERT_TRUE(writer.addCell({x, y}, x * 1000 + y + 1).ok());
        }
      }
  }
  holap::Status write() { return writer.write(target); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names = testing_support::listDirectory(dir.path());
    std::sort(names.begin(), names.end());
    return names;
  }

  holap::CubeWriter writer{holap::CubeShape{{900, 100}, {10, 10}, 4}};
  TempDir dir;
  const std::string target = dir.file("cube.holap");
  const std::string temporaryPrefix = dir.path() + "/.cube.holap.tmp-";
};

struct WriterFault {
  FaultKind kind;
  int error;
  int code;
  std::string before;  // the message up to the temporary file's name ("": the message is `after` alone)
  std::string after;   // the message's end
};

TEST_F(FaultWalkWriterTest, EveryFailingCallLeavesNoFileAndReportsWhy) {
  ASSERT_TRUE(write().ok());
  const std::string good = readFile(target);
  const std::vector<WriterFault> faults = {
      {FAULT_OPEN, EACCES, ERR_OPEN, "", "cannot create a temporary file in " + dir.path() + "/: " + strerror(EACCES)},
      {FAULT_WRITE, ENOSPC, ERR_FAIL, "cannot write ", std::string(": ") + strerror(ENOSPC)},
      {FAULT_WRITE, EIO, ERR_FAIL, "cannot write ", std::string(": ") + strerror(EIO)},
      {FAULT_LSEEK, EINVAL, ERR_SEEK, "cannot seek in ", std::string(": ") + strerror(EINVAL)},
      {FAULT_FSYNC, EIO, ERR_FAIL, "cannot sync ", std::string(": ") + strerror(EIO)},
      {FAULT_FSYNC, ENOSPC, ERR_FAIL, "cannot sync ", std::string(": ") + strerror(ENOSPC)},
      {FAULT_CLOSE, EIO, ERR_FAIL, "cannot close ", std::string(": ") + strerror(EIO)},
  };
  // Once with no file under the target name, once over an old one.
  for (bool oldFile : {false, true}) {
    for (const WriterFault& fault : faults) {
      long count = countCalls(fault.kind, [&] { ASSERT_TRUE(write().ok()); });
      ASSERT_GT(count, 0) << kindName(fault.kind);
      if (fault.kind == FAULT_OPEN || fault.kind == FAULT_FSYNC) {
        EXPECT_EQ(count, 2);  // the folder and the file
      }
      if (fault.kind == FAULT_WRITE) {
        EXPECT_GE(count, 3);  // data pages, index, header page
      }
      for (long n = 1; n <= count + 1; n++) {
        SCOPED_TRACE(std::string(kindName(fault.kind)) + " #" + std::to_string(n) + " errno " +
                     std::to_string(fault.error) + (oldFile ? " over an old file" : ""));
        unlink(target.c_str());
        if (oldFile) testing_support::writeFile(target, "old contents");
        faultReset();
        faultArm(fault.kind, n, fault.error);
        holap::Status status = write();
        bool fired = faultFired(fault.kind) != 0;
        faultReset();
        if (n > count) {
          EXPECT_FALSE(fired);
          EXPECT_TRUE(status.ok()) << status.message;
          EXPECT_EQ(readFile(target), good);
          EXPECT_EQ(entries(), std::vector<std::string>{"cube.holap"});
          continue;
        }
        EXPECT_TRUE(fired);
        EXPECT_EQ(status.code, fault.code);
        if (fault.kind == FAULT_FSYNC && n == count) {
          // The last sync is the folder's, after the rename: the new file is
          // in place, and the status says that it may not survive a crash.
          EXPECT_EQ(status.message, "cannot sync the folder " + dir.path() + "/ after writing " + target + ": " +
                                        strerror(fault.error));
          EXPECT_EQ(entries(), std::vector<std::string>{"cube.holap"});
          EXPECT_EQ(readFile(target), good);
          continue;
        }
        if (fault.before.empty()) {
          EXPECT_EQ(status.message, fault.after);
        } else {
          EXPECT_EQ(status.message.rfind(fault.before + temporaryPrefix, 0), 0u) << status.message;
          ASSERT_GE(status.message.size(), fault.after.size());
          EXPECT_EQ(status.message.substr(status.message.size() - fault.after.size()), fault.after) << status.message;
        }
        EXPECT_EQ(entries(), oldFile ? std::vector<std::string>{"cube.holap"} : std::vector<std::string>{});
        if (oldFile) {
          EXPECT_EQ(readFile(target), "old contents");
        }
      }
    }
  }
  // Nothing on the way is reported to the logs: the status carries it.
  EXPECT_EQ(reportedSoFar, "");
}

TEST_F(FaultWalkWriterTest, InterruptedWritesAreResumed) {
  ASSERT_TRUE(write().ok());
  const std::string good = readFile(target);
  long count = countCalls(FAULT_WRITE, [&] { ASSERT_TRUE(write().ok()); });
  for (long n = 1; n <= count; n++) {
    SCOPED_TRACE("write #" + std::to_string(n));
    unlink(target.c_str());
    faultReset();
    faultArm(FAULT_WRITE, n, EINTR);
    holap::Status status = write();
    EXPECT_TRUE(faultFired(FAULT_WRITE));
    EXPECT_EQ(faultCallCount(FAULT_WRITE), count + 1);
    faultReset();
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(readFile(target), good);
    EXPECT_EQ(entries(), std::vector<std::string>{"cube.holap"});
  }
}

TEST_F(FaultWalkWriterTest, TargetThatIsNoFileIsRefusedBeforeWriting) {
  // A directory under the target name cannot be replaced by a file.
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  testing_support::writeFile(target + "/inside", "kept");
  faultReset();
  holap::Status status = write();
  EXPECT_EQ(faultCallCount(FAULT_WRITE), 0);
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message, "cannot replace " + target + ": it is not a regular file");
  EXPECT_EQ(entries(), std::vector<std::string>{"cube.holap"});
  EXPECT_EQ(readFile(target + "/inside"), "kept");
}

TEST_F(FaultWalkWriterTest, FailedRenameLeavesNoTemporaryFile) {
  // A directory put under the target name once the output is open: the
  // file is written, and the rename cannot replace the directory.
  holap::CubeOutput output;
  ASSERT_TRUE(output.open(target).ok());
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  testing_support::writeFile(target + "/inside", "kept");
  holap::Status status = writer.write(output);
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message.rfind("cannot rename " + temporaryPrefix, 0), 0u) << status.message;
  EXPECT_FALSE(output.isOpen());
  EXPECT_EQ(entries(), std::vector<std::string>{"cube.holap"});
  EXPECT_EQ(readFile(target + "/inside"), "kept");
}

/* ---- Row loader ---- */

// What one getNextRow call of a clean pass over the data file gives.
struct RowCall {
  int status;
  std::string out;
  std::vector<int32_t> coordinates;  // for a valid row
  int32_t measure;
};

struct RowPass {
  int openStatus = 0;
  std::vector<RowCall> calls;
};

// Opens the file, reads rows until the end (or 40 calls), and closes it.
RowPass readAllRows(const std::string& path) {
  RowPass pass;
  pass.openStatus = loadDataRowByRowInit(path.c_str());
  if (pass.openStatus != STATUS_OK) return pass;
  for (int i = 0; i < 40; i++) {
    int32_t coordinates[3] = {-1, -1, -1};
    int32_t measure = -1;
    int status = getNextRow(3, coordinates, &measure);
    pass.calls.push_back({status, "", {}, 0});
    if (status == STATUS_OK) {
      pass.calls.back().coordinates.assign(coordinates, coordinates + 3);
      pass.calls.back().measure = measure;
    }
    if (status == END_OF_ROWS) break;
  }
  loadDataRowByRowExit();
  return pass;
}

void expectSameCalls(const std::vector<RowCall>& actual, const std::vector<RowCall>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); i++) {
    SCOPED_TRACE("row call " + std::to_string(i + 1));
    EXPECT_EQ(actual[i].status, expected[i].status);
    EXPECT_EQ(actual[i].coordinates, expected[i].coordinates);
    if (expected[i].status == STATUS_OK) {
      EXPECT_EQ(actual[i].measure, expected[i].measure);
    }
  }
}

std::string allOutput(const std::vector<RowCall>& calls) {
  std::string out;
  for (const RowCall& call : calls) out += call.out;
  return out;
}

// A failed read is reported and the pass goes on where it was: the line that
// the failed call did not read comes with the next call, under its own line
// number.
TEST_F(FaultWalkTest, EveryFailingReadOfARowPassIsReportedAndTheStreamGoesOn) {
  TempDir dir;
  const std::string path = dir.file("rows.txt");
  testing_support::writeFile(path,
                             "1 2 3 4.5\n"
                             "7 x 0 1\n"
                             " 4\t5 6 -7\r\n" +
                                 std::string(1100, ' ') +
                                 "8 9 10 11\n"
                                 "1 2 3\n"
                                 "\n"
                                 "0 0 0 +12\n");
  const std::vector<RowCall> clean = {
      {STATUS_OK, "", {1, 2, 3}, 4},
      {ERR_FAIL, usrLine("loadData: Invalid character at line: 2 pos: 3!"), {}, 0},
      {STATUS_OK, "", {4, 5, 6}, -7},
      {ERR_FAIL, usrLine("loadData: Invalid number of tokens(-1) at line: 4!"), {}, 0},
      {STATUS_OK, "", {8, 9, 10}, 11},
      {ERR_FAIL, usrLine("loadData: Invalid number of tokens(3) at line: 6!"), {}, 0},
      {ERR_FAIL, usrLine("loadData: Invalid number of tokens(0) at line: 7!"), {}, 0},
      {STATUS_OK, "", {0, 0, 0}, 12},
      {END_OF_ROWS, "", {}, 0},
  };
  RowPass pass;
  long count = 0;
  const ArmedRun cleanRun = runArmed(FAULT_FGETS, 0, [&] { pass = readAllRows(path); });
  count = cleanRun.calls;
  ASSERT_EQ(pass.openStatus, STATUS_OK);
  expectSameCalls(pass.calls, clean);
  EXPECT_EQ(cleanRun.out, allOutput(clean));
  ASSERT_EQ(count, static_cast<long>(clean.size()));
  for (long n = 1; n <= count + 1; n++) {
    SCOPED_TRACE("fgets #" + std::to_string(n));
    std::vector<RowCall> expected = clean;
    if (n <= count) {
      expected.insert(expected.begin() + (n - 1),
                      RowCall{ERR_READ, sysLine("loadData: Call to fgets failed!", EIO), {}, 0});
    }
    const ArmedRun run = runArmed(FAULT_FGETS, n, [&] { pass = readAllRows(path); });
    EXPECT_EQ(run.fired, n <= count);
    expectSameCalls(pass.calls, expected);
    EXPECT_EQ(run.out, allOutput(expected));
    EXPECT_EQ(f, nullptr);
  }

  ASSERT_EQ(countCalls(FAULT_FOPEN, [&] { readAllRows(path); }), 1);
  const ArmedRun run = runArmed(FAULT_FOPEN, 1, [&] { pass = readAllRows(path); });
  EXPECT_EQ(pass.openStatus, ERR_OPEN);
  EXPECT_TRUE(pass.calls.empty());
  EXPECT_EQ(run.out, sysLine("loadDataRowByRowInit: Call to fopen failed!", EACCES));
  EXPECT_EQ(f, nullptr);
  // A pass makes no other fallible call.
  for (FaultKind kind : {FAULT_CALLOC, FAULT_READ, FAULT_LSEEK, FAULT_OPEN, FAULT_CLOSE, FAULT_WRITE, FAULT_FSYNC})
    EXPECT_EQ(countCalls(kind, [&] { readAllRows(path); }), 0) << kindName(kind);
}

/* ---- Console start-up ---- */

// The console goes on whatever its start-up gave: logs that cannot be
// created, a cube directory that cannot be listed, a scan that stopped
// part-way.
class FaultWalkConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLAP_SKIP_WITHOUT_CONSOLE();
    ASSERT_EQ(mkdir(dir.file("cubes").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0755), 0);
    cube_fixture::CubeFileBuilder cube;
    cube.setHeader({4}, {4}, 4);
    cube.appendEntry(0, CHUNK_DENSE, cube_fixture::denseCells({5, 6, 7, 8}));
    cube.writeTo(dir.file("cubes/experiment.holap"));
  }
  testing_support::ProcessResult run(const std::string& cubes, const std::string& logs) {
    return testing_support::runProcess({HOLAP_CONSOLE_PATH}, "2 n\n",
                                       {"HOLAP_CUBE_DIR=" + cubes, "HOLAP_LOG_DIR=" + logs});
  }
  static constexpr const char* kAnswer =
      "Enter dimension values...\nDimension   0 : Cell Value:     7\nDo you want to continue? (Y/N) :";

  TempDir dir;
};

TEST_F(FaultWalkConsoleTest, LogsThatCannotBeCreatedDoNotStopIt) {
  testing_support::ProcessResult result = run(dir.file("cubes"), dir.file("no/such/folder"));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, std::string("INIT_ERR: Unable to create debug log file!: ") + strerror(ENOENT) + "\n");
  EXPECT_NE(result.out.find("Printing File Header....\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(kAnswer), std::string::npos) << result.out;
}

TEST_F(FaultWalkConsoleTest, CubeDirectoryThatCannotBeListedLeavesTheCatalogEmpty) {
  testing_support::ProcessResult result = run(dir.file("missing"), dir.file("logs"));
  EXPECT_EQ(result.out.rfind(sysLine("holapCatalogModuleInit: scandir error", ENOENT), 0), 0u) << result.out;
  EXPECT_EQ(result.out.find("Printing File Header"), std::string::npos);
  EXPECT_EQ(result.exitStatus, 25);  // no cube to query
}

// A file that is being run cannot be opened for writing (ETXTBSY), so the
// scan stops at it, after experiment.holap was filed.
TEST_F(FaultWalkConsoleTest, ScanThatStopsPartWayLeavesWhatWasFiled) {
  const std::string busy = dir.file("cubes/z.holap");
  testing_support::writeFile(busy, readFile("/bin/sleep"));
  ASSERT_EQ(chmod(busy.c_str(), 0755), 0);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(busy.c_str()), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, busy.c_str(), nullptr, nullptr, argv, nullptr), 0);
  // posix_spawn returns once the copy runs, and from then on it refuses a writer.
  errno = 0;
  EXPECT_LT(open(busy.c_str(), O_RDWR), 0);
  ASSERT_EQ(errno, ETXTBSY);
  testing_support::ProcessResult result = run(dir.file("cubes"), dir.file("logs"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out.rfind(
                sysLine("holapCatalogModuleInit: open returned error", ETXTBSY) + "\n\nPrinting File Header....\n", 0),
            0u)
      << result.out;
  EXPECT_NE(result.out.find(kAnswer), std::string::npos) << result.out;
}

}  // namespace
