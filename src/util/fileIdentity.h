/* What tells one version of a file from another, as a reader can see it
 * through its open descriptor: the device and inode (which file), its size,
 * its modification and change times to the nanosecond, and its count of
 * links.
 *
 * A reader takes it once the file is open and before it reads a byte, and
 * compares it with a fresh fstat of the same descriptor when it has read
 * what it needed (sameVersion): a write or a truncation in between moves
 * the size or the times, so an answer read from two versions of the file,
 * or from a file cut short, is told from one read from a single version.
 * What this cannot see: a writer that leaves the size as it was and sets
 * both times back (the change time only the system's clock or root can
 * set), a rewrite within one tick of a coarse filesystem clock, a rewrite
 * that also links or unlinks the file, and writes through a shared mapping
 * that have not yet updated the times. */
#ifndef HOLAP_FILE_IDENTITY_H
#define HOLAP_FILE_IDENTITY_H

#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus

namespace holap {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // st_mtim, in nanoseconds since the epoch
  int64_t changedNs = 0;   // st_ctim, the same
  uint64_t links = 0;
};

/* Whether the file now described by `now` still holds the bytes it held as
 * `opened`: the same file, size and modification time, and the same time of
 * change unless the count of links moved with it. A cube replaced by rename
 * loses its last link, which moves its time of change but leaves its bytes
 * as they were; so does its removal, or a hard link made to it. */
bool sameVersion(const FileIdentity& opened, const FileIdentity& now);

FileIdentity identityOf(const struct stat& status);

/* The identity of the file open on `fd`; false (errno set) when fstat fails. */
bool descriptorIdentity(int fd, FileIdentity* identity);

}  // namespace holap

#endif

#endif
