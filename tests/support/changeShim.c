/* A library preloaded into the holap tool by its tests (LD_PRELOAD), that
 * changes a cube file at one fixed moment of the tool's reads of it, so that
 * the races of a file rewritten under a reader run the same way every time.
 *
 *   HOLAP_SHIM_FILE    the cube file
 *   HOLAP_SHIM_MOMENT  read:N   just before the Nth read() of the file's
 *                               descriptors (1: the open's read of the header)
 *                      seek:N   just before the Nth search for data or holes
 *                               (lseek SEEK_DATA or SEEK_HOLE), made by the
 *                               open's pass over the data pages
 *   HOLAP_SHIM_CHANGE  truncate        cut to its header page
 *                      copy:FILE       truncated, then FILE's bytes written
 *                                      whole, as cp does
 *                      overwrite:FILE  FILE's bytes after the header page
 *                                      written over it, its length kept
 *                      rename:FILE     FILE renamed over it
 *
 * The change is made once. A change that cannot be made ends the process
 * with status 97, so that a test never passes on a change that did not
 * happen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static const char* shimFile;
static const char* shimChange;
static char shimKind[8];
static long shimAt;
static long reads, seeks;
static int done;
static dev_t fileDevice;
static ino_t fileInode;

__attribute__((constructor)) static void shimStart(void) {
  shimFile = getenv("HOLAP_SHIM_FILE");
  shimChange = getenv("HOLAP_SHIM_CHANGE");
  const char* moment = getenv("HOLAP_SHIM_MOMENT");
  struct stat status;
  if (!shimFile || !shimChange || !moment || stat(shimFile, &status) != 0 ||
      sscanf(moment, "%7[a-z]:%ld", shimKind, &shimAt) != 2) {
    done = 1;  // nothing to change
    return;
  }
  fileDevice = status.st_dev;
  fileInode = status.st_ino;
}

static int isTheFile(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_dev == fileDevice && status.st_ino == fileInode;
}

static int copyBytes(const char* from, int to, off_t skip) {
  int source = open(from, O_RDONLY);
  if (source < 0 || lseek(source, skip, SEEK_SET) < 0 || lseek(to, skip, SEEK_SET) < 0) return 0;
  char buffer[1 << 16];
  ssize_t got;
  while ((got = read(source, buffer, sizeof buffer)) > 0)
    if (write(to, buffer, (size_t)got) != got) return 0;
  close(source);
  return got == 0;
}

static void change(void) {
  done = 1;
  int made = 0;
  if (strcmp(shimChange, "truncate") == 0) {
    made = truncate(shimFile, 4096) == 0;
  } else if (strncmp(shimChange, "copy:", 5) == 0) {
    int fd = open(shimFile, O_WRONLY | O_TRUNC);
    made = fd >= 0 && copyBytes(shimChange + 5, fd, 0);
    if (fd >= 0) close(fd);
  } else if (strncmp(shimChange, "overwrite:", 10) == 0) {
    int fd = open(shimFile, O_WRONLY);
    made = fd >= 0 && copyBytes(shimChange + 10, fd, 4096);
    if (fd >= 0) close(fd);
  } else if (strncmp(shimChange, "rename:", 7) == 0) {
    made = rename(shimChange + 7, shimFile) == 0;
  }
  if (!made) _exit(97);
}

ssize_t read(int fd, void* buffer, size_t count) {
  static ssize_t (*next)(int, void*, size_t);
  if (!next) next = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (!done && strcmp(shimKind, "read") == 0 && isTheFile(fd) && ++reads == shimAt) change();
  return next(fd, buffer, count);
}

static off_t seekAndChange(int fd, off_t offset, int whence, off_t (*next)(int, off_t, int)) {
  if (!done && (whence == SEEK_DATA || whence == SEEK_HOLE) && strcmp(shimKind, "seek") == 0 && isTheFile(fd) &&
      ++seeks == shimAt)
    change();
  return next(fd, offset, whence);
}

off_t lseek(int fd, off_t offset, int whence) {
  static off_t (*next)(int, off_t, int);
  if (!next) next = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
  return seekAndChange(fd, offset, whence, next);
}

off_t lseek64(int fd, off_t offset, int whence) {
  static off_t (*next)(int, off_t, int);
  if (!next) next = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek64");
  return seekAndChange(fd, offset, whence, next);
}
