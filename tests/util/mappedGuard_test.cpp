// The SIGBUS guard around reads of a mapped file that shrinks under them:
// a lost page fails the reads of its own mapping and of no other, and a
// fault outside every registered mapping stays a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/testSupport.h"
#include "util/mappedGuard.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// A file of three pages of 0x5a mapped (and registered with the guard when
// asked), then cut to its first page when asked.
class Mapping {
 public:
  Mapping(const TempDir& dir, const std::string& name, bool registered, bool shrunk) : path_(dir.file(name)) {
    pageBytes_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    writeFile(path_, std::string(3 * pageBytes_, '\x5a'));
    fd_ = open(path_.c_str(), O_RDONLY);
    map_ = static_cast<const volatile unsigned char*>(mmap(nullptr, 3 * pageBytes_, PROT_READ, MAP_PRIVATE, fd_, 0));
    if (registered) guard_ = holapGuardMapping(const_cast<unsigned char*>(map_), 3 * pageBytes_);
    if (shrunk) {
      EXPECT_EQ(truncate(path_.c_str(), static_cast<off_t>(pageBytes_)), 0);
    }
  }
  ~Mapping() {
    holapGuardRelease(guard_);
    munmap(const_cast<unsigned char*>(map_), 3 * pageBytes_);
    close(fd_);
  }
  const HolapMappingGuard* guard() const { return guard_; }
  // A byte of the first page (always in the file) or of the third (gone when shrunk).
  unsigned char kept() const { return map_[10]; }
  unsigned char last() const { return map_[2 * pageBytes_ + 10]; }

 private:
  std::string path_;
  size_t pageBytes_;
  int fd_;
  const volatile unsigned char* map_;
  HolapMappingGuard* guard_ = nullptr;
};

TEST(MappedGuardTest, ALostPageFailsEveryReadOfItsMappingAndNoOther) {
  TempDir dir;
  Mapping cut(dir, "cut", true, true);
  Mapping whole(dir, "whole", true, false);
  ASSERT_NE(cut.guard(), nullptr);
  ASSERT_NE(whole.guard(), nullptr);
  int value = -1;
  int status = 0;
  auto readKept = [&] { return value = cut.kept(), 7; };
  EXPECT_EQ(holap::guardedCall(cut.guard(), readKept, &status), STATUS_OK);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(value, 0x5a);

  unsigned long long allBefore = holapGuardFaultCount(nullptr);
  auto readLost = [&] { return value = cut.last(), 8; };
  EXPECT_EQ(holap::guardedCall(cut.guard(), readLost, &status), ERR_READ);
  EXPECT_EQ(status, 8);  // the call ran to its end
  EXPECT_EQ(value, 0);   // on a page of zeros
  EXPECT_EQ(holapGuardFaultCount(cut.guard()), 1u);
  EXPECT_EQ(holapGuardFaultCount(nullptr), allBefore + 1);

  // The other mapping is not blamed, now or later.
  auto readWhole = [&] { return value = whole.last(), 9; };
  EXPECT_EQ(holap::guardedCall(whole.guard(), readWhole, &status), STATUS_OK);
  EXPECT_EQ(value, 0x5a);
  EXPECT_EQ(holapGuardFaultCount(whole.guard()), 0u);

  // The changed mapping stays changed: a later read is not made.
  value = -1;
  EXPECT_EQ(holap::guardedCall(cut.guard(), readKept, &status), ERR_READ);
  EXPECT_EQ(status, ERR_READ);
  EXPECT_EQ(value, -1);
}

TEST(MappedGuardTest, AFaultOnAnotherThreadFailsOnlyTheCallOfItsMapping) {
  TempDir dir;
  Mapping cut(dir, "cut", true, true);
  Mapping whole(dir, "whole", true, false);
  // The read of the whole mapping is running, on its thread, all the while
  // the other mapping's page is lost on this one.
  std::atomic<bool> reading{false}, faulted{false};
  int wholeGuard = -1, wholeValue = -1;
  std::thread reader([&] {
    auto read = [&] {
      reading = true;
      while (!faulted) std::this_thread::yield();
      wholeValue = whole.last();
      return 0;
    };
    wholeGuard = holap::guardedCall(whole.guard(), read, nullptr);
  });
  while (!reading) std::this_thread::yield();
  int cutValue = -1;
  auto readLost = [&] { return cutValue = cut.last(), 0; };
  EXPECT_EQ(holap::guardedCall(cut.guard(), readLost, nullptr), ERR_READ);
  faulted = true;
  reader.join();
  EXPECT_EQ(wholeGuard, STATUS_OK);
  EXPECT_EQ(wholeValue, 0x5a);
  EXPECT_EQ(cutValue, 0);
}

// A SIGBUS that is not a lost page of a registered mapping ends the
// process, whatever guarded call runs meanwhile: a lost page of a mapping
// never registered, or no longer, and a SIGBUS sent by kill.
void returnAtOnce(int) {}

TEST(MappedGuardTest, ASigbusThatIsNotTheGuardsStillEndsTheProcess) {
  // kIdleHandler: the guard was put back over a handler that returns
  // without mending the fault (as a disabled faulthandler does).
  enum class Source { kNeverRegistered, kReleased, kSent, kIdleHandler };
  struct Case {
    const char* name;
    Source source;
  };
  const Case cases[] = {
      {"never registered", Source::kNeverRegistered}, {"released", Source::kReleased}, {"sent by kill", Source::kSent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto meetIt = [&] {
      Mapping whole(dir, "whole", true, false);
      Mapping cut(dir, "cut", c.source == Source::kReleased, true);
      if (c.source == Source::kReleased) holapGuardRelease(const_cast<HolapMappingGuard*>(cut.guard()));
      if (c.source == Source::kIdleHandler) {
        struct sigaction idle;
        memset(&idle, 0, sizeof idle);
        idle.sa_handler = returnAtOnce;
        sigemptyset(&idle.sa_mask);
        sigaction(SIGBUS, &idle, nullptr);
        holapGuardInstall();
      }
      auto read = [&] {
        if (c.source == Source::kSent) {
          kill(getpid(), SIGBUS);
        } else {
          volatile unsigned char byte = cut.last();
          (void)byte;
        }
        return 0;
      };
      holap::guardedCall(whole.guard(), read, nullptr);
      _exit(0);
    };
    // Killed by SIGBUS, or ended by the handler before the guard's (a
    // sanitizer's): dead either way, never going on.
    EXPECT_DEATH(meetIt(), "");
  }
}

void exitOnBusError(int) { _exit(42); }

// A program that installs its own SIGBUS handler after the guard and then
// calls holapGuardInstall: the guard takes its own faults again, and hands
// the program's handler every other one.
TEST(MappedGuardTest, PutBackOverAProgramsHandlerTheGuardChainsToIt) {
  TempDir dir;
  auto run = [&] {
    Mapping cut(dir, "cut", true, true);
    Mapping foreign(dir, "foreign", false, true);
    struct sigaction own;
    memset(&own, 0, sizeof own);
    own.sa_handler = exitOnBusError;
    sigemptyset(&own.sa_mask);
    sigaction(SIGBUS, &own, nullptr);
    if (holapGuardInstall() != STATUS_OK) _exit(1);
    int value = -1;
    auto readLost = [&] { return value = cut.last(), 0; };
    if (holap::guardedCall(cut.guard(), readLost, nullptr) != ERR_READ || value != 0) _exit(2);
    volatile unsigned char byte = foreign.last();  // the program's handler's
    (void)byte;
    _exit(3);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(42), "");
}

}  // namespace
