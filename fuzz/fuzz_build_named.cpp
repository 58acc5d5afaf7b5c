// The input as the records of a build by name. The first bytes pick the
// delimiter, the header, the duplicate policy, whether rows may be skipped,
// the dimensions' kinds and the measures' types; the rest is the text. The
// build must end in an outcome, whatever the text; when it builds, the cube
// must open with the schema it was built with, and a build that spills
// every few records must write the same file and reject the same lines.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "build/holapBuild.h"
#include "format/cubeSchema.h"
#include "fuzzSupport.h"
#include "read/cubeNames.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  fprintf(stderr, "fuzz_build_named: %s\n", what);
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

const std::string& outputFolder() {
  static const std::string folder = [] {
    std::string pattern = "/tmp/holap-fuzz-named-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) mismatch("no folder for the cubes");
    return pattern;
  }();
  static const bool removedAtExit = atexit([] { rmdir(outputFolder().c_str()); }) == 0;
  (void)removedAtExit;
  return folder;
}

struct Built {
  holap::BuildResult result;
  std::vector<std::string> rejections;
  std::string bytes;
};

Built build(const std::string& input, const std::string& output, holap::BuildOptions options) {
  Built built;
  options.onRejected = [&](const std::string& reason) { built.rejections.push_back(reason); };
  built.result = holap::buildCubeFromRows(input, output, options);
  if (built.result.outcome == holap::BuildOutcome::kBuilt) {
    built.bytes = readWhole(output);
    HolapCube* cube = nullptr;
    if (holapCubeOpen(output.c_str(), &cube) != 0) mismatch("the cube built does not open");
    const holap::Schema* schema = nullptr;
    bool stored = false;
    if (!holap::cubeSchema(cube, &schema, &stored).ok() || !stored) mismatch("the cube built has no schema");
    if (schema->dimensions.size() != built.result.schema->dimensions.size() ||
        schema->measures.size() != built.result.schema->measures.size())
      mismatch("the cube's schema is not the one built");
    for (size_t d = 0; d < schema->dimensions.size(); d++)
      if (schema->dimensions[d].labels != built.result.schema->dimensions[d].labels)
        mismatch("the cube's labels are not the ones built");
    holapCubeClose(cube);
  }
  unlink(output.c_str());
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::silenceReports();
  // The choices take a byte each, and the text is what follows them.
  size_t used = 0;
  auto choice = [&](uint32_t bound) { return used < size ? data[used++] % bound : (used++, 0u); };
  holap::BuildOptions options;
  options.byName = true;
  const uint32_t flags = choice(256);
  options.delimiter = flags & 1 ? (flags & 2 ? ';' : ',') : 0;
  options.header = false;  // the columns are positions, so any text names them
  options.skipBadRows = (flags & 4) != 0;
  options.policy = flags & 8    ? holap::DuplicatePolicy::kSum
                   : flags & 16 ? holap::DuplicatePolicy::kLast
                                : holap::DuplicatePolicy::kError;
  const int dimensions = 1 + static_cast<int>(choice(3));
  const int measures = static_cast<int>(choice(3));
  const holap::ColumnKind kinds[] = {holap::ColumnKind::kInfer,  holap::ColumnKind::kIndex, holap::ColumnKind::kInteger,
                                     holap::ColumnKind::kLabels, holap::ColumnKind::kDay,   holap::ColumnKind::kMonth,
                                     holap::ColumnKind::kYear};
  int column = 1;
  for (int d = 0; d < dimensions; d++) options.dimensionColumns.push_back({std::to_string(column++), kinds[choice(7)]});
  for (int m = 0; m < measures; m++) {
    holap::MeasureColumn measure{std::to_string(column++)};
    const uint32_t type = choice(12);
    measure.typed = type < 11;
    if (measure.typed) measure.type = static_cast<holap::MeasureType>(type);
    if (measure.type == holap::MeasureType::kDecimal) measure.scale = static_cast<int32_t>(choice(19));
    options.measureColumns.push_back(measure);
  }
  static const bool smallBudgetAllowed = (holap::setLeastBuildMemoryForTesting(1), true);
  (void)smallBudgetAllowed;
  options.memoryBytes = 16 << 20;
  used = used < size ? used : size;
  fuzz_support::MemoryFile input(data + used, size - used);

  Built held = build(input.path(), outputFolder() + "/held.holap", options);
  const holap::BuildOutcome outcome = held.result.outcome;
  if (outcome != holap::BuildOutcome::kBuilt && outcome != holap::BuildOutcome::kRowsRejected &&
      outcome != holap::BuildOutcome::kInputUnusable && outcome != holap::BuildOutcome::kRefused)
    mismatch("the build ended in neither a cube, rejected rows, an unusable input nor refused columns");
  if (outcome != holap::BuildOutcome::kBuilt && outcome != holap::BuildOutcome::kRowsRejected) return 0;

  options.memoryBytes = 1;  // runs of a few records, merged two at a time
  Built spilled = build(input.path(), outputFolder() + "/spilled.holap", options);
  if (spilled.result.outcome != outcome) mismatch("the outcome differs when the build spills");
  if (spilled.bytes != held.bytes) mismatch("the cube differs when the build spills");
  if (spilled.rejections != held.rejections) mismatch("the rejected rows differ when the build spills");
  return 0;
}
