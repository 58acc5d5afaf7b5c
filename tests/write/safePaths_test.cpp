// Files that are not what their names promise: logs and cube files that are
// links, FIFOs or directories, names that would forge report lines, links
// and modes of the writer's targets, temporary files left by an interrupted
// or a dead writer, and the row loader's line count at its limit.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/dataLoader.h"
#include "console/holapCatalog.h"
#include "format/holapFormat.h"
#include "read/holapFastRead.h"
#include "support/cubeFixture.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "util/utils.h"
#include "write/holapWriter.h"
#include "write/tempFiles.h"

using testing_support::CapturedReports;
using testing_support::fileExists;
using testing_support::listDirectory;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

std::vector<std::string> sortedEntries(const std::string& folder) {
  std::vector<std::string> names = listDirectory(folder);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

bool isLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// A small valid cube: 4 cells of 4 bytes, 5 6 7 8.
void writeSmallCube(const std::string& path) {
  cube_fixture::CubeFileBuilder cube;
  cube.setHeader({4}, {4}, 4);
  cube.appendEntry(0, CHUNK_DENSE, cube_fixture::denseCells({5, 6, 7, 8}));
  cube.writeTo(path);
}

// A process id that no process has: a child's, once it is reaped.
pid_t deadProcessId() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Guards a call that used to block for ever: the test binary dies of
// SIGALRM instead of hanging.
class HangGuard {
 public:
  HangGuard() { alarm(20); }
  ~HangGuard() { alarm(0); }
};

/* ---- Name escaping ---- */

TEST(EscapeForMessageTest, ControlCharactersAndBackslashesAreEscaped) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain.holap", "plain.holap"},
      {"a\nDB_USR_ERR: forged line.holap", "a\\nDB_USR_ERR: forged line.holap"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"tab\there\rcr", "tab\\there\\rcr"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 is kept
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForMessage(c.in), c.out) << c.out;
}

/* ---- The logs ---- */

TEST(SafeLogTest, LogsAreNewRegularFilesWithTheUsualMode) {
  TempDir dir;
  const std::string debugPath = dir.file("debug.log"), errorPath = dir.file("error.log");
  writeFile(errorPath, "last run");
  mode_t saved = umask(027);
  int status = utilsModuleInitPaths(debugPath.c_str(), errorPath.c_str());
  umask(saved);
  ASSERT_EQ(status, STATUS_OK);
  EXPECT_EQ(modeOf(debugPath), 0640u);
  EXPECT_EQ(fcntl(fileno(debugLog), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(utilsModuleExit(), STATUS_OK);
  EXPECT_EQ(readFile(errorPath), "");
}

// What stands under a log's name in the console's log folder.
struct LogTrap {
  const char* label;
  const char* log;  // "debug.log" or "error.log"
  enum Kind { kLink, kDanglingLink, kFifo, kFifoWithReader, kDirectory } kind;
  int error;  // in the console's report
};

TEST(SafeLogTest, ConsoleRefusesLogsThatAreNotRegularFiles) {
  HOLAP_SKIP_WITHOUT_CONSOLE();
  const std::vector<LogTrap> traps = {
      {"debug.log a link", "debug.log", LogTrap::kLink, ELOOP},
      {"error.log a link", "error.log", LogTrap::kLink, ELOOP},
      {"debug.log a dangling link", "debug.log", LogTrap::kDanglingLink, ELOOP},
      {"debug.log a FIFO", "debug.log", LogTrap::kFifo, ENXIO},
      {"debug.log a FIFO that is read", "debug.log", LogTrap::kFifoWithReader, EINVAL},
      {"error.log a FIFO", "error.log", LogTrap::kFifo, ENXIO},
      {"debug.log a directory", "debug.log", LogTrap::kDirectory, EISDIR},
  };
  for (const LogTrap& trap : traps) {
    SCOPED_TRACE(trap.label);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("cubes").c_str(), 0755), 0);
    writeSmallCube(dir.file("cubes/experiment.holap"));
    const std::string victim = dir.file("precious.txt");
    writeFile(victim, "the user's own file\n");
    const std::string log = dir.file("logs/") + trap.log;
    int reader = -1;
    switch (trap.kind) {
      case LogTrap::kLink:
        ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
        break;
      case LogTrap::kDanglingLink:
        ASSERT_EQ(symlink(dir.file("made-by-the-log").c_str(), log.c_str()), 0);
        break;
      case LogTrap::kFifo:
        ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
        break;
      case LogTrap::kFifoWithReader:
        ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
        reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        break;
      case LogTrap::kDirectory:
        ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
        break;
    }
    testing_support::ProcessResult result;
    {
      HangGuard guard;
      result = testing_support::runProcess(
          {HOLAP_CONSOLE_PATH}, "2 n\n", {"HOLAP_CUBE_DIR=" + dir.file("cubes"), "HOLAP_LOG_DIR=" + dir.file("logs")});
    }
    if (reader >= 0) close(reader);
    const std::string which = std::string(trap.log) == "debug.log" ? "debug" : "error";
    EXPECT_EQ(result.err, "INIT_ERR: Unable to create " + which + " log file!: " + strerror(trap.error) + "\n");
    EXPECT_EQ(result.exitStatus, 0);  // the console goes on without its logs
    EXPECT_NE(result.out.find("Cell Value:     7\n"), std::string::npos) << result.out;
    EXPECT_EQ(readFile(victim), "the user's own file\n");
    EXPECT_FALSE(fileExists(dir.file("made-by-the-log")));
    if (trap.kind == LogTrap::kLink) {
      EXPECT_TRUE(isLink(log));
    }
  }
}

// A cube file whose name holds a newline and a report tag: the
// header-validation report keeps to one line.
TEST(SafeNameTest, ForgedNameAddsNoLineToTheErrorLog) {
  HOLAP_SKIP_WITHOUT_CONSOLE();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("cubes").c_str(), 0755), 0);
  writeSmallCube(dir.file("cubes/experiment.holap"));
  writeFile(dir.file("cubes/a\nDB_USR_ERR: forged line\x1b[2K.holap"), "too short");
  testing_support::ProcessResult result = testing_support::runProcess(
      {HOLAP_CONSOLE_PATH}, "2 n\n", {"HOLAP_CUBE_DIR=" + dir.file("cubes"), "HOLAP_LOG_DIR=" + dir.file("logs")});
  EXPECT_EQ(result.exitStatus, 0);
  const std::string line =
      "DB_USR_ERR: holapCatalogModuleInit: invalid header in a\\nDB_USR_ERR: forged line\\x1b[2K.holap: "
      "the file is 9 bytes, shorter than its header page\n";
  EXPECT_EQ(readFile(dir.file("logs/error.log")), line);
  EXPECT_EQ(result.out.rfind(line, 0), 0u) << result.out;
}

/* ---- Cube files ---- */

class SafeCubeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faultReset();
    writeSmallCube(dir.file("cube.holap"));
  }
  void TearDown() override {
    faultReset();
    holapCatalogModuleExit();
  }

  TempDir dir;
};

TEST_F(SafeCubeFileTest, ReadOnlyOpenRefusesWhatIsNotARegularFile) {
  const std::string fifo = dir.file("fifo.holap");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = dir.file("link.holap");
  ASSERT_EQ(symlink("cube.holap", link.c_str()), 0);
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    CapturedReports reports;
    HolapFileHeader* record = reinterpret_cast<HolapFileHeader*>(&reports);
    {
      HangGuard guard;
      EXPECT_EQ(holapFileOpenReadOnly(path.c_str(), &record), ERR_OPEN);
    }
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(reports.text(), "DB_USR_ERR: holapFileOpenReadOnly: " + path + " is not a regular file\n");

    HolapCube* cube = nullptr;
    CapturedReports cubeReports;
    {
      HangGuard guard;
      EXPECT_EQ(holapCubeOpen(path.c_str(), &cube), ERR_FAIL);
    }
    EXPECT_EQ(cube, nullptr);
    // One report, the one that says why: holapCubeOpen adds none of its own.
    EXPECT_EQ(cubeReports.text(), "DB_USR_ERR: holapFileOpenReadOnly: " + path + " is not a regular file\n");
  }
  // A link that the user names is followed.
  HolapFileHeader* record = nullptr;
  ASSERT_EQ(holapFileOpenReadOnly(link.c_str(), &record), STATUS_OK);
  EXPECT_EQ(record->dimensionSizes[0], 4);
  EXPECT_EQ(fcntl(record->fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(record->fd, F_GETFD) & FD_CLOEXEC, 0);
  holapFileClose(record);
}

TEST_F(SafeCubeFileTest, NamesInOpenReportsAreEscaped) {
  const std::string missing = dir.file("gone\n.holap");
  CapturedReports reports;
  HolapFileHeader* record = nullptr;
  EXPECT_EQ(holapFileOpenReadOnly(missing.c_str(), &record), ERR_OPEN);
  EXPECT_EQ(reports.text(), "DB_SYS_ERR: holapFileOpenReadOnly: " + dir.path() +
                                "/gone\\n.holap: cannot open ERR_NO: 2 ERR_DESC: " + strerror(ENOENT) + "\n");
}

// What the scan finds at the open when a listed file was replaced after the
// listing: the observer swaps it just before the open of b.holap.
struct Swap {
  std::string path;
  enum Kind { kLink, kFifo, kDirectory } kind;
  bool done = false;
};

void swapBeforeOpen(FaultKind kind, long, void* context) {
  auto* swap = static_cast<Swap*>(context);
  if (kind != FAULT_OPEN || swap->done) return;
  swap->done = true;
  unlink(swap->path.c_str());
  if (swap->kind == Swap::kLink) symlink("a.holap", swap->path.c_str());
  if (swap->kind == Swap::kFifo) mkfifo(swap->path.c_str(), 0644);
  if (swap->kind == Swap::kDirectory) mkdir(swap->path.c_str(), 0755);
}

TEST_F(SafeCubeFileTest, ScanSkipsAnEntryThatIsNoLongerARegularFile) {
  for (Swap::Kind kind : {Swap::kLink, Swap::kFifo, Swap::kDirectory}) {
    SCOPED_TRACE(kind);
    TempDir cubes;
    writeSmallCube(cubes.file("a.holap"));
    writeSmallCube(cubes.file("b.holap"));
    writeSmallCube(cubes.file("c.holap"));
    Swap swap{cubes.file("b.holap"), kind};
    CapturedReports reports;
    faultReset();
    // The first open is a.holap's; b.holap is swapped just before the second.
    faultObserve(
        [](FaultKind k, long call, void* context) {
          if (k == FAULT_OPEN && call == 2) swapBeforeOpen(k, call, context);
        },
        &swap);
    int status;
    {
      HangGuard guard;
      status = holapCatalogModuleInitDir(cubes.path().c_str());
    }
    faultReset();
    EXPECT_TRUE(swap.done);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(reports.text(), "DB_USR_ERR: holapCatalogModuleInit: b.holap is not a regular file\n");
    EXPECT_NE(getHolapFileHeader("a.holap"), nullptr);
    EXPECT_EQ(getHolapFileHeader("b.holap"), nullptr);
    ASSERT_NE(getHolapFileHeader("c.holap"), nullptr);
    EXPECT_EQ(fcntl(getHolapFileHeader("c.holap")->fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(holapCatalogModuleExit(), STATUS_OK);
  }
}

/* ---- The writer's targets ---- */

class SafeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { faultReset(); }
  void TearDown() override { faultReset(); }

  holap::Status writeTo(const std::string& path) {
    holap::CubeWriter writer(shape);
    for (int32_t x = 0; x < 40; x++) writer.addCell({x}, x + 1);
    return writer.write(path);
  }
  // The cube that writeTo writes, as a reader sees it.
  void expectCube(const std::string& path) {
    HolapFileHeader* record = nullptr;
    ASSERT_EQ(holapFileOpenReadOnly(path.c_str(), &record), STATUS_OK) << path;
    EXPECT_EQ(record->dimensionSizes[0], 40);
    holapFileClose(record);
  }

  holap::CubeShape shape{{40}, {8}, 4};
  TempDir dir;
};

TEST_F(SafeWriterTest, LinkedTargetIsReplacedInItsOwnFolder) {
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("links").c_str(), 0755), 0);
  writeFile(dir.file("real/cube.holap"), "old cube");
  // links/first -> ../links/second -> ../real/cube.holap, all relative.
  ASSERT_EQ(symlink("../real/cube.holap", dir.file("links/second").c_str()), 0);
  ASSERT_EQ(symlink("second", dir.file("links/first").c_str()), 0);
  // The temporary file is made beside the file that is replaced.
  holap::CubeOutput output;
  ASSERT_TRUE(output.open(dir.file("links/first")).ok());
  EXPECT_EQ(output.targetPath(), dir.file("links/../real/cube.holap"));
  EXPECT_EQ(output.temporaryPath().rfind(dir.file("links/../real/.cube.holap.tmp-"), 0), 0u) << output.temporaryPath();
  EXPECT_EQ(sortedEntries(dir.file("links")), (std::vector<std::string>{"first", "second"}));
  output.discard();

  holap::Status status = writeTo(dir.file("links/first"));
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(isLink(dir.file("links/first")));
  EXPECT_TRUE(isLink(dir.file("links/second")));
  expectCube(dir.file("real/cube.holap"));
  EXPECT_EQ(sortedEntries(dir.file("real")), std::vector<std::string>{"cube.holap"});
  EXPECT_EQ(sortedEntries(dir.file("links")), (std::vector<std::string>{"first", "second"}));

  // A dangling link names the file to create.
  ASSERT_EQ(symlink("real/new.holap", dir.file("dangling").c_str()), 0);
  ASSERT_TRUE(writeTo(dir.file("dangling")).ok());
  EXPECT_TRUE(isLink(dir.file("dangling")));
  expectCube(dir.file("real/new.holap"));
}

TEST_F(SafeWriterTest, LinksThatNeverEndAndTargetsThatAreNoFilesAreRefused) {
  ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
  holap::Status status = writeTo(dir.file("loop-a"));
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message, "cannot follow the links of " + dir.file("loop-a") + ": " + strerror(ELOOP));

  const std::string fifo = dir.file("fifo.holap");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  status = writeTo(fifo);
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message, "cannot replace " + fifo + ": it is not a regular file");
  struct stat still;
  ASSERT_EQ(lstat(fifo.c_str(), &still), 0);
  EXPECT_TRUE(S_ISFIFO(still.st_mode));
  EXPECT_EQ(sortedEntries(dir.path()), (std::vector<std::string>{"fifo.holap", "loop-a", "loop-b"}));
}

TEST_F(SafeWriterTest, TargetKeepsItsPermissionBits) {
  struct Case {
    mode_t before;  // 0: no file yet
    mode_t umaskBits;
    mode_t after;
  };
  const std::vector<Case> cases = {
      {0600, 022, 0600}, {0640, 077, 0640}, {0444, 022, 0444}, {0664, 022, 0664}, {0, 022, 0644}, {0, 077, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " umask " + std::to_string(c.umaskBits));
    const std::string path = dir.file("cube.holap");
    unlink(path.c_str());
    if (c.before) {
      writeFile(path, "old");
      ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    }
    mode_t saved = umask(c.umaskBits);
    holap::Status status = writeTo(path);
    umask(saved);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(modeOf(path), c.after);
    expectCube(path);
  }
  // Through a link, the mode of the file it names.
  writeFile(dir.file("private.holap"), "old");
  ASSERT_EQ(chmod(dir.file("private.holap").c_str(), 0600), 0);
  ASSERT_EQ(symlink("private.holap", dir.file("link.holap").c_str()), 0);
  ASSERT_TRUE(writeTo(dir.file("link.holap")).ok());
  EXPECT_EQ(modeOf(dir.file("private.holap")), 0600u);
}

// The output is opened before any cell, so a folder that is missing fails
// before the caller has read anything.
TEST_F(SafeWriterTest, OutputOpensBeforeTheFirstCell) {
  holap::CubeWriter writer(shape);
  holap::Status status = writer.prepare(dir.file("absent/cube.holap"));
  EXPECT_EQ(status.code, ERR_OPEN);
  EXPECT_EQ(status.message, "cannot create a temporary file in " + dir.path() + "/absent/: " + strerror(ENOENT));

  const std::string path = dir.file("cube.holap");
  ASSERT_TRUE(writer.prepare(path).ok());
  std::vector<std::string> entries = sortedEntries(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind(".cube.holap.tmp-" + std::to_string(getpid()) + "-", 0), 0u) << entries[0];
  for (int32_t x = 0; x < 40; x++) ASSERT_TRUE(writer.addCell({x}, x + 1).ok());
  status = writer.write(dir.file("other.holap"));
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message, "the writer is prepared for " + path + ", not for " + dir.file("other.holap"));
  status = writer.write(path);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(sortedEntries(dir.path()), std::vector<std::string>{"cube.holap"});
  expectCube(path);

  // The same through writeCube, and a failed write takes the temporary file.
  holap::CubeOutput output;
  ASSERT_TRUE(output.open(dir.file("rows.holap")).ok());
  EXPECT_EQ(sortedEntries(dir.path()).size(), 2u);
  int32_t coordinates[] = {1, 99};
  unsigned char values[] = {1, 0, 0, 0, 2, 0, 0, 0};
  status = holap::writeCube(output, shape, holap::CellRows{coordinates, values, 2});
  EXPECT_EQ(status.message, "row 1: coordinate 99 of dimension 0 is outside 0 to 39");
  EXPECT_FALSE(output.isOpen());
  EXPECT_EQ(sortedEntries(dir.path()), std::vector<std::string>{"cube.holap"});
  ASSERT_TRUE(output.open(dir.file("rows.holap")).ok());
  ASSERT_TRUE(holap::writeCube(output, shape, holap::CellRows{coordinates, values, 1}).ok());
  expectCube(dir.file("rows.holap"));
}

// The folder is synced once the new name is in it.
TEST_F(SafeWriterTest, FolderIsSyncedAfterTheRename) {
  struct Seen {
    std::string target;
    std::vector<bool> targetWasWritten;  // at each fsync
  } seen{dir.file("cube.holap"), {}};
  writeFile(seen.target, "old");
  faultObserve(
      [](FaultKind kind, long, void* context) {
        auto* s = static_cast<Seen*>(context);
        if (kind == FAULT_FSYNC) s->targetWasWritten.push_back(readFile(s->target) != "old");
      },
      &seen);
  ASSERT_TRUE(writeTo(seen.target).ok());
  faultReset();
  EXPECT_EQ(seen.targetWasWritten, (std::vector<bool>{false, true}));  // the file's, then the folder's
}

TEST_F(SafeWriterTest, NamesInWriterMessagesAreEscaped) {
  holap::Status status = writeTo(dir.file("no\x1b]folder/cube.holap"));
  EXPECT_EQ(status.message,
            "cannot create a temporary file in " + dir.path() + "/no\\x1b]folder/: " + strerror(ENOENT));
}

/* ---- Temporary files ---- */

// A child that writes a cube of many pages, stops at its first page write
// and tells the parent so through `ready`; it is then killed.
void writeUntilStopped(const std::string& path, int ready) {
  faultReset();
  // A test run from a shell in the background may have SIGINT ignored.
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) signal(signalNumber, SIG_DFL);
  holap::CubeWriter writer(holap::CubeShape{{400, 100}, {10, 10}, 4});
  for (int32_t x = 0; x < 400; x++)
    for (int32_t y = 0; y < 100; y++) writer.addCell({x, y}, x * 1000 + y + 1);
  static int readyFd;
  readyFd = ready;
  faultObserve(
      [](FaultKind kind, long, void*) {
        if (kind != FAULT_WRITE) return;
        char byte = 1;
        if (write(readyFd, &byte, 1) != 1) _exit(3);
        for (;;) pause();
      },
      nullptr);
  writer.write(path);
  _exit(2);  // never reached: the signal ends the child
}

TEST(TempFilesTest, InterruptedWriteLeavesNoTemporaryFile) {
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    TempDir dir;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      writeUntilStopped(dir.file("cube.holap"), pipeFds[1]);
    }
    close(pipeFds[1]);
    char byte = 0;
    ASSERT_EQ(read(pipeFds[0], &byte, 1), 1) << "the child did not reach its first write";
    close(pipeFds[0]);
    std::vector<std::string> during = sortedEntries(dir.path());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".cube.holap.tmp-" + std::to_string(child) + "-", 0), 0u) << during[0];
    ASSERT_EQ(kill(child, signalNumber), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not ended by the signal: " << status;
    EXPECT_EQ(WTERMSIG(status), signalNumber);
    EXPECT_EQ(sortedEntries(dir.path()), std::vector<std::string>{});
  }
}

TEST(TempFilesTest, RegistryRemovesOnlyWhatThisProcessRegistered) {
  TempDir dir;
  const std::string parentFile = dir.file("parent.tmp"), childFile = dir.file("child.tmp");
  writeFile(parentFile, "p");
  ASSERT_EQ(holapTempFileRegister(parentFile.c_str()), STATUS_OK);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeFile(childFile, "c");
    if (holapTempFileRegister(childFile.c_str()) != STATUS_OK) _exit(3);
    raise(SIGTERM);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(fileExists(childFile));
  EXPECT_TRUE(fileExists(parentFile)) << "a child removed its parent's file";
  holapTempFileUnregister(parentFile.c_str());
  holapTempFilesRemoveAll();
  EXPECT_TRUE(fileExists(parentFile)) << "an unregistered file was removed";
  // A relative path stays tied to the folder it was given in.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_EQ(holapTempFileRegister("parent.tmp"), STATUS_OK);
  ASSERT_EQ(chdir("/"), 0);
  holapTempFilesRemoveAll();
  EXPECT_FALSE(fileExists(parentFile));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  holapTempFileUnregister("parent.tmp");
  ASSERT_EQ(chdir(here), 0);
}

// Holds `path` locked as a writer does, in a child process, until the
// returned pipe end is closed; the child's pid.
pid_t holdLocked(const std::string& path, int* release) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    int fd = open(path.c_str(), O_RDWR);
    char byte = fd >= 0 && holapTempFileLock(fd) == 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    if (read(hold[0], &byte, 1) < 0) _exit(1);  // until the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char byte = 0;
  bool locked = read(ready[0], &byte, 1) == 1 && byte == 'y';
  close(ready[0]);
  *release = hold[1];
  return locked ? child : -1;
}

// A writer's temporary file is stale when no one holds its lock, whatever
// the PID in its name says: a live writer in another PID namespace has a
// PID that looks dead here, and a dead writer's PID may be some live
// process's now.
TEST(TempFilesTest, LaterWriterRemovesWhatDeadWritersLeft) {
  TempDir dir;
  const std::string dead = std::to_string(deadProcessId());
  const std::string alive = std::to_string(getpid());
  const std::string livesElsewhere = ".cube.holap.tmp-" + dead + "-3-1f";  // locked by a live writer
  writeFile(dir.file(livesElsewhere), "writing");
  int release = -1;
  pid_t writerProcess = holdLocked(dir.file(livesElsewhere), &release);
  ASSERT_GT(writerProcess, 0);
  const std::vector<std::string> removed = {".cube.holap.tmp-" + dead + "-0-1f", ".cube.holap.tmp-" + dead + "-7-abc",
                                            ".cube.holap.tmp-" + alive + "-0-1f"};  // a PID reused, no lock
  const std::vector<std::string> kept = {
      livesElsewhere,
      ".other.holap.tmp-" + dead + "-0-1f",  // another target's
      ".cube.holap.tmp-" + dead,             // not of the writer's naming
      ".cube.holap.tmp-x" + dead + "-0-1",
      ".cube.holap.tmp-" + dead + "-0-1.bak",
      "cube.holap.tmp-" + dead + "-0-1",
  };
  for (const std::string& name : removed) writeFile(dir.file(name), "stale");
  for (const std::string& name : kept)
    if (name != livesElsewhere) writeFile(dir.file(name), "keep");
  const std::string link = ".cube.holap.tmp-" + dead + "-0-2";  // a link is never followed nor removed
  ASSERT_EQ(symlink("keep-me", dir.file(link).c_str()), 0);
  writeFile(dir.file("keep-me"), "keep");

  holap::CubeWriter writer(holap::CubeShape{{4}, {4}, 1});
  ASSERT_TRUE(writer.write(dir.file("cube.holap")).ok());
  std::vector<std::string> expected = kept;
  expected.push_back(link);
  expected.push_back("keep-me");
  expected.push_back("cube.holap");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedEntries(dir.path()), expected);
  EXPECT_EQ(readFile(dir.file(livesElsewhere)), "writing");
  // Once its writer is gone, the lock goes with it, and so does the file.
  close(release);
  int status = 0;
  ASSERT_EQ(waitpid(writerProcess, &status, 0), writerProcess);
  EXPECT_EQ(holapTempFilesRemoveStale(dir.path().c_str(), ".cube.holap.tmp-"), 1);
  EXPECT_FALSE(fileExists(dir.file(livesElsewhere)));
}

/* ---- Row loader ---- */

TEST(LineLimitTest, ReadingStopsPastTheLastLineNumber) {
  TempDir dir;
  const std::string path = dir.file("rows.txt");
  writeFile(path, "1 2\n3 4\n5 6\n");
  ASSERT_EQ(loadDataRowByRowInit(path.c_str()), STATUS_OK);
  lineNum = INT32_MAX - 1;
  int32_t coordinate = 0, measure = 0;
  CapturedReports reports;
  EXPECT_EQ(getNextRow(1, &coordinate, &measure), STATUS_OK);
  EXPECT_EQ(lineNum, INT32_MAX);
  EXPECT_EQ(measure, 2);
  const std::string limit = "DB_USR_ERR: loadData: Too many lines: reading stops after line 2147483647!\n";
  EXPECT_EQ(getNextRow(1, &coordinate, &measure), ERR_READ);
  EXPECT_EQ(getNextRow(1, &coordinate, &measure), ERR_READ);
  EXPECT_EQ(lineNum, INT32_MAX);
  EXPECT_EQ(reports.text(), limit + limit);
  EXPECT_EQ(loadDataRowByRowExit(), STATUS_OK);

  // A file that ends on the last number ends as usual.
  writeFile(path, "1 2\n");
  ASSERT_EQ(loadDataRowByRowInit(path.c_str()), STATUS_OK);
  lineNum = INT32_MAX - 1;
  EXPECT_EQ(getNextRow(1, &coordinate, &measure), STATUS_OK);
  EXPECT_EQ(getNextRow(1, &coordinate, &measure), END_OF_ROWS);
  EXPECT_EQ(loadDataRowByRowExit(), STATUS_OK);
  // A new file starts afresh.
  ASSERT_EQ(loadDataRowByRowInit(path.c_str()), STATUS_OK);
  EXPECT_EQ(getNextRow(1, &coordinate, &measure), STATUS_OK);
  EXPECT_EQ(lineNum, 1);
  EXPECT_EQ(loadDataRowByRowExit(), STATUS_OK);
}

}  // namespace
