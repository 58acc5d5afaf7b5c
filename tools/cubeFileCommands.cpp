// holap info, check and dump: the commands that read a whole cube file
// through the scan, page after page.
#include <cinttypes>
#include <memory>
#include <new>

#include "commands.h"
#include "cubeScan.h"
#include "format/formatApi.h"
#include "nameText.h"
#include "toolText.h"

namespace holap_tool {

// Reads whole cube files to describe them, check them or print their cells. Each run function
// opens a Cube and hands it to scanWholeCube, which calls back for findings and, for a dump, for
// stored cells. ViolationPrinter counts the findings and prints or collects their lines up to a
// shared limit; printOmitted must follow the scan to tell of the rest. A nonzero result of
// scanWholeCube ends the command at once, while damage found by a finished scan shows only in the
// printer's counts, which then decide the exit code.
ViolationPrinter::ViolationPrinter(FILE* stream, const std::string& file) : stream_(stream), file_(escapeName(file)) {}
// Collects the lines in a string instead of printing them. Only the pointer is kept, so the string
// must outlive the printer.
ViolationPrinter::ViolationPrinter(std::string* lines, const std::string& file)
    : stream_(nullptr), lines_(lines), file_(escapeName(file)) {}

// lines_ decides the target: when it is set, stream_ is null and must not be used.
void ViolationPrinter::emit(const std::string& line) const {
  if (lines_)
    *lines_ += line + "\n";
  else
    fprintf(stream_, "%s\n", line.c_str());
}

void ViolationPrinter::operator()(const holap::ScanViolation& finding) {
  // The reference selects the counter to raise, so notes and errors are counted apart although
  // they share one limit on lines.
  uint64_t& counted = finding.level == holap::ScanLevel::kNote ? notes_ : errors_;
  counted++;
  // Counting comes before this test, so the totals stay right after printing stops. The sum
  // already includes this finding: if the limit were 100, the 100th line would be shown and the
  // 101st not.
  if (errors_ + notes_ > kMaxViolationLines) return;
  emit(holap::formatFinding(file_, finding));
}

// Silent unless lines were held back. It reads the final totals, so it belongs after the last
// finding; called earlier, it would give counts that still grow.
void ViolationPrinter::printOmitted() const {
  if (errors_ + notes_ > kMaxViolationLines)
    emit(file_ + ": " + std::to_string(errors_) + " errors and " + std::to_string(notes_) + " notes, the first " +
         std::to_string(kMaxViolationLines) + " shown");
}

// Returns kExitOk when the scan ran to its end, even if it found damage: callers must ask the
// printer for that. They test the result as a truth value, which relies on kExitOk being zero. A
// null summary or notes means that the caller does not want them.
int scanWholeCube(const std::string& command, const std::string& file, const Cube& cube, ViolationPrinter& violations,
                  HolapScanSummary* summary, const holap::StoredCellHandler& onStoredCell, ViolationPrinter* notes) {
  holap::FilePageSource pages(cube.fd());
  holap::ViolationHandler onNote = nullptr;
  // std::ref matters here and below: a std::function would otherwise hold a copy of the printer,
  // and the caller's own counts would stay at zero.
  if (notes) onNote = std::ref(*notes);
  auto scan = [&] {
    // A failed page read is said below, the same for every cause.
    return holap::scanCube(cube.header(), pages, std::ref(violations), summary, onStoredCell, onNote).code;
  };
  int status = STATUS_OK;
  // The scan's status is used only if the guarded read itself succeeded. Otherwise the file is
  // reported as changed, and whatever the scan returned is ignored.
  if (!cube.guardedRead(scan, &status)) {
    reportChanged(command, file);
    return kExitProblem;
  }
  // Lack of memory says nothing about the file, so it leaves as an exception and not as a message
  // about a failed page read.
  if (status == ERR_NOMEM) throw std::bad_alloc();
  if (status == STATUS_OK) return kExitOk;
  report(command, file, "a page read failed");
  return kExitUnusable;
}

namespace {

// ---- info ----

// A dimension's kind as info names it.
std::string kindText(const holap::SchemaDimension& dimension, bool json) {
  // The two forms differ in wording, and the JSON form leaves the unit out of "dates", because
  // printSchemaJson writes it as a field of its own.
  switch (dimension.kind) {
    case holap::DimensionKind::kIndex:
      return "index";
    case holap::DimensionKind::kIntegerRange:
      return json ? "integer range" : "integers";
    case holap::DimensionKind::kLabels:
      return "labels";
    case holap::DimensionKind::kDates:
      break;
  }
  if (json) return "dates";
  switch (dimension.unit) {
    case holap::DateUnit::kDay:
      return "dates (day)";
    case holap::DateUnit::kMonth:
      return "dates (month)";
    case holap::DateUnit::kYear:
      return "dates (year)";
  }
  // Reached only if the unit is none of the three values above.
  return "dates";
}

// The schema as lines of "label: value": one per dimension ("region:
// labels, 8, North to West"), measure ("units: int32") and attribute.
std::vector<std::pair<std::string, std::string>> schemaLines(const holap::Schema& schema,
                                                             const HolapFileHeader& header) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (size_t d = 0; d < schema.dimensions.size(); d++) {
    const holap::SchemaDimension& dimension = schema.dimensions[d];
    // The size is taken from the header and the names from the schema, so both must describe the
    // same dimensions in the same order. The last name is that of coordinate size - 1.
    const int32_t size = header.dimensionSizes[d];
    lines.emplace_back("dimension " + std::to_string(d) + ":",
                       escapeName(dimension.name) + ": " + kindText(dimension, false) + ", " + std::to_string(size) +
                           ", " + escapeName(holap::nameOf(dimension, 0)) + " to " +
                           escapeName(holap::nameOf(dimension, size - 1)));
  }
  for (size_t m = 0; m < schema.measures.size(); m++)
    lines.emplace_back("measure " + std::to_string(m) + ":",
                       escapeName(schema.measures[m].name) + ": " +
                           holap::measureTypeName(schema.measures[m].type, schema.measures[m].scale));
  // Attributes carry no number in their label, so several of them repeat "attribute:".
  for (const auto& [key, value] : schema.attributes)
    lines.emplace_back("attribute:", escapeName(key) + ": " + escapeName(value));
  return lines;
}

// A coordinate's name in JSON: a number for an index or an integer range,
// a string for a label or a date.
std::string jsonName(const holap::SchemaDimension& dimension, int32_t coordinate) {
  const std::string name = holap::nameOf(dimension, coordinate);
  // A range of integers can give 2024 bare, while a date dimension by year gives the same name in
  // quotes, so the JSON type follows the kind and not the look of the name.
  const bool number =
      dimension.kind == holap::DimensionKind::kIndex || dimension.kind == holap::DimensionKind::kIntegerRange;
  return number ? name : jsonString(name);
}

// Writes a member of an object that the caller has opened and will close. No comma follows it, so
// it has to be the last member.
void printSchemaJson(const holap::Schema& schema, const HolapFileHeader& header) {
  printf("  \"schema\": {\n    \"dimensions\": [");
  for (size_t d = 0; d < schema.dimensions.size(); d++) {
    const holap::SchemaDimension& dimension = schema.dimensions[d];
    const int32_t size = header.dimensionSizes[d];
    std::string unit;
    if (dimension.kind == holap::DimensionKind::kDates) {
      // The array is indexed by the enum's value, so its order must follow that of DateUnit. The
      // remainder keeps a larger value from reading past the end.
      static const char* const kUnits[] = {"day", "month", "year"};
      unit = std::string(", \"unit\": \"") + kUnits[static_cast<int>(dimension.unit) % 3] + "\"";
    }
    // The comma goes before each item but the first, since JSON allows none after the last. The
    // names arrive from jsonString or jsonName ready to print, so the format adds no quotes around
    // them.
    printf("%s\n      {\"name\": %s, \"kind\": \"%s\"%s, \"size\": %d, \"first\": %s, \"last\": %s}", d ? "," : "",
           jsonString(dimension.name).c_str(), kindText(dimension, true).c_str(), unit.c_str(), size,
           jsonName(dimension, 0).c_str(), jsonName(dimension, size - 1).c_str());
  }
  printf("\n    ],\n    \"measures\": [");
  for (size_t m = 0; m < schema.measures.size(); m++)
    printf("%s\n      {\"name\": %s, \"type\": %s}", m ? "," : "", jsonString(schema.measures[m].name).c_str(),
           jsonString(holap::measureTypeName(schema.measures[m].type, schema.measures[m].scale)).c_str());
  printf("\n    ],\n    \"attributes\": {");
  for (size_t a = 0; a < schema.attributes.size(); a++)
    printf("%s%s: %s", a ? ", " : "", jsonString(schema.attributes[a].first).c_str(),
           jsonString(schema.attributes[a].second).c_str());
  printf("}\n  }\n");
}

// A null names leaves the "schema" member out altogether.
void printInfoJson(const std::string& file, const HolapFileHeader& header, const HolapScanSummary& summary,
                   const holap::Schema* names) {
  printf("{\n  \"file\": %s,\n", jsonString(file).c_str());
  printf("  \"header\": {\n");
  printf("    \"numDimensions\": %d,\n", header.numDimensions);
  printf("    \"cellSize\": %d,\n", header.cellSize);
  printf("    \"numDataPages\": %d,\n", header.numDataPages);
  printf("    \"dimensionSizes\": %s,\n", jsonArray(header.dimensionSizes, header.numDimensions).c_str());
  printf("    \"chunkSizes\": %s\n", jsonArray(header.chunkSizes, header.numDimensions).c_str());
  printf("  },\n");
  printf("  \"pageIndex\": %s,\n", jsonArray(header.pageIndex, header.numDataPages).c_str());
  printf("  \"summary\": {\n");
  // The total includes the chunks that are not stored, so it is the sum of the four counts that
  // follow.
  printf("    \"chunks\": %" PRIu64 ",\n",
         summary.denseChunks + summary.mixedChunks + summary.sparseChunks + summary.notStoredChunks);
  printf("    \"denseChunks\": %" PRIu64 ",\n", summary.denseChunks);
  printf("    \"mixedChunks\": %" PRIu64 ",\n", summary.mixedChunks);
  printf("    \"sparseChunks\": %" PRIu64 ",\n", summary.sparseChunks);
  printf("    \"notStoredChunks\": %" PRIu64 ",\n", summary.notStoredChunks);
  printf("    \"storedCells\": %" PRIu64 ",\n", summary.storedCells);
  printf("    \"cubeCells\": %" PRIu64 ",\n", summary.cubeCells);
  printf("    \"fillRatio\": %.6g,\n", summary.fillRatio);
  printf("    \"fileSize\": %" PRId64 ",\n", summary.fileSize);
  printf("    \"violations\": %" PRIu64 ",\n", summary.violations);
  printf("    \"notes\": %" PRIu64 "\n", summary.notes);
  // A comma is due only when the schema follows; otherwise the summary is the last member.
  printf(names ? "  },\n" : "  }\n");
  if (names) printSchemaJson(*names, header);
  printf("}\n");
}

// The schema lines come last, so a cube without names prints the same listing, only shorter.
void printInfoText(const HolapFileHeader& header, const HolapScanSummary& summary, const holap::Schema* names) {
  printHolapFileHeader(&header);
  printf("dense chunks: %" PRIu64 "\n", summary.denseChunks);
  printf("mixed chunks: %" PRIu64 "\n", summary.mixedChunks);
  printf("sparse chunks: %" PRIu64 "\n", summary.sparseChunks);
  printf("not-stored chunks: %" PRIu64 "\n", summary.notStoredChunks);
  printf("stored cells: %" PRIu64 "\n", summary.storedCells);
  printf("fill ratio: %.6g\n", summary.fillRatio);
  printf("file size: %" PRId64 "\n", summary.fileSize);
  printf("notes: %" PRIu64 "\n", summary.notes);
  if (names)
    for (const auto& [label, value] : schemaLines(*names, header)) printf("%s %s\n", label.c_str(), value.c_str());
}

// The default summary: one aligned line per fact, the shape first, then
// the notes as check prints them. The page list stays behind --pages: a
// large cube has tens of thousands of data pages.
void printInfoSummary(const std::string& file, const HolapFileHeader& header, const HolapScanSummary& summary,
                      const std::string& noteLines, const holap::Schema* names) {
  const holap::CubeGrid grid = holap::gridOf(header);
  // Joins one value per dimension: 100, 200 and 50 give "100 x 200 x 50", followed in the shape
  // line by "(1000000 cells)".
  auto extents = [&](const int32_t* values) {
    std::string text;
    for (int d = 0; d < header.numDimensions; d++) {
      if (d) text += " x ";
      appendInteger(text, values[d]);
    }
    return text;
  };
  // Labels are padded to 15 columns to line the values up. A longer label is not cut; it pushes
  // its value to the right.
  auto line = [](const char* label, const std::string& value) { printf("%-15s %s\n", label, value.c_str()); };
  printf("%s\n", escapeName(file).c_str());
  line("shape:", extents(header.dimensionSizes) + " (" + std::to_string(grid.cubeCells) + " cells)");
  line("chunks:", extents(header.chunkSizes) + " (" + std::to_string(grid.totalChunks) + " in the grid)");
  line("cell size:", std::to_string(header.cellSize) + (header.cellSize == 1 ? " byte" : " bytes"));
  if (names)
    for (const auto& [label, value] : schemaLines(*names, header)) line(label.c_str(), value);
  line("cells stored:",
       std::to_string(summary.storedCells) + " (" + sharePercent(summary.storedCells, summary.cubeCells) + ")");
  line("chunks stored:", std::to_string(summary.denseChunks) + " dense, " + std::to_string(summary.mixedChunks) +
                             " mixed, " + std::to_string(summary.sparseChunks) + " sparse, " +
                             std::to_string(summary.notStoredChunks) + " not stored");
  // The header holds no count of index pages; it is worked out from the number of data pages.
  line("pages:", "1 header, " + std::to_string(header.numDataPages) + " data, " +
                     std::to_string(holap::indexPageCount(header.numDataPages)) + " index");
  line("file size:", std::to_string(summary.fileSize) + " bytes");
  line("notes:", std::to_string(summary.notes));
  // Each collected line already ends in a newline. fputs is used because the text can hold a
  // percent sign, which printf would take for a format.
  fputs(noteLines.c_str(), stdout);
}

struct InfoArguments {
  std::string file;
  bool json = false;
  bool pages = false;
};

int runInfo(const InfoArguments& arguments) {
  // Checked before the file is opened, so the clash is reported even for a file that does not
  // exist.
  if (arguments.pages && arguments.json) {
    report("info", arguments.file, "--pages and --json cannot be given together");
    return kExitUnusable;
  }
  Cube cube;
  if (!cube.open("info", arguments.file)) return kExitUnusable;
  // Errors go to standard error, so they do not mix with the listing or break the JSON on standard
  // output.
  ViolationPrinter violations(stderr, arguments.file);
  std::string noteLines;
  // The notes are met during the scan but belong below the summary, so they wait in noteLines.
  ViolationPrinter notes(&noteLines, arguments.file);
  // The other two forms show just the number of notes, from the summary, and so ask the scan for
  // no note lines.
  const bool summaryOnly = !arguments.json && !arguments.pages;
  HolapScanSummary summary{};
  if (int failed =
          scanWholeCube("info", arguments.file, cube, violations, &summary, nullptr, summaryOnly ? &notes : nullptr))
    return failed;
  // Has to run before the summary is printed, because it appends its line to noteLines.
  notes.printOmitted();
  // A null names() means a schema that could not be read, which is reported further down. named()
  // keeps a cube that merely has no names from getting schema lines.
  const holap::Schema* names = cube.named() ? cube.names() : nullptr;
  if (arguments.json)
    printInfoJson(arguments.file, cube.header(), summary, names);
  else if (arguments.pages)
    printInfoText(cube.header(), summary, names);
  else
    printInfoSummary(arguments.file, cube.header(), summary, noteLines, names);
  violations.printOmitted();
  // A damaged schema is a problem found: the rest of the cube is as shown.
  if (!cube.names()) report("info", arguments.file, cube.namesFault().message);
  // Only errors count here: notes went to the other printer and leave the exit code at kExitOk.
  return violations.count() || !cube.names() ? kExitProblem : kExitOk;
}

// ---- check ----

int runCheck(const std::string& file) {
  // The header's own fault is read before the cube is opened: opening
  // refuses a header that breaks its limits, and a check says which.
  if (holap::Status header = holap::checkStoredHeader(file.c_str()); !header.ok()) {
    // Printed on standard output, as the findings of the scan are: for this command they are the
    // result, not a side remark.
    printf("%s: error: %s\n", escapeName(file).c_str(), header.message.c_str());
    return kExitProblem;
  }
  Cube cube;
  if (!cube.open("check", file)) return kExitUnusable;
  // Errors and notes in one list, in the order the scan meets them.
  ViolationPrinter findings(stdout, file);
  // The same printer takes errors and notes, so they share the order and the limit on lines. No
  // summary is asked for.
  if (int failed = scanWholeCube("check", file, cube, findings, nullptr, nullptr, &findings)) return failed;
  // The schema's trailer, decoded when the cube opened: a damaged one is an
  // error, since names that lie would give wrong answers by name. Bytes
  // after the pages without the trailer's tag are no schema, as before.
  if (holap::Status schema = holap::cubeSchema(cube.get(), nullptr, nullptr); !schema.ok()) {
    // Running out of memory is no verdict on the schema, so it must not be listed as an error of
    // the file.
    if (schema.kind() == holap::StatusKind::kNoMemory) throw std::bad_alloc();
    // Passed through the printer and not printed directly, so that it is counted, turns the exit
    // code to kExitProblem and is covered by printOmitted below.
    findings(holap::ScanViolation{-1, 0, schema.message, holap::ScanLevel::kError});
  }
  findings.printOmitted();
  // Notes alone do not fail the check; they are only counted in the closing line, as in "ok, 1
  // note" or "ok, 3 notes".
  if (findings.count() > 0) return kExitProblem;
  if (findings.notes() == 0)
    printf("%s: ok\n", escapeName(file).c_str());
  else
    printf("%s: ok, %" PRIu64 " %s\n", escapeName(file).c_str(), findings.notes(),
           findings.notes() == 1 ? "note" : "notes");
  return kExitOk;
}

// ---- dump ----

struct DumpArguments {
  std::string file;
  std::string box;
  // Owned by the CLI::App, which must still exist when the command runs. Its count() tells whether
  // --box was given at all.
  CLI::Option* boxOption = nullptr;
};

// Appends the name of coordinate `c` of `dimension`: a label as stored, a
// date in ISO 8601, an integer in decimal.
void appendName(std::string& out, const holap::SchemaDimension& dimension, int32_t c) {
  switch (dimension.kind) {
    case holap::DimensionKind::kIndex:
      return appendInteger(out, c);
    case holap::DimensionKind::kIntegerRange:
      // Coordinates start at 0, so a range that begins at 2000 shows coordinate 5 as 2005.
      return appendInteger(out, dimension.first + c);
    case holap::DimensionKind::kLabels:
      // A coordinate without a label adds nothing, which leaves an empty field in the row, instead
      // of reading past the end of the labels.
      if (c >= 0 && static_cast<size_t>(c) < dimension.labels.size()) out += dimension.labels[static_cast<size_t>(c)];
      return;
    case holap::DimensionKind::kDates:
      out += holap::nameOf(dimension, c);
      return;
  }
}

// Every stored non-zero cell as a data row "c0 c1 ... value", in chunk order
// and in-chunk order; with --box, only the rows inside the box. A cube with
// names prints a line naming the columns first, then each cell's
// coordinates by name and every measure: "region month units revenue",
// "North 2024-05 5 12.30".
int runDump(const DumpArguments& arguments) {
  const std::string& file = arguments.file;
  Cube cube;
  if (!cube.open("dump", file)) return kExitUnusable;
  const HolapFileHeader& header = cube.header();
  const holap::Schema* names = cube.named() ? cube.names() : nullptr;
  // Without names the cell is printed as one integer of at most 4 bytes. A cube with names may
  // have wider cells, since each measure is read through its own field.
  if (!names && header.cellSize > 4) {
    report("dump", file,
           "cells of " + std::to_string(header.cellSize) + " bytes do not fit a row's measure (at most 4 bytes)");
    return kExitUnusable;
  }
  const bool boxed = arguments.boxOption->count() > 0;
  Box box;
  if (boxed) {
    // The box is checked against the cube's own dimensions, which is why the file has to be open
    // first.
    holap::Status parsed = parseBox(arguments.box, header.numDimensions, header.dimensionSizes, box);
    if (!parsed.ok()) {
      report("dump", file, parsed.message);
      return kExitUnusable;
    }
  }
  ViolationPrinter violations(stderr, file);
  Output out;
  std::vector<holap::MeasureField> fields;
  std::string row;
  if (names) {
    // The heading is built in the same string that later holds each row. The column names are
    // written as stored, not escaped.
    for (const holap::SchemaDimension& dimension : names->dimensions) row += (row.empty() ? "" : " ") + dimension.name;
    for (size_t m = 0; m < names->measures.size(); m++) {
      row += " " + names->measures[m].name;
      // Worked out once per measure before the scan, so that the callback need not go back to the
      // schema for each cell.
      fields.push_back(holap::measureField(*names, m));
    }
    out.append(row + "\n");
  }
  // An upper bound for one row without names: each coordinate takes up to kIntegerWidth characters
  // and a blank. The value takes at most 11, as in -2147483648, and the newline makes 12. Wider
  // cells would not fit, so this depends on the size check above.
  const size_t rowRoom = (kIntegerWidth + 1) * static_cast<size_t>(header.numDimensions) + 12;
  // Runs once per stored cell during the scan. It captures by reference, which holds because
  // everything it uses lives until scanWholeCube returns.
  auto onCell = [&](const int32_t* coordinates, const unsigned char* cell) {
    // The box filters rows, not reading: the whole cube is still scanned, so damage outside the
    // box is reported and affects the exit code too.
    if (boxed && !insideBox(box, coordinates)) return;
    if (names) {
      row.clear();
      for (int d = 0; d < header.numDimensions; d++) {
        appendName(row, names->dimensions[static_cast<size_t>(d)], coordinates[d]);
        // Each coordinate brings its own blank, also the last one, so the loop over the measures
        // adds blanks only from the second on.
        row += ' ';
      }
      for (size_t m = 0; m < fields.size(); m++) {
        if (m) row += ' ';
        appendMeasureValue(row, fields[m], cell);
      }
      row += '\n';
      out.append(row);
      return;
    }
    // Writes straight into the output's buffer: room() is asked for the upper bound, and commit()
    // is told where the row really ended. Nothing between the two may write more than rowRoom
    // characters.
    char* at = out.room(rowRoom);
    for (int d = 0; d < header.numDimensions; d++) {
      at = writeInteger(at, coordinates[d]);
      *at++ = ' ';
    }
    at = writeCellValue(at, cell, header.cellSize);
    *at++ = '\n';
    out.commit(at);
  };
  // No notes printer is passed, so the dump reports errors only.
  if (int failed = scanWholeCube("dump", file, cube, violations, nullptr, onCell)) return failed;
  // The buffered rows go out before the closing line on the omitted errors.
  out.flush();
  violations.printOmitted();
  return violations.count() ? kExitProblem : kExitOk;
}

}  // namespace

// The options are filled after this function returns, when the command line is parsed, so the
// arguments are shared with the returned runner, which keeps them alive.
CommandRunner defineInfo(CLI::App& command) {
  auto arguments = std::make_shared<InfoArguments>();
  command.add_option("FILE", arguments->file, "cube file")->required();
  command.add_flag("--pages", arguments->pages,
                   "print the header listing, one line per data page, then the summary as lines of \"name: value\"");
  command.add_flag("--json", arguments->json, "print the header, the page index and the summary as JSON");
  return [arguments] { return runInfo(*arguments); };
}

CommandRunner defineCheck(CLI::App& command) {
  auto file = std::make_shared<std::string>();
  command.add_option("FILE", *file, "cube file")->required();
  // The captured pointer keeps the string that CLI11 writes the file name into; it is read only
  // when the runner is called.
  return [file] { return runCheck(*file); };
}

CommandRunner defineDump(CLI::App& command) {
  auto arguments = std::make_shared<DumpArguments>();
  command.add_option("FILE", arguments->file, "cube file")->required();
  // Kept besides the text, so that an empty --box is parsed and reported instead of passing for
  // one left out.
  arguments->boxOption =
      command.add_option("--box", arguments->box, std::string("only the cells inside this box: ") + kBoxHelp)
          ->type_name("BOX");
  return [arguments] { return runDump(*arguments); };
}

}  // namespace holap_tool
