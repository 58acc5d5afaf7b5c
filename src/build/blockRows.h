/* The rows of one block of input, as the row parser judges them: valid rows
 * a batch at a time through the parser's quick path, and each line a batch
 * stops at on its own, by the careful parser that describes its fault. The
 * build and its first pass (which finds the sizes) walk blocks alike, so
 * their rows and line numbers agree. */
#ifndef HOLAP_BLOCK_ROWS_H
#define HOLAP_BLOCK_ROWS_H

#include <string.h>

#include <string>
#include <vector>

#include "build/buildInput.h"
#include "build/rowParser.h"
#include "format/holapFormat.h"

namespace holap {

/* "; if the fields are separated by 'C', use --delimiter 'C'", or "" when
 * the parser saw no other separator. */
inline std::string delimiterHintText(char hint) {
  if (hint == 0) return "";
  return std::string("; if the fields are separated by '") + hint + "', use --delimiter '" + hint + "'";
}

/* Walks the lines of `block`, `batch` being room for whole rows of
 * numDimensions coordinates and a measure. onRow(coordinates, measure, line)
 * takes an accepted row and returns false to stop the walk; onFault(line,
 * fault) takes a rejected one, `fault` null for a line longer than
 * kMaxLineBytes. `line` counts from the block's first line. Returns the
 * block's count of lines, or -1 when onRow stopped the walk. */
template <typename OnRow, typename OnFault>
int64_t walkBlockRows(const RowParser& parser, const InputBlock& block, int numDimensions, std::vector<int32_t>& batch,
                      OnRow&& onRow, OnFault&& onFault) {
  const char* at = block.data();
  const char* end = at + block.size();
  const size_t stride = static_cast<size_t>(numDimensions) + 1;
  const size_t batchRows = batch.size() / stride;
  int64_t line = 0;
  int32_t coordinates[MAX_DIMENSIONS];
  int32_t measure = 0;
  RowFault fault;
  while (at < end) {
    const char* next = at;
    const size_t parsed = parser.parseRows(at, end, kMaxLineBytes, batch.data(), batchRows, &next);
    for (size_t r = 0; r < parsed; r++) {
      const int32_t* row = batch.data() + r * stride;
      if (!onRow(row, row[stride - 1], static_cast<uint64_t>(line) + r)) return -1;
    }
    line += static_cast<int64_t>(parsed);
    at = next;
    if (parsed == batchRows || at == end) continue;
    const char* newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const size_t length = static_cast<size_t>((newline ? newline : end) - at);
    if ((newline == nullptr && block.lastLineCut) || length > kMaxLineBytes) {
      onFault(static_cast<uint64_t>(line), static_cast<const RowFault*>(nullptr));
    } else {
      LineVerdict verdict = parser.parse(at, length, coordinates, &measure, &fault);
      if (verdict == LineVerdict::kRow && !onRow(coordinates, measure, static_cast<uint64_t>(line))) return -1;
      if (verdict == LineVerdict::kRejected) {
        onFault(static_cast<uint64_t>(line), static_cast<const RowFault*>(&fault));
        fault = RowFault{};
      }
    }
    line++;
    at = newline ? newline + 1 : end;
  }
  return line;
}

}  // namespace holap

#endif
