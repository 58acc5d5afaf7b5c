// Typed measure reads give what the cells given to the writer give: every
// measure type at its offset in cells of several measures, over selections
// of several ranges per dimension, grouped by any dimensions, at every
// thread count; and they read no chunk that the selection does not meet.
#include "read/measureQuery.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "holap/box.h"
#include "read/cubeNames.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"
#include "util/mappedGuard.h"
#include "write/holapWriter.h"

using fast_read_cubes::FastCube;
using holap::MeasureFigures;
using holap::MeasureType;

namespace {

using Coordinates = std::vector<int32_t>;
using Cells = std::map<Coordinates, std::string>;  // the stored cells: none all zero bytes

// Where one value sits inside a cell: its type, which fixes its width and decoding, and the byte
// at which it starts. The writing helpers and the reference decoder both work from it, so a wrong
// offset here would shift both sides alike.
struct Measure {
  MeasureType type;
  int32_t offset;
};

// Chooses which half of MeasureFigures a test looks at: realSum, realMin and realMax for the two
// float types, sum, min and max for every other type.
bool isReal(MeasureType type) { return type == MeasureType::kFloat32 || type == MeasureType::kFloat64; }

// Measures packed one after another, as a schema lays them out.
std::vector<Measure> packed(const std::vector<MeasureType>& types) {
  // No padding is put between measures, so values may start at odd bytes: kInt8 then kUInt16 gives
  // offsets 0 and 1 in a cell of 3 bytes. That is why the helpers below go through single bytes or
  // memcpy and never through a typed pointer.
  std::vector<Measure> measures;
  int32_t offset = 0;
  for (MeasureType type : types) {
    measures.push_back({type, offset});
    offset += holap::measureWidth(type);
  }
  return measures;
}

// Relies on the list being in packed order, so that the last measure ends the cell, and on it not
// being empty. Widths 1, 2, 4, 8 and 4 put the last offset at 15 and give 19 bytes.
int32_t cellSizeOf(const std::vector<Measure>& measures) {
  return measures.back().offset + holap::measureWidth(measures.back().type);
}

// Reads the bytes as little-endian, and leaves the bits above the width zero. The cast to unsigned
// char comes first because a char of 0xFF may be negative, and widening it directly would set all
// the higher bits.
uint64_t bitsAt(const std::string& cell, int32_t offset, int width) {
  uint64_t bits = 0;
  for (int i = 0; i < width; i++)
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(cell[offset + i])) << (8 * i);
  return bits;
}

// A measure's value decoded byte by byte: integers exactly, floats as doubles.
__int128 integerOf(const std::string& cell, const Measure& m) {
  uint64_t bits = bitsAt(cell, m.offset, holap::measureWidth(m.type));
  // The narrowing cast restores the sign that bitsAt leaves out: a kInt8 byte of 0xFF arrives as
  // 255 and becomes -1. The result is 128 bits wide so that signed values and the full unsigned
  // 64-bit range share one type.
  switch (m.type) {
    case MeasureType::kInt8:
      return static_cast<int8_t>(bits);
    case MeasureType::kInt16:
      return static_cast<int16_t>(bits);
    case MeasureType::kInt32:
      return static_cast<int32_t>(bits);
    case MeasureType::kInt64:
    case MeasureType::kDecimal:
      return static_cast<int64_t>(bits);
    default:
      // Float types would land here too, so callers ask isReal first and send those to realOf.
      return static_cast<__int128>(bits);  // unsigned
  }
}

double realOf(const std::string& cell, const Measure& m) {
  uint64_t bits = bitsAt(cell, m.offset, holap::measureWidth(m.type));
  // A float widens to double without loss, so both float types can be compared as doubles.
  // Whatever is not kFloat32 is taken as eight bytes of a double, so integer measures must not
  // come here.
  if (m.type == MeasureType::kFloat32) {
    uint32_t narrow = static_cast<uint32_t>(bits);
    float value;
    memcpy(&value, &narrow, 4);
    return value;
  }
  double value;
  memcpy(&value, &bits, 8);
  return value;
}

// The inverse of bitsAt: the lowest byte goes first and bits above the width are dropped, so a
// negative number cast to uint64_t is stored correctly at any width.
void putBits(std::string* cell, int32_t offset, int width, uint64_t bits) {
  for (int i = 0; i < width; i++) (*cell)[offset + i] = static_cast<char>(bits >> (8 * i));
}

// For kFloat32 the value is rounded to float before its bits are taken. The random values are
// multiples of an eighth between -1000 and 1000, which a float holds exactly, so realOf gives back
// what was put in.
void putReal(std::string* cell, const Measure& m, double value) {
  if (m.type == MeasureType::kFloat32) {
    float narrow = static_cast<float>(value);
    uint32_t bits;
    memcpy(&bits, &narrow, 4);
    putBits(cell, m.offset, 4, bits);
  } else {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    putBits(cell, m.offset, 8, bits);
  }
}

// A random value for each measure: a zero now and then (the cell is still
// stored when another measure is not), integers over their whole range (so
// that 64-bit sums overflow), floats in eighths, whose sums are exact in any
// order, and a negative zero now and then.
std::string randomCell(const std::vector<Measure>& measures, std::mt19937& rng) {
  std::string cell(static_cast<size_t>(cellSizeOf(measures)), '\0');
  for (const Measure& m : measures) {
    // Skipping a measure leaves its bytes zero from the string's construction, which reads back as
    // 0 or +0.0.
    if (rng() % 7 == 0) continue;
    if (isReal(m.type)) {
      // The draw of 0 to 16000 maps to -1000 up to 1000 in steps of 0.125; for example 8001 gives
      // 1000.125 - 1000 = 0.125.
      putReal(&cell, m, rng() % 17 == 0 ? -0.0 : static_cast<int32_t>(rng() % 16001) / 8.0 - 1000.0);
    } else {
      // The generator yields 32 bits at a time, so two draws fill 64. A narrower measure keeps
      // only the low bytes, which still covers its whole range, negative values included.
      uint64_t bits = (static_cast<uint64_t>(rng()) << 32) | rng();
      putBits(&cell, m.offset, holap::measureWidth(m.type), bits);
    }
  }
  // A cell of zero bytes counts as not stored, so keeping one in the map would make the reference
  // count a cell that the cube does not have. Setting the first byte changes the first measure,
  // and the reference sees the same change because it decodes these very bytes.
  if (cell.find_first_not_of('\0') == std::string::npos) cell[0] = 1;
  return cell;
}

// The cube's cells per dimension and a chunk's cells per dimension. Both lists have one entry for
// each dimension, in the same order, and a size need not be a multiple of its extent.
struct Shape {
  std::vector<int32_t> sizes;
  std::vector<int32_t> extents;
};

int64_t cellCount(const Shape& shape) {
  int64_t count = 1;
  for (int32_t size : shape.sizes) count *= size;
  return count;
}

// Turns a running number into coordinates with the last dimension moving fastest. With sizes 41
// and 19, index 20 gives 20 % 19 = 1 for the last dimension and 20 / 19 = 1 for the first, so {1,
// 1}.
Coordinates coordinatesOf(const Shape& shape, int64_t index) {
  Coordinates at(shape.sizes.size());
  // The test-then-decrement form visits the last dimension down to 0 and stops there; a plain d >=
  // 0 would always hold for an unsigned index.
  for (size_t d = shape.sizes.size(); d-- > 0;) {
    at[d] = static_cast<int32_t>(index % shape.sizes[d]);
    index /= shape.sizes[d];
  }
  return at;
}

// Cells chunk by chunk, each chunk sparse, a dense core with a few strays,
// or dense, so that the writer stores all three encodings.
Cells randomCells(const Shape& shape, const std::vector<Measure>& measures, std::mt19937& rng) {
  const size_t n = shape.sizes.size();
  std::map<Coordinates, int> chunkMode;
  std::map<Coordinates, std::vector<std::vector<bool>>> cores;
  Cells cells;
  for (int64_t i = 0; i < cellCount(shape); i++) {
    Coordinates at = coordinatesOf(shape, i);
    Coordinates chunk(n);
    for (size_t d = 0; d < n; d++) chunk[d] = at[d] / shape.extents[d];
    // The kind of a chunk is drawn when its first cell comes up and kept in the map, so all its
    // cells share one density even though the walk over the cube enters and leaves each chunk many
    // times.
    if (!chunkMode.count(chunk)) {
      chunkMode[chunk] = static_cast<int>(rng() % 4);
      // One flag for each coordinate within the chunk and each dimension, set about two times in
      // three. The core is the product of the flagged coordinates, so it is a grid with whole rows
      // and columns missing and not a solid block.
      std::vector<std::vector<bool>> core(n);
      for (size_t d = 0; d < n; d++)
        for (int32_t v = 0; v < shape.extents[d]; v++) core[d].push_back(rng() % 3 != 0);
      cores[chunk] = core;
    }
    double p = 0;
    switch (chunkMode[chunk]) {
      case 0:
        p = 0.04;
        break;
      case 1: {
        bool inCore = true;
        // A cell belongs to the core only if its place inside the chunk is flagged in every
        // dimension. Core cells are nearly all present, and the few others are the strays.
        for (size_t d = 0; d < n; d++) inCore = inCore && cores[chunk][d][at[d] % shape.extents[d]];
        p = inCore ? 0.97 : 0.02;
        break;
      }
      case 2:
        p = 0.95;
        break;
      default:
        p = 0;  // a chunk with no cell
    }
    // The draw lies in [0, 1), so a probability of 0 never stores a cell. Those chunks stay
    // without cells and let the tests meet gaps in the cube.
    if (std::uniform_real_distribution<double>(0, 1)(rng) < p) cells[at] = randomCell(measures, rng);
  }
  return cells;
}

// Gives back an empty string on success and the writer's message otherwise, so that a test
// comparing it with "" prints the reason for a failure. Each cell's string must hold cellSize
// bytes, as only its data pointer is passed on.
std::string writeCells(const Shape& shape, int32_t cellSize, const Cells& cells, const std::string& path) {
  holap::CubeWriter writer(holap::CubeShape{shape.sizes, shape.extents, cellSize});
  for (const auto& cell : cells) {
    holap::Status added = writer.addCell(cell.first.data(), cell.second.data());
    if (!added.ok()) return added.message;
  }
  holap::Status written = writer.write(path);
  return written.ok() ? "" : written.message;
}

using Selection = std::vector<std::vector<std::pair<int32_t, int32_t>>>;

// Per dimension: the whole of it now and then, else one to three ranges,
// sometimes touching.
Selection randomSelection(const Shape& shape, std::mt19937& rng) {
  Selection selection;
  for (int32_t size : shape.sizes) {
    std::vector<std::pair<int32_t, int32_t>> ranges;
    // A list left empty stands for the whole dimension, which happens about one time in four.
    if (rng() % 4 != 0) {
      int32_t at = static_cast<int32_t>(rng() % static_cast<uint32_t>(size));
      for (int r = 0, count = 1 + static_cast<int>(rng() % 3); r < count && at < size; r++) {
        // The + 1 keeps the divisor above zero for sizes below 3, and std::min clips the range at
        // the cube's edge. With size 9 the draw is 0 to 3, so a range from 7 may ask for 10 and
        // gets 8.
        int32_t high = std::min(size - 1, at + static_cast<int32_t>(rng() % static_cast<uint32_t>(size / 3 + 1)));
        ranges.emplace_back(at, high);
        // The next range starts one to three coordinates after this one ends, so ranges ascend and
        // never overlap, which aggregateMeasure demands. A draw of 0 makes them touch, as 2 to 5
        // followed by 6 to 8.
        at = high + 1 + static_cast<int32_t>(rng() % 3);
      }
    }
    selection.push_back(ranges);
  }
  // A selection may leave out the lists of its last dimensions.
  while (!selection.empty() && selection.back().empty() && rng() % 2 == 0) selection.pop_back();
  return selection;
}

// The kept coordinates of each dimension, ascending.
std::vector<std::vector<int32_t>> keptCoordinates(const Shape& shape, const Selection& selection) {
  std::vector<std::vector<int32_t>> kept(shape.sizes.size());
  for (size_t d = 0; d < shape.sizes.size(); d++) {
    // A dimension whose list is missing and one whose list is empty are treated alike: every
    // coordinate is kept.
    if (d >= selection.size() || selection[d].empty()) {
      for (int32_t v = 0; v < shape.sizes[d]; v++) kept[d].push_back(v);
      continue;
    }
    // Both ends of a range are included. Since ranges ascend without overlap, the list comes out
    // sorted and free of duplicates, which the binary searches over it depend on.
    for (const auto& range : selection[d])
      for (int32_t v = range.first; v <= range.second; v++) kept[d].push_back(v);
  }
  return kept;
}

// The brute-force answer: every stored cell's measure, group by group.
std::vector<MeasureFigures> referenceFigures(const Shape& shape, const Cells& cells, const Selection& selection,
                                             const std::vector<int32_t>& by, const Measure& m) {
  std::vector<std::vector<int32_t>> kept = keptCoordinates(shape, selection);
  int64_t groups = 1;
  // The number of groups comes from the kept coordinates and not from the cube's sizes. With no
  // grouping dimension the product stays 1, so the whole selection is one group, even when no cell
  // falls into it.
  for (int32_t d : by) groups *= static_cast<int64_t>(kept[d].size());
  std::vector<MeasureFigures> figures(static_cast<size_t>(groups));
  // How many values of each group are not NaN. The figures' own count cannot serve for this,
  // because it includes the NaN cells.
  std::vector<uint64_t> numbers(static_cast<size_t>(groups), 0);
  for (const auto& cell : cells) {
    const Coordinates& at = cell.first;
    bool inside = true;
    for (size_t d = 0; d < at.size(); d++) inside = inside && std::binary_search(kept[d].begin(), kept[d].end(), at[d]);
    if (!inside) continue;
    // The group number is built digit by digit from positions in the kept lists, with the last
    // dimension of by moving fastest. For by {0, 1} with 3 and 4 kept coordinates, positions 2 and
    // 1 give 2 * 4 + 1 = 9. Swapping the order of by therefore changes the order of the groups.
    int64_t group = 0;
    for (int32_t d : by)
      group = group * static_cast<int64_t>(kept[d].size()) +
              (std::lower_bound(kept[d].begin(), kept[d].end(), at[d]) - kept[d].begin());
    MeasureFigures& f = figures[static_cast<size_t>(group)];
    f.count++;
    if (isReal(m.type)) {
      double value = realOf(cell.second, m);
      f.realSum += value;
      // Comes after the addition, so a NaN reaches the sum and the count but not the least and
      // greatest.
      if (isnan(value)) continue;
      uint64_t& seen = numbers[static_cast<size_t>(group)];
      // The first number sets the minimum whatever it held before. The two zeros compare equal, so
      // the sign bit settles that tie and lets -0 replace +0.
      if (seen++ == 0 || value < f.realMin || (value == f.realMin && signbit(value))) f.realMin = value;
      // The counter has already been raised by the line above, so the first number shows here as 1
      // and not 0. On a tie of zeros the positive one wins.
      if (seen == 1 || value > f.realMax || (value == f.realMax && !signbit(value))) f.realMax = value;
    } else {
      __int128 value = integerOf(cell.second, m);
      f.sum += value;
      // The count was raised before this, so 1 marks the group's first cell. Without that case a
      // group of positive values would be compared with the starting figure instead of a stored
      // one.
      if (f.count == 1 || value < f.min) f.min = value;
      if (f.count == 1 || value > f.max) f.max = value;
    }
  }
  // Only groups that hold cells but no number get NaN. A group with no cell keeps its starting
  // figures, which expectSameFigures does not compare.
  for (size_t g = 0; g < figures.size(); g++)
    if (isReal(m.type) && figures[g].count > 0 && numbers[g] == 0) figures[g].realMin = figures[g].realMax = NAN;
  return figures;
}

// Spells out a 128-bit integer in decimal, since std::to_string has no overload for it. The tests
// compare these texts, so a mismatch shows both numbers in full.
std::string text128(__int128 value) {
  if (value == 0) return "0";
  bool negative = value < 0;
  // The negation is done on the unsigned type because the most negative 128-bit value has no
  // positive counterpart, and negating it as signed would overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
  std::string digits;
  while (magnitude > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

// Two doubles that are the same value, NaN and the sign of zero included.
bool sameReal(double a, double b) {
  // NaN differs from itself under ==, so it needs a case of its own. Any two NaN values count as
  // the same, whatever their bits.
  if (isnan(a) || isnan(b)) return isnan(a) && isnan(b);
  return a == b && signbit(a) == signbit(b);
}

void expectSameFigures(const std::vector<MeasureFigures>& actual, const std::vector<MeasureFigures>& expected,
                       bool real) {
  // A failed ASSERT leaves this helper only, not the test that called it. It must come first,
  // because the loop indexes both vectors by the expected size.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t g = 0; g < expected.size(); g++) {
    SCOPED_TRACE("group " + std::to_string(g));
    const MeasureFigures &a = actual[g], &e = expected[g];
    EXPECT_EQ(a.count, e.count);
    // For a group without cells only the count is specified here; its sums and bounds are left
    // unchecked.
    if (e.count == 0) continue;
    if (real) {
      EXPECT_TRUE(sameReal(a.realSum, e.realSum)) << a.realSum << " " << e.realSum;
      EXPECT_TRUE(sameReal(a.realMin, e.realMin)) << a.realMin << " " << e.realMin;
      EXPECT_TRUE(sameReal(a.realMax, e.realMax)) << a.realMax << " " << e.realMax;
    } else {
      EXPECT_EQ(text128(a.sum), text128(e.sum));
      EXPECT_EQ(text128(a.min), text128(e.min));
      EXPECT_EQ(text128(a.max), text128(e.max));
    }
  }
}

holap::CoordinateSelection selectionOf(const Selection& ranges) {
  holap::CoordinateSelection selection;
  selection.ranges = ranges;
  return selection;
}

holap::MeasureField fieldOf(const Measure& m) {
  holap::MeasureField field;
  field.type = m.type;
  field.offset = m.offset;
  // The scale is passed along but does not enter the comparison: the reference decodes a kDecimal
  // as its plain stored integer, so the query's figures must be unscaled integers too.
  field.scale = m.type == MeasureType::kDecimal ? 2 : 0;
  return field;
}

// No grouping, each dimension, each pair of dimensions in both orders, and
// all of a small cube's dimensions from the last to the first.
std::vector<std::vector<int32_t>> groupings(int n) {
  std::vector<std::vector<int32_t>> all = {{}};
  for (int32_t d = 0; d < n; d++) all.push_back({d});
  for (int32_t d = 0; d < n; d++)
    for (int32_t e = 0; e < n; e++)
      if (d != e) all.push_back({d, e});
  std::vector<int32_t> reversed;
  for (int32_t d = n - 1; d >= 0; d--) reversed.push_back(d);
  // With one or two dimensions the reversed list is already there as {0} or {1, 0}. Three
  // dimensions give 1 + 3 + 6 + 1 = 11 groupings.
  if (n >= 3) all.push_back(reversed);
  return all;
}

// One cube for the table below. The name appears in failure traces, and the types are laid out by
// packed, so their order fixes the offsets.
struct CubeCase {
  const char* name;
  Shape shape;
  std::vector<MeasureType> types;
};

// Shapes of one to five dimensions whose chunks stick out of the cube (and
// one of powers of two that fit, one of very long chunks), with cells of one
// measure (those that the box kernels read among them) and of several,
// every type at some offset, in cells of sizes with loops of their own
// (1, 2, 4, 8, 12, 16) and of others (3, 19).
const CubeCase kCubes[] = {
    {"1-D uint8", {{300}, {64}}, {MeasureType::kUInt8}},
    {"1-D int8 uint16", {{257}, {50}}, {MeasureType::kInt8, MeasureType::kUInt16}},
    {"1-D int32 in chunks of more cells than a group table takes", {{70000}, {66000}}, {MeasureType::kInt32}},
    {"2-D uint16", {{41, 19}, {6, 6}}, {MeasureType::kUInt16}},
    {"2-D int16", {{37, 23}, {8, 5}}, {MeasureType::kInt16}},
    {"2-D int32", {{32, 64}, {16, 16}}, {MeasureType::kInt32}},
    {"2-D float32", {{29, 31}, {7, 8}}, {MeasureType::kFloat32}},
    {"3-D int32 decimal", {{8, 50, 12}, {3, 7, 5}}, {MeasureType::kInt32, MeasureType::kDecimal}},
    {"3-D float64", {{9, 10, 11}, {4, 4, 4}}, {MeasureType::kFloat64}},
    {"3-D int64", {{6, 17, 13}, {5, 4, 3}}, {MeasureType::kInt64}},
    {"4-D five measures",
     {{6, 7, 5, 9}, {4, 3, 2, 4}},
     {MeasureType::kInt8, MeasureType::kUInt16, MeasureType::kInt32, MeasureType::kUInt64, MeasureType::kFloat32}},
    {"4-D sixteen bytes",
     {{5, 6, 7, 8}, {2, 4, 3, 8}},
     {MeasureType::kUInt32, MeasureType::kInt64, MeasureType::kInt16, MeasureType::kUInt8, MeasureType::kInt8}},
    {"5-D three measures",
     {{4, 5, 3, 4, 6}, {3, 2, 2, 3, 4}},
     {MeasureType::kFloat64, MeasureType::kUInt32, MeasureType::kDecimal}},
};

TEST(MeasureQueryTest, AggregatesGiveWhatTheWrittenCellsGive) {
  holap::CellsPerThreadForTesting threaded(1);
  testing_support::TempDir dir;
  // Counts stored chunks by encoding over all the cubes together, indexed by the CHUNK_ constants.
  int encodings[4] = {0, 0, 0, 0};
  int file = 0;
  for (const CubeCase& c : kCubes) {
    SCOPED_TRACE(c.name);
    // The seed depends on the cube's place in the table, so every run repeats the same cells and
    // selections. Inserting or moving an entry of kCubes gives the cubes after it other data.
    std::mt19937 rng(1000 + file);
    std::vector<Measure> measures = packed(c.types);
    Cells cells = randomCells(c.shape, measures, rng);
    std::string path = dir.file("cube" + std::to_string(file++) + ".holap");
    ASSERT_EQ(writeCells(c.shape, cellSizeOf(measures), cells, path), "");
    FastCube cube(path);
    ASSERT_NE(cube.get(), nullptr);
    // Tallies how the writer really stored each chunk. Chunks without a stored entry are passed
    // over, since their location has no encoding worth counting.
    for (uint32_t chunk = 0; chunk < holap::cubeGrid(cube.get()).totalChunks; chunk++) {
      holap::ChunkLocation location = holap::findChunk(cube.get(), chunk);
      if (location.state == holap::ChunkState::kStored) encodings[location.encoding]++;
    }
    const int n = static_cast<int>(c.shape.sizes.size());
    for (int s = 0; s < 4; s++) {
      // The first round takes the whole cube through an empty selection, and the other three are
      // random.
      Selection ranges = s == 0 ? Selection{} : randomSelection(c.shape, rng);
      SCOPED_TRACE("selection " + ::testing::PrintToString(ranges));
      for (const std::vector<int32_t>& by : groupings(n)) {
        SCOPED_TRACE("by " + ::testing::PrintToString(by));
        for (const Measure& m : measures) {
          SCOPED_TRACE("measure at byte " + std::to_string(m.offset));
          // Worked out once for each measure, outside the loop over thread counts, so that every
          // count is held to the same answer.
          std::vector<MeasureFigures> expected = referenceFigures(c.shape, cells, ranges, by, m);
          for (int threads : {1, 2, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // Starts with three entries so that a call which added to the vector instead of
            // replacing its contents would fail on size or figures.
            std::vector<MeasureFigures> groups(3);
            holap::Status status =
                holap::aggregateMeasure(cube.get(), selectionOf(ranges), by, fieldOf(m), threads, &groups);
            ASSERT_TRUE(status.ok()) << status.message;
            expectSameFigures(groups, expected, isReal(m.type));
          }
        }
      }
    }
  }
  // Guards the test's own data: if the random cells stopped producing one of the encodings, the
  // comparisons above would still pass but would no longer cover it.
  EXPECT_GT(encodings[CHUNK_DENSE], 0);
  EXPECT_GT(encodings[CHUNK_MIXED], 0);
  EXPECT_GT(encodings[CHUNK_SPARSE], 0);
}

// The chunk order of the cells of a selection: what visitStoredCells gives.
std::vector<std::pair<Coordinates, std::string>> referenceVisit(const FastCube& cube, const Shape& shape,
                                                                const Cells& cells, const Selection& selection) {
  std::vector<std::vector<int32_t>> kept = keptCoordinates(shape, selection);
  std::vector<std::pair<std::pair<uint32_t, int64_t>, std::pair<Coordinates, std::string>>> ordered;
  for (const auto& cell : cells) {
    bool inside = true;
    for (size_t d = 0; d < cell.first.size(); d++)
      inside = inside && std::binary_search(kept[d].begin(), kept[d].end(), cell.first[d]);
    if (!inside) continue;
    uint32_t chunk;
    int64_t offset;
    // The map is ordered by coordinates, which differs from the order of chunks. In a 12 x 10 cube
    // with 4 x 5 chunks, {0, 5} comes before {1, 0} in the map but lies in a later chunk.
    holap::locateCell(holap::cubeGrid(cube.get()), cell.first.data(), &chunk, &offset);
    ordered.push_back({{chunk, offset}, cell});
  }
  // Pairs compare by their first parts first, so cells are ordered by chunk number and, within a
  // chunk, by offset.
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::pair<Coordinates, std::string>> visit;
  for (auto& cell : ordered) visit.push_back(cell.second);
  return visit;
}

TEST(MeasureQueryTest, TheStoredCellsOfASelectionComeInChunkOrderWithTheirBytes) {
  testing_support::TempDir dir;
  int file = 0;
  for (const CubeCase& c : kCubes) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(2000 + file);
    std::vector<Measure> measures = packed(c.types);
    Cells cells = randomCells(c.shape, measures, rng);
    std::string path = dir.file("cells" + std::to_string(file++) + ".holap");
    ASSERT_EQ(writeCells(c.shape, cellSizeOf(measures), cells, path), "");
    FastCube cube(path);
    const size_t n = c.shape.sizes.size();
    const size_t cellSize = static_cast<size_t>(cellSizeOf(measures));
    for (int s = 0; s < 5; s++) {
      Selection ranges = s == 0 ? Selection{} : randomSelection(c.shape, rng);
      SCOPED_TRACE("selection " + ::testing::PrintToString(ranges));
      std::vector<std::pair<Coordinates, std::string>> expected = referenceVisit(cube, c.shape, cells, ranges);
      std::vector<std::pair<Coordinates, std::string>> seen;
      holap::Status status = holap::visitStoredCells(
          cube.get(), selectionOf(ranges), [&](const int32_t* coordinates, const unsigned char* cell) {
            // Coordinates and bytes are copied during the call, so the test does not depend on the
            // pointers staying valid once the callback returns.
            seen.emplace_back(Coordinates(coordinates, coordinates + n),
                              std::string(reinterpret_cast<const char*>(cell), cellSize));
            return true;
          });
      ASSERT_TRUE(status.ok()) << status.message;
      EXPECT_EQ(seen, expected);
      // A visit that says stop is called no more.
      size_t calls = 0;
      // The callback returns false on call number stopAt. With 10 cells that is the 6th call; with
      // none stopAt is 1 but no call happens, which is why the check takes the smaller of the two
      // numbers.
      const size_t stopAt = expected.size() / 2 + 1;
      status = holap::visitStoredCells(cube.get(), selectionOf(ranges),
                                       [&](const int32_t*, const unsigned char*) { return ++calls < stopAt; });
      // Stopping early is a normal end and not an error.
      ASSERT_TRUE(status.ok()) << status.message;
      EXPECT_EQ(calls, std::min(stopAt, expected.size()));
    }
  }
}

// Sums of 64-bit measures far beyond 64 bits, exact in 128.
TEST(MeasureQueryTest, SixtyFourBitSumsBeyondSixtyFourBitsAreExact) {
  testing_support::TempDir dir;
  const std::vector<Measure> measures = packed({MeasureType::kInt64, MeasureType::kDecimal, MeasureType::kUInt64});
  const Shape shape{{40, 50}, {16, 16}};
  Cells cells;
  for (int32_t x = 0; x < 40; x++)
    for (int32_t y = 0; y < 50; y++) {
      std::string cell(24, '\0');
      // Only odd x take y away, so 20 of the 40 rows each lower the sum by 0 + 1 + ... + 49 =
      // 1225, in all 24500. That is the term subtracted in the expected sum below.
      putBits(&cell, 0, 8, static_cast<uint64_t>(x % 2 ? INT64_MAX - y : INT64_MAX));
      putBits(&cell, 8, 8, static_cast<uint64_t>(INT64_MIN + x));
      putBits(&cell, 16, 8, UINT64_MAX - static_cast<uint64_t>(y));
      cells[{x, y}] = cell;
    }
  const std::string path = dir.file("wide.holap");
  ASSERT_EQ(writeCells(shape, 24, cells, path), "");
  FastCube cube(path);
  struct Case {
    Measure measure;
    __int128 sum, min, max;
  };
  // The type matters: the products with INT64_MAX and UINT64_MAX below are taken in 128 bits
  // because this factor is, and they would not fit in 64.
  const __int128 count = 2000;
  // The x values add up to 780, once for each of the 50 columns: 39000. Likewise the y values add
  // up to 1225 for each of 40 rows: 49000.
  const __int128 xs = 40 * 39 / 2 * 50;  // the x of every cell, added up
  const __int128 ys = 50 * 49 / 2 * 40;
  const Case cases[] = {
      {measures[0], count * INT64_MAX - 50 * 49 / 2 * 20, INT64_MAX - 49, INT64_MAX},
      {measures[1], count * INT64_MIN + xs, INT64_MIN, static_cast<__int128>(INT64_MIN) + 39},
      {measures[2], count * UINT64_MAX - ys, UINT64_MAX - 49, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("measure at byte " + std::to_string(c.measure.offset));
    for (int threads : {1, 3}) {
      std::vector<MeasureFigures> groups;
      holap::Status status = holap::aggregateMeasure(cube.get(), {}, {}, fieldOf(c.measure), threads, &groups);
      ASSERT_TRUE(status.ok()) << status.message;
      // An empty list of grouping dimensions yields exactly one group.
      ASSERT_EQ(groups.size(), 1u);
      EXPECT_EQ(groups[0].count, 2000u);
      EXPECT_EQ(text128(groups[0].sum), text128(c.sum));
      EXPECT_EQ(text128(groups[0].min), text128(c.min));
      EXPECT_EQ(text128(groups[0].max), text128(c.max));
    }
  }
}

// NaN is left out of the least and greatest and carried by the sum; a
// group of NaN alone has NaN for both; -0 counts below +0, so that the
// answer is one whatever the order of the cells.
TEST(MeasureQueryTest, FloatsFollowOneRuleForNaNAndSignedZeros) {
  testing_support::TempDir dir;
  struct Row {
    Coordinates at;
    double value;
  };
  const std::vector<Row> rows = {
      {{0, 0}, 2.5},  {{0, 1}, NAN},  {{0, 2}, -1.0},  // group 0: NaN among numbers
      {{1, 0}, NAN},  {{1, 3}, NAN},                   // group 1: NaN alone
      {{2, 1}, 0.0},  {{2, 2}, -0.0},                  // group 2: both zeros
      {{3, 3}, -0.0},                                  // group 3: a stored negative zero
  };
  for (MeasureType type : {MeasureType::kFloat32, MeasureType::kFloat64}) {
    SCOPED_TRACE(holap::measureWidth(type));
    // The one-byte measure in front puts the float at byte 1, so its reading is also tried at an
    // address that is not a multiple of its width.
    const std::vector<Measure> measures = packed({MeasureType::kUInt8, type});
    Cells cells;
    for (const Row& row : rows) {
      std::string cell(static_cast<size_t>(cellSizeOf(measures)), '\0');
      putReal(&cell, measures[1], row.value);
      // The bytes of +0.0 are all zero and the cell would not be stored, while -0.0 has its sign
      // bit set and needs no help. Because the two compare equal, only signbit tells them apart.
      if (row.value == 0 && !signbit(row.value)) cell[0] = 1;  // stored for its other measure
      cells[row.at] = cell;
    }
    const std::string path = dir.file("nan" + std::to_string(holap::measureWidth(type)) + ".holap");
    // Chunks of 2 x 4 cells put groups 0 and 1 in one chunk and groups 2 and 3 in another.
    ASSERT_EQ(writeCells({{4, 4}, {2, 4}}, cellSizeOf(measures), cells, path), "");
    FastCube cube(path);
    std::vector<MeasureFigures> expected(4);
    // The fields are count, the three integer figures, then realSum, realMin and realMax. The
    // count is 3 because the NaN cell is counted, while the bounds come from 2.5 and -1.0 alone.
    expected[0] = {3, 0, 0, 0, NAN, -1.0, 2.5};
    expected[1] = {2, 0, 0, 0, NAN, NAN, NAN};
    expected[2] = {2, 0, 0, 0, 0.0, -0.0, 0.0};
    expected[3] = {1, 0, 0, 0, 0.0, -0.0, -0.0};  // the sum is 0 + -0, which IEEE makes +0
    for (int threads : {1, 4}) {
      std::vector<MeasureFigures> groups;
      holap::CellsPerThreadForTesting threaded(1);
      holap::Status status = holap::aggregateMeasure(cube.get(), {}, {0}, fieldOf(measures[1]), threads, &groups);
      ASSERT_TRUE(status.ok()) << status.message;
      expectSameFigures(groups, expected, true);
    }
  }
}

// Float sums that depend on the order of their terms come out the same at
// every thread count, whether the groups are few (summed piece by piece)
// or many (taken on one thread); and they are the sums, within rounding.
TEST(MeasureQueryTest, FloatSumsAreTheSameAtEveryThreadCount) {
  testing_support::TempDir dir;
  holap::CellsPerThreadForTesting threaded(1);
  const std::vector<Measure> measures = packed({MeasureType::kFloat64});
  const Shape shape{{8, 70, 60}, {8, 9, 7}};  // rows of nine chunks, cut in more pieces for more threads
  std::mt19937 rng(5);
  Cells cells;
  for (int64_t i = 0; i < cellCount(shape); i++) {
    std::string cell(8, '\0');
    // Scaling by powers of two from 0 to 59 mixes tiny and huge terms of both signs, so adding
    // them in another order rounds differently. Values of similar size could hide a dependence on
    // how the work is split.
    putReal(&cell, measures[0], std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), rng() % 60));
    cells[coordinatesOf(shape, i)] = cell;
  }
  const std::string path = dir.file("order.holap");
  ASSERT_EQ(writeCells(shape, 8, cells, path), "");
  FastCube cube(path);
  // These give 1, 8, 60 * 70 = 4200 and 8 * 70 * 60 = 33600 groups, the last with a single cell in
  // each.
  for (const std::vector<int32_t>& by : std::vector<std::vector<int32_t>>{{}, {0}, {2, 1}, {0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(by));
    std::vector<MeasureFigures> one;
    ASSERT_TRUE(holap::aggregateMeasure(cube.get(), {}, by, fieldOf(measures[0]), 1, &one).ok());
    // The reference's figures, and the magnitudes its sums round at.
    std::vector<MeasureFigures> expected = referenceFigures(shape, cells, {}, by, measures[0]);
    // The same cells with every value made positive, so that the reference's sum over them is the
    // total magnitude added up in each group.
    Cells magnitudes;
    for (const auto& cell : cells) {
      std::string absolute = cell.second;
      putReal(&absolute, measures[0], fabs(realOf(cell.second, measures[0])));
      magnitudes[cell.first] = absolute;
    }
    std::vector<MeasureFigures> scale = referenceFigures(shape, magnitudes, {}, by, measures[0]);
    ASSERT_EQ(one.size(), expected.size());
    for (size_t g = 0; g < one.size(); g++) {
      EXPECT_EQ(one[g].count, expected[g].count);
      // The bounds are compared exactly, since picking a least or greatest value involves no
      // rounding; only the sums get a tolerance.
      EXPECT_TRUE(sameReal(one[g].realMin, expected[g].realMin));
      EXPECT_TRUE(sameReal(one[g].realMax, expected[g].realMax));
      // The tolerance is relative to the summed magnitudes and not to the sum. Large terms of
      // opposite sign may cancel to almost nothing, and a tolerance taken from that remainder
      // would be far smaller than the rounding of the terms themselves.
      EXPECT_LE(fabs(one[g].realSum - expected[g].realSum), 1e-12 * scale[g].realSum) << g;
    }
    // A thread count of 0 takes one thread per core, so that round differs between machines and
    // the sums must still match.
    for (int threads : {2, 3, 8, 0}) {
      std::vector<MeasureFigures> many;
      ASSERT_TRUE(holap::aggregateMeasure(cube.get(), {}, by, fieldOf(measures[0]), threads, &many).ok());
      ASSERT_EQ(many.size(), one.size());
      // Exact equality with the single-thread result, with no tolerance: the split into pieces
      // must not show in the sum at all.
      for (size_t g = 0; g < one.size(); g++) EXPECT_TRUE(sameReal(many[g].realSum, one[g].realSum)) << g;
    }
  }
}

// A cube of 12 x 10 cells in chunks of 4 x 5 (3 x 2 chunks), every chunk
// stored: a selection of ranges reads the chunks that its ranges meet and
// no other, even those inside the box around it.
TEST(MeasureQueryTest, OnlyTheChunksThatTheSelectionMeetsAreRead) {
  testing_support::TempDir dir;
  const Shape shape{{12, 10}, {4, 5}};
  const std::vector<Measure> measures = packed({MeasureType::kInt32});
  Cells cells;
  for (int64_t i = 0; i < cellCount(shape); i++) {
    std::string cell(4, '\0');
    // Counting from 1 keeps the first cell from being all zero bytes, so each of the 120 cells is
    // stored and no chunk has a gap.
    putBits(&cell, 0, 4, static_cast<uint64_t>(i + 1));
    cells[coordinatesOf(shape, i)] = cell;
  }
  const std::string path = dir.file("reads.holap");
  ASSERT_EQ(writeCells(shape, 4, cells, path), "");
  FastCube cube(path);
  struct Case {
    Selection selection;
    int64_t reads;
  };
  // Dividing coordinates by the extents gives the expected reads: 9 to 11 over 4 is chunk row 2,
  // and 7 to 8 over 5 is chunk column 1. In the last case rows 4 to 7 fill chunk row 1 and columns
  // 2 to 3 lie in column 0, so one chunk is read.
  const Case cases[] = {
      {{}, 6},
      {{{{0, 1}, {9, 11}}}, 4},            // chunk rows 0 and 2, not 1
      {{{{0, 1}, {9, 11}}, {{7, 8}}}, 2},  // ... and chunk column 1 only
      {{{{5, 5}}, {{0, 0}, {9, 9}}}, 2},   // one row of chunks, both columns
      {{{{4, 7}}, {{2, 3}}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selection));
    // The counter keeps adding up across calls, so it is set back right before each read that is
    // to be measured.
    holapBoxChunkReadsReset();
    std::vector<MeasureFigures> groups;
    ASSERT_TRUE(
        holap::aggregateMeasure(cube.get(), selectionOf(c.selection), {}, fieldOf(measures[0]), 1, &groups).ok());
    EXPECT_EQ(holapBoxChunkReadCount(), c.reads);
    expectSameFigures(groups, referenceFigures(shape, cells, c.selection, {}, measures[0]), false);
    // Set back again so that the visit is counted by itself; it must keep to the same chunks as
    // the aggregation.
    holapBoxChunkReadsReset();
    ASSERT_TRUE(holap::visitStoredCells(cube.get(), selectionOf(c.selection), [](const int32_t*, const unsigned char*) {
                  return true;
                }).ok());
    EXPECT_EQ(holapBoxChunkReadCount(), c.reads);
  }
}

TEST(MeasureQueryTest, MoreGroupsThanTheBoundIsAnErrorBeforeAnythingIsRead) {
  testing_support::TempDir dir;
  const Shape shape{{5000, 5000}, {64, 64}};
  // The lengths are given because the literals contain zero bytes, at which a string built from
  // the pointer alone would end. The two cells sit in opposite corners of the cube, with the
  // values 1 and 2.
  Cells cells = {{{0, 0}, std::string("\x01\0\0\0", 4)}, {{4999, 4999}, std::string("\x02\0\0\0", 4)}};
  const std::string path = dir.file("groups.holap");
  ASSERT_EQ(writeCells(shape, 4, cells, path), "");
  FastCube cube(path);
  const holap::MeasureField field = fieldOf({MeasureType::kInt32, 0});
  holapBoxChunkReadsReset();
  // Filled beforehand to show that a refused call empties the vector and does not leave old
  // figures behind.
  std::vector<MeasureFigures> groups(2);
  // Grouping by both dimensions asks for 5000 * 5000 = 25000000 groups, above the bound of
  // 16777216, which is 4096 * 4096.
  holap::Status status = holap::aggregateMeasure(cube.get(), {}, {0, 1}, field, 1, &groups);
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message, "the selection has more than 16777216 groups");
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(holapBoxChunkReadCount(), 0);
  // The kept coordinates count, not the cube's: 4097 x 4096 is one too many rows of groups, 2000 x 500 are fine.
  status = holap::aggregateMeasure(cube.get(), selectionOf({{{0, 2048}, {2952, 4999}}, {{0, 4095}}}), {0, 1}, field, 1,
                                   &groups);
  // The ranges keep 2049 + 2048 = 4097 coordinates, and 4097 * 4096 = 16781312 is just past the
  // bound although each list alone is small.
  EXPECT_EQ(status.message, "the selection has more than 16777216 groups");
  EXPECT_EQ(holapBoxChunkReadCount(), 0);
  Selection selection = {{{0, 999}, {4000, 4999}}, {{0, 499}}};
  ASSERT_TRUE(holap::aggregateMeasure(cube.get(), selectionOf(selection), {0, 1}, field, 1, &groups).ok());
  ASSERT_EQ(groups.size(), size_t{2000} * 500);
  // Group 0 stands for the first kept coordinate of both dimensions, (0, 0), whose cell holds 1.
  EXPECT_EQ(groups[0].count, 1u);
  EXPECT_EQ(text128(groups[0].sum), "1");
  uint64_t total = 0;
  for (const MeasureFigures& figures : groups) total += figures.count;
  EXPECT_EQ(total, 1u);  // (4999, 4999) lies outside the selection's second dimension
}

TEST(MeasureQueryTest, ABrokenEntryIsAnErrorAndNoFigures) {
  testing_support::TempDir dir;
  cube_fixture::CubeFileBuilder builder;
  // Eight cells in chunks of two, four bytes each, so there are four chunks. Only chunks 0 and 2
  // get an entry.
  builder.setHeader({8}, {2}, 4);
  builder.appendEntry(0, CHUNK_DENSE, cube_fixture::denseCells({1, 2}));
  builder.appendEntry(2, CHUNK_DENSE, cube_fixture::denseCells({3}));  // one cell short
  builder.writeTo(dir.file("broken.holap"));
  FastCube cube(dir.file("broken.holap"));
  const holap::MeasureField field = fieldOf({MeasureType::kInt32, 0});
  // One text for all the reads below: the chunk that is named must not depend on the thread count
  // or on which function does the reading.
  const std::string broken =
      "chunk 2 is unreadable (data page 0, position 17): the dense payload does not reach every cell of the chunk";
  for (int threads : {1, 4}) {
    std::vector<MeasureFigures> groups(3);
    holap::Status status = holap::aggregateMeasure(cube.get(), {}, {0}, field, threads, &groups);
    EXPECT_EQ(status.code, ERR_FAIL);
    EXPECT_EQ(status.message, broken);
    EXPECT_TRUE(groups.empty());
  }
  holap::Status status =
      holap::visitStoredCells(cube.get(), {}, [](const int32_t*, const unsigned char*) { return true; });
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message, broken);
  // A selection that leaves the broken chunk out reads as before.
  std::vector<MeasureFigures> groups;
  // Coordinates 0 to 3 and 6 to 7 meet chunks 0, 1 and 3. The broken chunk 2 holds 4 and 5 and is
  // never opened, so only the cells 1 and 2 of chunk 0 are counted.
  ASSERT_TRUE(holap::aggregateMeasure(cube.get(), selectionOf({{{0, 3}, {6, 7}}}), {}, field, 1, &groups).ok());
  EXPECT_EQ(groups[0].count, 2u);
  EXPECT_EQ(text128(groups[0].sum), "3");
}

// A cube cut short while it is open: under the mapped guard, as every read
// of the mapping runs for a caller that cannot be sure of its file, the
// read ends and the guard says that the file changed. (The guard maps zeros
// over the pages it finds lost: each read gets a cube of its own.)
TEST(MeasureQueryTest, ACubeCutWhileOpenIsFoundByTheGuard) {
  holap::CellsPerThreadForTesting threaded(1);
  testing_support::TempDir dir;
  const Shape shape{{64, 64, 16}, {16, 16, 4}};
  Cells cells;
  for (int64_t i = 0; i < cellCount(shape); i += 3) cells[coordinatesOf(shape, i)] = std::string("\x07\0\0\0", 4);
  const holap::MeasureField field = fieldOf({MeasureType::kInt32, 0});
  // Round 0 aggregates on one thread, round 1 on four, and round 2 visits the stored cells, so
  // that the loss of pages is met on each of these paths.
  for (int read = 0; read < 3; read++) {
    SCOPED_TRACE(read);
    const std::string path = dir.file("cut" + std::to_string(read) + ".holap");
    ASSERT_EQ(writeCells(shape, 4, cells, path), "");
    FastCube cube(path);
    // Leaves only the first page of the file while the cube is still open. This has to follow the
    // opening, or the cube would be opened from a file that is already short.
    ASSERT_EQ(truncate(path.c_str(), HOLAP_PAGE_SIZE), 0);
    auto run = [&] {
      std::vector<MeasureFigures> groups;
      if (read == 2)
        return holap::visitStoredCells(cube.get(), {}, [](const int32_t*, const unsigned char*) { return true; }).code;
      return holap::aggregateMeasure(cube.get(), {}, {1}, field, read == 0 ? 1 : 4, &groups).code;
    };
    int status = -1;
    // The result is the guard's own code: ERR_READ replaces whatever the read returned, since
    // figures taken from lost pages mean nothing. The read must therefore run inside guardedCall
    // and not before it.
    EXPECT_EQ(holap::guardedCall(holap::cubeGuard(cube.get()), run, &status), ERR_READ);
  }
}

TEST(MeasureQueryTest, BadArgumentsAreErrorsThatSayWhy) {
  testing_support::TempDir dir;
  Cells cells = {{{1, 1}, std::string(6, '\x01')}};
  const std::string path = dir.file("args.holap");
  ASSERT_EQ(writeCells({{10, 7}, {4, 3}}, 6, cells, path), "");
  FastCube cube(path);
  struct Case {
    Selection selection;
    std::vector<int32_t> by;
    holap::MeasureField field;
    int threads;
    int code;
    const char* message;
  };
  // The measure takes bytes 2 to 5 and so ends exactly at the cell's 6 bytes, the furthest place
  // where it fits. The cases that use it can fail only for their other arguments.
  const holap::MeasureField int32At2{MeasureType::kInt32, 2, 0};
  // Each case has one bad argument. A range that is reversed or leaves the cube gives
  // ERR_DIM_RANGE; ranges out of order or sharing a coordinate, like 1 to 4 and 4 to 6, give
  // ERR_FAIL. Three empty lists are still an error, because the number of lists counts and not
  // what they hold.
  const Case cases[] = {
      {{},
       {},
       {MeasureType::kInt32, 3, 0},
       1,
       ERR_FAIL,
       "a measure of 4 bytes at byte 3 does not fit in cells of 6 bytes"},
      {{},
       {},
       {MeasureType::kInt8, -1, 0},
       1,
       ERR_FAIL,
       "a measure of 1 bytes at byte -1 does not fit in cells of 6 bytes"},
      {{},
       {},
       {MeasureType::kFloat64, 0, 0},
       1,
       ERR_FAIL,
       "a measure of 8 bytes at byte 0 does not fit in cells of 6 bytes"},
      {{}, {}, {static_cast<MeasureType>(11), 0, 0}, 1, ERR_FAIL, "measure type 11 is not known"},
      {{}, {}, int32At2, -1, ERR_FAIL, "the thread count -1 is negative (0 takes one per core)"},
      {{{}, {}, {}}, {}, int32At2, 1, ERR_FAIL, "the selection has 3 dimensions, where the cube has 2"},
      {{{{3, 2}}}, {}, int32At2, 1, ERR_DIM_RANGE, "in dimension 0 the low coordinate 3 is above the high one 2"},
      {{{}, {{0, 7}}}, {}, int32At2, 1, ERR_DIM_RANGE, "in dimension 1 the range 0 to 7 leaves the cube (0 to 6)"},
      {{{{-1, 0}}}, {}, int32At2, 1, ERR_DIM_RANGE, "in dimension 0 the range -1 to 0 leaves the cube (0 to 9)"},
      {{{{4, 6}, {1, 2}}},
       {},
       int32At2,
       1,
       ERR_FAIL,
       "in dimension 0 the range 1 to 2 does not come after the range 4 to 6"},
      {{{{1, 4}, {4, 6}}},
       {},
       int32At2,
       1,
       ERR_FAIL,
       "in dimension 0 the range 4 to 6 does not come after the range 1 to 4"},
      {{}, {2}, int32At2, 1, ERR_FAIL, "group dimension 2 is not a dimension of the cube"},
      {{}, {1, 1}, int32At2, 1, ERR_FAIL, "group dimension 1 is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Filled beforehand, as every refused call must leave the vector empty.
    std::vector<MeasureFigures> groups(2);
    holap::Status status =
        holap::aggregateMeasure(cube.get(), selectionOf(c.selection), c.by, c.field, c.threads, &groups);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(groups.empty());
  }
  // The visit checks its selection by the same rules and words its message the same way.
  holap::Status status = holap::visitStoredCells(cube.get(), selectionOf({{{5, 9}, {0, 1}}}),
                                                 [](const int32_t*, const unsigned char*) { return true; });
  EXPECT_EQ(status.message, "in dimension 0 the range 0 to 1 does not come after the range 5 to 9");
}

// A cube written with its schema: each measure's field, taken from the
// schema that the cube opens with, reads that measure's values.
TEST(MeasureQueryTest, TheMeasuresOfAStoredSchemaReadAtTheirFields) {
  testing_support::TempDir dir;
  auto schema = std::make_shared<holap::Schema>();
  schema->dimensions = {{"region", holap::DimensionKind::kLabels, 0, holap::DateUnit::kDay, {"East", "North", "West"}},
                        {"month", holap::DimensionKind::kDates, 648, holap::DateUnit::kMonth, {}}};
  schema->measures = {
      {"units", MeasureType::kInt16, 0}, {"revenue", MeasureType::kDecimal, 2}, {"share", MeasureType::kFloat32, 0}};
  // Must name the same types in the same order as the schema's measures, because the reference
  // finds its values by these offsets and not by the schema.
  const std::vector<Measure> measures = packed({MeasureType::kInt16, MeasureType::kDecimal, MeasureType::kFloat32});
  const Shape shape{{3, 14}, {2, 5}};
  std::mt19937 rng(9);
  Cells cells = randomCells(shape, measures, rng);
  // The cell size has to match the packed measures: 2 + 8 + 4 = 14 bytes.
  holap::CubeShape cubeShape{shape.sizes, shape.extents, 14};
  cubeShape.schema = schema;
  // The writer is used directly because writeCells builds its shape without a schema.
  holap::CubeWriter writer(cubeShape);
  for (const auto& cell : cells) ASSERT_TRUE(writer.addCell(cell.first.data(), cell.second.data()).ok());
  const std::string path = dir.file("named.holap");
  ASSERT_TRUE(writer.write(path).ok());
  FastCube cube(path);
  const holap::Schema* opened = nullptr;
  bool stored = false;
  ASSERT_TRUE(holap::cubeSchema(cube.get(), &opened, &stored).ok());
  // Makes sure that the schema came from the file, so the fields used below are the ones that were
  // written and read back.
  ASSERT_TRUE(stored);
  for (size_t m = 0; m < measures.size(); m++) {
    SCOPED_TRACE(opened->measures[m].name);
    std::vector<MeasureFigures> groups;
    ASSERT_TRUE(holap::aggregateMeasure(cube.get(), {}, {0}, holap::measureField(*opened, m), 0, &groups).ok());
    expectSameFigures(groups, referenceFigures(shape, cells, {}, {0}, measures[m]), isReal(measures[m].type));
  }
}

TEST(MeasureQueryTest, AFieldLiesWhereTheSchemaPacksItsMeasure) {
  holap::Schema schema;
  schema.measures = {{"units", MeasureType::kInt16, 0},
                     {"revenue", MeasureType::kDecimal, 2},
                     {"share", MeasureType::kFloat32, 0},
                     {"tiny", MeasureType::kUInt8, 0}};
  struct Case {
    size_t index;
    MeasureType type;
    int32_t offset, scale;
  };
  // Each offset is the sum of the widths before it: 2 after the kInt16, 2 + 8 = 10 after the
  // kDecimal, and 10 + 4 = 14 after the kFloat32. The scale of 2 is the one given to "revenue" in
  // the schema.
  const Case cases[] = {{0, MeasureType::kInt16, 0, 0},
                        {1, MeasureType::kDecimal, 2, 2},
                        {2, MeasureType::kFloat32, 10, 0},
                        {3, MeasureType::kUInt8, 14, 0}};
  for (const Case& c : cases) {
    holap::MeasureField field = holap::measureField(schema, c.index);
    EXPECT_EQ(field.type, c.type);
    EXPECT_EQ(field.offset, c.offset);
    EXPECT_EQ(field.scale, c.scale);
  }
}

}  // namespace
