// The report hook: a handler receives every report as its kind, errno and
// text, nothing reaches the logs or the echo meanwhile, and clearing the
// handler brings the old lines back byte for byte.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "holap/report.h"
#include "read/holapFastRead.h"
#include "support/testSupport.h"
#include "util/utils.h"

using testing_support::readFile;
using testing_support::TempDir;

namespace {

struct Received {
  int kind;
  int errorNumber;
  std::string message;
};

void collect(void* userData, int kind, int errorNumber, const char* message) {
  static_cast<std::vector<Received>*>(userData)->push_back({kind, errorNumber, message});
  errno = EBADF;  // a handler may clobber errno; the library restores it
}

// Logs in a fresh folder, and the handler cleared whatever a test does.
class ReportHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(utilsModuleInitPaths(dir.file("debug.log").c_str(), dir.file("error.log").c_str()), STATUS_OK);
  }
  void TearDown() override {
    holapSetReportHandler(nullptr, nullptr);
    utilsModuleExit();
  }

  // Makes one report of each kind, each with its own errno, and returns what
  // was echoed meanwhile.
  std::string reportEachKind() {
    testing::internal::CaptureStdout();
    errno = EACCES;
    printusrerr("getHOLAPValue: call to getHOLAPDataChunk failed!");
    errno = ENOENT;
    printsyserr("holapFileOpenReadOnly: open failed for 50% of x.holap");
    errno = 0;
    printdebug("level three stays silent", 3);
    errno = EINTR;
    printdebug("trace at level zero", 0);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  TempDir dir;
};

TEST_F(ReportHookTest, EveryKindReachesTheHandlerWithItsErrnoAndText) {
  std::vector<Received> received;
  holapSetReportHandler(collect, &received);
  EXPECT_EQ(reportEachKind(), "");
  EXPECT_EQ(errno, EINTR);  // kept across the handler's own change

  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].kind, HOLAP_REPORT_USER_ERROR);
  EXPECT_EQ(received[0].errorNumber, EACCES);
  EXPECT_EQ(received[0].message, "getHOLAPValue: call to getHOLAPDataChunk failed!");
  EXPECT_EQ(received[1].kind, HOLAP_REPORT_SYSTEM_ERROR);
  EXPECT_EQ(received[1].errorNumber, ENOENT);
  EXPECT_EQ(received[1].message, "holapFileOpenReadOnly: open failed for 50% of x.holap");
  EXPECT_EQ(received[2].kind, HOLAP_REPORT_DEBUG);
  EXPECT_EQ(received[2].errorNumber, EINTR);
  EXPECT_EQ(received[2].message, "trace at level zero");

  utilsModuleExit();
  EXPECT_EQ(readFile(dir.file("error.log")), "");
  EXPECT_EQ(readFile(dir.file("debug.log")), "");
}

TEST_F(ReportHookTest, WithoutAHandlerTheLinesAreAsBefore) {
  std::vector<Received> received;
  holapSetReportHandler(collect, &received);
  reportEachKind();
  holapSetReportHandler(nullptr, nullptr);
  std::string echoed = reportEachKind();
  EXPECT_EQ(received.size(), 3u);  // nothing more after the handler was cleared

  const std::string user = "DB_USR_ERR: getHOLAPValue: call to getHOLAPDataChunk failed!\n";
  const std::string system = std::string("DB_SYS_ERR: holapFileOpenReadOnly: open failed for 50% of ") +
                             "x.holap ERR_NO: 2 ERR_DESC: " + strerror(ENOENT) + "\n";
  EXPECT_EQ(echoed, user + system + "DEBUG_MSG(0): trace at level zero\n");
  utilsModuleExit();
  EXPECT_EQ(readFile(dir.file("error.log")), user + system);
  EXPECT_EQ(readFile(dir.file("debug.log")), user + system + "DEBUG_MSG: trace at level zero\n");
}

TEST_F(ReportHookTest, ALibraryFailureArrivesAsReports) {
  std::vector<Received> received;
  holapSetReportHandler(collect, &received);
  HolapCube* cube = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_NE(holapCubeOpen(dir.file("missing.holap").c_str(), &cube), STATUS_OK);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cube, nullptr);

  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].kind, HOLAP_REPORT_SYSTEM_ERROR);
  EXPECT_EQ(received[0].errorNumber, ENOENT);
  EXPECT_NE(received[0].message.find("missing.holap"), std::string::npos) << received[0].message;
}

}  // namespace
