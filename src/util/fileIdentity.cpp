/*
 * Reduces a stat result to the fields that tell file versions apart, with times as single integers
 * so that versions compare by plain equality.
 */
#include "util/fileIdentity.h"

namespace holap {

namespace {

int64_t nanoseconds(const struct timespec& time) {
  // Widened before multiplying, so a narrow time_t cannot overflow; 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_nsec);
}

}  // namespace

FileIdentity identityOf(const struct stat& status) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(status.st_dev);
  identity.inode = static_cast<uint64_t>(status.st_ino);
  identity.size = static_cast<int64_t>(status.st_size);
  identity.modifiedNs = nanoseconds(status.st_mtim);
  identity.changedNs = nanoseconds(status.st_ctim);
  identity.links = static_cast<uint64_t>(status.st_nlink);
  return identity;
}

bool sameVersion(const FileIdentity& opened, const FileIdentity& now) {
  // A moved change time passes if links went from 1 to 0, but not if they stayed at 1.
  return opened.device == now.device && opened.inode == now.inode && opened.size == now.size &&
         opened.modifiedNs == now.modifiedNs && (opened.changedNs == now.changedNs || opened.links != now.links);
}

bool descriptorIdentity(int fd, FileIdentity* identity) {
  struct stat status;
  // On failure *identity keeps its old contents.
  if (fstat(fd, &status) != 0) return false;
  *identity = identityOf(status);
  return true;
}

}  // namespace holap
