// The records of the build by name: RFC 4180 fields with a delimiter,
// blank-separated fields without one, the lines and positions that faults
// name, and records that cross the reader's buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "build/csvRecords.h"
#include "support/testSupport.h"

namespace {

using holap::CsvField;
using holap::CsvNext;
using holap::CsvReader;
using testing_support::TempDir;
using testing_support::writeFile;

// Every record of `text`, one per string: "L:" and its fields as
// "[text]@line.position", or "L!" and the fault, or "stopped: " and why.
std::vector<std::string> readAll(const TempDir& dir, const std::string& text, char delimiter) {
  writeFile(dir.file("in.csv"), text);
  int fd = open(dir.file("in.csv").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  // The text's size is passed beside the descriptor, and the same number is what bytesRead() must
  // reach at the end.
  CsvReader reader(fd, text.size(), delimiter);
  std::vector<std::string> records;
  std::vector<CsvField> fields;
  uint64_t line = 0;
  std::string fault;
  for (;;) {
    // The vector, line and fault string are reused for each call, so a record has to be turned
    // into its own string before the next one is asked for.
    CsvNext next = reader.next(&fields, &line, &fault);
    if (next == CsvNext::kEnd) {
      // Checked at a normal end only: the count must cover blank lines, comments and faulty
      // records too, though the first two give no entry. A stopped read leaves the loop without
      // this check.
      EXPECT_EQ(reader.bytesRead(), text.size());
      break;
    }
    if (next == CsvNext::kStopped) {
      records.push_back("stopped: " + reader.status().message);
      break;
    }
    // A fault costs one record, so the loop goes on and the records after it are still collected;
    // kStopped above ends the read for good.
    if (next == CsvNext::kFault) {
      records.push_back(std::to_string(line) + "!" + fault);
      continue;
    }
    std::string record = std::to_string(line) + ":";
    for (const CsvField& field : fields)
      record +=
          " [" + std::string(field.text) + "]@" + std::to_string(field.line) + "." + std::to_string(field.position);
    records.push_back(record);
  }
  close(fd);
  return records;
}

TEST(CsvRecordsTest, FieldsAreReadAsRfc4180HasThem) {
  // Positions count from 1 within the field's own line, and a quoted field's is that of its
  // opening quote: "North, upper" with its quotes fills 1 to 14, the comma is 15, so 5 stands at
  // 16. After a line end inside quotes the count restarts, which puts x at 2.8, while the record
  // keeps the line it began on.
  struct Case {
    const char* what;
    std::string text;
    char delimiter;
    // The fault text itself starts with a comma and the position, hence entries that begin "1!,
    // position".
    std::vector<std::string> records;
  } cases[] = {
      {"plain fields, the last line without its newline",
       "a,b,c\nd,e,f",
       ',',
       {"1: [a]@1.1 [b]@1.3 [c]@1.5", "2: [d]@2.1 [e]@2.3 [f]@2.5"}},
      {"blanks around fields are trimmed, inner ones kept", "  a b ,\tc  \n", ',', {"1: [a b]@1.3 [c]@1.9"}},
      {"empty fields, a trailing delimiter included", ",x,\n", ',', {"1: []@1.1 [x]@1.2 []@1.4"}},
      {"a delimiter inside quotes", "\"North, upper\",5\n", ',', {"1: [North, upper]@1.1 [5]@1.16"}},
      {"a doubled quote is one quote", "\"say \"\"hi\"\"\",1\n", ',', {"1: [say \"hi\"]@1.1 [1]@1.14"}},
      {"an empty quoted field", "\"\",2\n", ',', {"1: []@1.1 [2]@1.4"}},
      {"a line end inside quotes, and the lines after it",
       "\"two\nlines\",x\nnext,y\n",
       ',',
       {"1: [two\nlines]@1.1 [x]@2.8", "3: [next]@3.1 [y]@3.6"}},
      {"carriage returns before line ends", "a,\"b\"\r\nc,d\r\n", ',', {"1: [a]@1.1 [b]@1.3", "2: [c]@2.1 [d]@2.3"}},
      {"blank lines and comments are no records", "\n  \n# a note, \"quoted\n1,2\n\n", ',', {"4: [1]@4.1 [2]@4.3"}},
      {"blanks around quotes", "  \"a\"  ,b\n", ',', {"1: [a]@1.3 [b]@1.9"}},
      {"another delimiter", "a;\"b;c\"\n", ';', {"1: [a]@1.1 [b;c]@1.3"}},
      {"without a delimiter, blanks separate and quotes are text",
       "  \"a  b\"\t c\n",
       0,
       {"1: [\"a]@1.3 [b\"]@1.7 [c]@1.11"}},
      {"text after a closing quote is a fault, and the next line is read",
       "\"a\"b,c\nd,e\n",
       ',',
       {"1!, position 4 (column 1): text after the closing quote of a quoted field (a quote inside a field is "
        "doubled)",
        "2: [d]@2.1 [e]@2.3"}},
      {"a quote inside a field that is not quoted",
       "x,ab\"c\n",
       ',',
       {"1!, position 5 (column 2): a quote inside a field that is not quoted (quote the whole field, and double "
        "the quotes inside it)"}},
      {"a quote left open stops the read",
       "a,b\nc,\"d\ne\n",
       ',',
       {"1: [a]@1.1 [b]@1.3",
        "stopped: line 2, position 3 (column 2): the quote that opens the field is never closed"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readAll(dir, c.text, c.delimiter), c.records);
  }
}

// Records that the reader's buffer (1 MiB at a time) cuts: a quoted field
// with a doubled quote and a line end right at the cut, and lines counted
// on across it.
TEST(CsvRecordsTest, RecordsAcrossTheBufferAreWhole) {
  const size_t cut = size_t{1} << 20;
  TempDir dir;
  // Each shift puts another byte first after the cut: 0 the first quote of the doubled pair, 1 the
  // second, so the pair is split, 2 and 3 the letters u and o, 4 the line end, 5 the t after it.
  for (size_t shift = 0; shift < 6; shift++) {
    SCOPED_TRACE(shift);
    std::string text;
    int lines = 0;
    // Stops with 32 to 40 bytes left before the shifted cut, as a filler line has 9. The
    // subtraction for xs therefore cannot wrap below zero: it gives 29 to 37, and 37 for shift 0.
    while (text.size() + 40 < cut - shift) {
      text += "filler,1\n";
      lines++;
    }
    const std::string xs(cut - shift - text.size() - 3, 'x');  // the quote opens just before the cut
    text += xs + ",\"q\"\"uo\nted\",2\nlast,3\n";
    std::vector<std::string> records = readAll(dir, text, ',');
    // The two beyond the fillers are the cut record, which takes two lines, and the last one,
    // which is therefore on line lines + 3.
    ASSERT_EQ(records.size(), static_cast<size_t>(lines) + 2);
    // The quote opens at xs.size() + 2, after the x's and a comma; the 2 is sixth on its line,
    // after ted, the closing quote and a comma.
    EXPECT_EQ(records[records.size() - 2], std::to_string(lines + 1) + ": [" + xs + "]@" + std::to_string(lines + 1) +
                                               ".1 [q\"uo\nted]@" + std::to_string(lines + 1) + "." +
                                               std::to_string(xs.size() + 2) + " [2]@" + std::to_string(lines + 2) +
                                               ".6");
    EXPECT_EQ(records.back(), std::to_string(lines + 3) + ": [last]@" + std::to_string(lines + 3) + ".1 [3]@" +
                                  std::to_string(lines + 3) + ".6");
  }
}

TEST(CsvRecordsTest, ARecordLongerThanTheLimitStopsTheRead) {
  TempDir dir;
  // The quote is never closed, and the x's alone pass the limit before the first line end.
  std::string text = "a,b\n\"" + std::string(holap::kMaxRecordBytes + 10, 'x') + "\n";
  // Some 2.2 MB more without a quote: a reader that ignored the limit would run to the end and
  // report an unclosed quote, and one that resumed at the next line would return far more than two
  // records.
  for (int i = 0; i < 200000; i++) text += "more,lines\n";
  std::vector<std::string> records = readAll(dir, text, ',');
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], "stopped: line 2: the record is longer than 1048576 bytes (a quote left open?)");
}

}  // namespace
