// The schema's trailer through the writers and back at open: every writer
// puts it right after its last page and nowhere else, a schema that does
// not fit writes nothing, every reader reads a cube with a trailer as it
// reads the same cube without one, and a damaged trailer fails reads by
// name only.
#include "read/cubeNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console/holapDataAccess.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "scan/holapScan.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"
#include "write/holapWriter.h"

namespace {

using fast_read_cubes::FastCube;
using holap::CubeShape;
using holap::Schema;
using holap::Status;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Cell i takes values[i] and the n coordinates from coordinates[i * n] on, n being the shape's
// number of dimensions. The two vectors must stay in step, since the number of rows is taken from
// values.size() alone.
struct Cells {
  std::vector<int32_t> coordinates;  // row after row
  std::vector<int32_t> values;
};

// Distinct cells of the shape, some of them zero (which no writer stores).
Cells randomCells(const CubeShape& shape, size_t count, uint32_t seed) {
  // The generator's sequence is fixed by the standard, so a seed and a shape give the same cells
  // in each run.
  std::mt19937 random(seed);
  std::map<std::vector<int32_t>, int32_t> chosen;
  // Repeated coordinates do not make the map grow, so the loop draws until `count` distinct cells
  // exist. `count` must therefore not exceed the cells of the shape, or the loop would not end;
  // the one-cell shape with a count of 1 sits exactly at that limit.
  while (chosen.size() < count) {
    std::vector<int32_t> at;
    for (int32_t size : shape.dimensionSizes) at.push_back(static_cast<int32_t>(random() % size));
    // About one value in five is set to zero; the others span the whole int32 range, negatives
    // included. Drawing the same coordinates again replaces the value.
    chosen[at] = random() % 5 == 0 ? 0 : static_cast<int32_t>(random());
  }
  Cells cells;
  // The map hands the cells out ordered by coordinates, first dimension foremost, which is not the
  // order of the chunks.
  for (const auto& [at, value] : chosen) {
    cells.coordinates.insert(cells.coordinates.end(), at.begin(), at.end());
    cells.values.push_back(value);
  }
  return cells;
}

// The writers, each writing `cells` of `shape` to `path`.
struct Writer {
  const char* name;
  // Gives the first failing status of the writer's steps, or the status of the last step when they
  // all pass.
  std::function<Status(const CubeShape&, const Cells&, const std::string&)> write;
};

// The order matters: the CubeNamesOpen tests take entry 0 to make their files, while the
// CubeNamesWriters tests go through the whole list.
const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"CubeWriter",
       [](const CubeShape& shape, const Cells& cells, const std::string& path) {
         holap::CubeWriter writer(shape);
         holap::CellRows rows{cells.coordinates.data(), cells.values.data(), cells.values.size()};
         Status status = writer.addRows(rows);
         return status.ok() ? writer.write(path) : status;
       }},
      {"writeCube",
       [](const CubeShape& shape, const Cells& cells, const std::string& path) {
         holap::CellRows rows{cells.coordinates.data(), cells.values.data(), cells.values.size()};
         return holap::writeCube(path, shape, rows);
       }},
      {"SortedCubeWriter",
       [](const CubeShape& shape, const Cells& cells, const std::string& path) {
         holap::SortedCubeWriter writer(shape);
         Status status = writer.open(path);  // the shape's fault, if it has one
         if (!status.ok()) return status;
         holap::CubeGrid grid;
         EXPECT_TRUE(holap::detail::gridOfShape(shape, &grid).ok());
         // Each cell is paired with its chunk-order key, because this writer's add takes a key in
         // place of coordinates.
         std::vector<std::pair<uint64_t, int32_t>> keyed;
         const size_t n = shape.dimensionSizes.size();
         for (size_t i = 0; i < cells.values.size(); i++) {
           uint64_t key = 0;
           int bad = -1;
           EXPECT_TRUE(holap::detail::chunkOrderKey(grid, &cells.coordinates[i * n], &key, &bad));
           keyed.push_back({key, cells.values[i]});
         }
         // Needed because the rows come ordered by coordinates. In chunks of 2 x 3 x 50, cell (0,
         // 0, 50) comes before (0, 1, 0) in the rows, yet it lies in the second chunk along the
         // last dimension and (0, 1, 0) in the first.
         std::sort(keyed.begin(), keyed.end());
         // The address of the int32 serves as the cell's four bytes, so this writer entry fits
         // shapes with a cell size of 4. The loop stops at the first add that fails, and commit is
         // then skipped.
         for (size_t i = 0; status.ok() && i < keyed.size(); i++) status = writer.add(keyed[i].first, &keyed[i].second);
         return status.ok() ? writer.commit() : status;
       }},
  };
  return all;
}

// Four measures that fill a cell of 4 bytes, and a name for each dimension
// of `shape` of every kind in turn.
std::shared_ptr<const Schema> schemaFor(const CubeShape& shape) {
  auto schema = std::make_shared<Schema>();
  for (size_t d = 0; d < shape.dimensionSizes.size(); d++) {
    holap::SchemaDimension dimension;
    dimension.name = "dim" + std::to_string(d);
    // The kind follows from the dimension's position. With three dimensions, dimension 1 becomes
    // the integer range and dimension 2 the labels, and the tests below index them by those
    // positions.
    dimension.kind = static_cast<holap::DimensionKind>(d % 4);
    if (dimension.kind == holap::DimensionKind::kLabels) {
      for (int32_t i = 0; i < shape.dimensionSizes[d]; i++) {
        // Numbers are padded to six digits, so index 299 gives "label 000299". The padding length
        // holds for indices up to 999999.
        dimension.labels.push_back("label " + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i));
      }
    }
    // A negative start, so that the round trip also has a sign to keep;
    // TheStoredSchemaOrTheDefaultOne looks for this -3.
    if (dimension.kind == holap::DimensionKind::kIntegerRange) dimension.first = -3;
    if (dimension.kind == holap::DimensionKind::kDates) {
      dimension.unit = holap::DateUnit::kMonth;
      dimension.first = 600;
    }
    schema->dimensions.push_back(dimension);
  }
  // The widths are 2 + 1 + 1 = 4 bytes, which must equal the cell size of the shape for the schema
  // to fit.
  schema->measures = {{"units", holap::MeasureType::kInt16, 0},
                      {"flag", holap::MeasureType::kUInt8, 0},
                      {"code", holap::MeasureType::kInt8, 0}};
  schema->attributes = {{"title", "a test cube"}};
  return schema;
}

struct Shape {
  const char* name;
  CubeShape shape;
  // How many distinct cells are drawn, not how many are stored: the zeros among them never reach
  // the file.
  size_t cells;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"three dimensions", CubeShape{{5, 7, 300}, {2, 3, 50}, 4}, 900},
      {"one cell", CubeShape{{1}, {1}, 4}, 1},
      {"no cell stored", CubeShape{{4, 4}, {2, 2}, 4}, 0},
      // Past 763 data pages, so that index pages lie between the data
      // pages and the trailer.
      {"with index pages", CubeShape{{1000000}, {1000}, 4}, 800000},
  };
  return all;
}

TEST(CubeNamesWriters, TheTrailerFollowsTheLastPageAndNothingElseChanges) {
  TempDir dir;
  for (const Shape& shape : shapes()) {
    // Drawn once per shape, so that every writer is given the same rows with and without the
    // schema.
    const Cells cells = randomCells(shape.shape, shape.cells, 7);
    CubeShape named = shape.shape;
    named.schema = schemaFor(shape.shape);
    // Encoded here directly from the schema, so the expected bytes do not depend on what a writer
    // appended.
    const std::string trailer = holap::encodeSchemaTrailer(*named.schema);
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(std::string(shape.name) + ", " + writer.name);
      ASSERT_TRUE(writer.write(shape.shape, cells, dir.file("plain.holap")).ok());
      Status status = writer.write(named, cells, dir.file("named.holap"));
      ASSERT_TRUE(status.ok()) << status.message;
      const std::string plain = readFile(dir.file("plain.holap"));
      // The plain file is whole pages, which means the trailer in the named file begins on a page
      // boundary.
      EXPECT_EQ(plain.size() % HOLAP_PAGE_SIZE, 0u);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files, which run to
      // megabytes for the largest shape.
      EXPECT_TRUE(readFile(dir.file("named.holap")) == plain + trailer);
    }
  }
}

TEST(CubeNamesWriters, ASchemaThatDoesNotFitWritesNothing) {
  TempDir dir;
  const CubeShape shape{{5, 7, 300}, {2, 3, 50}, 4};
  const Cells cells = randomCells(shape, 50, 3);
  struct Case {
    const char* what;
    // Changes one thing in a schema that fits; `words` is the part of the message that must then
    // name the misfit.
    void (*breakIt)(Schema*);
    const char* words;
  };
  // The numbers in the messages follow from the shape: one dimension more than 3 is 4, one label
  // fewer than 300 is 299, and widening the second measure from 1 byte to 2 makes 2 + 2 + 1 = 5
  // bytes.
  const Case cases[] = {
      {"a dimension too many", [](Schema* s) { s->dimensions.push_back(s->dimensions[0]); },
       "the schema names 4 dimensions; the cube has 3"},
      {"a label too few", [](Schema* s) { s->dimensions[2].labels.pop_back(); }, "299 labels for a size of 300"},
      {"measures of 5 bytes", [](Schema* s) { s->measures[1].type = holap::MeasureType::kInt16; },
       "the measures take 5 bytes of a cell of 4"},
  };
  for (const Case& c : cases) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(std::string(c.what) + ", " + writer.name);
      // A fresh, changeable copy for each writer, since schemaFor returns a const schema and a
      // change must not pile up on the one before.
      auto schema = std::make_shared<Schema>(*schemaFor(shape));
      c.breakIt(schema.get());
      CubeShape named = shape;
      named.schema = schema;
      writeFile(dir.file("old.holap"), "what was there");
      // One target exists already and the other does not, so both overwriting and creating a file
      // are tried.
      for (const char* name : {"old.holap", "new.holap"}) {
        Status status = writer.write(named, cells, dir.file(name));
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.message.find("the schema does not fit it: "), std::string::npos) << status.message;
        EXPECT_NE(status.message.find(c.words), std::string::npos) << status.message;
      }
      EXPECT_EQ(readFile(dir.file("old.holap")), "what was there");
      // The listing must hold the old file alone: neither new.holap nor a temporary file may be
      // left behind by the refused writes.
      EXPECT_EQ(testing_support::listDirectory(dir.path()), std::vector<std::string>{"old.holap"});
    }
  }
}

// A file's answers by every reader that does not read names: the value
// query, the mapped reader's point and batch reads, box sums, and the scan
// (its findings, counts and stored cells).
struct ReadOut {
  // Three entries for each cell, in the order value query, single point read, batch read, followed
  // by one for the box sum. `values` has the same three per cell and nothing for the box.
  std::vector<int> statuses;
  std::vector<int32_t> values;
  std::vector<int64_t> boxSums;
  std::vector<std::string> findings;
  HolapScanSummary summary{};
  std::vector<std::pair<std::vector<int32_t>, int32_t>> scanned;
};

ReadOut readEverything(const std::string& path, const CubeShape& shape, const Cells& cells) {
  ReadOut out;
  const size_t n = shape.dimensionSizes.size();
  HolapFileHeader* header = nullptr;
  EXPECT_EQ(holapFileOpenReadOnly(path.c_str(), &header), STATUS_OK);
  FastCube cube(path);
  EXPECT_EQ(cube.status(), STATUS_OK);
  if (!header || !cube.get()) return out;
  const size_t count = cells.values.size();
  std::vector<int32_t> batch(count);
  std::vector<int> batchStatuses(count);
  // The batch read runs once for all the cells; the loop below then sets its answers beside those
  // of the single reads.
  holapCubeGetCells(cube.get(), static_cast<int64_t>(count), cells.coordinates.data(), batch.data(),
                    batchStatuses.data());
  for (size_t i = 0; i < count; i++) {
    int32_t value = 0;
    out.statuses.push_back(getHOLAPValue(header, const_cast<int32_t*>(&cells.coordinates[i * n]), &value));
    out.values.push_back(value);
    out.statuses.push_back(holapCubeGetCell(cube.get(), &cells.coordinates[i * n], &value));
    out.values.push_back(value);
    out.statuses.push_back(batchStatuses[i]);
    out.values.push_back(batch[i]);
  }
  std::vector<int32_t> low(n, 0), high(shape.dimensionSizes);
  // Box bounds are inclusive, so the highest coordinate is the size less one: 5 x 7 x 300 gives
  // (4, 6, 299).
  for (int32_t& h : high) h -= 1;
  HolapBoxAggregate total{};
  out.statuses.push_back(holapBoxAggregate(cube.get(), low.data(), high.data(), &total));
  out.boxSums = {total.count, total.sum, total.minimum, total.maximum};
  // The scan reads through the header's file descriptor, so the header may be closed only after
  // scanCube has returned.
  holap::FilePageSource pages(header->fd);
  // Both finding callbacks append to the same list, so the comparison covers the order in which
  // they were called as well as the texts.
  Status scanned = holap::scanCube(
      *header, pages, [&](const holap::ScanViolation& v) { out.findings.push_back(formatFinding("f", v)); },
      &out.summary,
      [&](const int32_t* at, const unsigned char* cell) {
        out.scanned.push_back({std::vector<int32_t>(at, at + n), decodeInt32(cell)});
      },
      [&](const holap::ScanViolation& v) { out.findings.push_back(formatFinding("f", v)); });
  EXPECT_TRUE(scanned.ok());
  holapFileClose(header);
  return out;
}

void expectSameReads(const ReadOut& a, const ReadOut& b) {
  EXPECT_EQ(a.statuses, b.statuses);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.boxSums, b.boxSums);
  EXPECT_EQ(a.findings, b.findings);
  EXPECT_EQ(a.scanned, b.scanned);
  EXPECT_EQ(a.summary.storedCells, b.summary.storedCells);
  // Only the total of the three chunk kinds is compared, not the number of each kind.
  EXPECT_EQ(a.summary.denseChunks + a.summary.mixedChunks + a.summary.sparseChunks,
            b.summary.denseChunks + b.summary.mixedChunks + b.summary.sparseChunks);
  EXPECT_EQ(a.summary.violations, b.summary.violations);
  EXPECT_EQ(a.summary.notes, b.summary.notes);
}

// The schema an open cube gives, with its status.
struct Opened {
  Status status;
  bool stored = false;
  Schema schema;
  bool haveSchema = false;
};
Opened openedSchema(const std::string& path) {
  Opened opened;
  FastCube cube(path);
  EXPECT_EQ(cube.status(), STATUS_OK) << path;
  if (!cube.get()) return opened;
  const Schema* schema = nullptr;
  opened.status = holap::cubeSchema(cube.get(), &schema, &opened.stored);
  if (schema) {
    // Copied by value because the cube goes out of scope on return, while the caller goes on using
    // the schema.
    opened.schema = *schema;
    opened.haveSchema = true;
  }
  return opened;
}

TEST(CubeNamesOpen, EveryReaderReadsACubeWithATrailerAsWithoutOne) {
  TempDir dir;
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    if (shape.cells > 10000) continue;  // the large cube shows only where its trailer lies
    const Cells cells = randomCells(shape.shape, shape.cells, 11);
    CubeShape named = shape.shape;
    named.schema = schemaFor(shape.shape);
    ASSERT_TRUE(writers()[0].write(shape.shape, cells, dir.file("plain.holap")).ok());
    ASSERT_TRUE(writers()[0].write(named, cells, dir.file("named.holap")).ok());
    // A foreign writer's bytes after the pages: no tag, no schema.
    writeFile(dir.file("foreign.holap"), readFile(dir.file("plain.holap")) + "\x89HSCH\r\nX random bytes");
    // The file without a trailer is the yardstick; the named and the foreign file must both give
    // exactly these answers.
    const ReadOut plain = readEverything(dir.file("plain.holap"), shape.shape, cells);
    for (const char* other : {"named.holap", "foreign.holap"}) {
      SCOPED_TRACE(other);
      expectSameReads(readEverything(dir.file(other), shape.shape, cells), plain);
    }
  }
}

TEST(CubeNamesOpen, TheStoredSchemaOrTheDefaultOne) {
  TempDir dir;
  const CubeShape shape{{5, 7, 300}, {2, 3, 50}, 4};
  const Cells cells = randomCells(shape, 100, 5);
  CubeShape named = shape;
  named.schema = schemaFor(shape);
  ASSERT_TRUE(writers()[0].write(shape, cells, dir.file("plain.holap")).ok());
  ASSERT_TRUE(writers()[0].write(named, cells, dir.file("named.holap")).ok());
  // A hundred equal bytes after the last page are no trailer either, so this file must open with
  // the default schema and an ok status, just as the plain one does.
  writeFile(dir.file("foreign.holap"), readFile(dir.file("plain.holap")) + std::string(100, '\x89'));

  Opened stored = openedSchema(dir.file("named.holap"));
  ASSERT_TRUE(stored.status.ok()) << stored.status.message;
  EXPECT_TRUE(stored.stored);
  ASSERT_TRUE(stored.haveSchema);
  EXPECT_EQ(stored.schema.dimensions[2].labels, named.schema->dimensions[2].labels);
  EXPECT_EQ(stored.schema.dimensions[1].first, -3);
  EXPECT_EQ(stored.schema.measures.size(), 3u);
  EXPECT_EQ(stored.schema.attributes, named.schema->attributes);

  for (const char* file : {"plain.holap", "foreign.holap"}) {
    Opened plain = openedSchema(dir.file(file));
    ASSERT_TRUE(plain.status.ok()) << file;
    EXPECT_FALSE(plain.stored) << file;
    ASSERT_TRUE(plain.haveSchema) << file;
    EXPECT_EQ(plain.schema.dimensions.size(), 3u);
    // Default names count from zero, so the second dimension is "d1". The 4-byte cell becomes a
    // single int32 measure called "value".
    EXPECT_EQ(plain.schema.dimensions[1].name, "d1");
    ASSERT_EQ(plain.schema.measures.size(), 1u);
    EXPECT_EQ(plain.schema.measures[0].name, "value");
    EXPECT_EQ(plain.schema.measures[0].type, holap::MeasureType::kInt32);
  }
}

TEST(CubeNamesOpen, ADamagedTrailerFailsTheNamesAndNothingElse) {
  TempDir dir;
  const CubeShape shape{{5, 7, 300}, {2, 3, 50}, 4};
  const Cells cells = randomCells(shape, 200, 9);
  CubeShape named = shape;
  named.schema = schemaFor(shape);
  ASSERT_TRUE(writers()[0].write(named, cells, dir.file("named.holap")).ok());
  const std::string good = readFile(dir.file("named.holap"));
  const ReadOut expected = readEverything(dir.file("named.holap"), shape, cells);
  // The trailer is the tail of the file, so taking its encoded length from the file size gives the
  // byte where the pages end.
  const size_t pagesEnd = good.size() - holap::encodeSchemaTrailer(*named.schema).size();
  // The first eight bytes are left out: with those changed, the bytes would count as foreign ones
  // and give the default schema, not a failure.
  for (size_t at = pagesEnd + 8; at < good.size(); at++) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string damaged = good;
    // Flipping a bit changes the byte whatever it held and keeps the file's length, so the damage
    // is never a cut.
    damaged[at] ^= 0x20;
    writeFile(dir.file("damaged.holap"), damaged);
    Opened opened = openedSchema(dir.file("damaged.holap"));
    EXPECT_EQ(opened.status.kind(), holap::StatusKind::kFail);
    EXPECT_FALSE(opened.haveSchema);
    EXPECT_FALSE(opened.stored);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with these words.
    EXPECT_EQ(opened.status.message.rfind("schema trailer at byte ", 0), 0u) << opened.status.message;
    // Every byte is sampled for the names; the other reads, on a few.
    if (at % 16 == 0) expectSameReads(readEverything(dir.file("damaged.holap"), shape, cells), expected);
  }
  // A trailer cut short, and one that is sound but for another shape.
  writeFile(dir.file("damaged.holap"), good.substr(0, good.size() - 1));
  // With just the last byte gone, the fault is reported 12 bytes into the trailer and not at its
  // beginning.
  EXPECT_EQ(openedSchema(dir.file("damaged.holap"))
                .status.message.rfind("schema trailer at byte " + std::to_string(pagesEnd + 12) + ": cut short", 0),
            0u);
  // One more along the last dimension gives schemaFor 301 labels. The trailer is well formed in
  // itself, and only the comparison with the header's size of 300 can refuse it.
  CubeShape other{{5, 7, 301}, {2, 3, 50}, 4};
  writeFile(dir.file("damaged.holap"), good.substr(0, pagesEnd) + holap::encodeSchemaTrailer(*schemaFor(other)));
  Opened misfit = openedSchema(dir.file("damaged.holap"));
  // A misfit is reported at the trailer's first byte, and the message gives the dimension's
  // number, its name and both counts.
  EXPECT_EQ(misfit.status.message,
            "schema trailer at byte " + std::to_string(pagesEnd) +
                ": it does not fit the cube's header: dimension 2 ('dim2'): 301 labels for a size of 300");
}

}  // namespace
