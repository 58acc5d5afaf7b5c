// Small helpers shared by the tests: temporary folders, files, processes.
#ifndef HOLAP_TEST_SUPPORT_H
#define HOLAP_TEST_SUPPORT_H

#include <stdio.h>

#include <string>
#include <vector>

namespace testing_support {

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

}  // namespace testing_support

#endif
