// Small helpers shared by the tests: temporary folders, files, processes.
#ifndef HOLAP_TEST_SUPPORT_H
#define HOLAP_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

// The programs that tests drive, where the build made them: HOLAP_TOOL_PATH
// (the holap tool) and HOLAP_CONSOLE_PATH (holap-console) are "" in a tree
// that does not build one, and the tests that need it are skipped, saying
// what is missing, rather than left out unseen.
#define HOLAP_SKIP_WITHOUT_PROGRAM(path, what)                                   \
  do {                                                                           \
    if ((path)[0] == '\0') GTEST_SKIP() << what << " is not built in this tree"; \
  } while (0)
#define HOLAP_SKIP_WITHOUT_TOOL() HOLAP_SKIP_WITHOUT_PROGRAM(HOLAP_TOOL_PATH, "the holap tool (tools/)")
#define HOLAP_SKIP_WITHOUT_CONSOLE() HOLAP_SKIP_WITHOUT_PROGRAM(HOLAP_CONSOLE_PATH, "holap-console")

namespace testing_support {

// Whether the tests run under AddressSanitizer: a test that cannot is skipped
// with the reason.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
std::vector<std::string> listDirectory(const std::string& path);

// Reports echoed by the library, captured for the life of the object.
class CapturedReports {
 public:
  CapturedReports();
  ~CapturedReports();
  CapturedReports(const CapturedReports&) = delete;
  CapturedReports& operator=(const CapturedReports&) = delete;
  // Everything reported so far.
  std::string text();

 private:
  FILE* stream_;
};

struct ProcessResult {
  int exitStatus = -1;  // the shell's view: 0..255, or 128+signal
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on standard input and the environment extended by
// `environment` ("NAME=value" entries); captures both output streams.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& environment = {});

// The holap tool run with `arguments`.
ProcessResult runTool(std::vector<std::string> arguments, const std::string& input = "");

// The tests of a suite that drives the holap tool, skipped where it is not built.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { HOLAP_SKIP_WITHOUT_TOOL(); }
};

// The lines of `text`, without their newlines.
std::vector<std::string> splitLines(const std::string& text);

// A program run beside the test, fed and read a line at a time, as a
// caller that waits for each answer drives it.
class Coprocess {
 public:
  explicit Coprocess(const std::vector<std::string>& argv);
  ~Coprocess();  // kills the program if it still runs
  Coprocess(const Coprocess&) = delete;
  Coprocess& operator=(const Coprocess&) = delete;

  void write(const std::string& text);
  // The next line of standard output, without its newline; false at the
  // end of the output, or when none came within `timeoutMs`.
  bool readLine(std::string& line, int timeoutMs = 10000);
  void closeInput();
  // Waits for the program to end: its status as runProcess gives it, and
  // its standard error in *err.
  int wait(std::string* err);

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;  // output read past the last line given
};

}  // namespace testing_support

#endif
