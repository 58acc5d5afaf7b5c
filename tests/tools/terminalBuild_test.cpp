// The holap tool with a terminal for its output, as a person at one runs it.
// A build then shows its progress on standard error (and crashed doing so
// once, on every input: the progress read the input after its release), so
// each way in is built here on a pseudo-terminal, and the cube must be the
// one that the same build makes with no terminal.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/testSupport.h"

using testing_support::listDirectory;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runTool;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// No run on the terminal needs nearly as long; past this it is taken for hung.
constexpr auto kRunLimit = std::chrono::seconds(120);

// What standard input is for a run on the terminal.
enum class Input {
  kTerminal,  // the terminal: the text is typed, then end of file (^D)
  kPipe,      // a pipe that the text is written into, then closed
};

struct TerminalFeed {
  Input from = Input::kTerminal;
  std::string text;
  // When `until` is set, only the first `heldAt` bytes of the text go in
  // before the terminal shows `until`; the rest follows once it has.
  size_t heldAt = 0;
  std::string until;
};

struct TerminalRun {
  int exitStatus = -1;  // as runProcess gives it
  std::string screen;   // all the terminal showed, its "\r\n" as "\n"
  bool hung = false;    // ran past kRunLimit, or the held input's text never came
};

std::string withPlainNewlines(std::string text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  return plain;
}

// Runs the holap tool with `arguments`, its standard output and error on a
// new pseudo-terminal of 80 x 24 that is also its controlling terminal, and
// reads the terminal until the tool has closed it.
TerminalRun runOnTerminal(const std::vector<std::string>& arguments, const TerminalFeed& feed = {}) {
  std::vector<std::string> argvText{HOLAP_TOOL_PATH};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argvText) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  TerminalRun run;
  int pipeFds[2] = {-1, -1};
  if (feed.from == Input::kPipe && pipe(pipeFds) != 0) return run;
  signal(SIGPIPE, SIG_IGN);  // a tool that stops reading its input fails the test, not the test program
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return run;
  if (pid == 0) {
    if (feed.from == Input::kPipe) {
      dup2(pipeFds[0], STDIN_FILENO);
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int in = master;
  if (feed.from == Input::kPipe) {
    close(pipeFds[0]);
    in = pipeFds[1];
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  // Typed text goes a line at a time, as the terminal's line discipline
  // takes it; ^D at the start of a line is the end of the input.
  std::string input = feed.text;
  if (feed.from == Input::kTerminal && !input.empty()) input += '\x04';
  size_t written = 0;
  bool inputDone = feed.from == Input::kTerminal && input.empty();
  if (feed.from == Input::kPipe && input.empty()) {
    close(in);
    inputDone = true;
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.hung = true;
      break;
    }
    size_t allowed = input.size();
    if (!feed.until.empty() && raw.find(feed.until) == std::string::npos) allowed = std::min(feed.heldAt, input.size());
    pollfd fds[2];
    int n = 0;
    fds[n++] = {master, POLLIN, 0};
    if (!inputDone && written < allowed) fds[n++] = {in, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 200))) < 0 && errno != EINTR)
      break;
    if (n == 2 && fds[1].revents) {
      size_t piece = allowed - written;
      if (feed.from == Input::kTerminal) piece = std::min<size_t>(piece, 1024);
      ssize_t w = write(in, input.data() + written, piece);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        if (feed.from == Input::kPipe) close(in);
        inputDone = true;
      }
    }
    if (fds[0].revents) {
      char buffer[65536];
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        raw.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // EIO: every holder of the terminal has closed it
      }
    }
  }
  if (!inputDone && feed.from == Input::kPipe) close(in);
  if (run.hung || !inputDone) {
    run.hung = true;
    kill(pid, SIGKILL);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.screen = withPlainNewlines(raw);
  return run;
}

// Rows of a 60 x 50 x 40 cube: `count` of them, spread by a simple
// generator, so that cells repeat and their measures are summed.
std::string spreadRows(int count) {
  std::string rows;
  rows.reserve(static_cast<size_t>(count) * 14);
  uint32_t state = 12345;
  for (int i = 0; i < count; i++) {
    state = state * 1103515245u + 12345u;
    uint32_t cell = (state >> 8) % (60 * 50 * 40);
    rows += std::to_string(cell / 2000) + " " + std::to_string(cell / 40 % 50) + " " + std::to_string(cell % 40) + " " +
            std::to_string(1 + i % 97) + "\n";
  }
  return rows;
}

// The same rows as a CSV whose header names the columns, the coordinates
// in the order opposite to the cube's: day,product,store,units.
std::string csvRows(int count) {
  std::string csv = "day,product,store,units\n";
  for (const std::string& line : testing_support::splitLines(spreadRows(count))) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t space; (space = line.find(' ', at)) != std::string::npos; at = space + 1)
      fields.push_back(line.substr(at, space - at));
    csv += fields[2] + "," + fields[1] + "," + fields[0] + "," + line.substr(at) + "\n";
  }
  return csv;
}

const std::vector<std::string> kShape{"build",       "--dims", "60,50,40",       "--chunks", "8,8,8",
                                      "--cell-size", "4",      "--on-duplicate", "sum"};

std::vector<std::string> buildArguments(const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = kShape;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// The value of summary line `name` in `text`, or "" when there is none.
std::string summaryValue(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return text.substr(at, text.find('\n', at) - at);
}

// Names in `folder` that a writer or a build leaves while it works.
std::vector<std::string> temporaryFiles(const std::string& folder) {
  std::vector<std::string> left;
  for (const std::string& name : listDirectory(folder))
    if (name.find(".tmp-") != std::string::npos) left.push_back(name);
  return left;
}

struct BuildCase {
  std::string name;
  std::string rows;  // written to in.txt unless the rows come on standard input
  std::vector<std::string> options;
  Input from = Input::kTerminal;
  bool onStandardInput = false;
};

// Builds `c` on a terminal into dir/cube.holap and, with no terminal, into
// dir/reference.holap, and checks what a person at the terminal relies on:
// the build succeeds, shows its progress, leaves no temporary file, and
// writes the very cube that the build without a terminal writes.
void checkBuildOnTerminal(const BuildCase& c, const std::string& heldUntil = "") {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string cube = dir.file("cube.holap");
  const std::string reference = dir.file("reference.holap");
  std::vector<std::string> onTerminal = c.options, plain = c.options;
  TerminalFeed feed;
  if (c.onStandardInput) {
    onTerminal.insert(onTerminal.end(), {"-", cube});
    plain.insert(plain.end(), {"-", reference});
    feed.from = c.from;
    feed.text = c.rows;
    if (!heldUntil.empty()) {
      feed.heldAt = c.rows.rfind('\n', c.rows.size() / 2) + 1;
      feed.until = heldUntil;
    }
  } else {
    writeFile(dir.file("in.txt"), c.rows);
    onTerminal.insert(onTerminal.end(), {dir.file("in.txt"), cube});
    plain.insert(plain.end(), {dir.file("in.txt"), reference});
  }
  ProcessResult without = runTool(buildArguments(plain), c.onStandardInput ? c.rows : "");
  ASSERT_EQ(without.exitStatus, 0) << without.err;
  EXPECT_EQ(without.err, "");  // no terminal, no progress

  TerminalRun run = runOnTerminal(buildArguments(onTerminal), feed);
  EXPECT_FALSE(run.hung) << run.screen.substr(0, 2000);
  ASSERT_EQ(run.exitStatus, 0) << run.screen.substr(0, 2000);
  const std::string cubeBytes = readFile(cube);
  EXPECT_FALSE(cubeBytes.empty());
  EXPECT_TRUE(cubeBytes == readFile(reference)) << "the cube built on a terminal differs";
  EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});

  // The progress line is redrawn in place, reading and then writing, and
  // ends before the summary, which matches the one without a terminal.
  EXPECT_NE(run.screen.find("\rholap build: reading: "), std::string::npos) << run.screen.substr(0, 2000);
  const std::string written = "\rholap build: writing " + cube + ": 100%\033[K\n";
  EXPECT_NE(run.screen.find(written), std::string::npos) << run.screen.substr(0, 2000);
  const std::string summary = run.screen.substr(std::min(run.screen.size(), run.screen.rfind(written) + 1));
  for (const char* line : {"rows read", "stored cells", "duplicates resolved", "file size"})
    EXPECT_EQ(summaryValue(summary, line), summaryValue("\n" + without.out, line)) << line;
  EXPECT_FALSE(summaryValue(summary, "rows read").empty());
}

class TerminalBuildTest : public testing_support::ToolTest {};

TEST_F(TerminalBuildTest, EachWayInBuildsTheSameCubeWithItsProgressShown) {
  const std::string rows = spreadRows(3000);
  const std::string csv = csvRows(3000);
  const std::vector<BuildCase> cases{
      {"a text file", rows, {}, Input::kTerminal, false},
      {"a CSV file",
       csv,
       {"--delimiter", ",", "--header", "--columns", "store,product,day,units"},
       Input::kTerminal,
       false},
      {"rows typed on the terminal", rows, {}, Input::kTerminal, true},
      {"rows through a pipe, progress on the terminal", rows, {}, Input::kPipe, true},
      {"a CSV through a pipe", csv, {"--delimiter", ",", "--header", "--columns", "3,2,1,4"}, Input::kPipe, true},
  };
  for (const BuildCase& c : cases) checkBuildOnTerminal(c);
}

// Enough rows that the build is well under way when progress is shown.
TEST_F(TerminalBuildTest, ALargeFileBuildsWithItsProgress) {
  checkBuildOnTerminal({"300000 rows in a file", spreadRows(300000), {}, Input::kTerminal, false});
}

// Half the rows come, then the pipe waits until the terminal shows the
// build's progress, which it can only show mid-build, and then the rest.
TEST_F(TerminalBuildTest, ProgressIsShownWhileStandardInputIsStillBeingRead) {
  checkBuildOnTerminal({"300000 rows through a pipe, held halfway", spreadRows(300000), {}, Input::kPipe, true},
                       "\rholap build: reading: ");
}

// A build by name shows each of its passes, from a file and through a
// pipe (which it copies first), and writes the cube it writes without a
// terminal.
TEST_F(TerminalBuildTest, ABuildByNameShowsItsPasses) {
  std::string csv = "region,product,month,units,revenue\n";
  uint32_t state = 21;
  for (int i = 0; i < 3000; i++) {
    state = state * 1103515245u + 12345u;
    csv += "\"R" + std::to_string(state >> 28) + "\",SKU-" + std::to_string((state >> 16) % 50) + ",2024-" +
           std::to_string(10 + (state >> 8) % 3) + "," + std::to_string(i % 7) + "," + std::to_string(i % 100) + ".5\n";
  }
  const std::vector<std::string> named{"--header",
                                       "--delimiter",
                                       ",",
                                       "--dims",
                                       "region,product,month:month",
                                       "--measures",
                                       "units:int32,revenue:decimal(1)",
                                       "--on-duplicate",
                                       "sum"};
  for (Input from : {Input::kTerminal, Input::kPipe}) {
    SCOPED_TRACE(from == Input::kPipe ? "through a pipe" : "from a file");
    TempDir dir;
    writeFile(dir.file("in.csv"), csv);
    const std::string input = from == Input::kPipe ? "-" : dir.file("in.csv");
    std::vector<std::string> onTerminal{"build", input, dir.file("cube.holap")};
    std::vector<std::string> plain{"build", input, dir.file("reference.holap")};
    onTerminal.insert(onTerminal.end(), named.begin(), named.end());
    plain.insert(plain.end(), named.begin(), named.end());
    ProcessResult without = runTool(plain, from == Input::kPipe ? csv : "");
    ASSERT_EQ(without.exitStatus, 0) << without.err;
    EXPECT_EQ(without.err, "");
    TerminalFeed feed;
    if (from == Input::kPipe) {
      feed.from = Input::kPipe;
      feed.text = csv;
    }
    TerminalRun run = runOnTerminal(onTerminal, feed);
    EXPECT_FALSE(run.hung);
    ASSERT_EQ(run.exitStatus, 0) << run.screen.substr(0, 2000);
    EXPECT_TRUE(readFile(dir.file("cube.holap")) == readFile(dir.file("reference.holap")));
    const size_t finding = run.screen.find("\rholap build: finding the dimensions:   0%\033[K");
    const size_t reading = run.screen.find("\rholap build: reading: ");
    const std::string written = "\rholap build: writing " + dir.file("cube.holap") + ": 100%\033[K\n";
    const size_t writing = run.screen.find(written);
    EXPECT_NE(finding, std::string::npos) << run.screen.substr(0, 2000);
    EXPECT_NE(reading, std::string::npos) << run.screen.substr(0, 2000);
    ASSERT_NE(writing, std::string::npos) << run.screen.substr(0, 2000);
    EXPECT_LT(finding, reading);
    EXPECT_LT(reading, writing);
    EXPECT_EQ(run.screen.substr(writing + written.size()), without.out.substr(0, without.out.find("peak memory")) +
                                                               run.screen.substr(run.screen.find("peak memory")));
  }
}

// The commands that only read a cube print on a terminal just what they
// print elsewhere, and wait for nothing (no pager, no prompt).
TEST_F(TerminalBuildTest, ReadingCommandsPrintTheSameOnATerminal) {
  TempDir dir;
  writeFile(dir.file("in.txt"), spreadRows(5000));
  ASSERT_EQ(runTool(buildArguments({dir.file("in.txt"), dir.file("cube.holap")})).exitStatus, 0);
  const std::string cube = dir.file("cube.holap");
  const std::vector<std::vector<std::string>> commands{
      {"info", cube},
      {"sum", cube},
      {"sum", "--box", "0:29,*,5", cube},
      {"sum", "--by", "0", cube},
      {"stats", "--box", "3,4,*", cube},
      {"check", cube},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    ProcessResult without = runTool(command);
    ASSERT_EQ(without.exitStatus, 0) << without.err;
    TerminalRun run = runOnTerminal(command);
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.screen, without.err + without.out);
  }
}

}  // namespace
