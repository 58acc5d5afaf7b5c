#include "write/tempFiles.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "util/utils.h"

namespace {

// The registry is a list of slots that only grows: a slot, once published,
// is never freed or unlinked, so a signal handler can walk the list at any
// moment without a lock. A slot whose file is gone is reused for another
// path that fits it.
enum SlotState : int { kFree, kClaimed, kActive };

struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  size_t capacity = 0;  // bytes of `path`, its terminator included
  Slot* next = nullptr;
  char* path = nullptr;
};

std::atomic<Slot*> slots{nullptr};
std::mutex registryLock;  // between threads that register; never taken by the handler

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onTerminatingSignal(int signalNumber) {
  int saved = errno;
  holapTempFilesRemoveAll();
  // The default action follows once the handler returns and the signal,
  // raised again, is no longer blocked: the process ends as it would have.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
  errno = saved;
}

// Puts the handler in for each signal whose disposition is the default.
// Done at every registration, so that a program that resets a signal later
// is covered again by its next temporary file.
void installHandlers() {
  for (int signalNumber : kSignals) {
    struct sigaction current;
    if (sigaction(signalNumber, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_handler = onTerminatingSignal;
    sigemptyset(&ours.sa_mask);
    for (int other : kSignals) sigaddset(&ours.sa_mask, other);
    sigaction(signalNumber, &ours, nullptr);
  }
}

std::string absolutePath(const char* path) {
  if (path[0] == '/') return path;
  char folder[PATH_MAX];
  if (!getcwd(folder, sizeof folder)) return path;
  return std::string(folder) + "/" + path;
}

// Whether `rest` is a decimal process id, '-' and a non-empty tail of
// letters, digits and '-'; the id goes to `pid`.
bool parseStaleTail(const char* rest, long* pid) {
  const char* p = rest;
  long value = 0;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return false;
  }
  if (*p++ != '-' || *p == '\0') return false;
  for (; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-') return false;
  *pid = value;
  return true;
}

}  // namespace

extern "C" {

int holapTempFileRegister(const char* path) {
  try {
    std::string full = absolutePath(path);
    std::lock_guard<std::mutex> hold(registryLock);
    installHandlers();
    Slot* slot = nullptr;
    for (Slot* s = slots.load(std::memory_order_acquire); s; s = s->next) {
      if (s->state.load(std::memory_order_acquire) == kFree && s->capacity > full.size()) {
        slot = s;
        break;
      }
    }
    bool fresh = slot == nullptr;
    if (fresh) {
      slot = new Slot;
      slot->capacity = full.size() + 1;
      slot->path = new char[slot->capacity];
    }
    slot->state.store(kClaimed, std::memory_order_release);
    memcpy(slot->path, full.c_str(), full.size() + 1);
    slot->owner = getpid();
    slot->state.store(kActive, std::memory_order_release);
    if (fresh) {
      slot->next = slots.load(std::memory_order_relaxed);
      slots.store(slot, std::memory_order_release);
    }
  } catch (const std::bad_alloc&) {
    return ERR_NOMEM;
  }
  return STATUS_OK;
}

void holapTempFileUnregister(const char* path) {
  std::string full;
  try {
    full = absolutePath(path);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::lock_guard<std::mutex> hold(registryLock);
  for (Slot* s = slots.load(std::memory_order_acquire); s; s = s->next) {
    if (s->state.load(std::memory_order_acquire) == kActive && strcmp(s->path, full.c_str()) == 0) {
      s->state.store(kFree, std::memory_order_release);
      return;
    }
  }
}

void holapTempFilesRemoveAll(void) {
  pid_t self = getpid();
  for (Slot* s = slots.load(std::memory_order_acquire); s; s = s->next)
    if (s->state.load(std::memory_order_acquire) == kActive && s->owner == self) unlink(s->path);
}

int holapTempFileLock(int fd) {
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  return status.st_nlink == 0 ? 1 : 0;
}

int holapTempFilesRemoveStale(const char* directory, const char* prefix) {
  DIR* folder = opendir(directory);
  if (!folder) return 0;
  std::string base = directory;
  if (!base.empty() && base.back() != '/') base += '/';
  size_t prefixLength = strlen(prefix);
  int removed = 0;
  while (struct dirent* entry = readdir(folder)) {
    long pid = 0;
    if (strncmp(entry->d_name, prefix, prefixLength) != 0) continue;
    if (!parseStaleTail(entry->d_name + prefixLength, &pid)) continue;
    std::string path = base + entry->d_name;
    struct stat named;
    if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
    // A live writer holds its file locked, in whatever PID namespace it
    // runs, so the name's PID proves nothing: a file is stale only when its
    // lock can be taken, and it is removed while the lock is held, so that
    // the writer that locks it next sees it gone (holapTempFileLock).
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened;
    if (fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && unlink(path.c_str()) == 0)
      removed++;
    close(fd);
  }
  closedir(folder);
  return removed;
}

}  // extern "C"
