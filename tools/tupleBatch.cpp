/*
 * Turns lines of tuples into a batch query on the cube and the answers back into one output line
 * per tuple. Each tuple is parsed into either the next coordinate slot or a fault carrying its
 * position; answer() then queries the sound ones together and merges values and faults back into
 * input order. Counts of tuples and of queries are kept apart, since faults take a position but no
 * slot. The buffers have a fixed capacity, so whoever adds tuples must call answer() once full()
 * is true and before adding another.
 */
#include "tupleBatch.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "lineReader.h"
#include "nameText.h"
#include "toolText.h"

namespace holap_tool {

namespace {

// The lines that stand for a tuple without a value.
constexpr char kQueryFailed[] = "error: query failed";
constexpr char kMalformed[] = "error: malformed tuple";
constexpr char kOutOfRange[] = "error: out of range";
// Room for the longest of them and its newline.
constexpr size_t kFaultLineRoom = std::max({sizeof kQueryFailed, sizeof kMalformed, sizeof kOutOfRange});

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// At least doubles, so that many small appends copy little: with 100 bytes held and 110 needed it
// allocates 200. Pointers from an earlier room() are dead afterwards.
void BlockText::grow(size_t least) {
  size_t capacity = std::max(least, 2 * capacity_);
  std::unique_ptr<char[]> bytes(new char[capacity]);
  if (size_ > 0) memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

void BlockText::append(std::string_view text) {
  char* at = room(text.size());
  memcpy(at, text.data(), text.size());
  commit(at + text.size());
}

TupleBatch::TupleBatch(const std::string& file, const Cube& cube, size_t mostTuples)
    : file_(file), cube_(cube), header_(cube.header()) {
  if (cube.named())
    for (size_t m = 0; m < cube.names()->measures.size(); m++) fields_.push_back(holap::measureField(*cube.names(), m));
  // The text of a cell with names counts too: a wide cell of small measures
  // prints many times its bytes.
  size_t perTuple = static_cast<size_t>(header_.cellSize) + sizeof(int32_t) * header_.numDimensions + sizeof(int) +
                    fields_.size() * (kMeasureValueWidth + 1);
  // For 4-byte cells, three dimensions and no names, a tuple takes 4 + 12 + 4 = 20 bytes and
  // mostTuples decides; with 1024-byte cells it takes 1040, which limits the batch to 16131. At
  // least one tuple fits, however wide the cell.
  capacity_ = std::max<size_t>(1, std::min(mostTuples, kBatchBytes / perTuple));
  // Left unfilled: a batch writes what it reads.
  coordinates_.reset(new int32_t[capacity_ * static_cast<size_t>(header_.numDimensions)]);
  cells_.reset(new unsigned char[capacity_ * static_cast<size_t>(header_.cellSize)]);
  statuses_.reset(new int[capacity_]);
}

void TupleBatch::add(std::string_view tuple, bool readablePast) {
  if (isNamedTuple(tuple)) return addNamed(tuple);
  if (!parseTuple(tuple, header_.numDimensions, parsed_, readablePast)) {
    addFault(tuple, kMalformed,
             "expected " + std::to_string(header_.numDimensions) + " integers separated by commas or blanks");
    return;
  }
  // Compared in 64 bits, before the narrowing below, so that a huge coordinate cannot wrap into
  // range.
  for (int d = 0; d < header_.numDimensions; d++) {
    if (parsed_[d] < 0 || parsed_[d] >= header_.dimensionSizes[d]) {
      addFault(tuple, kOutOfRange,
               "coordinate " + std::to_string(d) + " is " + std::to_string(parsed_[d]) + ", outside 0 to " +
                   std::to_string(header_.dimensionSizes[d] - 1));
      return;
    }
  }
  int32_t* coordinates = &coordinates_[queries_ * static_cast<size_t>(header_.numDimensions)];
  for (int d = 0; d < header_.numDimensions; d++) coordinates[d] = static_cast<int32_t>(parsed_[d]);
  queries_++;
  tuples_++;
}

void TupleBatch::addNamed(std::string_view tuple) {
  if (!cube_.names()) return addFault(tuple, kMalformed, cube_.namesFault().message);
  // Parsed straight into the next free slot. On failure queries_ stays put, so the next sound
  // tuple overwrites whatever was written.
  int32_t* coordinates = &coordinates_[queries_ * static_cast<size_t>(header_.numDimensions)];
  bool outOfRange = false;
  holap::Status parsed = parseNamedTuple(*cube_.names(), header_.dimensionSizes, tuple, coordinates, &outOfRange);
  if (!parsed.ok()) return addFault(tuple, outOfRange ? kOutOfRange : kMalformed, parsed.message);
  queries_++;
  tuples_++;
}

void TupleBatch::addOverlong(std::string_view start) {
  addFault(start, kMalformed, "the line is longer than " + std::to_string(LineReader::kMaxLine) + " bytes");
}

// The batch must not be full on entry, because a slot is written before full() is checked. Tuples
// left over at the end stay in the batch for the caller to answer.
bool TupleBatch::addLines(std::string_view lines, BlockText& out) {
  const int numDimensions = header_.numDimensions;
  const char* at = lines.data();
  const char* end = at + lines.size();
  while (at < end) {
    int32_t* coordinates = &coordinates_[queries_ * static_cast<size_t>(numDimensions)];
    // The fast path for plain lines; a line it refuses may have touched the slot, which is
    // harmless as the slot is not yet counted.
    if (const char* next = parsePlainTupleLine(at, numDimensions, header_.dimensionSizes, coordinates)) {
      queries_++;
      tuples_++;
      at = next;
    } else {
      const char* newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
      std::string_view line(at, static_cast<size_t>(newline - at));
      if (line.size() > LineReader::kMaxLine)
        addOverlong(line.substr(0, LineReader::kKeptOfOverlong));
      else
        add(withoutLineEnd(line), true);
      at = newline + 1;
    }
    if (full() && !answer(out)) return false;
  }
  return true;
}

bool TupleBatch::answer(BlockText& out) {
  const size_t cellSize = static_cast<size_t>(header_.cellSize);
  auto lookUp = [&] {
    return holapCubeGetCells(cube_.get(), static_cast<int64_t>(queries_), coordinates_.get(), cells_.get(),
                             statuses_.get());
  };
  int status = STATUS_OK;
  if (!cube_.guardedRead(lookUp, &status)) return false;
  // Running out of memory concerns the whole batch, so it is thrown instead of being reported
  // tuple by tuple.
  if (status == ERR_NOMEM) throw std::bad_alloc();
  const size_t valueRoom =
      fields_.empty() ? cellValueWidth(header_.cellSize) : fields_.size() * (kMeasureValueWidth + 1);
  // Every line gets the widest room, so the loop writes without checking. A 4-byte cell needs 11 +
  // 1 bytes, but the malformed line needs 23, its terminating null counted in place of the
  // newline.
  const size_t lineRoom = std::max(valueRoom + 1, kFaultLineRoom);
  char* at = out.room(lineRoom * tuples_);
  size_t fault = 0, query = 0;
  // Merges two sequences: for sound, bad, sound, the fault holds position 1, and tuples 0 and 2
  // use queries 0 and 1.
  for (size_t i = 0; i < tuples_; i++) {
    if (fault < faults_.size() && faults_[fault].tuple == i) {
      failed_ = true;
      report("get", file_, "tuple '" + faults_[fault].quoted + "': " + faults_[fault].reason);
      size_t length = strlen(faults_[fault].line);
      memcpy(at, faults_[fault].line, length);
      at += length;
      fault++;
    } else if (statuses_[query] != STATUS_OK) {
      failed_ = true;
      report("get", file_, "tuple '" + tupleText(query) + "': the value query failed");
      at = std::copy(kQueryFailed, kQueryFailed + sizeof kQueryFailed - 1, at);
      query++;
    } else if (fields_.empty()) {
      at = writeCellValue(at, &cells_[query * cellSize], header_.cellSize);
      query++;
    } else {
      // Every measure of the cell, blank-separated.
      for (size_t m = 0; m < fields_.size(); m++) {
        if (m) *at++ = ' ';
        at = writeMeasureValue(at, fields_[m], &cells_[query * cellSize]);
      }
      query++;
    }
    *at++ = '\n';
  }
  out.commit(at);
  tuples_ = queries_ = 0;
  faults_.clear();
  return true;
}

void TupleBatch::addFault(std::string_view tuple, const char* line, std::string reason) {
  // The count before the increment is this tuple's position, which keeps faults_ ascending as the
  // merge in answer() requires.
  faults_.push_back({tuples_, line, quoteInput(tuple), std::move(reason)});
  tuples_++;
}

std::string TupleBatch::tupleText(size_t query) const {
  std::string text;
  for (int d = 0; d < header_.numDimensions; d++) {
    if (d) text += ',';
    appendInteger(text, coordinates_[query * header_.numDimensions + d]);
  }
  return text;
}

}  // namespace holap_tool
