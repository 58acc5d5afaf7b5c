// The input as a text data file for the row loader. The first byte picks the
// number of dimensions; the rest is the file. Every row that the loader
// accepts or rejects is judged again by a plain model of the row format, and
// the two must agree, as must the coordinates, the measure and the line count.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "console/dataLoader.h"
#include "fuzzSupport.h"
#include "util/utils.h"

namespace {

constexpr size_t kLineLimit = LOADER_LINE_BUFFER_SIZE - 1;
constexpr size_t kTokenLimit = LOADER_TOKEN_BUFFER_SIZE - 1;

[[noreturn]] void mismatch(const char* what) {
  fprintf(stderr, "fuzz_row_loader: %s\n", what);
  abort();
}

bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a token read as atoi does, or false when it does not fit a
// signed 32-bit integer.
bool tokenValue(const std::string& token, int32_t* value) {
  size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  int64_t magnitude = 0;
  for (; i < token.size() && isDigit(token[i]); i++) {
    magnitude = magnitude * 10 + (token[i] - '0');
    if (magnitude > (negative ? 2147483648LL : 2147483647LL)) return false;
  }
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

struct Row {
  bool valid = false;
  std::vector<int32_t> coordinates;
  int32_t measure = 0;
};

// Judges one line as fgets hands it over.
Row judge(const std::string& line, int numDimensions) {
  Row row;
  size_t end = line.find('\0');
  std::string text = line.substr(0, end);
  if (text.empty() || text.back() != '\n') return row;
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (isBlank(c)) {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (static_cast<int64_t>(tokens.size()) != numDimensions + 1LL) return row;
  for (int t = 0; t <= numDimensions; t++) {
    const std::string& token = tokens[t];
    if (token.size() > kTokenLimit) return row;
    for (char c : token) {
      bool sign = c == '+' || c == '-' || c == '.';
      if (!isDigit(c) && !(sign && t == numDimensions)) return row;
    }
    int32_t value;
    if (!tokenValue(token, &value)) return row;
    if (t < numDimensions) {
      row.coordinates.push_back(value);
    } else {
      row.measure = value;
    }
  }
  row.valid = true;
  return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::silenceReports();
  if (size == 0) return 0;
  int numDimensions = data[0] % 9;
  if (data[0] >= 250) numDimensions = 128;  // the widest cube
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz_support::MemoryFile file(data + 1, size - 1);
  if (loadDataRowByRowInit(file.path().c_str()) != STATUS_OK) mismatch("cannot open the data file");

  size_t position = 0;
  int32_t lines = 0;
  std::vector<int32_t> coordinates(numDimensions + 1);
  for (;;) {
    int32_t measure = 0;
    int status = getNextRow(numDimensions, coordinates.data(), &measure);
    if (position >= text.size()) {
      if (status != END_OF_ROWS) mismatch("no end of rows after the last line");
      if (getNextRow(numDimensions, coordinates.data(), &measure) != END_OF_ROWS)
        mismatch("the end of rows does not repeat");
      break;
    }
    size_t newline = text.find('\n', position);
    size_t length = newline == std::string::npos ? text.size() - position : newline + 1 - position;
    if (length > kLineLimit) length = kLineLimit;
    std::string line = text.substr(position, length);
    position += length;
    lines++;
    if (lineNum != lines) mismatch("lineNum does not count the lines read");
    Row expected = judge(line, numDimensions);
    if (status != (expected.valid ? STATUS_OK : ERR_FAIL)) mismatch("the row is judged differently");
    if (!expected.valid) continue;
    for (int d = 0; d < numDimensions; d++)
      if (coordinates[d] != expected.coordinates[d]) mismatch("a coordinate differs");
    if (measure != expected.measure) mismatch("the measure differs");
  }
  loadDataRowByRowExit();
  return 0;
}
