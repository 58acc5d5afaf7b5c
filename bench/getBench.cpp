// holap-get-bench: `holap get` on a million tuples read from a file, timed as
// a whole process (spawn, exec, wall time), beside DuckDB joining the same
// tuples against its table in-process, on the dense and the sparse cube of
// holap-box. DuckDB runs in three ways and its best counts: the tuples loaded
// into a table beforehand (untimed) and joined; the tuple file read by
// read_csv inside the joining query; and that query written to a file by
// COPY, the whole job as holap does it. Beside them the same tuples asked
// in-process, of holapCubeGetCells on one thread and of
// holapCubeGetCellsThreaded at its default threads, against DuckDB's join of
// the tuples in a table at its own default threads; a third cube, 256^3 at
// 0.1% in its default chunks, is asked only that way. Every answer is
// checked against the dataset, or the run aborts.
//
//   holap-get-bench [--repetitions 5] [--seed 42] [--tuples 1000000]
//                   [--dense 256] [--sparse 512] [--sparse-depth 64]
//                   [--fill 0.05] [--chunk 16] [--lookup 256]
//                   [--lookup-fill 0.001]
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "benchCubeFile.h"
#include "benchSupport.h"
#include "duckdbPeer.h"
#include "holap/cube.h"
#include "holap/status.h"
#include "holap/writer.h"

using namespace bench;

namespace {

struct Options {
  int repetitions;
  uint64_t seed;
  size_t tuples;
};

std::vector<char> readWhole(const std::string& path) {
  std::vector<char> bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) fail("cannot open " + path);
  char buffer[1 << 16];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  fclose(file);
  return bytes;
}

// Writes the queries as "d0,d1,d2" lines.
void writeTuples(const QuerySet& queries, const std::string& path) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) fail("cannot write " + path);
  for (size_t q = 0; q < queries.size(); q++) {
    const int32_t* at = queries.coordinates.data() + q * queries.numDimensions;
    for (int d = 0; d < queries.numDimensions; d++) fprintf(file, d ? ",%d" : "%d", at[d]);
    fputc('\n', file);
  }
  if (fclose(file) != 0) fail("cannot write " + path);
}

// Runs `tool get cube < in > out` and waits for it; fails unless it exits 0.
// Started by posix_spawn rather than fork: a fork copies the page tables of
// this process, hundreds of MiB of datasets by the sparse run (some 65 us a
// MiB on the test machine), a cost of the bench rather than of holap get,
// which a shell starts from a small process.
void runGet(const std::string& tool, const std::string& cube, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>("get"), const_cast<char*>(cube.c_str()),
                             nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, tool.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) fail("cannot start " + tool + ": " + strerror(spawned));
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(tool + " get " + cube + " failed (status " + std::to_string(status) + ")");
}

// holap's output: one value a line, in the order of the tuples.
void checkHolapOutput(const std::string& path, const QuerySet& queries) {
  std::vector<char> text = readWhole(path);
  text.push_back('\0');
  const char* at = text.data();
  for (size_t q = 0; q < queries.size(); q++) {
    char* end = nullptr;
    long long value = strtoll(at, &end, 10);
    if (end == at || *end != '\n') fail("holap get: line " + std::to_string(q + 1) + " is not a value");
    if (value != static_cast<int32_t>(queries.expected[q]))
      fail("holap get: tuple " + std::to_string(q + 1) + " gives " + std::to_string(value) + ", the data holds " +
           std::to_string(static_cast<int32_t>(queries.expected[q])));
    at = end + 1;
  }
  if (*at != '\0') fail("holap get: more lines than tuples");
}

// The join gives (d0, d1, d2, v) for each tuple at a stored cell, in any
// order: every row must hold the data's value, and there must be as many
// rows as tuples at stored cells.
void checkJoinRows(const std::vector<std::vector<int64_t>>& rows, const Dataset& data, size_t expectedRows,
                   const std::string& way) {
  if (rows.size() != expectedRows)
    fail("DuckDB " + way + " gives " + std::to_string(rows.size()) + " rows, where " + std::to_string(expectedRows) +
         " tuples are at stored cells");
  int32_t at[3];
  for (const auto& row : rows) {
    for (int d = 0; d < 3; d++) at[d] = static_cast<int32_t>(row[d]);
    if (row[3] != static_cast<int32_t>(data.at(at))) fail("DuckDB " + way + " gives a wrong value");
  }
}

void checkCopyOutput(const std::string& path, const Dataset& data, size_t expectedRows) {
  std::vector<char> text = readWhole(path);
  text.push_back('\0');
  std::vector<std::vector<int64_t>> rows;
  const char* at = text.data();
  while (*at) {
    std::vector<int64_t> row;
    for (int c = 0; c < 4; c++) {
      char* end = nullptr;
      row.push_back(strtoll(at, &end, 10));
      if (end == at) fail("DuckDB COPY: a line is not four integers");
      at = *end ? end + 1 : end;
    }
    rows.push_back(std::move(row));
  }
  checkJoinRows(rows, data, expectedRows, "COPY");
}

struct Result {
  std::string name;
  double holap = 0, best = 0;
  std::string bestWay;
  double oneThread = 0, threaded = 0, joinInTable = 0;  // in-process
};

// The tuples asked of the cube in-process in one batch: `threads` < 0 for
// holapCubeGetCells, else holapCubeGetCellsThreaded with that count. The
// median time; every answer checked.
double timeInProcess(const std::string& path, const QuerySet& queries, int threads, int repetitions) {
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != HOLAP_STATUS_OK) fail("holapCubeOpen failed");
  const int64_t count = static_cast<int64_t>(queries.size());
  std::vector<int32_t> cells(queries.size());
  std::vector<int> statuses(queries.size());
  auto run = [&] {
    int status = threads < 0 ? holapCubeGetCells(cube, count, queries.coordinates.data(), cells.data(), statuses.data())
                             : holapCubeGetCellsThreaded(cube, count, queries.coordinates.data(), cells.data(),
                                                         statuses.data(), threads);
    if (status != HOLAP_STATUS_OK) fail("the in-process batch failed");
  };
  run();
  for (size_t q = 0; q < queries.size(); q++)
    if (cells[q] != static_cast<int32_t>(queries.expected[q]))
      fail("in-process batch: tuple " + std::to_string(q + 1) + " gives a wrong value");
  const double seconds = timeMedian(repetitions, run);
  holapCubeClose(cube);
  return seconds;
}

Result runDataset(const Dataset& data, double storedShare, const Options& options, const std::string& tool,
                  bool wholeProcess = true) {
  printf("\n== %s cube: %s, %s cells stored\n\n", data.name.c_str(), data.shape.describe().c_str(),
         formatCount(static_cast<double>(data.stored)).c_str());
  fflush(stdout);
  TempDir folder;
  const std::string cube = folder.file(data.name + ".holap");
  const std::string tuples = folder.file("tuples.csv");
  const std::string out = folder.file("values.txt");
  const std::string copied = folder.file("joined.csv");
  buildHolapCube(data, cube);
  QuerySet queries = makeQueries(data, options.tuples, storedShare, options.seed);
  writeTuples(queries, tuples);
  size_t atStored = 0;
  for (uint32_t value : queries.expected) atStored += value != 0;
  warmPageCache(cube);
  warmPageCache(tuples);

  Result result;
  result.name = data.name;
  if (wholeProcess) {
    runGet(tool, cube, tuples, out);
    checkHolapOutput(out, queries);
    result.holap = timeMedian(options.repetitions, [&] { runGet(tool, cube, tuples, out); });
  }
  result.oneThread = timeInProcess(cube, queries, -1, options.repetitions);
  result.threaded = timeInProcess(cube, queries, 0, options.repetitions);

  std::string why;
  Table table({"way", "median", "holap / this"});
  if (wholeProcess) table.add({"holap get (whole process)", formatFixed(result.holap * 1e3, 1) + " ms", "1.00"});
  table.add({"holapCubeGetCells in-process, 1 thread", formatFixed(result.oneThread * 1e3, 1) + " ms",
             wholeProcess ? formatFixed(result.holap / result.oneThread, 3) : ""});
  table.add({"holapCubeGetCellsThreaded in-process, default threads", formatFixed(result.threaded * 1e3, 1) + " ms",
             wholeProcess ? formatFixed(result.holap / result.threaded, 3) : ""});
  if (!duckdbAvailable(&why)) {
    printf("DuckDB left out: %s\n", why.c_str());
    table.print();
    return result;
  }
  DuckdbStore duckdb;
  duckdb.load(data);
  const std::string csv =
      "read_csv('" + tuples + "', header = false, columns = {'d0': 'INTEGER', 'd1': 'INTEGER', 'd2': 'INTEGER'})";
  duckdb.exec("CREATE TABLE tuples AS SELECT * FROM " + csv);
  const std::string select = "SELECT d0, d1, d2, v FROM ";
  struct Way {
    std::string name;
    std::function<void()> run;
  };
  std::vector<std::vector<int64_t>> rows;
  std::vector<Way> ways = {
      {"DuckDB join, tuples in a table", [&] { rows = duckdb.query(select + "tuples JOIN cells USING (d0, d1, d2)"); }},
      {"DuckDB join, read_csv in the query",
       [&] { rows = duckdb.query(select + csv + " JOIN cells USING (d0, d1, d2)"); }},
      {"DuckDB COPY (read_csv join) TO a file",
       [&] {
         duckdb.exec("COPY (" + select + csv + " JOIN cells USING (d0, d1, d2)) TO '" + copied + "' (HEADER false)");
       }},
  };
  result.best = 0;
  if (!wholeProcess) ways.resize(1);
  for (size_t w = 0; w < ways.size(); w++) {
    ways[w].run();
    if (w < 2)
      checkJoinRows(rows, data, atStored, ways[w].name);
    else
      checkCopyOutput(copied, data, atStored);
    rows.clear();
    double seconds = timeMedian(options.repetitions, ways[w].run);
    if (w == 0) result.joinInTable = seconds;
    table.add({ways[w].name, formatFixed(seconds * 1e3, 1) + " ms",
               wholeProcess ? formatFixed(result.holap / seconds, 3) : ""});
    if (result.best == 0 || seconds < result.best) {
      result.best = seconds;
      result.bestWay = ways[w].name;
    }
  }
  table.print();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags(argc, argv);
  Options options;
  options.repetitions = static_cast<int>(flags.integer("repetitions", 5));
  options.tuples = static_cast<size_t>(flags.integer("tuples", 1000000));
  const ComparisonCubes cubes = comparisonCubes(flags);
  options.seed = cubes.seed;
  const std::string tool = HOLAP_TOOL_PATH;

  printf("holap-get-bench: %zu tuples from a file, holap get as a whole process, DuckDB in-process, median of %d\n",
         options.tuples, options.repetitions);
  std::vector<Result> results;
  results.push_back(runDataset(makeDenseDataset("dense", cubes.dense, cubes.seed), 0.0, options, tool));
  results.push_back(runDataset(makeSparseDataset("sparse", cubes.sparse, cubes.fill, cubes.seed), 0.5, options, tool));
  CubeShape lookup;
  const int32_t lookupSize = static_cast<int32_t>(flags.integer("lookup", 256));
  lookup.sizes = {lookupSize, lookupSize, lookupSize};
  lookup.chunks.resize(3);
  lookup.cellSize = 4;
  if (holapDefaultChunks(3, lookup.sizes.data(), 4, lookup.chunks.data()) != HOLAP_STATUS_OK)
    fail("holapDefaultChunks failed");
  results.push_back(runDataset(makeSparseDataset("lookup", lookup, flags.real("lookup-fill", 0.001), cubes.seed), 0.5,
                               options, tool, false));

  printf("\n== Target: holap get at most 1/5 of DuckDB's best way\n\n");
  Table table({"cube", "holap get", "DuckDB best", "best way", "holap / DuckDB", "met"});
  for (const Result& r : results) {
    if (r.best == 0 || r.holap == 0) continue;
    double ratio = r.holap / r.best;
    table.add({r.name, formatFixed(r.holap * 1e3, 1) + " ms", formatFixed(r.best * 1e3, 1) + " ms", r.bestWay,
               formatFixed(ratio, 3), ratio <= 0.2 ? "yes" : "NO"});
  }
  table.print();

  printf(
      "\n== Target: in-process lookups at default threads at most 1/3 of DuckDB's join of the tuples in a table\n\n");
  Table inProcess({"cube", "1 thread", "default threads", "DuckDB join", "threaded / DuckDB", "met"});
  for (const Result& r : results) {
    if (r.joinInTable == 0) continue;
    double ratio = r.threaded / r.joinInTable;
    inProcess.add({r.name, formatFixed(r.oneThread * 1e3, 2) + " ms", formatFixed(r.threaded * 1e3, 2) + " ms",
                   formatFixed(r.joinInTable * 1e3, 2) + " ms", formatFixed(ratio, 3),
                   ratio <= 1.0 / 3 ? "yes" : "NO"});
  }
  inProcess.print();
  return 0;
}
