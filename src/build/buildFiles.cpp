#include "build/buildFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "write/tempFiles.h"

namespace holap {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

}  // namespace

// A size as --memory takes it: in K, M or G when it is a whole number of
// them.
std::string sizeText(uint64_t bytes) {
  const char* units = "KMG";
  int unit = -1;
  while (unit < 2 && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    unit++;
  }
  return std::to_string(bytes) + (unit < 0 ? "" : std::string(1, units[unit]));
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The process's peak resident memory: VmHWM, which starts afresh with the
// program (getrusage's figure keeps that of a parent before exec).
uint64_t peakResidentBytes() {
  if (FILE* status = fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, status)) found = sscanf(line, "VmHWM: %llu kB", &kib) == 1;
    fclose(status);
    if (found) return static_cast<uint64_t>(kib) * 1024;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// Clears what killed builds left in `folder`: the cube writer's temporary
// files of any name (".NAME.tmp-PID-..."), whose process is gone, and spill
// files that had a name when their build died.
void removeStaleTemporaries(const std::string& folder) {
  std::set<std::string> prefixes{kSpillPrefix};
  if (DIR* directory = opendir(folder.c_str())) {
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      size_t tmp = name.rfind(".tmp-");
      if (name.size() > 1 && name[0] == '.' && tmp != std::string::npos && tmp > 1)
        prefixes.insert(name.substr(0, tmp + 5));
    }
    closedir(directory);
  }
  for (const std::string& prefix : prefixes) holapTempFilesRemoveStale(folder.c_str(), prefix.c_str());
}

Input::~Input() {
  if (owned && fd >= 0) close(fd);
}

Status openInput(const std::string& path, Input* input) {
  if (path == "-") {
    input->fd = STDIN_FILENO;
  } else {
    // Not blocked by a FIFO without a writer; reads block as usual after.
    input->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (input->fd < 0) return systemFailure(ERR_OPEN, "cannot open the input");
    input->owned = true;
    int flags = fcntl(input->fd, F_GETFL);
    if (flags >= 0) fcntl(input->fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  if (fstat(input->fd, &input->info) != 0) return systemFailure(ERR_READ, "cannot read the input");
  if (S_ISDIR(input->info.st_mode)) return Status::failure(ERR_OPEN, "the input is a folder");
  return Status{};
}

// Refuses an output that is the input, under any name.
Status checkOutput(const std::string& outputPath, const Input& input) {
  struct stat output {};
  if (stat(outputPath.c_str(), &output) != 0) return Status{};
  if (output.st_dev == input.info.st_dev && output.st_ino == input.info.st_ino)
    return Status::failure("the output is the input file; it is not overwritten");
  if (S_ISDIR(output.st_mode)) return Status::failure("the output is a folder");
  return Status{};
}

// Copies the stream `fd` to a nameless file of `folder`, which `copy` then
// holds, so that it can be read twice; `onCopied` hears of the bytes now and
// then. ERR_READ when the stream cannot be read.
Status copyStream(int fd, SpillFolder& folder, std::shared_ptr<int>* copy,
                  const std::function<void(uint64_t)>& onCopied) {
  Status created = folder.create(copy);
  if (!created.ok()) return created;
  std::vector<char> buffer(size_t{1} << 20);
  uint64_t copied = 0;
  Clock::time_point lastProgress = Clock::now();
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemFailure(ERR_READ, "cannot read the input");
    if (got == 0) return Status{};
    if (!writeAll(**copy, buffer.data(), static_cast<size_t>(got)))
      return systemFailure(ERR_FAIL, "cannot copy the input to a temporary file in " + folder.folder());
    copied += static_cast<uint64_t>(got);
    if (onCopied && Clock::now() - lastProgress >= kProgressInterval) {
      lastProgress = Clock::now();
      onCopied(copied);
    }
  }
}

}  // namespace holap
