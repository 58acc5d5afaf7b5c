// DuckDB as a peer store, in-process through its C API. The library
// (libduckdb.so, shipped by the npm package @duckdb/node-bindings-linux-x64,
// which scripts/bench.sh installs) comes without its C header, so the few
// functions used here are declared in duckdbPeer.cpp and looked up with
// dlopen at run time: the benchmarks build without DuckDB and leave it out
// of a run when the library is missing.
//
// One in-memory database per store; one table cells(d0, ..., v) of INTEGER
// columns, one row per stored (non-zero) cell, loaded once in row-major
// order through an appender.
#ifndef HOLAP_BENCH_DUCKDB_PEER_H
#define HOLAP_BENCH_DUCKDB_PEER_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "benchSupport.h"

namespace bench {

// The library's path: $HOLAP_DUCKDB_LIBRARY, else the one scripts/bench.sh
// installs (known to the build as HOLAP_DUCKDB_DEFAULT_LIBRARY).
std::string duckdbLibraryPath();

// Whether the library can be loaded; when not, *why says what failed.
bool duckdbAvailable(std::string* why);

// Count of rows, SUM(v), MIN(v), MAX(v); min and max are 0 for no rows.
struct DuckdbAggregate {
  int64_t count = 0;
  int64_t sum = 0;
  int64_t minimum = 0;
  int64_t maximum = 0;
};

class DuckdbStore {
 public:
  // Opens an in-memory database (fails when the library is missing).
  DuckdbStore();
  ~DuckdbStore();
  DuckdbStore(const DuckdbStore&) = delete;
  DuckdbStore& operator=(const DuckdbStore&) = delete;

  // Creates cells(d0, ..., v) and appends the dataset's stored cells.
  // Returns the seconds it took.
  double load(const Dataset& data);

  // SET threads = n; 0 restores the default (the machine's cores).
  void setThreads(int threads);
  int defaultThreads() const { return defaultThreads_; }

  // COUNT(*), SUM(v), MIN(v), MAX(v) over a box, bounds inclusive.
  DuckdbAggregate boxAggregate(const int32_t* low, const int32_t* high);
  // The same per value of d`dimension` over the box: element i for the
  // value low[dimension] + i (groups without rows are all zeros).
  std::vector<DuckdbAggregate> groupBy(int dimension, const int32_t* low, const int32_t* high);

  // Runs `sql` and returns its rows, every column read as a 64-bit integer
  // (NULL as 0). Fails on an error, naming the statement.
  std::vector<std::vector<int64_t>> query(const std::string& sql);
  // Runs a statement whose result is not wanted.
  void exec(const std::string& sql);

 private:
  std::string boxWhere(const int32_t* low, const int32_t* high) const;

  struct Handles;
  std::unique_ptr<Handles> handles_;
  int dimensions_ = 0;
  int defaultThreads_ = 0;
};

}  // namespace bench

#endif
