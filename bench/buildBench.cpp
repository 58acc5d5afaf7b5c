// holap-build-bench: building cubes from text.
//
//   holap-build-bench [--repetitions N] [--skip-compare] [--skip-peak] [--huge]
//
// 1. Build time from a text file, against DuckDB's read_csv of the same file
//    into a table (explicit INTEGER columns), each at the default threads
//    and at one thread: the dense 256^3 cube (16.8M rows) and a 5%-sparse
//    512 x 512 x 64 cube. Medians of N runs (default 5). The build's time
//    includes syncing the cube file to disk; DuckDB's in-memory table is
//    never synced. Each side starts afresh: DuckDB's table of the run
//    before is dropped, and the cube of the run before removed, before the
//    clock starts (a build over an existing cube would time the file
//    system freeing the old one).
// 2. Peak resident memory of a build with default settings from a generated
//    stream of 10^7 and 2 x 10^8 rows (and of the latter with --memory 256M),
//    each build in a program of its own, which reports its own peak (VmHWM),
//    the runs it spilled and the time of its merge (from the end of the input).
// 3. With --huge: a 10^9-cell dense cube (a 4 GB file) from a generated
//    stream, within the default budget: time, peak memory, throughput.
//
// Files go to $HOLAP_BENCH_DIR, or /tmp.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "build/holapBuild.h"
#include "duckdbPeer.h"

namespace {

struct TextCube {
  std::string name;
  std::vector<int32_t> sizes;
  std::vector<int32_t> chunks;
  double density;  // share of the cells given a row
};

// Rows of `cube` in row-major order to `out`: every cell for a dense cube,
// else each cell with the cube's density, chosen by a fixed random sequence.
// Measures are 1 to 1000.
// Appends the decimal of `value` and `end` at `p`.
char* putNumber(char* p, uint32_t value, char end) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *p++ = digits[--n];
  *p++ = end;
  return p;
}

void writeRows(const TextCube& cube, FILE* out) {
  uint64_t cells = 1;
  for (int32_t size : cube.sizes) cells *= static_cast<uint64_t>(size);
  bench::Rng random(42);
  const uint64_t threshold = static_cast<uint64_t>(cube.density * 18446744073709551615.0);
  std::vector<int32_t> at(cube.sizes.size(), 0);
  std::vector<char> buffer(1 << 20);
  char* p = buffer.data();
  char* limit = buffer.data() + buffer.size() - 128;
  for (uint64_t cell = 0; cell < cells; cell++) {
    uint64_t draw = random.next();
    if (cube.density >= 1 || draw < threshold) {
      for (int32_t x : at) p = putNumber(p, static_cast<uint32_t>(x), ' ');
      p = putNumber(p, static_cast<uint32_t>(draw % 1000 + 1), '\n');
      if (p >= limit) {
        fwrite(buffer.data(), 1, static_cast<size_t>(p - buffer.data()), out);
        p = buffer.data();
      }
    }
    for (size_t d = at.size(); d-- > 0;) {
      if (++at[d] < cube.sizes[d]) break;
      at[d] = 0;
    }
  }
  fwrite(buffer.data(), 1, static_cast<size_t>(p - buffer.data()), out);
}

std::string writeRowsFile(const TextCube& cube, const std::string& folder) {
  std::string path = folder + "/" + cube.name + ".txt";
  FILE* out = fopen(path.c_str(), "w");
  if (!out) {
    perror(path.c_str());
    exit(1);
  }
  writeRows(cube, out);
  fclose(out);
  return path;
}

holap::BuildOptions optionsFor(const TextCube& cube, int threads) {
  holap::BuildOptions options;
  options.shape.dimensionSizes = cube.sizes;
  options.shape.chunkSizes = cube.chunks;
  options.shape.cellSize = 4;
  options.threads = threads;
  return options;
}

double buildSeconds(const TextCube& cube, const std::string& rows, const std::string& output, int threads) {
  unlink(output.c_str());
  int64_t start = bench::nowNs();
  holap::BuildResult result = holap::buildCubeFromRows(rows, output, optionsFor(cube, threads));
  double seconds = static_cast<double>(bench::nowNs() - start) / 1e9;
  if (result.outcome != holap::BuildOutcome::kBuilt) {
    fprintf(stderr, "build of %s failed: %s\n", cube.name.c_str(), result.message.c_str());
    exit(1);
  }
  return seconds;
}

double duckdbSeconds(bench::DuckdbStore& store, const TextCube& cube, const std::string& rows, int threads) {
  store.setThreads(threads);
  std::string columns;
  for (size_t d = 0; d < cube.sizes.size(); d++) columns += "'d" + std::to_string(d) + "': 'INTEGER', ";
  columns += "'v': 'INTEGER'";
  store.exec("DROP TABLE IF EXISTS cells");
  int64_t start = bench::nowNs();
  store.exec("CREATE TABLE cells AS SELECT * FROM read_csv('" + rows + "', delim = ' ', header = false, columns = {" +
             columns + "})");
  return static_cast<double>(bench::nowNs() - start) / 1e9;
}

void compareWithDuckdb(const TextCube& cube, const std::string& folder, int repetitions) {
  std::string rows = writeRowsFile(cube, folder);
  struct stat info {};
  stat(rows.c_str(), &info);
  std::string output = folder + "/" + cube.name + ".holap";
  std::string why;
  bool duckdb = bench::duckdbAvailable(&why);
  std::unique_ptr<bench::DuckdbStore> store;
  if (duckdb) store = std::make_unique<bench::DuckdbStore>();
  int cores = duckdb ? store->defaultThreads() : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  printf("%s: %.1f MiB of text\n", cube.name.c_str(), static_cast<double>(info.st_size) / (1 << 20));
  for (int threads : {0, 1}) {
    std::vector<double> holapTimes, duckdbTimes;
    for (int r = 0; r < repetitions; r++) {
      holapTimes.push_back(buildSeconds(cube, rows, output, threads));
      if (duckdb) duckdbTimes.push_back(duckdbSeconds(*store, cube, rows, threads));
    }
    double ours = bench::median(holapTimes);
    printf("  %2d threads: holap build %.3f s", threads ? threads : cores, ours);
    if (duckdb) {
      double theirs = bench::median(duckdbTimes);
      printf(", DuckDB read_csv %.3f s, ratio %.2f", theirs, ours / theirs);
    }
    printf("\n");
    fflush(stdout);
  }
  if (!duckdb) printf("  DuckDB left out: %s\n", why.c_str());
  unlink(rows.c_str());
  unlink(output.c_str());
}

// The build of a stream in a process of its own: holap-build-bench
// --stream-build OUTPUT MEMORY SIZE EXTENT SIZE EXTENT ... < rows
constexpr const char* kChildMode = "--stream-build";

int streamBuild(int argc, char** argv) {
  holap::BuildOptions options;
  options.shape.cellSize = 4;
  options.memoryBytes = strtoull(argv[3], nullptr, 10);
  for (int i = 4; i + 1 < argc; i += 2) {
    options.shape.dimensionSizes.push_back(atoi(argv[i]));
    options.shape.chunkSizes.push_back(atoi(argv[i + 1]));
  }
  int64_t writing = 0;
  options.onWriting = [&] { writing = bench::nowNs(); };
  holap::BuildResult result = holap::buildCubeFromRows("-", argv[2], options);
  if (result.outcome != holap::BuildOutcome::kBuilt) fprintf(stderr, "build failed: %s\n", result.message.c_str());
  double mergeSeconds = writing ? static_cast<double>(bench::nowNs() - writing) / 1e9 : 0;
  printf("%llu %.3f %llu\n", static_cast<unsigned long long>(result.peakMemoryBytes), mergeSeconds,
         static_cast<unsigned long long>(result.runsSpilled));
  return result.outcome == holap::BuildOutcome::kBuilt ? 0 : 1;
}

struct StreamRun {
  double seconds = 0;
  double mergeSeconds = 0;  // from the end of the input to the end of the build
  uint64_t peakBytes = 0;
  uint64_t runsSpilled = 0;
  bool ok = false;
};

// Builds `cube` from rows generated into a pipe, in a child process with
// default settings; the peak is the child's.
StreamRun buildFromStream(const TextCube& cube, const std::string& output, uint64_t memory) {
  int ends[2];
  if (pipe(ends) != 0) exit(1);
  int64_t start = bench::nowNs();
  pid_t generator = fork();
  if (generator == 0) {
    close(ends[0]);
    FILE* out = fdopen(ends[1], "w");
    setvbuf(out, nullptr, _IOFBF, 1 << 20);
    writeRows(cube, out);
    fclose(out);
    _exit(0);
  }
  close(ends[1]);
  // A fresh program, so that the peak is the build's own and not what a
  // fork would share of this process.
  int peak[2];
  if (pipe(peak) != 0) exit(1);
  pid_t builder = fork();
  if (builder == 0) {
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
    dup2(peak[1], STDOUT_FILENO);
    close(peak[0]);
    close(peak[1]);
    std::vector<std::string> arguments = {kChildMode, output, std::to_string(memory)};
    for (size_t d = 0; d < cube.sizes.size(); d++)
      arguments.insert(arguments.end(), {std::to_string(cube.sizes[d]), std::to_string(cube.chunks[d])});
    std::vector<char*> argv{const_cast<char*>("holap-build-bench")};
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(ends[0]);
  close(peak[1]);
  StreamRun run;
  char text[64] = {0};
  ssize_t got = read(peak[0], text, sizeof text - 1);
  close(peak[0]);
  int status = 0;
  waitpid(builder, &status, 0);
  run.seconds = static_cast<double>(bench::nowNs() - start) / 1e9;
  waitpid(generator, nullptr, 0);
  unsigned long long peakBytes = 0, runsSpilled = 0;
  if (got > 0) sscanf(text, "%llu %lf %llu", &peakBytes, &run.mergeSeconds, &runsSpilled);
  run.peakBytes = peakBytes;
  run.runsSpilled = runsSpilled;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  unlink(output.c_str());
  return run;
}

void reportStream(const TextCube& cube, uint64_t rows, uint64_t memory = 0) {
  std::string folder = getenv("HOLAP_BENCH_DIR") ? getenv("HOLAP_BENCH_DIR") : "/tmp";
  StreamRun run = buildFromStream(cube, folder + "/" + cube.name + ".holap", memory);
  std::string budget = memory ? std::to_string(memory >> 20) + " MiB" : "default";
  printf(
      "%s: %llu rows from a stream, --memory %s: %s in %.1f s (merge %.1f s, %llu runs spilled), peak memory %.1f "
      "MiB, %.2f million rows/s\n",
      cube.name.c_str(), static_cast<unsigned long long>(rows), budget.c_str(), run.ok ? "built" : "FAILED",
      run.seconds, run.mergeSeconds, static_cast<unsigned long long>(run.runsSpilled),
      static_cast<double>(run.peakBytes) / (1 << 20), static_cast<double>(rows) / run.seconds / 1e6);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == kChildMode) return streamBuild(argc, argv);
  int repetitions = 5;
  bool peak = true;
  bool huge = false;
  bool compare = true;
  for (int i = 1; i < argc; i++) {
    std::string argument = argv[i];
    if (argument == "--repetitions" && i + 1 < argc) {
      repetitions = atoi(argv[++i]);
    } else if (argument == "--skip-peak") {
      peak = false;
    } else if (argument == "--huge") {
      huge = true;
    } else if (argument == "--skip-compare") {
      compare = false;
    } else {
      fprintf(stderr, "usage: holap-build-bench [--repetitions N] [--skip-compare] [--skip-peak] [--huge]\n");
      return 2;
    }
  }
  printf("default memory budget: %.0f MiB\n", static_cast<double>(holap::defaultBuildMemory()) / (1 << 20));
  bench::TempDir folder;
  if (compare) {
    compareWithDuckdb({"dense-256x256x256", {256, 256, 256}, {32, 32, 32}, 1.0}, folder.path(), repetitions);
    compareWithDuckdb({"sparse-512x512x64", {512, 512, 64}, {32, 32, 16}, 0.05}, folder.path(), repetitions);
  }
  if (peak) {
    reportStream({"dense-1000x1000x10", {1000, 1000, 10}, {32, 32, 10}, 1.0}, 10000000);
    reportStream({"dense-1000x1000x200", {1000, 1000, 200}, {32, 32, 32}, 1.0}, 200000000);
    reportStream({"dense-1000x1000x200", {1000, 1000, 200}, {32, 32, 32}, 1.0}, 200000000, uint64_t{256} << 20);
  }
  if (huge) reportStream({"dense-1000x1000x1000", {1000, 1000, 1000}, {32, 32, 32}, 1.0}, 1000000000);
  return 0;
}
