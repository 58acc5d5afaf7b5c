/*
 * Counts each call made through the wrappers, per kind, and fails a chosen one without making the
 * real call, except that a failed close still releases its descriptor. Each wrapper first asks
 * shouldFail, which numbers the call, runs the observer and compares the number with the armed
 * one; otherwise the wrapper forwards its arguments unchanged. The slots and the observer are
 * shared by the whole process, so counts and armed faults carry over until faultReset.
 */
#include "util/faultInjection.h"

#include <errno.h>
#include <stdarg.h>

#include <atomic>

namespace {

struct FaultSlot {
  std::atomic<long> calls{0};
  std::atomic<long> failAt{0};  // 0: not armed
  std::atomic<int> error{0};
  std::atomic<bool> fired{false};
};

FaultSlot slots[FAULT_KIND_COUNT];
std::atomic<FaultObserver> observer{nullptr};
std::atomic<void*> observerContext{nullptr};

// Counts the call and says whether it is the one to fail; sets errno if so.
bool shouldFail(FaultKind kind) {
  FaultSlot& slot = slots[kind];
  // The increment yields a distinct number to each concurrent call, so at most one matches failAt;
  // later calls go through until the kind is armed again.
  long n = ++slot.calls;
  // The observer runs after the count but before failAt is read, so a fault it arms with nth 1
  // hits the next call, not this one.
  if (FaultObserver observe = observer.load()) observe(kind, n, observerContext.load());
  if (slot.failAt == 0 || n != slot.failAt) return false;
  slot.fired = true;
  errno = slot.error;
  return true;
}

}  // namespace

extern "C" {

void faultArm(FaultKind kind, long nth, int error) {
  // With 5 calls already counted, nth 2 gives failAt 7.
  slots[kind].failAt = slots[kind].calls + nth;
  slots[kind].error = error;
  slots[kind].fired = false;
}

void faultObserve(FaultObserver newObserver, void* context) {
  // Stored before the observer, so a call that loads the new observer finds its context in place.
  observerContext = context;
  observer = newObserver;
}

void faultReset(void) {
  observer = nullptr;
  observerContext = nullptr;
  for (FaultSlot& slot : slots) {
    slot.calls = 0;
    slot.failAt = 0;
    slot.error = 0;
    slot.fired = false;
  }
}

long faultCallCount(FaultKind kind) { return slots[kind].calls; }
int faultFired(FaultKind kind) { return slots[kind].fired ? 1 : 0; }

void* holapCalloc(size_t count, size_t size) {
  if (shouldFail(FAULT_CALLOC)) return nullptr;
  return calloc(count, size);
}

ssize_t holapRead(int fd, void* buffer, size_t count) {
  if (shouldFail(FAULT_READ)) return -1;
  return read(fd, buffer, count);
}

off_t holapLseek(int fd, off_t offset, int whence) {
  if (shouldFail(FAULT_LSEEK)) return -1;
  return lseek(fd, offset, whence);
}

int holapOpen(const char* path, int flags, ...) {
  mode_t mode = 0;
  // The mode argument is read only with O_CREAT, since callers may otherwise leave it out.
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (shouldFail(FAULT_OPEN)) return -1;
  return open(path, flags, mode);
}

int holapClose(int fd) {
  if (shouldFail(FAULT_CLOSE)) {
    close(fd);  // the descriptor is released all the same, as a failed close does
    return -1;
  }
  return close(fd);
}

FILE* holapFopen(const char* path, const char* mode) {
  if (shouldFail(FAULT_FOPEN)) return nullptr;
  return fopen(path, mode);
}

char* holapFgets(char* buffer, int size, FILE* stream) {
  if (shouldFail(FAULT_FGETS)) return nullptr;
  return fgets(buffer, size, stream);
}

ssize_t holapWrite(int fd, const void* buffer, size_t count) {
  if (shouldFail(FAULT_WRITE)) return -1;
  return write(fd, buffer, count);
}

int holapFsync(int fd) {
  if (shouldFail(FAULT_FSYNC)) return -1;
  return fsync(fd);
}

// The same lseek as holapLseek, counted apart so that hole searches don't shift the numbering of
// FAULT_LSEEK.
off_t holapSeekHoles(int fd, off_t offset, int whence) {
  if (shouldFail(FAULT_SEEK_HOLES)) return -1;
  return lseek(fd, offset, whence);
}

}  // extern "C"
