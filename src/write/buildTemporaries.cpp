/*
 * Deletes files that ended processes left in a folder, judging by the process id in each file's
 * name. A name passes through two pattern parsers, which give the id, or 0 for a name that fits
 * neither. Only a nonzero id leads on to the check that its process is gone, then to the check for
 * a regular file, and last to the removal.
 */
#include "buildTemporaries.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

namespace holap {

namespace {

// Reads the digits at `at`; false when there are none.
bool readNumber(const std::string& text, size_t* at, long* value, int base) {
  size_t start = *at;
  long number = 0;
  while (*at < text.size()) {
    char c = text[*at];
    int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    // Checked before the multiplication, so number stays below 2^45 even in base 16 and cannot
    // overflow a 64-bit long.
    if (number > (1L << 40)) return false;
    number = number * base + digit;
    (*at)++;
  }
  *value = number;
  return *at > start;
}

// ".NAME.tmp-PID-N-X", as the cube writer names its file.
long writerOwner(const std::string& name) {
  // The last ".tmp-" counts, as NAME may contain one too. ".a.tmp-12-3-ff" has it at 2, so reading
  // starts at 7 and gives 12.
  size_t tmp = name.rfind(".tmp-");
  if (name.size() < 2 || name[0] != '.' || tmp == std::string::npos || tmp < 2) return 0;
  size_t at = tmp + 5;
  long pid, counter, stamp;
  if (!readNumber(name, &at, &pid, 10) || at >= name.size() || name[at++] != '-') return 0;
  if (!readNumber(name, &at, &counter, 10) || at >= name.size() || name[at++] != '-') return 0;
  if (!readNumber(name, &at, &stamp, 16) || at != name.size()) return 0;
  return pid;
}

// ".holap-build-PID-N.spill", as a build names a run for a moment.
long spillOwner(const std::string& name) {
  const std::string prefix = ".holap-build-";
  const std::string suffix = ".spill";
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  size_t at = prefix.size();
  long pid, counter;
  if (!readNumber(name, &at, &pid, 10) || at >= name.size() || name[at++] != '-') return 0;
  if (!readNumber(name, &at, &counter, 10) || at != name.size() - suffix.size()) return 0;
  return pid;
}

// Signal 0 delivers nothing and only probes. EPERM means the process exists under another user, so
// ESRCH alone counts as gone.
bool processGone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

long temporaryOwner(const std::string& name) {
  long pid = writerOwner(name);
  return pid ? pid : spillOwner(name);
}

int removeStaleTemporaries(const std::string& folder) {
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return 0;
  int removed = 0;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    long pid = temporaryOwner(name);
    if (pid == 0 || pid == getpid() || !processGone(pid)) continue;
    struct stat info {};
    // A symbolic link is examined itself, not its target, so it is not a regular file and stays.
    if (fstatat(dirfd(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (unlinkat(dirfd(directory), name.c_str(), 0) == 0) removed++;
  }
  closedir(directory);
  return removed;
}

}  // namespace holap
