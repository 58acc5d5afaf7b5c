/* The seam through which the library makes the system calls that can fail.
 *
 * In release builds every name below is the plain call. Test builds define
 * HOLAP_FAULT_INJECTION, and then each call is counted and can be made to
 * fail: a test arms "fail the Nth call of kind X with errno E". */
#ifndef HOLAP_FAULT_INJECTION_H
#define HOLAP_FAULT_INJECTION_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef HOLAP_FAULT_INJECTION

#ifdef __cplusplus
extern "C" {
#endif

typedef enum FaultKind {
  FAULT_CALLOC = 0,
  FAULT_READ,
  FAULT_LSEEK,
  FAULT_OPEN,
  FAULT_CLOSE,
  FAULT_FOPEN,
  FAULT_FGETS,
  FAULT_WRITE,
  FAULT_FSYNC,
  FAULT_SEEK_HOLES,  // lseek's SEEK_DATA and SEEK_HOLE, the search of a sparse file's holes
  FAULT_KIND_COUNT
} FaultKind;

/* Makes call number `nth` (counted from 1, from now on) of `kind` fail with
 * `error`. Only one fault is armed per kind. */
void faultArm(FaultKind kind, long nth, int error);
/* Disarms every fault and resets every counter. */
void faultReset(void);
/* Calls of `kind` made since the last faultReset. */
long faultCallCount(FaultKind kind);
/* Whether the armed fault of `kind` has fired. */
int faultFired(FaultKind kind);
/* Calls `observer` at every call through the seam, before the call is made
 * (and before an armed fault decides it), with the kind and the call's
 * number; null stops it. A test uses it to act at a chosen moment: change a
 * file just before it is opened, or stop a writer half-way. faultReset
 * removes it. */
typedef void (*FaultObserver)(FaultKind kind, long call, void* context);
void faultObserve(FaultObserver observer, void* context);

void* holapCalloc(size_t count, size_t size);
ssize_t holapRead(int fd, void* buffer, size_t count);
off_t holapLseek(int fd, off_t offset, int whence);
int holapOpen(const char* path, int flags, ...);
int holapClose(int fd);
FILE* holapFopen(const char* path, const char* mode);
char* holapFgets(char* buffer, int size, FILE* stream);
ssize_t holapWrite(int fd, const void* buffer, size_t count);
int holapFsync(int fd);
off_t holapSeekHoles(int fd, off_t offset, int whence);

#ifdef __cplusplus
}
#endif

#else

#define holapCalloc calloc
#define holapRead read
#define holapLseek lseek
#define holapOpen open
#define holapClose close
#define holapFopen fopen
#define holapFgets fgets
#define holapWrite write
#define holapFsync fsync
#define holapSeekHoles lseek

#endif

#endif
