// Random cubes for the fast read path and box tests: a model (the value of
// every cell) and ways to lay it out as a file, chunk by chunk, with the
// fixture builder in any of the three encodings.
#ifndef HOLAP_TESTS_FAST_READ_CUBES_H
#define HOLAP_TESTS_FAST_READ_CUBES_H

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "cubeFixture.h"
#include "read/holapFastRead.h"

namespace fast_read_cubes {

// A cube opened by the fast read path, closed on destruction.
class FastCube {
 public:
  explicit FastCube(const std::string& path);
  ~FastCube();
  FastCube(const FastCube&) = delete;
  FastCube& operator=(const FastCube&) = delete;
  HolapCube* get() const { return cube_; }
  int status() const { return status_; }

 private:
  HolapCube* cube_ = nullptr;
  int status_ = ERR_FAIL;
};

// Every cell's value, row-major over the cube (last dimension fastest).
struct ModelCube {
  std::vector<int32_t> dimensionSizes;
  std::vector<int32_t> chunkSizes;
  int32_t cellSize = 4;
  std::vector<int64_t> values;

  int numDimensions() const { return static_cast<int>(dimensionSizes.size()); }
  int64_t cellCount() const;
  int64_t chunkCount() const;
  int64_t cellsPerChunk() const;
  int64_t cellIndex(const std::vector<int32_t>& coordinates) const;
  std::vector<int32_t> coordinatesOf(int64_t cellIndex) const;
  int64_t value(const std::vector<int32_t>& coordinates) const { return values[cellIndex(coordinates)]; }
  // The cell's bytes, least significant first.
  std::string bytes(int64_t value) const;
  // The value that a cell's bytes read as: unsigned below 4 bytes, signed at 4.
  int64_t valueOf(const unsigned char* bytes) const;
  uint32_t chunkNumber(const std::vector<int32_t>& coordinates) const;
  int64_t inChunkOffset(const std::vector<int32_t>& coordinates) const;
};

// A random shape of 1 to maxDimensions dimensions and at most about
// maxCells cells, with chunk extents that often leave edge chunks.
ModelCube randomShape(std::mt19937& rng, int maxDimensions, int64_t maxCells, int32_t cellSize);
// Gives the model one value per cell of its shape, each non-zero with
// probability `density`.
void fillRandom(ModelCube& model, std::mt19937& rng, double density);

enum class Layout { kRandom, kDense, kSparse, kMixed };

// Lays out every chunk that holds a non-zero cell (and, at random, some that
// hold none) in the given encoding, or a random one per chunk. Bytes that no
// point query can reach (dense cells beyond the cube's end, mixed core cells
// outside the cube) are filled with junk.
void layOut(const ModelCube& model, cube_fixture::CubeFileBuilder& builder, std::mt19937& rng,
            Layout layout = Layout::kRandom);

// Writes the model's non-zero cells with the cube writer; the writer's
// message, or empty on success.
std::string writeWithWriter(const ModelCube& model, const std::string& path);

// The payload of one chunk in one encoding.
std::string densePayload(const ModelCube& model, uint32_t chunk, std::mt19937& rng);
std::string sparsePayload(const ModelCube& model, uint32_t chunk);
std::string mixedPayload(const ModelCube& model, uint32_t chunk, std::mt19937& rng);
// A mixed chunk whose values of each dimension are present with probability
// presentShare (1: a core of the whole chunk), with junk entries hidden under
// the core when shadowedEntries.
std::string mixedPayload(const ModelCube& model, uint32_t chunk, std::mt19937& rng, double presentShare,
                         bool shadowedEntries);

}  // namespace fast_read_cubes

#endif
