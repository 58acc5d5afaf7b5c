// holap sum, count, min, max and stats: the aggregates of the stored non-zero
// cells inside a box, through the box queries on the mapped cube, on all the
// machine's cores unless --threads says otherwise; with --by, one line per
// group of the chosen dimensions' coordinates that holds a stored cell (every
// group with --all-groups).
#include <cinttypes>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "read/readApi.h"
#include "toolSupport.h"
#include "toolText.h"

namespace holap_tool {

namespace {

enum class Aggregate { kSum, kCount, kMin, kMax, kStats };

struct AggregateArguments {
  const char* command;
  Aggregate aggregate;
  std::string file;
  std::string box;
  CLI::Option* boxOption = nullptr;
  bool json = false;
  std::string by;
  CLI::Option* byOption = nullptr;
  bool allGroups = false;
  std::string threads = "0";
};

// A --by over more groups than the library's limit is refused: each group
// is a line, and its figures are held in memory until they are printed.
constexpr int64_t kMostGroups = HOLAP_MAX_GROUPS;

// The least and greatest value of an empty box are printed as this.
constexpr const char* kNoValue = "-";

std::string extremum(const HolapBoxAggregate& result, int64_t value, const char* none = kNoValue) {
  return result.count == 0 ? none : std::to_string(value);
}

// The figures of one group after its coordinates: one line, blank-separated,
// or one JSON object.
std::string groupLine(Aggregate aggregate, const std::vector<int32_t>& coordinates, const HolapBoxAggregate& result,
                      bool json) {
  std::string line;
  if (json) {
    line = "  {\"group\": " + jsonArray(coordinates.data(), static_cast<int32_t>(coordinates.size()));
  } else {
    for (size_t i = 0; i < coordinates.size(); i++) line += (i ? " " : "") + std::to_string(coordinates[i]);
  }
  auto figure = [&](const char* name, const std::string& value) {
    line += json ? std::string(", \"") + name + "\": " + value : " " + value;
  };
  const char* none = json ? "null" : kNoValue;
  if (aggregate == Aggregate::kCount || aggregate == Aggregate::kStats) figure("count", std::to_string(result.count));
  if (aggregate == Aggregate::kSum || aggregate == Aggregate::kStats) figure("sum", std::to_string(result.sum));
  if (aggregate == Aggregate::kMin || aggregate == Aggregate::kStats)
    figure("min", extremum(result, result.minimum, none));
  if (aggregate == Aggregate::kMax || aggregate == Aggregate::kStats)
    figure("max", extremum(result, result.maximum, none));
  return json ? line + "}" : line;
}

// The text's first line: the names of the columns, "d0 d2 count sum min max"
// as the command prints them.
std::string groupHeader(Aggregate aggregate, const std::vector<int32_t>& dimensions) {
  std::string line;
  for (int32_t d : dimensions) line += (line.empty() ? "d" : " d") + std::to_string(d);
  if (aggregate == Aggregate::kCount || aggregate == Aggregate::kStats) line += " count";
  if (aggregate == Aggregate::kSum || aggregate == Aggregate::kStats) line += " sum";
  if (aggregate == Aggregate::kMin || aggregate == Aggregate::kStats) line += " min";
  if (aggregate == Aggregate::kMax || aggregate == Aggregate::kStats) line += " max";
  return line + "\n";
}

// The groups in order of their coordinates, the last dimension of --by
// fastest: only those that hold a stored cell unless `allGroups`. The text
// starts with a line naming the columns; JSON needs none, its objects are
// keyed.
void printGroups(Aggregate aggregate, const std::vector<int32_t>& dimensions, const Box& box,
                 const std::vector<HolapBoxAggregate>& groups, bool json, bool allGroups) {
  std::vector<int32_t> at(dimensions.size());
  for (size_t g = 0; g < dimensions.size(); g++) at[g] = box.low[dimensions[g]];
  std::string out = json ? "[" : groupHeader(aggregate, dimensions);
  bool first = true;
  for (size_t i = 0; i < groups.size(); i++) {
    if (allGroups || groups[i].count > 0) {
      if (json) out += first ? "\n" : ",\n";
      out += groupLine(aggregate, at, groups[i], json);
      if (!json) out += "\n";
      first = false;
    }
    for (int g = static_cast<int>(dimensions.size()) - 1; g >= 0 && ++at[g] > box.high[dimensions[g]]; g--)
      at[g] = box.low[dimensions[g]];
    if (out.size() >= (1 << 16)) {
      fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  if (json) out += first ? "]\n" : "\n]\n";
  fwrite(out.data(), 1, out.size(), stdout);
}

// The dimensions of --by: distinct dimensions of the cube, or ERR_FAIL with the fault.
holap::Status parseGroupDimensions(const std::string& text, int numDimensions, std::vector<int32_t>* dimensions) {
  holap::Status parsed = parseDecimalListOption(text, 0, numDimensions - 1, dimensions);
  if (!parsed.ok())
    return holap::Status::failure("--by: " + parsed.message + " (the dimensions are 0 to " +
                                  std::to_string(numDimensions - 1) + ")");
  for (size_t i = 0; i < dimensions->size(); i++)
    for (size_t j = 0; j < i; j++)
      if ((*dimensions)[i] == (*dimensions)[j])
        return holap::Status::failure("--by: dimension " + std::to_string((*dimensions)[i]) + " is given twice");
  return holap::Status{};
}

void printAggregate(Aggregate aggregate, const HolapBoxAggregate& result, bool json) {
  switch (aggregate) {
    case Aggregate::kSum:
      printf("%" PRId64 "\n", result.sum);
      return;
    case Aggregate::kCount:
      printf("%" PRId64 "\n", result.count);
      return;
    case Aggregate::kMin:
      printf("%s\n", extremum(result, result.minimum).c_str());
      return;
    case Aggregate::kMax:
      printf("%s\n", extremum(result, result.maximum).c_str());
      return;
    case Aggregate::kStats:
      break;
  }
  if (json) {
    printf("{\n  \"count\": %" PRId64 ",\n  \"sum\": %" PRId64 ",\n  \"min\": %s,\n  \"max\": %s\n}\n", result.count,
           result.sum, extremum(result, result.minimum, "null").c_str(),
           extremum(result, result.maximum, "null").c_str());
  } else {
    printf("count: %" PRId64 "\nsum: %" PRId64 "\nmin: %s\nmax: %s\n", result.count, result.sum,
           extremum(result, result.minimum).c_str(), extremum(result, result.maximum).c_str());
  }
}

int runAggregate(const AggregateArguments& arguments) {
  const std::string command = arguments.command;
  const std::string& file = arguments.file;
  Cube cube;
  if (!cube.open(command, file)) return kExitUnusable;
  const HolapFileHeader& header = cube.header();
  if (header.cellSize > 4) {
    report(command, file, "cells of " + std::to_string(header.cellSize) + " bytes are not numbers (at most 4 bytes)");
    return kExitUnusable;
  }
  Box box = wholeCube(header.numDimensions, header.dimensionSizes);
  if (arguments.boxOption->count()) {
    holap::Status parsed = parseBox(arguments.box, header.numDimensions, header.dimensionSizes, box);
    if (!parsed.ok()) {
      report(command, file, parsed.message);
      return kExitUnusable;
    }
  }
  if (arguments.json && arguments.aggregate != Aggregate::kStats && !arguments.byOption->count()) {
    report(command, file, "--json needs --by (it prints the groups as a JSON array)");
    return kExitUnusable;
  }
  if (arguments.allGroups && !arguments.byOption->count()) {
    report(command, file, "--all-groups needs --by");
    return kExitUnusable;
  }
  int64_t threads = 0;
  holap::Status threadsParsed = parseDecimalOption(arguments.threads, 0, 1024, &threads);
  if (!threadsParsed.ok()) {
    report(command, file, "--threads: " + threadsParsed.message);
    return kExitUnusable;
  }
  std::vector<int32_t> dimensions;
  int64_t groupCount = 1;
  if (arguments.byOption->count()) {
    holap::Status grouped = parseGroupDimensions(arguments.by, header.numDimensions, &dimensions);
    for (int32_t d : dimensions) groupCount = std::min(groupCount * (box.high[d] - box.low[d] + 1), kMostGroups + 1);
    if (grouped.ok() && groupCount > kMostGroups)
      grouped = holap::Status::failure("--by: the box has more than " + std::to_string(kMostGroups) + " groups");
    if (!grouped.ok()) {
      report(command, file, grouped.message);
      return kExitUnusable;
    }
  }
  HolapBoxAggregate result{};
  std::vector<HolapBoxAggregate> groups;
  auto aggregate = [&] {
    // A count alone counts the cells without summing them.
    if (dimensions.empty() && arguments.aggregate == Aggregate::kCount)
      return holapBoxCount(cube.get(), box.low.data(), box.high.data(), static_cast<int>(threads), &result.count);
    if (dimensions.empty())
      return holapBoxAggregateThreaded(cube.get(), box.low.data(), box.high.data(), static_cast<int>(threads), &result);
    groups.resize(static_cast<size_t>(groupCount));
    return holapBoxGroupBy(cube.get(), box.low.data(), box.high.data(), static_cast<int>(dimensions.size()),
                           dimensions.data(), static_cast<int>(threads), groupCount, groups.data());
  };
  int status = STATUS_OK;
  if (!cube.guardedRead(aggregate, &status)) {
    reportChanged(command, file);
    return kExitUnusable;
  }
  if (status == ERR_NOMEM) throw std::bad_alloc();
  if (status != STATUS_OK) {
    report(command, file, "the box query failed");
    return kExitProblem;
  }
  if (dimensions.empty())
    printAggregate(arguments.aggregate, result, arguments.json);
  else
    printGroups(arguments.aggregate, dimensions, box, groups, arguments.json, arguments.allGroups);
  return kExitOk;
}

CommandRunner defineAggregate(CLI::App& app, const char* command, Aggregate aggregate) {
  auto arguments = std::make_shared<AggregateArguments>();
  arguments->command = command;
  arguments->aggregate = aggregate;
  app.add_option("FILE", arguments->file, "cube file")->required();
  arguments->boxOption =
      app.add_option("--box", arguments->box, std::string("the box, the whole cube without it: ") + kBoxHelp)
          ->type_name("BOX");
  arguments->byOption =
      app.add_option("--by", arguments->by,
                     "group by these dimensions (such as 0 or 0,2): a line naming the columns, then one line per "
                     "group that holds a stored cell, its coordinates, then the figures")
          ->type_name("DIMS");
  app.add_flag("--all-groups", arguments->allGroups, "with --by, print every group, those without a stored cell too");
  app.add_option("--threads", arguments->threads, "worker threads, 0 (the default) for one per core")->type_name("N");
  app.add_flag("--json", arguments->json,
               aggregate == Aggregate::kStats ? "print the same as JSON (with --by, an array of the groups)"
                                              : "with --by, print the groups as a JSON array");
  return [arguments] { return runAggregate(*arguments); };
}

}  // namespace

CommandRunner defineSum(CLI::App& app) { return defineAggregate(app, "sum", Aggregate::kSum); }
CommandRunner defineCount(CLI::App& app) { return defineAggregate(app, "count", Aggregate::kCount); }
CommandRunner defineMin(CLI::App& app) { return defineAggregate(app, "min", Aggregate::kMin); }
CommandRunner defineMax(CLI::App& app) { return defineAggregate(app, "max", Aggregate::kMax); }
CommandRunner defineStats(CLI::App& app) { return defineAggregate(app, "stats", Aggregate::kStats); }

}  // namespace holap_tool
