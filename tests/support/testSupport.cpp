/*
 * Gives tests temporary folders, whole-file access, captured library reports and child processes.
 * Both ways of running a program share one fork-and-exec helper that connects three pipes.
 * runProcess feeds all input and collects both outputs in a single poll loop, then reaps the
 * child. Coprocess instead keeps the pipes open between calls, so a test can alternate writes and
 * line reads before wait() or the destructor ends it.
 */
#include "testSupport.h"

#include "util/utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/holap-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::string command = "rm -rf '" + path_ + "'";
  if (system(command.c_str()) != 0) {
    // Nothing more to do in a destructor; the folder stays behind.
  }
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// True for folders as well, and false whenever stat fails, such as for a link whose target is
// gone.
bool fileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// Names come in the order readdir gives, which is not sorted. A folder that cannot be opened gives
// an empty list.
std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// The temporary file has no name to clean up and vanishes when closed. The echo stream is one
// shared setting, so a second live object would take over the reports.
CapturedReports::CapturedReports() : stream_(tmpfile()) { utilsSetEchoStream(stream_); }

CapturedReports::~CapturedReports() {
  // Detach before closing, or the library could write to a closed stream.
  utilsSetEchoStream(nullptr);
  fclose(stream_);
}

std::string CapturedReports::text() {
  fflush(stream_);
  std::string all;
  // Reads from the start each time, so repeated calls return earlier reports again. Reading to the
  // end leaves the position there, and later reports are appended.
  rewind(stream_);
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, stream_)) > 0) all.append(buffer, got);
  return all;
}

namespace {

// Starts `argv` with pipes for its three standard streams; the parent keeps
// in[1], out[0] and err[0]. A write to a program that ended is an error,
// not a signal.
pid_t startProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int in[2],
                   int out[2], int err[2]) {
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of in[1] above all: while it held that write end, its own
    // standard input would never end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // putenv keeps the pointer it gets, so each entry is copied; execve then replaces the whole
    // memory.
    for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // No PATH search takes place, so argv[0] must be a path to the program.
    execve(args[0], args.data(), environ);
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent, which
    // would print their content twice. 127 is the shell's status for a command not found.
    _exit(127);
  }
  // With out[1] or err[1] still open here, reads would never see the end of the child's output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Set after the fork and for the whole test process; a write to a closed pipe then fails with
  // EPIPE.
  signal(SIGPIPE, SIG_IGN);
  return pid;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& environment) {
  int in[2], out[2], err[2];
  pid_t pid = startProcess(argv, environment, in, out, err);

  ProcessResult result;
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of the whole input would wait for the child to read
    // it while the child waits for its output to be read.
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  // The set is rebuilt each round from the streams still open. Both outputs are drained together,
  // since a child blocked on one full pipe would never finish the other.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) break;
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w > 0) written += static_cast<size_t>(w);
        // Closing once all is written lets the child see the end of its input. On an error, such
        // as a child that stopped reading, the rest is dropped.
        if (w < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buffer, static_cast<size_t>(r));
      } else {
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 128 + 9 = 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Coprocess::Coprocess(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  pid_ = startProcess(argv, {}, in, out, err);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Coprocess::~Coprocess() {
  closeInput();
  // wait() sets pid_ to -1, so a child already reaped is not signalled again.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void Coprocess::write(const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t w = ::write(in_, text.data() + written, text.size() - written);
    if (w < 0 && errno == EINTR) continue;
    // Gives up silently; the test notices when the answer does not come.
    if (w <= 0) return;
    written += static_cast<size_t>(w);
  }
}

// One read may bring several lines: "a\nb" returns "a" and keeps "b" in pending_. The timeout
// applies to each poll, so a line arriving in pieces may take longer. Text without a final newline
// is not returned at the end of the output.
bool Coprocess::readLine(std::string& line, int timeoutMs) {
  for (;;) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    pollfd wait = {out_, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t got = read(out_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

void Coprocess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Input is closed first so that a program reading to its end can finish. Standard error is drained
// even when err is null, since a full pipe would keep the child from exiting.
int Coprocess::wait(std::string* err) {
  closeInput();
  char buffer[4096];
  ssize_t got;
  while ((got = read(err_, buffer, sizeof buffer)) > 0)
    if (err) err->append(buffer, static_cast<size_t>(got));
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult runTool(std::vector<std::string> arguments, const std::string& input) {
  arguments.insert(arguments.begin(), HOLAP_TOOL_PATH);
  return runProcess(arguments, input);
}

// "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but the last newline adds none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace testing_support
