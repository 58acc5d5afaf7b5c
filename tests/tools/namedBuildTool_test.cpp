// holap build by name as a user meets it: the summary of a sales CSV, the
// same cube from standard input, the reports of rows it rejects, and the
// options it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testSupport.h"

using testing_support::fileExists;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

class NamedBuildToolTest : public testing_support::ToolTest {};

ProcessResult holap(const std::vector<std::string>& arguments, const std::string& input = "") {
  return testing_support::runTool(arguments, input);
}

// Rows one and three name the same cell (North, SKU-002, 2024-01), so a build must resolve one
// duplicate. The quotes around East, coast keep its comma from splitting the field.
const std::string kSales =
    "region,product,month,units,revenue\n"
    "North,SKU-002,2024-01,3,30.00\n"
    "\"South\",SKU-001,2024-03,1,9.99\n"
    "North,SKU-002,2024-01,2,20.50\n"
    "\"East, coast\",SKU-010,2024-02,5,100.01\n";

std::vector<std::string> salesArguments(const std::string& input, const std::string& output) {
  // An input of - stands for standard input. In --dims and --measures the part after the colon is
  // the kind or type; region and product give none and become labels. Summing the duplicates turns
  // the repeated cell into 5 units and 50.50 revenue.
  return {"build",          input,
          output,           "--header",
          "--delimiter",    ",",
          "--dims",         "region,product,month:month",
          "--measures",     "units:int32,revenue:decimal(2)",
          "--on-duplicate", "sum"};
}

// The summary's lines up to the file's size (what follows depends on the
// machine and the moment).
std::string summaryHead(const std::string& out) { return out.substr(0, out.find("file size: ")); }

TEST_F(NamedBuildToolTest, ASalesCsvBuildsFromAFileAndFromStandardInput) {
  TempDir dir;
  writeFile(dir.file("sales.csv"), kSales);
  ProcessResult fromFile = holap(salesArguments(dir.file("sales.csv"), dir.file("file.holap")));
  ASSERT_EQ(fromFile.exitStatus, 0) << fromFile.err;
  EXPECT_EQ(fromFile.err, "");
  // The counts follow from kSales: four rows less one duplicate leave three stored cells, and each
  // dimension has three members, which gives the 3,3,3 shape.
  EXPECT_EQ(summaryHead(fromFile.out),
            "dimensions: region (label, 3), product (label, 3), month (month 2024-01..2024-03, 3)\n"
            "measures: units (int32), revenue (decimal(2))\n"
            "labels: region 3, product 3\n"
            "chunks: 3,3,3 (the default for the shape)\n"
            "rows read: 4\n"
            "stored cells: 3\n"
            "zero rows: 0 (not stored: a zero cell reads as absent)\n"
            "duplicates resolved: 1\n"
            "runs spilled: 0\n"
            "dense chunks: 0\n"
            "mixed chunks: 0\n"
            "sparse chunks: 1\n"
            "data pages: 1\n");
  // The same bytes arrive by the other route, into a second file so that both results can be
  // compared.
  ProcessResult fromStream = holap(salesArguments("-", dir.file("stream.holap")), kSales);
  ASSERT_EQ(fromStream.exitStatus, 0) << fromStream.err;
  EXPECT_EQ(summaryHead(fromStream.out), summaryHead(fromFile.out));
  // Both files must match byte for byte, so nothing about where the input came from may be stored.
  // EXPECT_TRUE on the comparison keeps a failure from printing the binary contents.
  EXPECT_TRUE(readFile(dir.file("file.holap")) == readFile(dir.file("stream.holap")));
}

TEST_F(NamedBuildToolTest, RejectedRowsAreReportedByLineColumnAndToken) {
  TempDir dir;
  writeFile(dir.file("sales.csv"), kSales + "West,SKU-003,2024-13,1,1.00\nWest,SKU-003,2024-04,1,1.005\n");
  ProcessResult result = holap(salesArguments(dir.file("sales.csv"), dir.file("out.holap")));
  EXPECT_EQ(result.exitStatus, 1);
  const std::string file = "holap build: " + dir.file("sales.csv") + ": ";
  // Positions count characters from 1: West, and SKU-003, take 13, so the month starts at 14. Both
  // rows are reported in one run, so the first rejection must not end the reading.
  EXPECT_EQ(result.err, file + "line 6, position 14 (column 3): month '2024-13' is not a month (YYYY-MM)\n" + file +
                            "line 7, position 24 (column 5): revenue '1.005' has 3 decimal places, more than "
                            "decimal(2) holds (values are never rounded)\n" +
                            file + "2 rows rejected; " + dir.file("out.holap") + " not written\n");
  EXPECT_EQ(result.out, "");
  // The four good rows don't save the build: with any row rejected, no output file may be left.
  EXPECT_FALSE(fileExists(dir.file("out.holap")));
}

TEST_F(NamedBuildToolTest, OptionsThatCannotNameColumnsAreRefused) {
  TempDir dir;
  writeFile(dir.file("sales.csv"), kSales);
  const std::string input = dir.file("sales.csv");
  const std::string output = dir.file("out.holap");
  struct Case {
    std::vector<std::string> arguments;
    // Only the start of the error output, up to this text's length, is compared, so more may
    // follow it.
    std::string err;
  } cases[] = {
      {{"--header", "--delimiter", ",", "--dims", "region:week"},
       "holap build: --dims: 'region:week': 'week' is not a kind (index, int, label, day, month or year)\n"},
      {{"--header", "--delimiter", ",", "--dims", "region", "--measures", "units:int128"},
       "holap build: --measures: 'units:int128': 'int128' is not a type (int8 to int64, uint8 to uint64, float32, "
       "float64 or decimal(S))\n"},
      {{"--header", "--delimiter", ",", "--dims", "region", "--columns", "1,4"},
       "holap build: --columns: --dims and --measures name the columns of a build by name\n"},
      {{"--header", "--delimiter", ",", "--measures", "units", "--cell-size", "2"},
       "holap build: --cell-size: the measures' types give the cell of a build by name\n"},
      {{"--delimiter", ",", "--dims", "region"},
       "holap build: " + output +
           ": --dims: 'region' names a column, which needs --header (or give its position from "
           "1)\n"},
      {{"--header", "--delimiter", ",", "--dims", "region,product,month", "--measures", "units,revenue"},
       "holap build: " + input +
           ": line 2, position 25 (column 5): revenue '30.00' is not an integer; give the "
           "measure its type, such as --measures revenue:decimal(2) or revenue:float64\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"build", input, output};
    // The options come after the input and output paths, which are the same for each case.
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The last argument differs in every case, so it is enough to tell which one failed.
    SCOPED_TRACE(c.arguments.back());
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(result.exitStatus, c.err.find("line 2") != std::string::npos ? 1 : 2);
    // All cases share one output path, so a file left behind by one would fail the later ones as
    // well.
    EXPECT_FALSE(fileExists(output));
  }
}

}  // namespace
