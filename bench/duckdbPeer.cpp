/*
 * Runs DuckDB as an in-memory peer through function pointers found at run time, so the program
 * links and starts without the library. The first use opens the library and fills one table of
 * functions, which later calls share; a failed attempt is remembered with its reason. A store owns
 * one database and one connection, and its SQL passes through query, while load fills the cells
 * table through the bulk appender. load also sets the dimension count from which boxAggregate and
 * groupBy build their filters, so it must run before them. Errors after a successful load of the
 * library go to fail.
 */
#include "duckdbPeer.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>

// The part of DuckDB's C API (duckdb.h, 1.x) that the peer calls. The
// handle types are pointers to opaque structs; duckdb_result is the one
// struct passed by value's address, laid out as the library lays it.
extern "C" {
typedef uint64_t idx_t;
typedef enum { DuckDBSuccess = 0, DuckDBError = 1 } duckdb_state;
typedef struct _duckdb_database* duckdb_database;
typedef struct _duckdb_connection* duckdb_connection;
typedef struct _duckdb_appender* duckdb_appender;
typedef struct _duckdb_data_chunk* duckdb_data_chunk;
typedef struct _duckdb_vector* duckdb_vector;
typedef struct _duckdb_logical_type* duckdb_logical_type;
// query places this struct on its stack and the library writes into it, so its size and field
// order must match the library's. The fields are not read here; results are fetched through the
// accessor functions.
typedef struct {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
} duckdb_result;
// Used for coordinates and values alike. It has to agree with the INTEGER columns of the table and
// with the int32_t pointers through which load writes.
enum { DUCKDB_TYPE_INTEGER = 4 };
}

namespace bench {

namespace {

// The library's functions, looked up once.
struct DuckdbApi {
  duckdb_state (*open)(const char*, duckdb_database*);
  void (*close)(duckdb_database*);
  duckdb_state (*connect)(duckdb_database, duckdb_connection*);
  void (*disconnect)(duckdb_connection*);
  duckdb_state (*query)(duckdb_connection, const char*, duckdb_result*);
  void (*destroyResult)(duckdb_result*);
  const char* (*resultError)(duckdb_result*);
  idx_t (*rowCount)(duckdb_result*);
  idx_t (*columnCount)(duckdb_result*);
  int64_t (*valueInt64)(duckdb_result*, idx_t, idx_t);
  duckdb_state (*appenderCreate)(duckdb_connection, const char*, const char*, duckdb_appender*);
  duckdb_state (*appenderDestroy)(duckdb_appender*);
  const char* (*appenderError)(duckdb_appender);
  duckdb_state (*appendDataChunk)(duckdb_appender, duckdb_data_chunk);
  duckdb_logical_type (*createLogicalType)(int);
  void (*destroyLogicalType)(duckdb_logical_type*);
  duckdb_data_chunk (*createDataChunk)(duckdb_logical_type*, idx_t);
  void (*destroyDataChunk)(duckdb_data_chunk*);
  void (*dataChunkReset)(duckdb_data_chunk);
  void (*dataChunkSetSize)(duckdb_data_chunk, idx_t);
  duckdb_vector (*dataChunkGetVector)(duckdb_data_chunk, idx_t);
  void* (*vectorGetData)(duckdb_vector);
  idx_t (*vectorSize)();
};

// Function is deduced from the field that receives the pointer. dlsym checks only that the name
// exists, so the signature declared in DuckdbApi must be kept equal to the library's by hand.
template <typename Function>
bool lookUp(void* library, const char* name, Function* out, std::string* why) {
  *out = reinterpret_cast<Function>(dlsym(library, name));
  if (!*out) *why = std::string("libduckdb lacks ") + name;
  return *out != nullptr;
}

// Loads the library on first use; null (and *why) when it cannot.
const DuckdbApi* duckdbApi(std::string* why) {
  // Outlives the one attempt to load, so that later callers get the same reason without a second
  // try.
  static std::string failure;
  // The initializer runs once, even with several threads calling. Changing the library path after
  // that has no effect.
  static const DuckdbApi* api = [] {
    const std::string path = duckdbLibraryPath();
    // RTLD_NOW resolves the library's functions here, so a missing one shows up at once and no
    // binding work falls into a timed call. RTLD_LOCAL keeps its symbols out of the lookups of
    // libraries loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      failure = "cannot load " + path + ": " + dlerror() + " (scripts/bench.sh installs it)";
      return static_cast<const DuckdbApi*>(nullptr);
    }
    // Static because its address is returned from the lambda.
    static DuckdbApi loaded;
    std::string* out = &failure;
    // The chain stops at the first missing name, which is the one reported, and a partly filled
    // table is not handed out.
    bool ok = lookUp(library, "duckdb_open", &loaded.open, out) &&
              lookUp(library, "duckdb_close", &loaded.close, out) &&
              lookUp(library, "duckdb_connect", &loaded.connect, out) &&
              lookUp(library, "duckdb_disconnect", &loaded.disconnect, out) &&
              lookUp(library, "duckdb_query", &loaded.query, out) &&
              lookUp(library, "duckdb_destroy_result", &loaded.destroyResult, out) &&
              lookUp(library, "duckdb_result_error", &loaded.resultError, out) &&
              lookUp(library, "duckdb_row_count", &loaded.rowCount, out) &&
              lookUp(library, "duckdb_column_count", &loaded.columnCount, out) &&
              lookUp(library, "duckdb_value_int64", &loaded.valueInt64, out) &&
              lookUp(library, "duckdb_appender_create", &loaded.appenderCreate, out) &&
              lookUp(library, "duckdb_appender_destroy", &loaded.appenderDestroy, out) &&
              lookUp(library, "duckdb_appender_error", &loaded.appenderError, out) &&
              lookUp(library, "duckdb_append_data_chunk", &loaded.appendDataChunk, out) &&
              lookUp(library, "duckdb_create_logical_type", &loaded.createLogicalType, out) &&
              lookUp(library, "duckdb_destroy_logical_type", &loaded.destroyLogicalType, out) &&
              lookUp(library, "duckdb_create_data_chunk", &loaded.createDataChunk, out) &&
              lookUp(library, "duckdb_destroy_data_chunk", &loaded.destroyDataChunk, out) &&
              lookUp(library, "duckdb_data_chunk_reset", &loaded.dataChunkReset, out) &&
              lookUp(library, "duckdb_data_chunk_set_size", &loaded.dataChunkSetSize, out) &&
              lookUp(library, "duckdb_data_chunk_get_vector", &loaded.dataChunkGetVector, out) &&
              lookUp(library, "duckdb_vector_get_data", &loaded.vectorGetData, out) &&
              lookUp(library, "duckdb_vector_size", &loaded.vectorSize, out);
    return ok ? static_cast<const DuckdbApi*>(&loaded) : nullptr;
  }();
  if (!api && why) *why = failure;
  return api;
}

// For callers that cannot go on without the library. It counts on fail not returning, as the
// pointer is dereferenced right after.
const DuckdbApi& api() {
  std::string why;
  const DuckdbApi* loaded = duckdbApi(&why);
  if (!loaded) fail("DuckDB: " + why);
  return *loaded;
}

}  // namespace

// The environment overrides the path set at build time. The bare file name in the last case leaves
// the search to the dynamic loader.
std::string duckdbLibraryPath() {
  if (const char* path = getenv("HOLAP_DUCKDB_LIBRARY")) return path;
#ifdef HOLAP_DUCKDB_DEFAULT_LIBRARY
  return HOLAP_DUCKDB_DEFAULT_LIBRARY;
#else
  return "libduckdb.so";
#endif
}

// Asking also loads the library, so a caller that asks first keeps that cost out of its timings.
bool duckdbAvailable(std::string* why) { return duckdbApi(why) != nullptr; }

struct DuckdbStore::Handles {
  duckdb_database database = nullptr;
  duckdb_connection connection = nullptr;
};

// A null path makes duckdb_open create the database in memory.
DuckdbStore::DuckdbStore() : handles_(new Handles) {
  if (api().open(nullptr, &handles_->database) != DuckDBSuccess) fail("DuckDB: duckdb_open failed");
  if (api().connect(handles_->database, &handles_->connection) != DuckDBSuccess) fail("DuckDB: duckdb_connect failed");
  // Read before setThreads can change the setting, so that the default can be restored later. The
  // cast to BIGINT suits query, which reads integers only.
  defaultThreads_ = static_cast<int>(query("SELECT current_setting('threads')::BIGINT")[0][0]);
}

// The connection belongs to the database, so it is closed first.
DuckdbStore::~DuckdbStore() {
  if (handles_->connection) api().disconnect(&handles_->connection);
  if (handles_->database) api().close(&handles_->database);
}

// Fetches each value as a 64-bit integer, so statements should select only what converts to one.
// The result is copied into vectors and released before returning.
std::vector<std::vector<int64_t>> DuckdbStore::query(const std::string& sql) {
  duckdb_result result;
  if (api().query(handles_->connection, sql.c_str(), &result) != DuckDBSuccess) {
    // The message belongs to the result, so it is copied before the result is destroyed. A failed
    // query also leaves a result to release.
    std::string error = api().resultError(&result) ? api().resultError(&result) : "unknown error";
    api().destroyResult(&result);
    fail("DuckDB: " + sql + ": " + error);
  }
  std::vector<std::vector<int64_t>> rows(api().rowCount(&result));
  const idx_t columns = api().columnCount(&result);
  // The accessor takes the column before the row.
  for (idx_t r = 0; r < rows.size(); r++)
    for (idx_t c = 0; c < columns; c++) rows[r].push_back(api().valueInt64(&result, c, r));
  api().destroyResult(&result);
  return rows;
}

void DuckdbStore::exec(const std::string& sql) { query(sql); }

// Three dimensions give the columns d0, d1, d2 and v. Creating the table happens before the clock
// starts; the returned seconds cover the appending and its cleanup.
double DuckdbStore::load(const Dataset& data) {
  dimensions_ = data.shape.numDimensions();
  const int columns = dimensions_ + 1;
  std::string create = "CREATE TABLE cells (";
  for (int d = 0; d < dimensions_; d++) create += "d" + std::to_string(d) + " INTEGER, ";
  create += "v INTEGER)";
  exec(create);

  int64_t start = nowNs();
  duckdb_appender appender = nullptr;
  if (api().appenderCreate(handles_->connection, nullptr, "cells", &appender) != DuckDBSuccess)
    fail("DuckDB: duckdb_appender_create failed");
  std::vector<duckdb_logical_type> types(columns);
  for (auto& type : types) type = api().createLogicalType(DUCKDB_TYPE_INTEGER);
  duckdb_data_chunk chunk = api().createDataChunk(types.data(), columns);
  // A chunk holds at most this many rows. At 2048, for example, 5000 stored cells go out as 2048,
  // 2048 and a last chunk of 904.
  const idx_t capacity = api().vectorSize();
  std::vector<int32_t*> column(columns);
  idx_t rows = 0;
  auto flush = [&] {
    // The library takes the row count from the chunk, not from the data written, so it must be set
    // before the append.
    api().dataChunkSetSize(chunk, rows);
    if (api().appendDataChunk(appender, chunk) != DuckDBSuccess)
      fail(std::string("DuckDB: append: ") + api().appenderError(appender));
    api().dataChunkReset(chunk);
    rows = 0;
  };
  // Fetches the write pointers anew. Resetting a chunk may give its vectors other buffers, so
  // pointers from before a flush must not be used again.
  auto bind = [&] {
    for (int c = 0; c < columns; c++)
      column[c] = static_cast<int32_t*>(api().vectorGetData(api().dataChunkGetVector(chunk, c)));
  };
  bind();
  std::vector<int32_t> at(static_cast<size_t>(dimensions_));
  const int64_t cells = static_cast<int64_t>(data.cells.size());
  for (int64_t linear = 0; linear < cells; linear++) {
    uint32_t value = data.cells[linear];
    // Zero marks an empty cell and gets no row, so COUNT(*) over the table counts stored cells
    // only.
    if (!value) continue;
    data.coordinatesOf(linear, at.data());
    for (int d = 0; d < dimensions_; d++) column[d][rows] = at[d];
    column[dimensions_][rows] = static_cast<int32_t>(value);
    // Flushing as soon as the chunk is full keeps the next write inside the column buffers.
    if (++rows == capacity) {
      flush();
      bind();
    }
  }
  if (rows > 0) flush();
  // Destroying the appender flushes what it still buffers, so a failure here can mean lost rows.
  // It also belongs inside the timed part for that reason.
  if (api().appenderDestroy(&appender) != DuckDBSuccess) fail("DuckDB: closing the appender failed");
  api().destroyDataChunk(&chunk);
  for (auto& type : types) api().destroyLogicalType(&type);
  return (nowNs() - start) / 1e9;
}

// Zero or less restores the default: on a store that began with 8 threads, 0 sends SET threads =
// 8.
void DuckdbStore::setThreads(int threads) {
  exec("SET threads = " + std::to_string(threads > 0 ? threads : defaultThreads_));
}

// Both bounds are inclusive. low {0, 4} and high {9, 7} give WHERE d0 BETWEEN 0 AND 9 AND d1
// BETWEEN 4 AND 7.
std::string DuckdbStore::boxWhere(const int32_t* low, const int32_t* high) const {
  std::string where;
  for (int d = 0; d < dimensions_; d++) {
    where += d == 0 ? " WHERE " : " AND ";
    where += "d" + std::to_string(d) + " BETWEEN " + std::to_string(low[d]) + " AND " + std::to_string(high[d]);
  }
  return where;
}

// Without GROUP BY the query yields one row even for a box with no stored cells. Its sum, minimum
// and maximum are then NULL, which is read as 0, so only the count tells that the box was empty.
DuckdbAggregate DuckdbStore::boxAggregate(const int32_t* low, const int32_t* high) {
  auto rows = query("SELECT COUNT(*), SUM(v), MIN(v), MAX(v) FROM cells" + boxWhere(low, high));
  return DuckdbAggregate{rows[0][0], rows[0][1], rows[0][2], rows[0][3]};
}

// One slot per coordinate of the inclusive range, filled by key because GROUP BY promises no
// order. With low 4 and high 7 there are four slots, and key 6 goes to slot 2. Coordinates without
// stored cells return no row and keep a default aggregate.
std::vector<DuckdbAggregate> DuckdbStore::groupBy(int dimension, const int32_t* low, const int32_t* high) {
  const std::string key = "d" + std::to_string(dimension);
  auto rows = query("SELECT " + key + ", COUNT(*), SUM(v), MIN(v), MAX(v) FROM cells" + boxWhere(low, high) +
                    " GROUP BY " + key);
  std::vector<DuckdbAggregate> groups(static_cast<size_t>(high[dimension] - low[dimension] + 1));
  for (const auto& row : rows)
    groups[static_cast<size_t>(row[0] - low[dimension])] = DuckdbAggregate{row[1], row[2], row[3], row[4]};
  return groups;
}

}  // namespace bench
