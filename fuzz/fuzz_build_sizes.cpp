// The input as the rows of a build that is given no dimension sizes. The
// first bytes pick the threads, the block size, the cell size, the
// delimiter and whether rows may be skipped; the rest is the text. The build
// must end in an outcome, whatever the text; when it builds, the same rows
// built with the sizes it found must give the same file and reject the
// same lines, and every size must be one more than a coordinate of an
// accepted row (so none is larger than the rows need).
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "build/holapBuild.h"
#include "fuzzSupport.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  fprintf(stderr, "fuzz_build_sizes: %s\n", what);
  abort();
}

std::string readWhole(const std::string& path) {
  std::string bytes;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, got);
    fclose(file);
  }
  return bytes;
}

// A folder of this process for the cubes, made once and removed at exit
// (each cube is removed as soon as it is read).
const std::string& outputFolder() {
  static const std::string folder = [] {
    std::string pattern = "/tmp/holap-fuzz-build-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) mismatch("no folder for the cubes");
    return pattern;
  }();
  static const bool removedAtExit = atexit([] { rmdir(outputFolder().c_str()); }) == 0;
  (void)removedAtExit;
  return folder;
}

// "line 7" of "line 7, position 3 (column 2): ...".
std::string lineOf(const std::string& rejection) { return rejection.substr(0, rejection.find_first_of(",:")); }

struct Built {
  holap::BuildResult result;
  std::vector<std::string> rejections;
  std::string bytes;
};

Built build(const std::string& input, const std::string& output, holap::BuildOptions options) {
  Built built;
  options.onRejected = [&](const std::string& reason) { built.rejections.push_back(reason); };
  built.result = holap::buildCubeFromRows(input, output, options);
  if (built.result.outcome == holap::BuildOutcome::kBuilt) built.bytes = readWhole(output);
  unlink(output.c_str());
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::silenceReports();
  fuzz_support::ByteReader reader(data, size);
  holap::BuildOptions options;
  options.threads = 1 + static_cast<int>(reader.below(4));
  options.blockBytes = 1 + reader.below(97);
  options.shape.cellSize = 1 + static_cast<int32_t>(reader.below(4));
  const uint8_t flags = reader.byte();
  options.delimiter = flags & 1 ? ',' : 0;
  options.skipBadRows = (flags & 2) != 0;
  options.policy = flags & 4 ? holap::DuplicatePolicy::kLast : holap::DuplicatePolicy::kError;
  options.header = (flags & 8) != 0;
  // A budget of 1 MiB makes even small inputs spill their runs; the build
  // refuses one so small unless its least is lowered, as its tests do.
  static const bool smallBudgetAllowed = (holap::setLeastBuildMemoryForTesting(1 << 20), true);
  (void)smallBudgetAllowed;
  options.memoryBytes = 1 << 20;
  const size_t used = size < 5 ? size : 5;
  fuzz_support::MemoryFile input(data + used, size - used);

  Built found = build(input.path(), outputFolder() + "/found.holap", options);
  if (found.result.outcome != holap::BuildOutcome::kBuilt &&
      found.result.outcome != holap::BuildOutcome::kRowsRejected &&
      found.result.outcome != holap::BuildOutcome::kInputUnusable)
    mismatch("the build ended in neither a cube, rejected rows nor an unusable input");
  if (found.result.outcome == holap::BuildOutcome::kInputUnusable) return 0;
  if (!found.result.dimensionsFromData) mismatch("the sizes were not taken from the data");

  options.shape = found.result.shape;
  Built given = build(input.path(), outputFolder() + "/given.holap", options);
  if (given.result.outcome != found.result.outcome) mismatch("the outcome differs with the sizes given");
  if (given.bytes != found.bytes) mismatch("the cube differs with the sizes given");
  // The same rows, though a coordinate beyond every cube is described
  // against the sizes when they are given.
  if (given.rejections.size() != found.rejections.size()) mismatch("the rejected rows differ with the sizes given");
  for (size_t r = 0; r < given.rejections.size(); r++)
    if (lineOf(given.rejections[r]) != lineOf(found.rejections[r]))
      mismatch("the rejected rows differ with the sizes given");
  if (given.result.rowsRead != found.result.rowsRead) mismatch("the rows read differ with the sizes given");

  // No size larger than the rows need: one smaller rejects a row that was accepted.
  for (size_t d = 0; d < options.shape.dimensionSizes.size(); d++) {
    if (options.shape.dimensionSizes[d] < 2) continue;
    holap::BuildOptions smaller = options;
    smaller.shape.dimensionSizes[d]--;
    smaller.shape.chunkSizes[d] = std::min(smaller.shape.chunkSizes[d], smaller.shape.dimensionSizes[d]);
    smaller.skipBadRows = false;
    Built less = build(input.path(), outputFolder() + "/smaller.holap", smaller);
    if (less.result.outcome != holap::BuildOutcome::kRowsRejected ||
        less.result.rowsRejected <= found.result.rowsRejected)
      mismatch("a size is larger than the rows need");
  }
  return 0;
}
