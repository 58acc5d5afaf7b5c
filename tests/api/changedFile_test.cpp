// A cube file that changes at a fixed moment of an open or of a query made
// through the C entry points: before the open reads the header, during the
// open's pass over the data pages, between the open and a query, and in the
// middle of a slice. Each must give the answer of one version of the file or
// fail with HOLAP_ERR_READ and "FILE changed while it was being read":
// never a signal, never a mix of versions or the zeros of a file cut short.
// Each case runs in a child process, so that a signal that got through shows
// as the child's death rather than the end of the tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "holap/box.h"
#include "holap/check.h"
#include "holap/cube.h"
#include "holap/status.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "util/mappedGuard.h"

namespace {

using cube_fixture::CubeFileBuilder;
using fast_read_cubes::ModelCube;

// 3000 cells of 4 bytes in chunks of 1000, dense: one data page each. The
// first version holds i + 1 at cell i, the second 2 * (i + 1), in a file of
// the same length; the third is a cube of another shape.
std::string denseCube(int32_t cells, int32_t chunk, int32_t factor) {
  ModelCube model;
  model.dimensionSizes = {cells};
  model.chunkSizes = {chunk};
  model.cellSize = 4;
  for (int32_t i = 0; i < cells; i++) model.values.push_back(factor * (i + 1));
  CubeFileBuilder builder;
  std::mt19937 rng(1);
  fast_read_cubes::layOut(model, builder, rng, fast_read_cubes::Layout::kDense);
  return builder.bytes();
}

const int32_t kCells = 3000;
const int32_t kAskedCell = 2500;  // on the last data page
const int64_t kFirstSum = int64_t{kCells} * (kCells + 1) / 2;

enum class Change {
  kTruncated,    // cut to its header page
  kCopiedOver,   // truncated, then the second version written whole, as cp does
  kOverwritten,  // the second version's data pages written over the first's, the length kept
  kOtherShape,   // truncated, then the cube of another shape written whole
  kRenamedOver,  // another file renamed over the path: the open file stays as it was
};

struct Files {
  std::string path;
  std::string second;  // the second version's bytes
  std::string other;   // the other shape's bytes
};

bool writeAll(int fd, const std::string& bytes, off_t at) {
  return pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
}

void applyChange(Change change, const Files& files) {
  bool done = false;
  switch (change) {
    case Change::kTruncated:
      done = truncate(files.path.c_str(), HOLAP_PAGE_SIZE) == 0;
      break;
    case Change::kCopiedOver:
    case Change::kOtherShape: {
      int fd = open(files.path.c_str(), O_WRONLY | O_TRUNC);
      done = fd >= 0 && writeAll(fd, change == Change::kCopiedOver ? files.second : files.other, 0);
      if (fd >= 0) close(fd);
      break;
    }
    case Change::kOverwritten: {
      int fd = open(files.path.c_str(), O_WRONLY);
      done = fd >= 0 && writeAll(fd, files.second.substr(HOLAP_PAGE_SIZE), HOLAP_PAGE_SIZE);
      if (fd >= 0) close(fd);
      break;
    }
    case Change::kRenamedOver: {
      std::string next = files.path + ".next";
      testing_support::writeFile(next, files.other);
      done = rename(next.c_str(), files.path.c_str()) == 0;
      break;
    }
  }
  if (!done) _exit(91);
}

// The moment at which the file changes.
enum class Moment {
  kBeforeHeaderRead,  // the open's first read, of the header page
  kDuringPass,        // the open's first search for data, in its pass over the data pages
  kBeforeQueries,     // after the open, before the first query
  kDuringSlice,       // at the 100th cell a slice hands its callback
};

struct Race {
  Change change;
  Moment moment;
  const Files* files;
};

void changeAtCall(FaultKind kind, long call, void* context) {
  const Race& race = *static_cast<const Race*>(context);
  FaultKind at = race.moment == Moment::kBeforeHeaderRead ? FAULT_READ : FAULT_SEEK_HOLES;
  if (kind == at && call == 1) applyChange(race.change, *race.files);
}

struct SliceCount {
  const Race* race;
  int64_t cells = 0;
};

int countCell(void* userData, const int32_t*, int64_t) {
  auto* count = static_cast<SliceCount*>(userData);
  if (++count->cells == 100 && count->race->moment == Moment::kDuringSlice)
    applyChange(count->race->change, *count->race->files);
  return 0;
}

// "STATUS VALUE" of an answer, or "STATUS MESSAGE" of a failure.
std::string outcome(int status, int64_t value) {
  return std::to_string(status) + " " + (status == HOLAP_STATUS_OK ? std::to_string(value) : holapLastError());
}

// The outcome of a query run under the guard. The guard's own verdict (it
// met a lost page) is left out: the query's status must say it.
std::string guarded(int guard, int status, int64_t value) {
  return (guard == HOLAP_ERR_FAIL ? "no guard " : "") + outcome(status, value);
}

// What the child saw: "open: ...; cell: ...; sum: ...; slice: ...". The
// entry points run their reads under the SIGBUS guard themselves, so a file
// cut short fails the query rather than the process.
std::string runRace(const Race& race) {
  faultReset();
  if (race.moment == Moment::kBeforeHeaderRead || race.moment == Moment::kDuringPass)
    faultObserve(changeAtCall, const_cast<Race*>(&race));
  HolapCube* cube = nullptr;
  int status = holapCubeOpen(race.files->path.c_str(), &cube);
  faultReset();
  std::string line = "open: " + outcome(status, 0);
  if (!cube) return line;
  if (race.moment == Moment::kBeforeQueries) applyChange(race.change, *race.files);
  int32_t cell = -1, coordinate = kAskedCell;
  int answered = HOLAP_STATUS_OK;
  auto getCell = [&] { return answered = holapCubeGetCell(cube, &coordinate, &cell); };
  int guard = (getCell(), HOLAP_STATUS_OK);
  line += "; cell: " + guarded(guard, answered, cell);
  int32_t low = 0, high = kCells - 1;
  HolapBoxAggregate total{};
  auto sum = [&] { return answered = holapBoxAggregate(cube, &low, &high, &total); };
  guard = (sum(), HOLAP_STATUS_OK);
  line += "; sum: " + guarded(guard, answered, total.sum);
  SliceCount count{&race};
  auto slice = [&] { return answered = holapBoxSlice(cube, &low, &high, countCell, &count); };
  guard = (slice(), HOLAP_STATUS_OK);
  line += "; slice: " + guarded(guard, answered, count.cells);
  holapCubeClose(cube);
  return line;
}

struct ChildOutcome {
  int signal = 0;
  int exitCode = -1;
  std::string line;
};

ChildOutcome inChild(const Race& race) {
  int channel[2];
  EXPECT_EQ(pipe(channel), 0);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    std::string line = runRace(race);
    ssize_t written = write(channel[1], line.data(), line.size());
    _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 92);
  }
  close(channel[1]);
  ChildOutcome result;
  char buffer[1024];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0) result.line.append(buffer, static_cast<size_t>(got));
  close(channel[0]);
  int wstatus = 0;
  EXPECT_EQ(waitpid(child, &wstatus, 0), child);
  result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  result.exitCode = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

struct RaceCase {
  const char* name;
  Change change;
  Moment moment;
  const char* expected;  // CHANGED stands for "PATH changed while it was being read"
};

std::string expand(std::string text, const std::string& changed) {
  for (size_t at; (at = text.find("CHANGED")) != std::string::npos;) text.replace(at, 7, changed);
  return text;
}

}  // namespace

TEST(ChangedFileTest, EveryAnswerIsOfOneVersionOrTheChangedError) {
  testing_support::TempDir dir;
  Files files{dir.file("changing.holap"), denseCube(kCells, 1000, 2), denseCube(500, 100, 3)};
  const std::string first = denseCube(kCells, 1000, 1);
  ASSERT_EQ(first.size(), files.second.size());
  ASSERT_NE(first.size(), files.other.size());
  const std::string read = std::to_string(HOLAP_ERR_READ);
  const std::string firstCell = "0 " + std::to_string(kAskedCell + 1);
  const std::string firstSum = "0 " + std::to_string(kFirstSum);
  const std::string firstAnswers = "open: 0 0; cell: " + firstCell + "; sum: " + firstSum + "; slice: 0 3000";
  const std::string openChanged = "open: " + read + " CHANGED";
  const std::string queriesChanged =
      "open: 0 0; cell: " + read + " CHANGED; sum: " + read + " CHANGED; slice: " + read + " CHANGED";
  const std::string sliceChanged =
      "open: 0 0; cell: " + firstCell + "; sum: " + firstSum + "; slice: " + read + " CHANGED";
  const RaceCase cases[] = {
      {"truncated, before the header read", Change::kTruncated, Moment::kBeforeHeaderRead, openChanged.c_str()},
      // Before the header is read: the open reads the new bytes, but the
      // identity it took first is the old file's.
      {"copied over, before the header read", Change::kCopiedOver, Moment::kBeforeHeaderRead, openChanged.c_str()},
      {"overwritten at the same length, before the header read", Change::kOverwritten, Moment::kBeforeHeaderRead,
       openChanged.c_str()},
      {"copied over by another shape, before the header read", Change::kOtherShape, Moment::kBeforeHeaderRead,
       openChanged.c_str()},
      {"renamed over, before the header read", Change::kRenamedOver, Moment::kBeforeHeaderRead, firstAnswers.c_str()},
      // During the pass: a hole where data was is the file being rewritten,
      // and a lost page is found by the guard.
      {"truncated, during the pass", Change::kTruncated, Moment::kDuringPass, openChanged.c_str()},
      {"copied over, during the pass", Change::kCopiedOver, Moment::kDuringPass, openChanged.c_str()},
      {"overwritten at the same length, during the pass", Change::kOverwritten, Moment::kDuringPass,
       openChanged.c_str()},
      {"copied over by another shape, during the pass", Change::kOtherShape, Moment::kDuringPass, openChanged.c_str()},
      {"renamed over, during the pass", Change::kRenamedOver, Moment::kDuringPass, firstAnswers.c_str()},
      // Between the open and the queries: each query finds the change.
      {"truncated, before the queries", Change::kTruncated, Moment::kBeforeQueries, queriesChanged.c_str()},
      {"copied over, before the queries", Change::kCopiedOver, Moment::kBeforeQueries, queriesChanged.c_str()},
      {"overwritten at the same length, before the queries", Change::kOverwritten, Moment::kBeforeQueries,
       queriesChanged.c_str()},
      {"copied over by another shape, before the queries", Change::kOtherShape, Moment::kBeforeQueries,
       queriesChanged.c_str()},
      {"renamed over, before the queries", Change::kRenamedOver, Moment::kBeforeQueries, firstAnswers.c_str()},
      // In the middle of a slice: the cells given so far are no answer.
      {"truncated, during a slice", Change::kTruncated, Moment::kDuringSlice, sliceChanged.c_str()},
      {"copied over, during a slice", Change::kCopiedOver, Moment::kDuringSlice, sliceChanged.c_str()},
      {"overwritten at the same length, during a slice", Change::kOverwritten, Moment::kDuringSlice,
       sliceChanged.c_str()},
      {"renamed over, during a slice", Change::kRenamedOver, Moment::kDuringSlice, firstAnswers.c_str()},
  };
  for (const RaceCase& race : cases) {
    SCOPED_TRACE(race.name);
    testing_support::writeFile(files.path, first);
    // An old modification time, so that a change within the same clock tick shows.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, files.path.c_str(), old, 0), 0);
    ChildOutcome result = inChild(Race{race.change, race.moment, &files});
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.line, expand(race.expected, files.path + " changed while it was being read"));
  }
}

namespace {

struct CheckRace {
  Change change;
  long atRead;  // the read of the file before which it changes
  const Files* files;
};

void changeAtRead(FaultKind kind, long call, void* context) {
  const CheckRace& race = *static_cast<const CheckRace*>(context);
  if (kind == FAULT_READ && call == race.atRead) applyChange(race.change, *race.files);
}

}  // namespace

// holapCheckFile reads the file through its descriptor, page after page: a
// change in the middle of its scan makes the check fail rather than give
// the findings of a file that is two files.
TEST(ChangedFileTest, ACheckOfAFileThatChangesFailsWithTheChange) {
  testing_support::TempDir dir;
  Files files{dir.file("checked.holap"), denseCube(kCells, 1000, 2), denseCube(500, 100, 3)};
  const std::string first = denseCube(kCells, 1000, 1);
  const std::string changed = std::to_string(HOLAP_ERR_READ) + " " + files.path + " changed while it was being read";
  struct Case {
    const char* name;
    Change change;
    const char* expected;  // "STATUS ERRORS" or the failure
  };
  const Case cases[] = {
      {"truncated", Change::kTruncated, changed.c_str()},
      {"copied over", Change::kCopiedOver, changed.c_str()},
      {"overwritten at the same length", Change::kOverwritten, changed.c_str()},
      {"renamed over", Change::kRenamedOver, "0 0 errors"},
  };
  for (const Case& race : cases) {
    SCOPED_TRACE(race.name);
    testing_support::writeFile(files.path, first);
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, files.path.c_str(), old, 0), 0);
    // The check reads the stored header, then opens the file and reads its
    // three data pages: the change comes before the last of them.
    CheckRace context{race.change, 5, &files};
    faultReset();
    faultObserve(changeAtRead, &context);
    HolapCheckVerdict verdict{7, 7};
    int status = holapCheckFile(files.path.c_str(), nullptr, nullptr, &verdict);
    const bool fired = faultCallCount(FAULT_READ) >= context.atRead;
    faultReset();
    EXPECT_TRUE(fired);
    std::string outcome = std::to_string(status) + " " +
                          (status == HOLAP_STATUS_OK ? std::to_string(verdict.errors) + " errors" : holapLastError());
    EXPECT_EQ(outcome, race.expected);
    if (status != HOLAP_STATUS_OK) {
      EXPECT_EQ(verdict.errors + verdict.notes, 0u);
    }
  }
}
