// The holap tool over a cube file that changes at a fixed moment: before the
// open reads the header, during the open's pass over the data pages, during
// the scan of info, check and dump (through a library preloaded into the
// tool, support/changeShim.c), and between the answers of get. Every command
// gives the answer of one version of the file or ends with "holap CMD: FILE
// changed while it was being read", exit status 2, and nothing on standard
// output: never a signal, never a mix of versions or the zeros of a file cut
// short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "format/holapFormat.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"

using testing_support::Coprocess;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::TempDir;

namespace {

// 3000 cells of 4 bytes in chunks of 1000, dense, one data page each, cell i
// holding factor * (i + 1): the versions of factors 1 and 2 are files of the
// same length.
std::string denseCube(int32_t cells, int32_t chunk, int32_t factor) {
  fast_read_cubes::ModelCube model;
  model.dimensionSizes = {cells};
  model.chunkSizes = {chunk};
  model.cellSize = 4;
  for (int32_t i = 0; i < cells; i++) model.values.push_back(factor * (i + 1));
  cube_fixture::CubeFileBuilder builder;
  std::mt19937 rng(1);
  fast_read_cubes::layOut(model, builder, rng, fast_read_cubes::Layout::kDense);
  return builder.bytes();
}

// The sanitizer options that the tests run with, if any, to add to.
std::string asanOptions() {
  const char* options = getenv("ASAN_OPTIONS");
  return options && *options ? std::string(options) + ":" : "";
}

class ChangedCubeToolTest : public testing_support::ToolTest {
 protected:
  void SetUp() override {
    testing_support::ToolTest::SetUp();
    if (std::string(HOLAP_CHANGE_SHIM_PATH).empty()) GTEST_SKIP() << "the change shim is not built";
    first_ = denseCube(3000, 1000, 1);
    second_ = denseCube(3000, 1000, 2);
    ASSERT_EQ(first_.size(), second_.size());
    path_ = dir_.file("cube.holap");
    secondPath_ = dir_.file("second.holap");
    otherPath_ = dir_.file("other.holap");
    testing_support::writeFile(secondPath_, second_);
    testing_support::writeFile(otherPath_, denseCube(500, 100, 3));
  }

  // Writes the first version anew, with an old modification time, so that
  // a change within the same clock tick shows.
  void writeFirst() {
    testing_support::writeFile(path_, first_);
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old, 0), 0);
  }

  std::string change(const std::string& kind) const {
    if (kind == "truncate") return kind;
    if (kind == "copy" || kind == "overwrite") return kind + ":" + secondPath_;
    if (kind == "copy-other") return "copy:" + otherPath_;
    // A rename takes its file away: a copy of the other shape goes.
    std::string renamed = dir_.file("renamed.holap");
    testing_support::writeFile(renamed, denseCube(500, 100, 3));
    return "rename:" + renamed;
  }

  ProcessResult run(const std::vector<std::string>& arguments, const std::string& moment, const std::string& kind) {
    std::vector<std::string> argv = {HOLAP_TOOL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, "",
                      {"LD_PRELOAD=" + std::string(HOLAP_CHANGE_SHIM_PATH), "HOLAP_SHIM_FILE=" + path_,
                       "HOLAP_SHIM_MOMENT=" + moment, "HOLAP_SHIM_CHANGE=" + change(kind),
                       // A sanitizer's runtime wants to come first; the shim comes before it.
                       "ASAN_OPTIONS=" + asanOptions() + "verify_asan_link_order=0"});
  }

  TempDir dir_;
  std::string first_, second_;
  std::string path_, secondPath_, otherPath_;
};

struct Command {
  std::vector<std::string> arguments;  // FILE stands for the cube
  // The moments, in reads of the cube's descriptors: the open's read of the
  // header (check reads the stored header once before it opens the cube),
  // and the scan's read of data page 1 (none for the commands that read
  // the mapping).
  const char* headerRead;
  const char* scanRead;
};

std::vector<std::string> withFile(const std::vector<std::string>& arguments, const std::string& path) {
  std::vector<std::string> result;
  for (const std::string& argument : arguments) result.push_back(argument == "FILE" ? path : argument);
  return result;
}

const Command kCommands[] = {
    {{"sum", "FILE"}, "read:1", nullptr},
    {{"stats", "FILE", "--by", "0", "--box", "0:2999"}, "read:1", nullptr},
    {{"count", "FILE", "--threads", "3"}, "read:1", nullptr},
    {{"get", "FILE", "2500", "0", "1500"}, "read:1", nullptr},
    {{"info", "FILE"}, "read:1", "read:3"},
    {{"check", "FILE"}, "read:2", "read:4"},
    {{"dump", "FILE"}, "read:1", "read:3"},
};

}  // namespace

TEST_F(ChangedCubeToolTest, EveryCommandAnswersOfOneVersionOrReportsTheChange) {
  const char* inPlace[] = {"truncate", "copy", "overwrite", "copy-other"};
  for (const Command& command : kCommands) {
    const std::string name = command.arguments[0];
    SCOPED_TRACE(name);
    writeFirst();
    const std::vector<std::string> arguments = withFile(command.arguments, path_);
    ProcessResult unchanged = testing_support::runTool(arguments);
    ASSERT_EQ(unchanged.exitStatus, 0) << unchanged.err;
    const std::string changed = "holap " + name + ": " + path_ + " changed while it was being read\n";
    // Before the open reads the header, during its pass over the data pages
    // (the search for data), and in the middle of the scan.
    std::vector<std::string> moments = {command.headerRead, "seek:1"};
    if (command.scanRead) moments.push_back(command.scanRead);
    for (const std::string& moment : moments) {
      for (const char* kind : inPlace) {
        SCOPED_TRACE(moment + " " + kind);
        writeFirst();
        ProcessResult result = run(arguments, moment, kind);
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        EXPECT_EQ(result.err, changed);
        EXPECT_EQ(result.out, "");
      }
      SCOPED_TRACE(moment + " rename");
      writeFirst();
      // Renamed over: the open file stays as it was, and is read whole.
      ProcessResult renamed = run(arguments, moment, "rename");
      EXPECT_EQ(renamed.exitStatus, 0) << renamed.err;
      EXPECT_EQ(renamed.out, unchanged.out);
      EXPECT_EQ(renamed.err, unchanged.err);
    }
  }
}

TEST_F(ChangedCubeToolTest, GetAnswersTheVersionItOpenedUntilTheFileChanges) {
  const std::string other = denseCube(500, 100, 3);
  auto writeOver = [](const std::string& path, const std::string& bytes, off_t at, int flags) {
    int fd = open(path.c_str(), O_WRONLY | flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data() + at, bytes.size() - at, at), static_cast<ssize_t>(bytes.size() - at));
    close(fd);
  };
  const char* changes[] = {"truncated", "copied over", "overwritten at the same length", "copied over by another shape",
                           "renamed over"};
  for (const std::string change : changes) {
    SCOPED_TRACE(change);
    writeFirst();
    Coprocess get({HOLAP_TOOL_PATH, "get", path_});
    std::string line;
    get.write("2500\n");
    ASSERT_TRUE(get.readLine(line));
    EXPECT_EQ(line, "2501");
    // The cube is open and has answered: the file changes between two answers.
    if (change == "truncated") {
      ASSERT_EQ(truncate(path_.c_str(), HOLAP_PAGE_SIZE), 0);
    } else if (change == "copied over") {
      writeOver(path_, second_, 0, O_TRUNC);
    } else if (change == "overwritten at the same length") {
      writeOver(path_, second_, HOLAP_PAGE_SIZE, 0);
    } else if (change == "copied over by another shape") {
      writeOver(path_, other, 0, O_TRUNC);
    } else {
      testing_support::writeFile(path_ + ".next", other);
      ASSERT_EQ(rename((path_ + ".next").c_str(), path_.c_str()), 0);
    }
    get.write("1500\n");
    std::string err;
    if (change != "renamed over") {
      EXPECT_FALSE(get.readLine(line)) << line;  // no value of the changed file
      EXPECT_EQ(get.wait(&err), 2);
      EXPECT_EQ(err, "holap get: " + path_ + " changed while it was being read\n");
    } else {
      ASSERT_TRUE(get.readLine(line));
      EXPECT_EQ(line, "1501");  // the version opened, read whole
      get.closeInput();
      EXPECT_EQ(get.wait(&err), 0);
      EXPECT_EQ(err, "");
    }
  }
}
