// holap sum, count, min, max and stats: the aggregates of the stored non-zero
// cells inside a box, through the box queries on the mapped cube.
#include <cinttypes>
#include <memory>
#include <new>

#include "commands.h"
#include "holapBox.h"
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
};

// The least and greatest value of an empty box are printed as this.
constexpr const char* kNoValue = "-";

std::string extremum(const HolapBoxAggregate& result, int64_t value, const char* none = kNoValue) {
  return result.count == 0 ? none : std::to_string(value);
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
    std::string fault = parseBox(arguments.box, header.numDimensions, header.dimensionSizes, box);
    if (!fault.empty()) {
      report(command, file, fault);
      return kExitUnusable;
    }
  }
  HolapBoxAggregate result{};
  auto aggregate = [&] { return holapBoxAggregate(cube.get(), box.low.data(), box.high.data(), &result); };
  int status = STATUS_OK;
  if (!cube.guardedRead(aggregate, &status)) {
    reportChanged(command, file);
    return kExitProblem;
  }
  if (status == ERR_NOMEM) throw std::bad_alloc();
  if (status != STATUS_OK) {
    report(command, file, "the box query failed");
    return kExitProblem;
  }
  printAggregate(arguments.aggregate, result, arguments.json);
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
  if (aggregate == Aggregate::kStats) app.add_flag("--json", arguments->json, "print the same as JSON");
  return [arguments] { return runAggregate(*arguments); };
}

}  // namespace

CommandRunner defineSum(CLI::App& app) { return defineAggregate(app, "sum", Aggregate::kSum); }
CommandRunner defineCount(CLI::App& app) { return defineAggregate(app, "count", Aggregate::kCount); }
CommandRunner defineMin(CLI::App& app) { return defineAggregate(app, "min", Aggregate::kMin); }
CommandRunner defineMax(CLI::App& app) { return defineAggregate(app, "max", Aggregate::kMax); }
CommandRunner defineStats(CLI::App& app) { return defineAggregate(app, "stats", Aggregate::kStats); }

}  // namespace holap_tool
