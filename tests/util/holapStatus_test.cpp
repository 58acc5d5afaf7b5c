// holap::Status's kinds against the public codes, and EntryReports: what a
// C entry point reports, once, of the reports made beneath it.
#include "util/holapStatus.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "holap/holap.h"

namespace {

using holap::EntryReports;
using holap::StatusKind;

// Runs the mapping both ways, so two codes sharing a kind, or a kind mapped back to a different
// code, would fail here. A new public code needs its own row, as nothing derives the table from
// the header.
TEST(StatusKindTest, EachPublicCodeIsOneKindAndBack) {
  struct Case {
    int code;
    StatusKind kind;
  } cases[] = {
      {HOLAP_STATUS_OK, StatusKind::kOk},  {HOLAP_ERR_DIM_RANGE, StatusKind::kDimRange},
      {HOLAP_ERR_OPEN, StatusKind::kOpen}, {HOLAP_ERR_NOMEM, StatusKind::kNoMemory},
      {HOLAP_ERR_SEEK, StatusKind::kSeek}, {HOLAP_ERR_READ, StatusKind::kRead},
      {HOLAP_ERR_FAIL, StatusKind::kFail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holap::statusKind(c.code), c.kind) << c.code;
    EXPECT_EQ(holap::publicCode(c.kind), c.code);
    EXPECT_EQ(holap::Status::failure(c.code, "m").kind(), c.kind);
    // The public text function and the internal one must agree, and a listed code must not fall
    // through to the text kept for strangers.
    EXPECT_STREQ(holapStatusText(c.code), holap::statusText(c.code));
    EXPECT_STRNE(holapStatusText(c.code), "unknown status") << c.code;
  }
  // A code that no caller knows is a failure still, never a success.
  for (int code : {END_OF_ROWS, -3, 1, -1000}) {
    // The sign does not matter: 1 is as much a failure as -3. Only the text tells such a code from
    // HOLAP_ERR_FAIL, since both have kind kFail.
    EXPECT_EQ(holap::statusKind(code), StatusKind::kFail) << code;
    EXPECT_STREQ(holapStatusText(code), "unknown status") << code;
  }
}

// One delivery to the handler. The message is copied into a string, so it outlives the pointer
// handed to the handler and compares by text.
struct Report {
  int kind;
  int errorNumber;
  std::string message;
  bool operator==(const Report& other) const {
    return kind == other.kind && errorNumber == other.errorNumber && message == other.message;
  }
};

// userData is the vector that SetUp registered, so the order of its elements is the order of
// delivery.
void collect(void* userData, int kind, int errorNumber, const char* message) {
  static_cast<std::vector<Report>*>(userData)->push_back({kind, errorNumber, message});
}

class EntryReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { holapSetReportHandler(collect, &reports); }
  // The handler holds a pointer into this fixture, so it must be unset before the fixture is
  // destroyed, or a later report would write to a dead vector.
  void TearDown() override { holapSetReportHandler(nullptr, nullptr); }
  std::vector<Report> reports;
};

// printsyserr takes no error number and reads errno, so errno has to be set directly before the
// call.
void reportSystemError(const char* message, int errorNumber) {
  errno = errorNumber;
  printsyserr(message);
}

TEST_F(EntryReportsTest, AFailureDeliversTheOneReportThatSaysWhyAsItWasMade) {
  {
    EntryReports entry("holapTestCall");
    reportSystemError("lowerStep: cube.holap: cannot open", ENOENT);
    printusrerr("holapTestCall: call to lowerStep failed");
    EXPECT_TRUE(reports.empty());  // held until the call ends
    // A value other than ENOENT shows two things at once: the report carries the errno of the
    // moment it was made, and finish leaves the current one alone.
    errno = EINTR;
    EXPECT_EQ(entry.finish(ERR_OPEN), HOLAP_ERR_OPEN);
    EXPECT_EQ(errno, EINTR);  // kept as the caller left it
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (Report{HOLAP_REPORT_SYSTEM_ERROR, ENOENT, "lowerStep: cube.holap: cannot open"}));
  // The last error drops only the leading "lowerStep: " and keeps "cube.holap: ", then appends the
  // system's text for the errno.
  EXPECT_EQ(holapLastError(), std::string("cube.holap: cannot open: ") + strerror(ENOENT));
}

// Each cause loses the name of its step, the causes are joined with "; ", and the entry point's
// name goes in front. "call to stepA failed" is dropped beside real causes but kept when it is all
// there is; with no report at all, the text comes from the code.
TEST_F(EntryReportsTest, WhatTheCallMadeBecomesOneReport) {
  struct Case {
    const char* name;
    std::vector<const char*> made;  // user errors reported beneath the call
    int code;
    Report delivered;
    std::string lastError;
  } cases[] = {
      {"several causes, joined",
       {"stepA: chunk 3 is broken", "holapTestCall: call to stepA failed", "stepB: 2 chunks unreadable"},
       ERR_FAIL,
       {HOLAP_REPORT_USER_ERROR, 0, "holapTestCall: chunk 3 is broken; 2 chunks unreadable"},
       "chunk 3 is broken; 2 chunks unreadable"},
      {"only a report that passes the failure on",
       {"holapTestCall: call to stepA failed"},
       ERR_FAIL,
       {HOLAP_REPORT_USER_ERROR, 0, "holapTestCall: call to stepA failed"},
       "call to stepA failed"},
      {"nothing reported",
       {},
       ERR_DIM_RANGE,
       {HOLAP_REPORT_USER_ERROR, 0, "holapTestCall: a coordinate lies outside the cube"},
       "a coordinate lies outside the cube"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's vector, so without this the count of one below would fail from
    // the second case on.
    reports.clear();
    errno = 0;  // a user error carries whatever errno held
    {
      EntryReports entry("holapTestCall");
      for (const char* message : c.made) printusrerr(message);
      EXPECT_EQ(entry.finish(c.code), c.code);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], c.delivered);
    EXPECT_EQ(holapLastError(), c.lastError);
  }
}

TEST_F(EntryReportsTest, AStatusOfTheCallsOwnIsReportedWithItsName) {
  EntryReports entry("holapTestCall");
  EXPECT_EQ(entry.finish(holap::Status::failure(ERR_NOMEM, "not enough memory")), HOLAP_ERR_NOMEM);
  // The entry is still in scope here, so it is finish that delivers, not the end of the block.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "holapTestCall: not enough memory");
  EXPECT_STREQ(holapLastError(), "not enough memory");
}

// A Status made beneath an entry point says what a report made there said:
// a failed system call stays a system error with its errno, and further
// findings join the first as several reports would.
TEST_F(EntryReportsTest, AStatusFromBeneathIsReportedAsItsReportsWouldBe) {
  // Status::systemCall takes its error number from errno, so this must come before it.
  errno = EACCES;
  holap::Status systemCall = holap::Status::systemCall(ERR_OPEN, "call to mmap failed");
  holap::Status several = holap::Status::failure("chunk 3 is unreadable");
  // The colon inside this finding is not taken for a step's name: the expected texts below keep
  // the finding whole.
  several.add("query 1 (one of 2 out of range): coordinate 9 of dimension 0 is outside 0 to 4");
  several.add("2 chunks unreadable, 3 queries failed");
  struct Case {
    const char* name;
    holap::Status status;
    Report delivered;
    std::string lastError;
  } cases[] = {
      {"a failed system call",
       systemCall,
       {HOLAP_REPORT_SYSTEM_ERROR, EACCES, "holapTestCall: call to mmap failed"},
       std::string("call to mmap failed: ") + strerror(EACCES)},
      {"several findings, in order",
       several,
       {HOLAP_REPORT_USER_ERROR, 0,
        "holapTestCall: chunk 3 is unreadable; query 1 (one of 2 out of range): coordinate 9 of dimension 0 is "
        "outside 0 to 4; 2 chunks unreadable, 3 queries failed"},
       "chunk 3 is unreadable; query 1 (one of 2 out of range): coordinate 9 of dimension 0 is outside 0 to 4; 2 "
       "chunks unreadable, 3 queries failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    // Differs from EACCES, so the system error must use the number stored in the Status. The
    // joined findings expect 0 despite it, unlike printusrerr, whose reports carry the current
    // errno.
    errno = EINTR;
    {
      EntryReports entry("holapTestCall");
      EXPECT_EQ(entry.finish(c.status), holap::publicCode(c.status.kind()));
      EXPECT_EQ(errno, EINTR);  // kept as the caller left it
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], c.delivered);
    EXPECT_EQ(holapLastError(), c.lastError);
    // The last failure also keeps its parts, so a caller can get the errno without parsing the
    // text.
    EXPECT_EQ(holap::lastFailure().systemError, c.status.systemError);
    EXPECT_EQ(holap::lastFailure().errorNumber, c.status.errorNumber);
  }
}

TEST_F(EntryReportsTest, TracesGoOutAtOnceAndASuccessKeepsTheLastError) {
  {
    EntryReports failed("holapTestCall");
    printusrerr("step: the first failure");
    // Sets the last error that the successful call below must leave in place.
    failed.finish(ERR_FAIL);
  }
  reports.clear();
  {
    EntryReports entry("holapTestCall");
    printdebug("step: a trace", 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, HOLAP_REPORT_DEBUG);
    printusrerr("step: something noted on the way");
    EXPECT_EQ(entry.finish(STATUS_OK), HOLAP_STATUS_OK);
  }
  ASSERT_EQ(reports.size(), 2u);  // what a success held still goes out
  // A lone held report goes out as it was made, with "step: " still in front and no entry point's
  // name added.
  EXPECT_EQ(reports[1].message, "step: something noted on the way");
  EXPECT_STREQ(holapLastError(), "the first failure");
}

// An entry point called beneath another (a slice's callback that reads a
// cell) hands its one report to the outer call, which delivers it.
TEST_F(EntryReportsTest, AnInnerCallHandsItsReportToTheOuterOne) {
  {
    EntryReports outer("holapOuter");
    {
      EntryReports inner("holapInner");
      printusrerr("innerStep: the inner cause");
      printusrerr("holapInner: call to innerStep failed");
      inner.finish(ERR_FAIL);
    }
    EXPECT_TRUE(reports.empty());
    // The inner finish sets the last error at once, although its report is still held by the outer
    // call.
    EXPECT_STREQ(holapLastError(), "the inner cause");
    printusrerr("outerStep: the outer cause");
    outer.finish(ERR_FAIL);
  }
  ASSERT_EQ(reports.size(), 1u);
  // Neither "innerStep", "holapInner" nor the inner pass-on report survives: the outer call joins
  // the bare causes in the order they were made, under its own name.
  EXPECT_EQ(reports[0].message, "holapOuter: the inner cause; the outer cause");
  EXPECT_STREQ(holapLastError(), "the inner cause; the outer cause");
  // Outside every entry point, reports go out as they come.
  printusrerr("console: a report of its own");
  // One from the outer call and one made after it closed, which shows that holding ends with the
  // outermost entry.
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
