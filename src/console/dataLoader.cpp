#include "console/dataLoader.h"

#include <ctype.h>
#include <stdio.h>

#include "util/faultInjection.h"
#include "util/utils.h"

FILE* f = nullptr;
int32_t lineNum = 0;

namespace {

// Set once the input has ended, so that every later call ends the same way
// even on a stream (a terminal) that would deliver more after an end.
bool endOfRows = false;
// Set once a line past line INT32_MAX has been met; every later call fails.
bool lineLimitReached = false;

int reportLineLimit() {
  char message[128];
  snprintf(message, sizeof message, "loadData: Too many lines: reading stops after line %d!", INT32_MAX);
  printusrerr(message);
  return ERR_READ;
}

int rejectLine(const char* format, int first, int second) {
  char message[128];
  snprintf(message, sizeof message, format, first, second);
  printusrerr(message);
  return ERR_FAIL;
}

bool isWhitespace(unsigned char c) { return isspace(c) != 0; }

// Converts as atoi does (an optional sign, then decimal digits up to the
// first other character; no digits gives 0), but says whether the value
// fits a signed 32-bit integer instead of overflowing.
bool convertToken(const char* token, int32_t* value) {
  const char* p = token;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t magnitude = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) return false;
  }
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

// The character c may stand in token `tokenIndex` of a row: digits anywhere,
// and a sign or a point in the measure.
bool isAccepted(unsigned char c, int tokenIndex, int numDimensions) {
  if (isdigit(c)) return true;
  return (c == '+' || c == '-' || c == '.') && tokenIndex == numDimensions;
}

// Judges one line as read (up to its first NUL) and stores its tokens.
int scanLine(const char* line, int numDimensions, int32_t* coordinates, int32_t* measureOut) {
  char token[LOADER_TOKEN_BUFFER_SIZE];
  int t = -1;             // index of the token being read
  int k = 0;              // its length so far
  int tokenPosition = 0;  // position of its first character, counted from 1
  unsigned char q = ' ';  // the previous character
  bool endedByNewline = false;
  for (int i = 0; line[i] != '\0'; i++) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (isWhitespace(c)) {
      q = c;
      if (c == '\n') {
        token[k] = '\0';
        int32_t value;
        if (!convertToken(token, &value))
          return rejectLine("loadData: Number out of range at line: %d pos: %d!", lineNum, tokenPosition);
        *measureOut = value;
        k = 0;
        t++;
        endedByNewline = true;
      }
      continue;
    }
    bool beginsToken = isWhitespace(q);
    if (!isAccepted(c, beginsToken ? t + 1 : t, numDimensions))
      return rejectLine("loadData: Invalid character at line: %d pos: %d!", lineNum, i + 1);
    if (beginsToken) {
      token[k] = '\0';
      if (t >= 0 && t < numDimensions) {
        int32_t value;
        if (!convertToken(token, &value))
          return rejectLine("loadData: Number out of range at line: %d pos: %d!", lineNum, tokenPosition);
        coordinates[t] = value;
      }
      k = 0;
      t++;
      tokenPosition = i + 1;
    }
    if (k == LOADER_TOKEN_BUFFER_SIZE - 1)
      return rejectLine("loadData: Token too long at line: %d pos: %d!", lineNum, tokenPosition);
    token[k++] = static_cast<char>(c);
    q = c;
  }
  if (endedByNewline && static_cast<int64_t>(t) == static_cast<int64_t>(numDimensions) + 1) {
    printdebug("getNextRow: End...", 3);
    return STATUS_OK;
  }
  return rejectLine("loadData: Invalid number of tokens(%d) at line: %d!", t, lineNum);
}

void closeStream() {
  if (f && f != stdin) fclose(f);  // a failure to close is not reported
  f = nullptr;
}

}  // namespace

int loadDataRowByRowInit(const char* path) {
  printdebug("loadDataRowByRowInit: Begin...", 3);
  closeStream();  // one stream at a time: an earlier one is not leaked
  f = holapFopen(path, "r");
  if (!f) {
    printsyserr("loadDataRowByRowInit: Call to fopen failed!");
    return ERR_OPEN;
  }
  lineNum = 0;
  endOfRows = false;
  lineLimitReached = false;
  printdebug("loadDataRowByRowInit: End...", 3);
  return STATUS_OK;
}

int loadDataRowByRowInitStream(FILE* stream) {
  printdebug("loadDataRowByRowInitStream: Begin...", 3);
  if (!stream) {
    printusrerr("loadDataRowByRowInitStream: no stream given");
    return ERR_FAIL;
  }
  if (stream != f) closeStream();
  f = stream;
  lineNum = 0;
  endOfRows = false;
  lineLimitReached = false;
  printdebug("loadDataRowByRowInitStream: End...", 3);
  return STATUS_OK;
}

int getNextRow(int numDimensions, int32_t* coordinates, int32_t* measureOut) {
  printdebug("getNextRow: Begin...", 3);
  if (!f) {
    printusrerr("getNextRow: no data file is open");
    return ERR_FAIL;
  }
  if (numDimensions < 0 || !measureOut || (numDimensions > 0 && !coordinates)) {
    printusrerr("getNextRow: invalid arguments");
    return ERR_FAIL;
  }
  if (endOfRows) return END_OF_ROWS;
  if (lineLimitReached) return reportLineLimit();
  char line[LOADER_LINE_BUFFER_SIZE];
  if (!holapFgets(line, sizeof line, f)) {
    // Only the stream's own state tells the end from a failure; errno may
    // still hold a number from some earlier call.
    if (feof(f)) {
      endOfRows = true;
      return END_OF_ROWS;
    }
    printsyserr("loadData: Call to fgets failed!");
    return ERR_READ;
  }
  // lineNum is a signed 32-bit count, and every message names a line by
  // it: a line past the last number it holds cannot be named, so reading
  // stops there as a failed read would, rather than numbering lines wrongly.
  if (lineNum == INT32_MAX) {
    lineLimitReached = true;
    return reportLineLimit();
  }
  lineNum++;
  return scanLine(line, numDimensions, coordinates, measureOut);
}

int loadDataRowByRowExit(void) {
  printdebug("loadDataRowByRowExit: Begin...", 3);
  closeStream();
  printdebug("loadDataRowByRowExit: End...", 3);
  return STATUS_OK;
}
