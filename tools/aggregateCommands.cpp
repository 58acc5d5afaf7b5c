// holap sum, count, min, max, mean and stats: the aggregates of the stored
// cells of a selection, on all the machine's cores unless --threads says
// otherwise; with --by, one line per group of the chosen dimensions'
// coordinates that holds a stored cell (every group with --all-groups).
//
// The selection is the box of --box (the whole cube without it) cut down by
// each --where. A cube that stores names prints them: a header line of the
// dimensions' and figures' names, labels and dates as such, every measure
// unless --measure picks one. A cube without names prints as it always has,
// its one measure the cell's integer, through the box queries unless a
// --where, a --measure or mean asks for the measure reads.
#include <stdio.h>

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "nameText.h"
#include "read/readApi.h"
#include "toolSupport.h"
#include "toolText.h"

namespace holap_tool {

namespace {

enum class Aggregate { kSum, kCount, kMin, kMax, kStats, kMean };

struct AggregateArguments {
  const char* command;
  Aggregate aggregate;
  std::string file;
  std::string box;
  CLI::Option* boxOption = nullptr;
  bool json = false;
  std::string by;
  CLI::Option* byOption = nullptr;
  std::string measure;
  CLI::Option* measureOption = nullptr;
  std::vector<std::string> where;
  bool allGroups = false;
  // Kept as text and parsed in runAggregate, so that a bad number is refused with the tool's own
  // wording.
  std::string threads = "0";
};

// A --by over more groups than the library's limit is refused: each group
// is a line, and its figures are held in memory until they are printed.
constexpr int64_t kMostGroups = HOLAP_MAX_GROUPS;

// The least, greatest and mean value of an empty group are printed as this.
constexpr const char* kNoValue = "-";

enum class Figure { kCount, kSum, kMin, kMax, kMean };

// One column of figures: which figure of which measure, and its name.
struct FigureColumn {
  Figure figure;
  size_t measure;  // in the measures queried
  std::string name;
};

const char* figureName(Figure figure) {
  switch (figure) {
    case Figure::kCount:
      return "count";
    case Figure::kSum:
      return "sum";
    case Figure::kMin:
      return "min";
    case Figure::kMax:
      return "max";
    case Figure::kMean:
      return "mean";
  }
  return "";
}

// The figures that a command prints, in order.
std::vector<Figure> figuresOf(Aggregate aggregate) {
  switch (aggregate) {
    case Aggregate::kSum:
      return {Figure::kSum};
    case Aggregate::kCount:
      return {Figure::kCount};
    case Aggregate::kMin:
      return {Figure::kMin};
    case Aggregate::kMax:
      return {Figure::kMax};
    case Aggregate::kMean:
      return {Figure::kMean};
    case Aggregate::kStats:
      break;
  }
  return {Figure::kCount, Figure::kSum, Figure::kMin, Figure::kMax};
}

// The columns for `measureNames`, the measures queried: named as the figure
// when there is one measure ("sum"), as the figure of the measure when
// there are more ("sum(units)"). The count is one column whatever the
// measures: it counts stored cells.
std::vector<FigureColumn> columnsOf(Aggregate aggregate, const std::vector<std::string>& measureNames) {
  std::vector<FigureColumn> columns;
  const bool several = measureNames.size() > 1;
  const std::vector<Figure> figures = figuresOf(aggregate);
  if (figures.front() == Figure::kCount) columns.push_back({Figure::kCount, 0, "count"});
  for (size_t m = 0; m < measureNames.size(); m++)
    for (Figure figure : figures)
      if (figure != Figure::kCount)
        columns.push_back(
            {figure, m, several ? std::string(figureName(figure)) + "(" + measureNames[m] + ")" : figureName(figure)});
  return columns;
}

bool isFloat(const holap::MeasureField& field) {
  return field.type == holap::MeasureType::kFloat32 || field.type == holap::MeasureType::kFloat64;
}

// A real figure: JSON has no text for one that is not finite.
std::string realText(double value, bool json) {
  if (json && !std::isfinite(value)) return "null";
  return shortestReal(value);
}

std::string boundText(const holap::MeasureField& field, __int128 value, double real, bool json) {
  if (!isFloat(field)) return holap::formatDecimal(value, field.scale);
  if (field.type == holap::MeasureType::kFloat32) {
    const float single = static_cast<float>(real);
    return json && !std::isfinite(single) ? "null" : shortestFloat(single);
  }
  return realText(real, json);
}

// The text of one figure of a group.
std::string figureText(Figure figure, const holap::MeasureField& field, const holap::MeasureFigures& f, bool json) {
  const char* none = json ? "null" : kNoValue;
  switch (figure) {
    case Figure::kCount:
      return std::to_string(f.count);
    case Figure::kSum:
      return isFloat(field) ? realText(f.realSum, json) : holap::formatDecimal(f.sum, field.scale);
    case Figure::kMin:
      return f.count == 0 ? none : boundText(field, f.min, f.realMin, json);
    case Figure::kMax:
      return f.count == 0 ? none : boundText(field, f.max, f.realMax, json);
    case Figure::kMean: {
      if (f.count == 0) return none;
      if (isFloat(field)) return realText(f.realSum / static_cast<double>(f.count), json);
      // One rounding: powers of ten up to 10^22 are exact in a double.
      double unit = 1;
      for (int32_t s = 0; s < field.scale; s++) unit *= 10;
      return realText(static_cast<double>(f.sum) / (static_cast<double>(f.count) * unit), json);
    }
  }
  return "";
}

// What the query found: the figures of each measure queried, group by
// group, and what the groups are.
struct Answer {
  std::vector<holap::MeasureField> fields;
  std::vector<std::string> measureNames;
  std::vector<std::vector<holap::MeasureFigures>> figures;  // [measure][group]
  std::vector<int32_t> dimensions;                          // of --by
  std::vector<std::vector<int32_t>> kept;                   // each grouped dimension's coordinates, ascending
};

// Prints the answer of a cube without names as the commands always have:
// without --by a bare figure (stats: lines of "name: value", or one JSON
// object); with it, a line naming the columns "d0 d2 count sum", then the
// groups' coordinates and figures, or a JSON array of {"group": [...], ...}.
// A cube with names gets the same table always, its columns named by its
// names and its groups by their labels, JSON objects keyed by them; without
// --by, one group.
class AnswerPrinter {
 public:
  AnswerPrinter(const Answer& answer, Aggregate aggregate, const holap::Schema* names, bool json, bool allGroups)
      : answer_(answer),
        columns_(columnsOf(aggregate, answer.measureNames)),
        names_(names),
        json_(json),
        allGroups_(allGroups) {
    if (!names_) return;
    for (size_t g = 0; g < answer.dimensions.size(); g++) {
      const holap::SchemaDimension& dimension = names_->dimensions[static_cast<size_t>(answer.dimensions[g])];
      const bool number =
          dimension.kind == holap::DimensionKind::kIndex || dimension.kind == holap::DimensionKind::kIntegerRange;
      std::vector<std::string> texts;
      for (int32_t c : answer.kept[g]) {
        std::string name = holap::nameOf(dimension, c);
        texts.push_back(json && !number ? jsonString(name) : name);
      }
      coordinateTexts_.push_back(std::move(texts));
    }
  }

  void print() {
    if (!names_ && answer_.dimensions.empty()) return printBare();
    std::string out = json_ ? "[" : header();
    std::vector<size_t> at(answer_.dimensions.size(), 0);
    const size_t groups = answer_.figures.front().size();
    bool first = true;
    for (size_t i = 0; i < groups; i++) {
      // Without --by, the one group is the answer, empty or not.
      if (allGroups_ || answer_.dimensions.empty() || answer_.figures.front()[i].count > 0) {
        if (json_) out += first ? "\n" : ",\n";
        out += groupLine(at, i);
        if (!json_) out += "\n";
        first = false;
      }
      for (int g = static_cast<int>(at.size()) - 1; g >= 0 && ++at[g] == answer_.kept[g].size(); g--) at[g] = 0;
      if (out.size() >= (1 << 16)) {
        fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    }
    if (json_) out += first ? "]\n" : "\n]\n";
    fwrite(out.data(), 1, out.size(), stdout);
  }

 private:
  std::string figure(const FigureColumn& column, size_t group) const {
    return figureText(column.figure, answer_.fields[column.measure], answer_.figures[column.measure][group], json_);
  }

  // The one figure, or stats' figures, of a cube without names and --by.
  void printBare() const {
    std::string out;
    if (columns_.size() == 1) {
      out = figure(columns_[0], 0) + "\n";
    } else if (json_) {
      for (size_t c = 0; c < columns_.size(); c++)
        out += (c ? ",\n  \"" : "{\n  \"") + columns_[c].name + "\": " + figure(columns_[c], 0);
      out += "\n}\n";
    } else {
      for (const FigureColumn& column : columns_) out += column.name + ": " + figure(column, 0) + "\n";
    }
    fwrite(out.data(), 1, out.size(), stdout);
  }

  std::string header() const {
    std::string line;
    for (int32_t d : answer_.dimensions) {
      if (!line.empty()) line += " ";
      line += names_ ? names_->dimensions[static_cast<size_t>(d)].name : "d" + std::to_string(d);
    }
    for (const FigureColumn& column : columns_) line += (line.empty() ? "" : " ") + column.name;
    return line + "\n";
  }

  std::string coordinate(size_t g, size_t at) const {
    return names_ ? coordinateTexts_[g][at] : std::to_string(answer_.kept[g][at]);
  }

  std::string groupLine(const std::vector<size_t>& at, size_t group) const {
    std::string line;
    if (json_ && names_) {
      line = "  {";
      for (size_t g = 0; g < at.size(); g++)
        line += (g ? ", " : "") + jsonString(names_->dimensions[static_cast<size_t>(answer_.dimensions[g])].name) +
                ": " + coordinate(g, at[g]);
      for (size_t c = 0; c < columns_.size(); c++)
        line += (c || !at.empty() ? ", " : "") + jsonString(columns_[c].name) + ": " + figure(columns_[c], group);
      return line + "}";
    }
    if (json_) {
      line = "  {\"group\": [";
      for (size_t g = 0; g < at.size(); g++) line += (g ? ", " : "") + coordinate(g, at[g]);
      line += "]";
      for (const FigureColumn& column : columns_) line += ", \"" + column.name + "\": " + figure(column, group);
      return line + "}";
    }
    for (size_t g = 0; g < at.size(); g++) line += (g ? " " : "") + coordinate(g, at[g]);
    for (const FigureColumn& column : columns_) line += (line.empty() ? "" : " ") + figure(column, group);
    return line;
  }

  const Answer& answer_;
  const std::vector<FigureColumn> columns_;
  const holap::Schema* names_;  // null: print as a cube without names
  const bool json_;
  const bool allGroups_;
  std::vector<std::vector<std::string>> coordinateTexts_;  // names_: each grouped dimension's kept names
};

// The dimensions of --by, distinct dimensions of the cube, or ERR_FAIL with
// the fault. A cube with names takes names or numbers; one without takes
// numbers, or its names d0, d1, ...
holap::Status parseGroupDimensions(const std::string& text, const Cube& cube, std::vector<int32_t>* dimensions) {
  const int numDimensions = cube.header().numDimensions;
  dimensions->clear();
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    const std::string item = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    int32_t d = 0;
    if (cube.named()) {
      holap::Status named = dimensionByName(*cube.names(), item, &d);
      if (!named.ok()) return holap::Status::failure("--by: " + named.message);
    } else {
      int64_t number = 0;
      holap::Status parsed = parseDecimalOption(item, 0, numDimensions - 1, &number);
      d = static_cast<int32_t>(number);
      if (!parsed.ok() && cube.names() && dimensionByName(*cube.names(), item, &d).ok()) parsed = holap::Status{};
      const bool digits = !item.empty() && item.find_first_not_of("0123456789 \t") == std::string::npos;
      if (!parsed.ok() && !cube.names() && !digits) return cube.namesFault();
      if (!parsed.ok())
        return holap::Status::failure("--by: " + parsed.message + " (the dimensions are 0 to " +
                                      std::to_string(numDimensions - 1) + ")");
    }
    dimensions->push_back(d);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  for (size_t i = 0; i < dimensions->size(); i++) {
    for (size_t j = 0; j < i; j++) {
      if ((*dimensions)[i] != (*dimensions)[j]) continue;
      const int32_t d = (*dimensions)[i];
      return holap::Status::failure("--by: dimension " +
                                    (cube.named()
                                         ? "'" + quoteInput(cube.names()->dimensions[static_cast<size_t>(d)].name) + "'"
                                         : std::to_string(d)) +
                                    " is given twice");
    }
  }
  return holap::Status{};
}

// The measures that the command reads: the one of --measure, else every
// measure of the cube (the first alone for count, which counts stored
// cells whatever the measure).
holap::Status chooseMeasures(const AggregateArguments& arguments, const holap::Schema& layout, Answer* answer) {
  std::vector<size_t> chosen;
  if (arguments.measureOption->count()) {
    size_t m = 0;
    holap::Status named = measureByName(layout, arguments.measure, &m);
    if (!named.ok()) return holap::Status::failure("--measure: " + named.message);
    chosen.push_back(m);
  } else {
    for (size_t m = 0; m < layout.measures.size(); m++) chosen.push_back(m);
    if (arguments.aggregate == Aggregate::kCount && !chosen.empty()) chosen.resize(1);
  }
  for (size_t m : chosen) {
    answer->fields.push_back(holap::measureField(layout, m));
    answer->measureNames.push_back(layout.measures[m].name);
  }
  return holap::Status{};
}

// The coordinates that the selection keeps, dimension by dimension: the
// box's range cut down by each --where, a dimension filtered once.
holap::Status selectCoordinates(const std::vector<std::string>& where, const holap::Schema& names,
                                const HolapFileHeader& header, const Box& box,
                                std::vector<CoordinateRanges>* selection) {
  selection->clear();
  for (int d = 0; d < header.numDimensions; d++) selection->push_back({{box.low[d], box.high[d]}});
  std::vector<bool> filtered(static_cast<size_t>(header.numDimensions), false);
  for (const std::string& text : where) {
    WhereFilter filter;
    holap::Status parsed = parseWhere(names, header.dimensionSizes, text, &filter);
    if (!parsed.ok()) return holap::Status::failure("--where: " + parsed.message);
    const size_t d = static_cast<size_t>(filter.dimension);
    if (filtered[d])
      return holap::Status::failure("--where: dimension '" + quoteInput(names.dimensions[d].name) +
                                    "' is given twice (one --where a dimension, its values a set a,b,c)");
    filtered[d] = true;
    (*selection)[d] = intersectRanges((*selection)[d], filter.ranges);
  }
  return holap::Status{};
}

int64_t keptCount(const CoordinateRanges& ranges) {
  int64_t count = 0;
  for (const auto& range : ranges) count += int64_t{range.second} - range.first + 1;
  return count;
}

// Runs `read` on the cube; kExitOk, or the exit status after reporting.
template <typename Read>
int runRead(const std::string& command, const std::string& file, const Cube& cube, Read&& read) {
  int status = STATUS_OK;
  std::string message;
  auto guarded = [&] {
    holap::Status result = read();
    message = result.message;
    return result.code;
  };
  if (!cube.guardedRead(guarded, &status)) {
    reportChanged(command, file);
    return kExitUnusable;
  }
  if (status == ERR_NOMEM) throw std::bad_alloc();
  if (status != STATUS_OK) {
    report(command, file, message.empty() ? "the box query failed" : message);
    return kExitProblem;
  }
  return kExitOk;
}

// The figures of a cube without names, its cell the one measure, through
// the box queries: --box and --by alone.
int answerByBox(const AggregateArguments& arguments, const Cube& cube, const Box& box, int threads, Answer* answer) {
  const int64_t groupCount = static_cast<int64_t>(answer->figures.front().size());
  std::vector<HolapBoxAggregate> groups(answer->dimensions.empty() ? 1 : static_cast<size_t>(groupCount));
  auto aggregate = [&] {
    int code;
    // A count alone counts the cells without summing them.
    if (answer->dimensions.empty() && arguments.aggregate == Aggregate::kCount)
      code = holapBoxCount(cube.get(), box.low.data(), box.high.data(), threads, &groups.front().count);
    else if (answer->dimensions.empty())
      code = holapBoxAggregateThreaded(cube.get(), box.low.data(), box.high.data(), threads, groups.data());
    else
      code = holapBoxGroupBy(cube.get(), box.low.data(), box.high.data(), static_cast<int>(answer->dimensions.size()),
                             answer->dimensions.data(), threads, groupCount, groups.data());
    return code == STATUS_OK ? holap::Status{} : holap::Status::failure(code, "");
  };
  if (int failed = runRead(arguments.command, arguments.file, cube, aggregate)) return failed;
  for (size_t g = 0; g < groups.size(); g++) {
    holap::MeasureFigures& f = answer->figures.front()[g];
    f.count = static_cast<uint64_t>(groups[g].count);
    f.sum = groups[g].sum;
    f.min = groups[g].minimum;
    f.max = groups[g].maximum;
  }
  return kExitOk;
}

int runAggregate(const AggregateArguments& arguments) {
  const std::string command = arguments.command;
  const std::string& file = arguments.file;
  Cube cube;
  if (!cube.open(command, file)) return kExitUnusable;
  const HolapFileHeader& header = cube.header();
  if (!cube.named() && header.cellSize > 4 && header.cellSize != 8) {
    // Cells that wide are numbers only through the measures of a schema: a
    // damaged one is the fault to name, not the cells' width.
    report(command, file,
           cube.names() ? "cells of " + std::to_string(header.cellSize) + " bytes are not numbers (1 to 4 or 8 bytes)"
                        : cube.namesFault().message);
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
  const bool grouped = arguments.byOption->count() > 0;
  if (!cube.named() && arguments.json && arguments.aggregate != Aggregate::kStats && !grouped) {
    report(command, file, "--json needs --by (it prints the groups as a JSON array)");
    return kExitUnusable;
  }
  if (arguments.allGroups && !grouped) {
    report(command, file, "--all-groups needs --by");
    return kExitUnusable;
  }
  int64_t threads = 0;
  holap::Status threadsParsed = parseDecimalOption(arguments.threads, 0, 1024, &threads);
  if (!threadsParsed.ok()) {
    report(command, file, "--threads: " + threadsParsed.message);
    return kExitUnusable;
  }
  // A damaged schema reads as none, but for what asks for names.
  if (!cube.names() && (arguments.measureOption->count() || !arguments.where.empty())) {
    report(command, file, cube.namesFault().message);
    return kExitUnusable;
  }
  const holap::Schema fallback = holap::defaultSchema(header.numDimensions, header.cellSize);
  const holap::Schema& layout = cube.names() ? *cube.names() : fallback;
  const bool byBox = !cube.named() && arguments.where.empty() && !arguments.measureOption->count() &&
                     arguments.aggregate != Aggregate::kMean;
  Answer answer;
  if (byBox) {
    answer.fields.push_back({holap::MeasureType::kInt32, 0, 0});
    answer.measureNames.push_back("value");
  } else {
    holap::Status chosen = chooseMeasures(arguments, layout, &answer);
    if (chosen.ok() && answer.fields.empty())
      chosen = holap::Status::failure("cells of " + std::to_string(header.cellSize) +
                                      " bytes have no measure type (1, 2 or 4 bytes)");
    if (!chosen.ok()) {
      report(command, file, chosen.message);
      return kExitUnusable;
    }
  }
  std::vector<CoordinateRanges> selection;
  holap::Status selected = selectCoordinates(arguments.where, layout, header, box, &selection);
  if (!selected.ok()) {
    report(command, file, selected.message);
    return kExitUnusable;
  }
  int64_t groupCount = 1;
  if (grouped) {
    holap::Status parsed = parseGroupDimensions(arguments.by, cube, &answer.dimensions);
    for (int32_t d : answer.dimensions)
      groupCount = std::min(groupCount * keptCount(selection[static_cast<size_t>(d)]), kMostGroups + 1);
    if (parsed.ok() && groupCount > kMostGroups)
      parsed = holap::Status::failure(std::string("--by: the ") + (arguments.where.empty() ? "box" : "selection") +
                                      " has more than " + std::to_string(kMostGroups) + " groups");
    // The figures of every measure are held until the groups are printed:
    // as many as the limit allows of one.
    const int64_t measures = static_cast<int64_t>(answer.fields.size());
    if (parsed.ok() && groupCount * measures > kMostGroups)
      parsed = holap::Status::failure("--by: " + std::to_string(groupCount) + " groups of " + std::to_string(measures) +
                                      " measures are more than " + std::to_string(kMostGroups) +
                                      " figures (pick one with --measure)");
    if (!parsed.ok()) {
      report(command, file, parsed.message);
      return kExitUnusable;
    }
  }
  for (int32_t d : answer.dimensions) {
    std::vector<int32_t> coordinates;
    for (const auto& range : selection[static_cast<size_t>(d)])
      for (int32_t c = range.first; c <= range.second; c++) coordinates.push_back(c);
    answer.kept.push_back(std::move(coordinates));
  }
  answer.figures.assign(answer.fields.size(), std::vector<holap::MeasureFigures>(static_cast<size_t>(groupCount)));
  bool empty = false;
  for (const CoordinateRanges& ranges : selection) empty = empty || ranges.empty();
  if (byBox) {
    if (int failed = answerByBox(arguments, cube, box, static_cast<int>(threads), &answer)) return failed;
  } else if (!empty) {
    holap::CoordinateSelection coordinates;
    coordinates.ranges = selection;
    for (size_t m = 0; m < answer.fields.size(); m++) {
      auto aggregate = [&] {
        return holap::aggregateMeasure(cube.get(), coordinates, answer.dimensions, answer.fields[m],
                                       static_cast<int>(threads), &answer.figures[m]);
      };
      if (int failed = runRead(command, file, cube, aggregate)) return failed;
      if (answer.figures[m].size() != static_cast<size_t>(groupCount)) {
        report(command, file,
               "the measure query gave " + std::to_string(answer.figures[m].size()) + " groups, not " +
                   std::to_string(groupCount));
        return kExitProblem;
      }
    }
  }
  AnswerPrinter(answer, arguments.aggregate, cube.named() ? cube.names() : nullptr, arguments.json, arguments.allGroups)
      .print();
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
  app.add_option("--where", arguments->where,
                 "keep only these coordinates of one dimension, by its name or number: DIM=VALUES, the values one "
                 "name (a label, a date, an integer), a range lo..hi (inclusive) or a set a,b,c of either; "
                 "repeat for more dimensions (such as --where month=2024-01..2024-06 --where region=North,South)")
      ->type_name("DIM=VALUES")
      ->allow_extra_args(false);
  arguments->byOption =
      app.add_option("--by", arguments->by,
                     "group by these dimensions, by name or number (such as region,month or 0,2): a line naming "
                     "the columns, then one line per group that holds a stored cell, its coordinates, then the "
                     "figures")
          ->type_name("DIMS");
  arguments->measureOption =
      app.add_option("--measure", arguments->measure,
                     aggregate == Aggregate::kCount
                         ? "a measure of the cube, by name: the count of stored cells is the same for every one"
                         : "the measure to read, by name; every measure of the cube without it, one column each")
          ->type_name("NAME");
  app.add_flag("--all-groups", arguments->allGroups, "with --by, print every group, those without a stored cell too");
  app.add_option("--threads", arguments->threads, "worker threads, 0 (the default) for one per core")->type_name("N");
  app.add_flag("--json", arguments->json,
               aggregate == Aggregate::kStats
                   ? "print the same as JSON (with --by or names, an array of the groups)"
                   : "with --by or on a cube with names, print the groups as a JSON array of objects");
  return [arguments] { return runAggregate(*arguments); };
}

}  // namespace

CommandRunner defineSum(CLI::App& app) { return defineAggregate(app, "sum", Aggregate::kSum); }
CommandRunner defineCount(CLI::App& app) { return defineAggregate(app, "count", Aggregate::kCount); }
CommandRunner defineMin(CLI::App& app) { return defineAggregate(app, "min", Aggregate::kMin); }
CommandRunner defineMax(CLI::App& app) { return defineAggregate(app, "max", Aggregate::kMax); }
CommandRunner defineMean(CLI::App& app) { return defineAggregate(app, "mean", Aggregate::kMean); }
CommandRunner defineStats(CLI::App& app) { return defineAggregate(app, "stats", Aggregate::kStats); }

}  // namespace holap_tool
