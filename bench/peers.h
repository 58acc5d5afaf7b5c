// The stores that holap is measured against, and the common way every store
// (holap's own queries included) answers a point query in the benchmarks.
#ifndef HOLAP_BENCH_PEERS_H
#define HOLAP_BENCH_PEERS_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "benchSupport.h"

struct sqlite3;
struct sqlite3_stmt;
struct HolapFileHeader;
typedef struct HolapCube HolapCube;

namespace bench {

// Something that answers point queries: reads the cells of queries
// begin .. end-1 of a query set into out[0 .. end-begin-1].
class PointPeer {
 public:
  virtual ~PointPeer() = default;
  virtual std::string name() const = 0;
  virtual void read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) = 0;
  // False for a peer that does the work of a query without producing the
  // cell (the floor).
  virtual bool returnsCells() const { return true; }
};

struct Measurement {
  std::string name;
  double nsPerQuery = 0;            // median over the repetitions
  std::vector<double> repetitions;  // ns per query of each repetition
  size_t queriesPerRepetition = 0;
};

// Checks that the peer returns the expected cell for every query of the set
// (fails with a message naming the peer, the coordinates and both values),
// then times it: `repetitions` runs of about `targetSeconds` each, median of
// the ns per query.
Measurement measure(PointPeer& peer, const QuerySet& queries, int repetitions, double targetSeconds);

// ---- SQLite 3 ----

// One table "cells" WITHOUT ROWID, the coordinates as its primary key and the
// cell as an integer column v; only stored cells have a row.
class SqliteStore {
 public:
  explicit SqliteStore(std::string path);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Creates the file and loads the dataset in one transaction through a
  // prepared insert, in primary-key order. Returns the seconds it took.
  double build(const Dataset& data);
  // Opens the built file with a page cache that holds all of it and reads it
  // once, so that the queries find every page cached.
  void openWarm();
  uint32_t get(const int32_t* coordinates);
  // SUM(v) and COUNT(*) over a box, bounds inclusive.
  void boxTotals(const int32_t* low, const int32_t* high, int64_t* sum, int64_t* count);
  int64_t fileBytes() const { return fileSize(path_); }
  const std::string& path() const { return path_; }

 private:
  void close();
  void exec(const char* sql);
  sqlite3_stmt* prepare(const std::string& sql);

  std::string path_;
  int dimensions_ = 0;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* point_ = nullptr;
  sqlite3_stmt* box_ = nullptr;
};

class SqlitePeer : public PointPeer {
 public:
  explicit SqlitePeer(SqliteStore& store) : store_(store) {}
  std::string name() const override { return "SQLite (prepared, warm cache)"; }
  void read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) override;

 private:
  SqliteStore& store_;
};

// ---- HDF5 ----

// One chunked dataset "cells" of unsigned 32-bit cells, with the cube's chunk
// extents; cells never written read as the fill value 0.
class Hdf5Store {
 public:
  explicit Hdf5Store(std::string path) : path_(std::move(path)) {}
  // Writes the dataset with one H5Dwrite. Returns the seconds it took.
  double build(const Dataset& data);
  int64_t fileBytes() const { return fileSize(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Single-element reads through a hyperslab selection on a dataset opened
// with the given chunk cache; `cacheBytes` 0 keeps HDF5's default cache.
class Hdf5Peer : public PointPeer {
 public:
  Hdf5Peer(const Hdf5Store& store, const Dataset& data, int64_t cacheBytes);
  ~Hdf5Peer() override;
  std::string name() const override;
  void read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) override;

 private:
  int64_t cacheBytes_;
  int dimensions_;
  int64_t file_ = -1, dataset_ = -1, fileSpace_ = -1, memorySpace_ = -1, access_ = -1;
};

// ---- The floor ----

// One pread of 4096 bytes per query, of the data page at which the search
// for the cell's chunk starts in the cube file: what any query that reads the
// file costs at least.
class PageReadFloor : public PointPeer {
 public:
  PageReadFloor(const std::string& path, const HolapFileHeader* header);
  ~PageReadFloor() override;
  std::string name() const override { return "floor: one pread of 4096 bytes"; }
  void read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) override;
  bool returnsCells() const override { return false; }

 private:
  int fd_ = -1;
  const HolapFileHeader* header_;
  const QuerySet* offsetsFor_ = nullptr;
  std::vector<int64_t> offsets_;
};

// ---- holap's value query ----

// getHOLAPValue through a header loaded by holapFileOpenReadOnly.
class ValueQueryPeer : public PointPeer {
 public:
  explicit ValueQueryPeer(const HolapFileHeader* header) : header_(header) {}
  std::string name() const override { return "holap getHOLAPValue (value query)"; }
  void read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) override;

 private:
  const HolapFileHeader* header_;
};

// ---- holap's fast read path ----

// holapCubeGetCell, one call per query.
class FastPointPeer : public PointPeer {
 public:
  explicit FastPointPeer(const HolapCube* cube) : cube_(cube) {}
  std::string name() const override { return "holap holapCubeGetCell (fast point)"; }
  void read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) override;

 private:
  const HolapCube* cube_;
};

// holapCubeGetCells, `batchSize` queries per call.
class BatchPeer : public PointPeer {
 public:
  BatchPeer(const HolapCube* cube, size_t batchSize) : cube_(cube), batchSize_(batchSize) {}
  std::string name() const override;
  void read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) override;

 private:
  const HolapCube* cube_;
  size_t batchSize_;
  std::vector<unsigned char> cells_;
  std::vector<int> statuses_;
};

}  // namespace bench

#endif
