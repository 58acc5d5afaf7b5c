/*
 * Times stores on the same set of point queries, after checking their answers against the expected
 * cells. The SQLite and HDF5 stores are built from a dataset first, and peers then wrap a store, a
 * file or an open cube behind one read call. That call fills the output from index 0 whatever
 * query the range begins at, which the checking code relies on. SqliteStore has an order of use:
 * build on the same object, then openWarm, then the queries, because build sets the dimension
 * count and leaves the database closed.
 */
#include "peers.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "read/holapFastRead.h"
#include "util/utils.h"

namespace bench {

// ---- Timing ----

namespace {

std::string describeCoordinates(const QuerySet& queries, size_t i) {
  std::string text = "(";
  for (int d = 0; d < queries.numDimensions; d++) {
    if (d) text += ", ";
    text += std::to_string(queries.at(i)[d]);
  }
  return text + ")";
}

// Query i is compared with out[i - begin], so the buffer must come from a read of the same range.
// The first mismatch is the one reported.
void checkCells(const PointPeer& peer, const QuerySet& queries, size_t begin, size_t end, const uint32_t* out) {
  for (size_t i = begin; i < end; i++) {
    if (out[i - begin] == queries.expected[i]) continue;
    fail(peer.name() + " returns " + std::to_string(out[i - begin]) + " at " + describeCoordinates(queries, i) +
         " where the data holds " + std::to_string(queries.expected[i]));
  }
}

}  // namespace

Measurement measure(PointPeer& peer, const QuerySet& queries, int repetitions, double targetSeconds) {
  Measurement result;
  result.name = peer.name();
  const size_t total = queries.size();
  std::vector<uint32_t> out(total);

  // The checking pass doubles as the warm-up and the calibration.
  int64_t start = nowNs();
  peer.read(queries, 0, total, out.data());
  double checkSeconds = (nowNs() - start) / 1e9;
  if (peer.returnsCells()) checkCells(peer, queries, 0, total, out.data());

  // Short peers go over the whole set several times, slow ones over a prefix.
  size_t count = total;
  int passes = 1;
  // A fast peer repeats the whole set: with a target of 1 s and a checking pass of 0.3 s,
  // ceil(3.33) gives 4 passes. The floor of 1e-6 s keeps a pass too short for the clock from
  // dividing by zero.
  if (checkSeconds < targetSeconds) {
    passes = static_cast<int>(std::ceil(targetSeconds / std::max(checkSeconds, 1e-6)));
  } else {
    // A slow peer gets a share of the set: 100000 queries checked in 4 s against a target of 1 s
    // leave 25000. At least 2000 queries are kept, or the whole set if it is smaller, so a very
    // slow peer may run past the target.
    count = std::max<size_t>(std::min<size_t>(2000, total), static_cast<size_t>(total * targetSeconds / checkSeconds));
  }
  result.queriesPerRepetition = count * passes;
  for (int r = 0; r < repetitions; r++) {
    start = nowNs();
    for (int p = 0; p < passes; p++) peer.read(queries, 0, count, out.data());
    double elapsed = static_cast<double>(nowNs() - start);
    result.repetitions.push_back(elapsed / static_cast<double>(result.queriesPerRepetition));
    // Runs after the clock has been read, so checking costs no measured time. Each pass overwrites
    // the buffer, so this sees the answers of the last one.
    if (peer.returnsCells()) checkCells(peer, queries, 0, count, out.data());
  }
  result.nsPerQuery = median(result.repetitions);
  return result;
}

// ---- SQLite 3 ----

namespace {

std::string columnName(int d) { return "d" + std::to_string(d); }

}  // namespace

SqliteStore::SqliteStore(std::string path) : path_(std::move(path)) {}

SqliteStore::~SqliteStore() { close(); }

// Statements go before the connection, since sqlite3_close refuses to close while any is
// unfinalized. Finalizing null does nothing and the pointers are reset, so calling this twice, or
// before anything was opened, is harmless.
void SqliteStore::close() {
  sqlite3_finalize(point_);
  sqlite3_finalize(box_);
  point_ = box_ = nullptr;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void SqliteStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The text belongs to SQLite, so it is copied into the message before sqlite3_free releases
    // it.
    std::string message = std::string("SQLite: ") + sql + ": " + (error ? error : "?");
    sqlite3_free(error);
    fail(message);
  }
}

// The caller owns the statement and must finalize it: build does so for its insert, close for
// point_ and box_.
sqlite3_stmt* SqliteStore::prepare(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    fail("SQLite: cannot prepare " + sql + ": " + sqlite3_errmsg(db_));
  return statement;
}

double SqliteStore::build(const Dataset& data) {
  close();
  unlink(path_.c_str());
  dimensions_ = data.shape.numDimensions();
  int64_t start = nowNs();
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) fail("SQLite: cannot create " + path_);
  // Tuned for a bulk load: no journal, no syncs, a cache that holds the table.
  exec("PRAGMA journal_mode=OFF");
  exec("PRAGMA synchronous=OFF");
  // A negative cache_size counts KiB instead of pages, so this allows about 4 GB.
  exec("PRAGMA cache_size=-4000000");
  // For two dimensions the pieces become "d0 INTEGER NOT NULL, d1 INTEGER NOT NULL, ", "d0, d1"
  // and "?, ?, ". The trailing commas are completed by the column v and its own placeholder.
  std::string columns, key, placeholders;
  for (int d = 0; d < dimensions_; d++) {
    columns += columnName(d) + " INTEGER NOT NULL, ";
    key += (d ? ", " : "") + columnName(d);
    placeholders += "?, ";
  }
  exec(("CREATE TABLE cells (" + columns + "v INTEGER NOT NULL, PRIMARY KEY (" + key + ")) WITHOUT ROWID").c_str());
  exec("BEGIN");
  sqlite3_stmt* insert = prepare("INSERT INTO cells VALUES (" + placeholders + "?)");
  std::vector<int32_t> coordinates(dimensions_);
  for (size_t i = 0; i < data.cells.size(); i++) {
    // Zero cells get no row; get answers 0 when it finds none, so both sides still agree.
    if (!data.cells[i]) continue;
    data.coordinatesOf(static_cast<int64_t>(i), coordinates.data());
    for (int d = 0; d < dimensions_; d++) sqlite3_bind_int(insert, d + 1, coordinates[d]);
    // Bound as 64 bits because a cell is unsigned: a value above 2147483647 would turn negative as
    // a 32-bit int.
    sqlite3_bind_int64(insert, dimensions_ + 1, data.cells[i]);
    if (sqlite3_step(insert) != SQLITE_DONE) fail(std::string("SQLite insert: ") + sqlite3_errmsg(db_));
    // A stepped statement must be reset before it can take new bindings.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec("COMMIT");
  // Closing comes before the clock is read, so its cost counts as part of the build.
  close();
  return (nowNs() - start) / 1e9;
}

void SqliteStore::openWarm() {
  close();
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("SQLite: cannot open " + path_);
  // Tuned for reading: the lock is taken once and kept (otherwise every
  // query locks, checks the file for changes and unlocks, some 10 µs), and
  // the whole file fits SQLite's own page cache (the figure is KiB).
  exec("PRAGMA locking_mode=EXCLUSIVE");
  // Twice the file size plus 1 MiB: a file of 10240 KiB gets a cache of 21504 KiB.
  std::string cache = "PRAGMA cache_size=-" + std::to_string(fileBytes() / 1024 * 2 + 1024);
  exec(cache.c_str());
  std::string where, boxWhere;
  for (int d = 0; d < dimensions_; d++) {
    where += (d ? " AND " : "") + columnName(d) + " = ?";
    // Each dimension takes two parameters, low then high. boxTotals depends on this order when it
    // binds dimension d at 2d + 1 and 2d + 2, counting from 1.
    boxWhere += (d ? " AND " : "") + columnName(d) + " BETWEEN ? AND ?";
  }
  point_ = prepare("SELECT v FROM cells WHERE " + where);
  box_ = prepare("SELECT SUM(v), COUNT(*) FROM cells WHERE " + boxWhere);
  // A full scan brings every page of the table into the cache.
  exec("SELECT SUM(v), COUNT(*) FROM cells");
}

uint32_t SqliteStore::get(const int32_t* coordinates) {
  for (int d = 0; d < dimensions_; d++) sqlite3_bind_int(point_, d + 1, coordinates[d]);
  uint32_t value = 0;
  // SQLITE_ROW brings the cell, while SQLITE_DONE means that no row has these coordinates and
  // leaves the value at 0. Other statuses are errors.
  int status = sqlite3_step(point_);
  if (status == SQLITE_ROW)
    value = static_cast<uint32_t>(sqlite3_column_int64(point_, 0));
  else if (status != SQLITE_DONE)
    fail(std::string("SQLite point query: ") + sqlite3_errmsg(db_));
  sqlite3_reset(point_);
  return value;
}

void SqliteStore::boxTotals(const int32_t* low, const int32_t* high, int64_t* sum, int64_t* count) {
  for (int d = 0; d < dimensions_; d++) {
    sqlite3_bind_int(box_, 2 * d + 1, low[d]);
    sqlite3_bind_int(box_, 2 * d + 2, high[d]);
  }
  // An aggregate without GROUP BY yields one row even for a box with no stored cells. SUM is then
  // NULL, which sqlite3_column_int64 reads as 0.
  if (sqlite3_step(box_) != SQLITE_ROW) fail(std::string("SQLite box query: ") + sqlite3_errmsg(db_));
  *sum = sqlite3_column_int64(box_, 0);
  *count = sqlite3_column_int64(box_, 1);
  sqlite3_reset(box_);
}

void SqlitePeer::read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) {
  for (size_t i = begin; i < end; i++) out[i - begin] = store_.get(queries.at(i));
}

// ---- HDF5 ----

namespace {

// HDF5 signals failure by a negative value for identifiers and status codes alike, so one 64-bit
// parameter serves both.
void checkHdf5(int64_t result, const char* what) {
  if (result < 0) fail(std::string("HDF5: ") + what + " failed");
}

}  // namespace

double Hdf5Store::build(const Dataset& data) {
  unlink(path_.c_str());
  const int rank = data.shape.numDimensions();
  std::vector<hsize_t> sizes(data.shape.sizes.begin(), data.shape.sizes.end());
  std::vector<hsize_t> chunks(data.shape.chunks.begin(), data.shape.chunks.end());
  int64_t start = nowNs();
  hid_t file = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  checkHdf5(file, "H5Fcreate");
  hid_t space = H5Screate_simple(rank, sizes.data(), nullptr);
  hid_t create = H5Pcreate(H5P_DATASET_CREATE);
  checkHdf5(H5Pset_chunk(create, rank, chunks.data()), "H5Pset_chunk");
  uint32_t zero = 0;
  checkHdf5(H5Pset_fill_value(create, H5T_NATIVE_UINT32, &zero), "H5Pset_fill_value");
  hid_t dataset = H5Dcreate2(file, "cells", H5T_STD_U32LE, space, H5P_DEFAULT, create, H5P_DEFAULT);
  checkHdf5(dataset, "H5Dcreate2");
  // H5S_ALL on both sides writes the full extent from memory, zeros included, so the cells must
  // lie in row-major order with the last dimension varying fastest.
  checkHdf5(H5Dwrite(dataset, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.cells.data()), "H5Dwrite");
  H5Dclose(dataset);
  H5Pclose(create);
  H5Sclose(space);
  // The file closes after the objects opened in it. The result is checked because buffered data
  // may reach the file only now, so a write error can first show here.
  checkHdf5(H5Fclose(file), "H5Fclose");
  return (nowNs() - start) / 1e9;
}

Hdf5Peer::Hdf5Peer(const Hdf5Store& store, const Dataset& data, int64_t cacheBytes)
    : cacheBytes_(cacheBytes), dimensions_(data.shape.numDimensions()) {
  file_ = H5Fopen(store.path().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  checkHdf5(file_, "H5Fopen");
  access_ = H5Pcreate(H5P_DATASET_ACCESS);
  if (cacheBytes_ > 0) {
    // A hash table of some ten slots per chunk, so that chunks seldom evict
    // each other by collision; a prime count spreads them best.
    size_t slots = static_cast<size_t>(data.shape.chunkCount()) * 10 + 1;
    // Trial division up to the square root is enough for counts of this size. With 100 chunks the
    // search starts at 1001 = 7 x 11 x 13 and stops at 1009.
    auto isPrime = [](size_t n) {
      for (size_t f = 2; f * f <= n; f++)
        if (n % f == 0) return false;
      return true;
    };
    while (!isPrime(slots)) slots++;
    // The last argument, 1.0, makes the cache evict fully read chunks first when it needs room.
    checkHdf5(H5Pset_chunk_cache(access_, slots, static_cast<size_t>(cacheBytes_), 1.0), "H5Pset_chunk_cache");
  }
  dataset_ = H5Dopen2(file_, "cells", access_);
  checkHdf5(dataset_, "H5Dopen2");
  fileSpace_ = H5Dget_space(dataset_);
  hsize_t one = 1;
  // One element in memory, matching the single cell that read selects in the file.
  memorySpace_ = H5Screate_simple(1, &one, nullptr);
}

Hdf5Peer::~Hdf5Peer() {
  H5Sclose(memorySpace_);
  H5Sclose(fileSpace_);
  H5Dclose(dataset_);
  H5Pclose(access_);
  H5Fclose(file_);
}

std::string Hdf5Peer::name() const {
  return cacheBytes_ > 0 ? "HDF5 (chunk cache holds the data)" : "HDF5 (default chunk cache)";
}

void Hdf5Peer::read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) {
  hsize_t start[MAX_DIMENSIONS];
  hsize_t count[MAX_DIMENSIONS];
  for (int d = 0; d < dimensions_; d++) count[d] = 1;
  for (size_t i = begin; i < end; i++) {
    const int32_t* coordinates = queries.at(i);
    for (int d = 0; d < dimensions_; d++) start[d] = static_cast<hsize_t>(coordinates[d]);
    // H5S_SELECT_SET replaces the previous selection, which lets one file space serve all the
    // queries. As the selection is state of this peer, two threads must not read through the same
    // peer at once.
    if (H5Sselect_hyperslab(fileSpace_, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(dataset_, H5T_NATIVE_UINT32, memorySpace_, fileSpace_, H5P_DEFAULT, &out[i - begin]) < 0)
      fail("HDF5: a single-element read failed");
  }
}

// ---- The floor ----

PageReadFloor::PageReadFloor(const std::string& path, const HolapFileHeader* header) : header_(header) {
  fd_ = open(path.c_str(), O_RDONLY);
  if (fd_ < 0) fail("cannot open " + path);
}

PageReadFloor::~PageReadFloor() {
  if (fd_ >= 0) ::close(fd_);
}

void PageReadFloor::read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) {
  // The page of each query is found once, outside the timed reads.
  if (offsetsFor_ != &queries) {
    offsets_.resize(queries.size());
    for (size_t i = 0; i < queries.size(); i++) {
      int32_t chunk = findChunkNumber(header_, queries.at(i));
      int32_t page = findPageNumber(header_, static_cast<uint32_t>(chunk));
      // Data pages are counted from 0 after the first page of the file, so page 0 starts at
      // HOLAP_PAGE_SIZE and page 3 at four times that.
      offsets_[i] = (static_cast<int64_t>(page) + 1) * HOLAP_PAGE_SIZE;
    }
    offsetsFor_ = &queries;
  }
  alignas(64) unsigned char page[HOLAP_PAGE_SIZE];
  for (size_t i = begin; i < end; i++) {
    if (pread(fd_, page, HOLAP_PAGE_SIZE, offsets_[i]) != HOLAP_PAGE_SIZE) fail("floor: short pread");
    // Stores some byte of the page so that the read has a visible result. It is not the cell's
    // value, which is why returnsCells is false here.
    out[i - begin] = page[i % HOLAP_PAGE_SIZE];
  }
}

// ---- holap's value query ----

void ValueQueryPeer::read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) {
  for (size_t i = begin; i < end; i++) {
    unsigned char cell[4] = {0, 0, 0, 0};
    if (getHOLAPValue(header_, queries.at(i), cell) != STATUS_OK) fail("getHOLAPValue failed");
    out[i - begin] = decodeFixed32(cell);
  }
}

// ---- holap's fast read path ----

void FastPointPeer::read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) {
  for (size_t i = begin; i < end; i++) {
    unsigned char cell[4];
    // The buffer is uninitialized until this call fills it, so the status has to be checked before
    // decoding.
    if (holapCubeGetCell(cube_, queries.at(i), cell) != STATUS_OK) fail("holapCubeGetCell failed");
    out[i - begin] = decodeFixed32(cell);
  }
}

std::string BatchPeer::name() const { return "holap holapCubeGetCells (batch of " + std::to_string(batchSize_) + ")"; }

void BatchPeer::read(const QuerySet& queries, size_t begin, size_t end, uint32_t* out) {
  cells_.resize(batchSize_ * 4);
  statuses_.resize(batchSize_);
  // Ten queries in batches of 4 go out as 4, 4 and 2. The batch size must be positive or the loop
  // would not advance. Each call receives only the address of its first query, so the set must
  // hold the coordinates of successive queries back to back.
  for (size_t first = begin; first < end; first += batchSize_) {
    size_t count = std::min(batchSize_, end - first);
    if (holapCubeGetCells(cube_, static_cast<int64_t>(count), queries.at(first), cells_.data(), statuses_.data()) !=
        STATUS_OK)
      fail("holapCubeGetCells failed");
    for (size_t i = 0; i < count; i++) out[first - begin + i] = decodeFixed32(&cells_[4 * i]);
  }
}

}  // namespace bench
