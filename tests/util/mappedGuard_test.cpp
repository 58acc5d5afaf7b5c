// The SIGBUS guard around reads of a mapped file that shrinks under them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "support/testSupport.h"
#include "util/mappedGuard.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// A file of three pages of 0x5a mapped, then cut to its first page.
class ShrunkMapping {
 public:
  explicit ShrunkMapping(const TempDir& dir) : path_(dir.file("shrinking")) {
    pageBytes_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    writeFile(path_, std::string(3 * pageBytes_, '\x5a'));
    fd_ = open(path_.c_str(), O_RDONLY);
    map_ = static_cast<const volatile unsigned char*>(mmap(nullptr, 3 * pageBytes_, PROT_READ, MAP_PRIVATE, fd_, 0));
    EXPECT_EQ(truncate(path_.c_str(), static_cast<off_t>(pageBytes_)), 0);
  }
  ~ShrunkMapping() {
    munmap(const_cast<unsigned char*>(map_), 3 * pageBytes_);
    close(fd_);
  }
  // A byte of the first page (still in the file) or of the third (gone).
  unsigned char kept() const { return map_[10]; }
  unsigned char lost() const { return map_[2 * pageBytes_ + 10]; }

 private:
  std::string path_;
  size_t pageBytes_;
  int fd_;
  const volatile unsigned char* map_;
};

TEST(MappedGuardTest, AGuardedReadOfALostPageIsAStatus) {
  TempDir dir;
  ShrunkMapping mapping(dir);
  int value = -1;
  auto readKept = [&] { return value = mapping.kept(), 7; };
  int status = 0;
  EXPECT_EQ(holap::guardedCall(readKept, &status), STATUS_OK);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(value, 0x5a);

  unsigned long long faultsBefore = holapGuardFaultCount();
  auto readLost = [&] { return value = mapping.lost(), 8; };
  EXPECT_EQ(holap::guardedCall(readLost, &status), ERR_READ);
  EXPECT_EQ(status, 8);  // the call ran to its end
  EXPECT_EQ(holapGuardFaultCount(), faultsBefore + 1);

  // The pages of another read that ends well are not blamed on it.
  EXPECT_EQ(holap::guardedCall(readKept, &status), STATUS_OK);
}

TEST(MappedGuardTest, ALostPageOutsideAGuardedCallStillEndsTheProcess) {
  TempDir dir;
  auto touchLost = [&] {
    ShrunkMapping mapping(dir);
    auto nothing = [] { return 0; };
    int status;
    holap::guardedCall(nothing, &status);  // the guard is installed
    volatile unsigned char byte = mapping.lost();
    (void)byte;
    _exit(0);
  };
  EXPECT_DEATH(touchLost(), "");
}

}  // namespace
