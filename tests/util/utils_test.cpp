/*
 * Checks the report functions, the sorted vector and the bit and string helpers through what they
 * leave behind: log files, captured output, return values and the vector's own fields. The log
 * tests point both logs into a temporary folder, report, close the logs and then compare the
 * files. The vector tests hand in heap blocks for keys and values, and free them by hand only
 * where an insertion was refused. Allocation failures are provoked with faultArm, whose state
 * outlives a single test, so the tests that use it call faultReset around their work. The open
 * logs are likewise shared by the whole process, hence the closing utilsModuleExit.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "util/utils.h"

using testing_support::readFile;
using testing_support::TempDir;

namespace {

// Opens the logs in a fresh folder for the length of a test.
class UtilsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops any fault an earlier test left armed, so that it cannot strike while the logs are
    // opened.
    faultReset();
    debugPath = dir.file("debug.log");
    errorPath = dir.file("error.log");
    ASSERT_EQ(utilsModuleInitPaths(debugPath.c_str(), errorPath.c_str()), STATUS_OK);
  }
  void TearDown() override { utilsModuleExit(); }

  std::string closeAndRead(const std::string& path) {
    utilsModuleExit();
    return readFile(path);
  }

  // GoogleTest builds a new fixture object for each test, so every test gets its own folder and
  // sees no lines from another.
  TempDir dir;
  std::string debugPath, errorPath;
};

TEST_F(UtilsLogTest, UserErrorGoesToBothLogsAndStandardOutput) {
  testing::internal::CaptureStdout();
  printusrerr("getHOLAPValue: call to getHOLAPDataChunk failed!");
  fflush(stdout);
  const std::string line = "DB_USR_ERR: getHOLAPValue: call to getHOLAPDataChunk failed!\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  // Closing comes before reading, so the result does not depend on lines still sitting in a
  // buffer. TearDown then calls utilsModuleExit again, which has to accept logs already closed.
  utilsModuleExit();
  EXPECT_EQ(readFile(errorPath), line);
  EXPECT_EQ(readFile(debugPath), line);
}

TEST_F(UtilsLogTest, PercentSignIsWrittenLiterally) {
  testing::internal::CaptureStdout();
  // The texts hold printf conversions without arguments. Used as a format, "%s" would read an
  // argument that is not there, "%%" would shrink to one sign and "%n" would write through a stray
  // pointer.
  printusrerr("100%s %d %%");
  printsyserr("50%n");
  printdebug("%s%s", 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DB_USR_ERR: 100%s %d %%\n"), std::string::npos);
  EXPECT_NE(out.find("DB_SYS_ERR: 50%n ERR_NO:"), std::string::npos);
  EXPECT_NE(out.find("DEBUG_MSG(0): %s%s\n"), std::string::npos);
}

TEST_F(UtilsLogTest, SystemErrorCarriesErrnoAndItsText) {
  // The failed open leaves errno at ENOENT, which is 2; printsyserr takes number and text from
  // there, so nothing in between may disturb errno.
  ASSERT_LT(open(dir.file("missing").c_str(), O_RDONLY), 0);
  testing::internal::CaptureStdout();
  printsyserr("holapCatalogModuleInit: open returned error");
  fflush(stdout);
  const std::string line =
      std::string("DB_SYS_ERR: holapCatalogModuleInit: open returned error ERR_NO: 2 ERR_DESC: ") + strerror(2) + "\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  utilsModuleExit();
  EXPECT_EQ(readFile(errorPath), line);
  EXPECT_EQ(readFile(debugPath), line);
}

TEST_F(UtilsLogTest, DebugTracesOnlyAtLevelZeroOrBelow) {
  testing::internal::CaptureStdout();
  // Levels 1 to 3 must leave no trace in either place. For 0 and -1 the echo shows the level in
  // brackets while the log line leaves it out, and the error log gets nothing.
  printdebug("level one", 1);
  printdebug("level two", 2);
  printdebug("level three", 3);
  printdebug("level zero", 0);
  printdebug("level minus one", -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEBUG_MSG(0): level zero\nDEBUG_MSG(-1): level minus one\n");
  utilsModuleExit();
  EXPECT_EQ(readFile(debugPath), "DEBUG_MSG: level zero\nDEBUG_MSG: level minus one\n");
  EXPECT_EQ(readFile(errorPath), "");
}

TEST_F(UtilsLogTest, SecondStartEmptiesBothLogs) {
  testing::internal::CaptureStdout();
  printusrerr("first run");
  utilsModuleExit();
  // Starting again on the same paths has to truncate: opened for appending, each file would still
  // hold "first run" above the second line.
  ASSERT_EQ(utilsModuleInitPaths(debugPath.c_str(), errorPath.c_str()), STATUS_OK);
  printusrerr("second run");
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  utilsModuleExit();
  EXPECT_EQ(readFile(errorPath), "DB_USR_ERR: second run\n");
  EXPECT_EQ(readFile(debugPath), "DB_USR_ERR: second run\n");
}

TEST(UtilsLogStartTest, MissingLogDirectoryFailsAtTheDebugLog) {
  TempDir dir;
  std::string missing = dir.file("nowhere/debug.log");
  testing::internal::CaptureStderr();
  // Neither log can be created here, yet standard error holds just the debug log's message: that
  // log is tried first and its failure ends the start.
  EXPECT_EQ(utilsModuleInitPaths(missing.c_str(), dir.file("nowhere/error.log").c_str()), ERR_FAIL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("INIT_ERR: Unable to create debug log file!: ") + strerror(ENOENT) + "\n");
  EXPECT_EQ(utilsModuleExit(), STATUS_OK);
}

TEST(UtilsLogStartTest, ErrorLogThatCannotBeCreatedLeavesTheDebugLogOpenAndEmpty) {
  TempDir dir;
  std::string debugPath = dir.file("debug.log");
  testing::internal::CaptureStderr();
  EXPECT_EQ(utilsModuleInitPaths(debugPath.c_str(), dir.file("no/error.log").c_str()), ERR_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("INIT_ERR: Unable to create error log file!: ") + strerror(ENOENT) + "\n");
  // A failed start does not undo its first half: the debug log stays open, so the caller still has
  // to call utilsModuleExit.
  EXPECT_NE(debugLog, nullptr);
  EXPECT_TRUE(testing_support::fileExists(debugPath));
  EXPECT_EQ(readFile(debugPath), "");

  // Reports after the half-done start reach what is open and still echo.
  testing::internal::CaptureStdout();
  printusrerr("after a failed start");
  // Its line is not compared, as it carries whatever errno happens to hold at this point.
  printsyserr("after a failed start");
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DB_USR_ERR: after a failed start\n"), std::string::npos);
  EXPECT_EQ(utilsModuleExit(), STATUS_OK);
  EXPECT_NE(readFile(debugPath).find("DB_USR_ERR: after a failed start\n"), std::string::npos);
}

TEST(UtilsLogStartTest, ReportsWithNoLogOpenOnlyEcho) {
  // Closes whatever may still be open, so that the reports below surely find no log.
  utilsModuleExit();
  testing::internal::CaptureStdout();
  printusrerr("no log");
  printdebug("no log", 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DB_USR_ERR: no log\nDEBUG_MSG(0): no log\n");
  EXPECT_EQ(utilsModuleExit(), STATUS_OK);
}

// The directory is looked up at each call, not remembered: the same process sees the answer change
// as the variable does. Both variables are unset again because the environment outlives the test.
TEST(UtilsLogStartTest, LogDirectoryComesFromTheEnvironment) {
  TempDir dir;
  setenv("HOLAP_LOG_DIR", dir.path().c_str(), 1);  // no trailing slash: one is added
  EXPECT_EQ(std::string(holapLogDirectory()), dir.path() + "/");
  ASSERT_EQ(utilsModuleInit(), STATUS_OK);
  testing::internal::CaptureStdout();
  printusrerr("configured");
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  utilsModuleExit();
  EXPECT_EQ(readFile(dir.file("error.log")), "DB_USR_ERR: configured\n");
  setenv("HOLAP_LOG_DIR", "", 1);
  EXPECT_STREQ(holapLogDirectory(), "/win/tez_data/HOLAPFiles/Logs/");
  unsetenv("HOLAP_LOG_DIR");
  setenv("HOLAP_CUBE_DIR", "/srv/cubes", 1);
  EXPECT_STREQ(holapCubeDirectory(), "/srv/cubes/");
  unsetenv("HOLAP_CUBE_DIR");
  EXPECT_STREQ(holapCubeDirectory(), "/win/tez_experiments/");
}

// ---- Sorted vector ----

char* key(const char* text) { return strdup(text); }
// A heap block of its own for each value, since the vector takes pointers; after a failed
// insertion the test has to free it.
int* value(int v) {
  int* block = static_cast<int*>(malloc(sizeof(int)));
  *block = v;
  return block;
}
// Returns -1 for a missing key, which is unambiguous because the tests store no negative values.
int valueOf(Vector* vector, const char* k) {
  int* found = static_cast<int*>(getFromVector(vector, k));
  return found ? *found : -1;
}

// Gives each test an empty vector with room for 10 entries that grows by 5, the numbers the growth
// tests count on.
class UtilsVectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faultReset();
    ASSERT_EQ(initVector(&vector, 10, 5), STATUS_OK);
  }
  void TearDown() override {
    freeVector(&vector);
    // A fault that was armed but not used up would otherwise fail an allocation in a later test.
    faultReset();
  }
  // Copies just the first `length` slots: the ones behind them are null, and a std::string cannot
  // be built from null.
  std::vector<std::string> keys() const { return std::vector<std::string>(vector.keys, vector.keys + vector.length); }
  Vector vector{};
};

TEST_F(UtilsVectorTest, EmptyVectorFindsNothingAndAppends) {
  EXPECT_EQ(vector.capacity, 10);
  EXPECT_EQ(vector.increment, 5);
  EXPECT_EQ(getFromVector(&vector, "a"), nullptr);
  ASSERT_EQ(add2Vector(&vector, key("a"), value(1)), STATUS_OK);
  EXPECT_EQ(keys(), std::vector<std::string>{"a"});
}

TEST_F(UtilsVectorTest, KeepsCollationOrderAndReplacesEqualKeys) {
  // Inserted out of order on purpose. The expected order is by byte value, so "B" (0x42) precedes
  // "a" (0x61), and "exp" precedes the longer key it begins. Each value is the key's first
  // character.
  for (const char* k : {"b", "a", "exp", "B", "experiment.holap", "c"})
    ASSERT_EQ(add2Vector(&vector, key(k), value(k[0])), STATUS_OK);
  EXPECT_EQ(keys(), (std::vector<std::string>{"B", "a", "b", "c", "exp", "experiment.holap"}));
  char* replacement = key("b");
  // An equal key adds no entry: the length stays 6, and slot 2 takes both the new key pointer and
  // the new value.
  ASSERT_EQ(add2Vector(&vector, replacement, value(99)), STATUS_OK);
  EXPECT_EQ(vector.length, 6);
  EXPECT_EQ(vector.keys[2], replacement);  // the new key block takes the slot
  EXPECT_EQ(valueOf(&vector, "b"), 99);
  EXPECT_EQ(valueOf(&vector, "experiment.holap"), 'e');
  // These would sort before the first entry, after the last, and between neighbours, and "ex" is a
  // mere prefix of a stored key, so near misses at each end of the search are covered.
  for (const char* missing : {"A", "zz", "bb", "ex", "Experiment.holap"})
    EXPECT_EQ(getFromVector(&vector, missing), nullptr) << missing;
  EXPECT_EQ(vector.keys[6], nullptr);  // slots past the entries stay null
}

TEST_F(UtilsVectorTest, EleventhInsertionGrowsByTheIncrement) {
  char name[8];
  // Counting down makes each new key the smallest, so it goes in at the front and the others move
  // up. The two digits keep string order equal to number order: "k02" sorts before "k10".
  for (int i = 10; i >= 0; i--) {
    snprintf(name, sizeof name, "k%02d", i);
    ASSERT_EQ(add2Vector(&vector, key(name), value(i)), STATUS_OK);
  }
  EXPECT_EQ(vector.capacity, 15);
  EXPECT_EQ(vector.length, 11);
  for (int i = 0; i <= 10; i++) {
    snprintf(name, sizeof name, "k%02d", i);
    EXPECT_EQ(vector.keys[i], std::string(name));
    EXPECT_EQ(valueOf(&vector, name), i);
  }
  // Five more make 16 entries, one past the capacity of 15, which forces a second growth to 20.
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(add2Vector(&vector, key(("z" + std::to_string(i)).c_str()), value(i)), STATUS_OK);
  EXPECT_EQ(vector.capacity, 20);
}

TEST_F(UtilsVectorTest, FailedGrowthStoresNothingAndKeepsTheVectorUsable) {
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(add2Vector(&vector, key(("k" + std::to_string(i)).c_str()), value(i)), STATUS_OK);
  // Ten entries fill the vector, so the next insertion must allocate. Failing the first calloc and
  // then the second shows that the old arrays survive wherever the growth stops.
  for (int nth : {1, 2}) {
    faultArm(FAULT_CALLOC, nth, ENOMEM);
    char* k = key("new");
    int* v = value(7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(add2Vector(&vector, k, v), ERR_FAIL);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DB_SYS_ERR: extendVector: calloc failed ERR_NO: 12"), std::string::npos);
    EXPECT_NE(out.find("DB_USR_ERR: add2Vector: extend vector failed\n"), std::string::npos);
    // A refused insertion leaves both blocks with the caller. Had the vector kept either pointer,
    // TearDown would meet freed memory.
    free(k);
    free(v);
    EXPECT_EQ(vector.capacity, 10);
    EXPECT_EQ(vector.length, 10);
    EXPECT_EQ(valueOf(&vector, "k9"), 9);
  }
}

TEST(UtilsVectorInitTest, FailedInitLeavesAnEmptyVectorThatIsSafeToUse) {
  // Whichever of the two callocs fails, length and capacity must both end at 0, so that lookup and
  // freeVector do not rely on an array that was never made.
  for (int nth : {1, 2}) {
    faultReset();
    faultArm(FAULT_CALLOC, nth, ENOMEM);
    Vector vector{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(initVector(&vector, 10, 5), ERR_NOMEM);
    fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("DB_SYS_ERR: initVector: calloc failed"), std::string::npos);
    EXPECT_EQ(vector.length, 0);
    EXPECT_EQ(vector.capacity, 0);
    EXPECT_EQ(getFromVector(&vector, "a"), nullptr);
    EXPECT_EQ(freeVector(&vector), STATUS_OK);
  }
  faultReset();
}

// A zeroed Vector counts as empty without initVector, and freeVector must leave a state that it
// can itself be given again.
TEST(UtilsVectorInitTest, AllZeroVectorIsEmpty) {
  Vector vector{};
  EXPECT_EQ(getFromVector(&vector, "experiment.holap"), nullptr);
  EXPECT_EQ(freeVector(&vector), STATUS_OK);
  EXPECT_EQ(freeVector(&vector), STATUS_OK);
}

// ---- Bit and string helpers ----

TEST(UtilsBitsTest, GetBitReturnsTheBitsOwnValue) {
  const unsigned char bytes[] = {0x00, 0x02};
  // Bit 9 is in byte 9 / 8 = 1 at position 9 % 8 = 1, so the result is the mask 2 and not 1.
  // Callers have to test for nonzero. A negative bit number reads as 0.
  EXPECT_EQ(getBit(bytes, 9), 2);
  EXPECT_EQ(getBit(bytes, 8), 0);
  const unsigned char top[] = {0x80};
  EXPECT_EQ(getBit(top, 7), 128);
  EXPECT_EQ(getBit(top, -1), 0);
}

TEST(UtilsBitsTest, SetBitSetsOneBitOnly) {
  unsigned char bytes[3] = {0, 0, 0xAA};
  // Bit 10 is position 2 of byte 1, mask 0x04. Setting it a second time must not clear it, as
  // toggling would.
  setBit(bytes, 10);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0x04);
  setBit(bytes, 10);
  EXPECT_EQ(bytes[1], 0x04);
  // Passing the second byte keeps a stray write for bit -3 inside the array, where the checks on
  // both bytes would notice it.
  setBit(bytes + 1, -3);  // a negative bit number touches nothing
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0x04);
  // Bit 16 is the lowest of the third byte, and the bits already there must stay: 0xAA | 0x01 =
  // 0xAB.
  setBit(bytes, 16);
  EXPECT_EQ(bytes[2], 0xAB);
}

TEST(UtilsBitsTest, StrcloneCopiesAndReportsFailure) {
  // An empty text still yields a block of its own, to be freed by the caller; null is kept for a
  // failed allocation.
  char* empty = strclone("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  free(empty);
  char* copy = strclone("experiment.holap");
  EXPECT_STREQ(copy, "experiment.holap");
  free(copy);

  faultReset();
  faultArm(FAULT_CALLOC, 1, ENOMEM);
  testing::internal::CaptureStdout();
  EXPECT_EQ(strclone("x"), nullptr);
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("DB_SYS_ERR: strclone: calloc returned error! ERR_NO: 12"),
            std::string::npos);
  faultReset();
}

}  // namespace
