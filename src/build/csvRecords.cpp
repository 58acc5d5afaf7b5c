/*
 * Splits an input into records out of a sliding buffer. next() lets parse() try the bytes held.
 * When they end before the record does, fill() moves them to the front and appends more input, and
 * parse() starts again from the record's first byte. For that, at_ and line_ move only past text
 * that is settled: a skipped line, a whole record or a rejected line. A failure kept in status_
 * ends the reading for good.
 */
#include "build/csvRecords.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace holap {

namespace {

constexpr size_t kReadBytes = size_t{1} << 20;

// The newline is left out because it ends a record. The carriage return is in, so one before a
// line end vanishes as a blank when no delimiter is set.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
inline bool isPadding(char c) { return c == ' ' || c == '\t'; }

std::string where(uint32_t position, size_t column) {
  return ", position " + std::to_string(position) + " (column " + std::to_string(column) + "): ";
}

}  // namespace

CsvReader::CsvReader(int fd, uint64_t size, char delimiter) : fd_(fd), size_(size), delimiter_(delimiter) {}

// Appends at most kReadBytes and returns false only when the read fails. Moving the bytes
// invalidates the field texts that point into buffer_.
bool CsvReader::fill() {
  // With at_ 900 and end_ 1000, the 100 unparsed bytes move to the front and end_ becomes 100.
  // offset_ stays, since it is the input position that matches end_.
  if (at_ > 0) {
    std::copy(buffer_.begin() + static_cast<ptrdiff_t>(at_), buffer_.begin() + static_cast<ptrdiff_t>(end_),
              buffer_.begin());
    end_ -= at_;
    at_ = 0;
  }
  if (buffer_.size() < end_ + kReadBytes) buffer_.resize(end_ + kReadBytes);
  // parse() asks for more only while offset_ is below size_, so at least one byte is wanted and a
  // read of 0 bytes does mean the end of the file.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, size_ - offset_));
  for (;;) {
    ssize_t got = pread(fd_, buffer_.data() + end_, want, static_cast<off_t>(offset_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      status_ = systemFailure(ERR_READ, "cannot read the input");
      return false;
    }
    if (got == 0) size_ = offset_;  // the file shrank: what it holds now is all
    end_ += static_cast<size_t>(got);
    offset_ += static_cast<uint64_t>(got);
    return true;
  }
}

CsvNext CsvReader::next(std::vector<CsvField>* fields, uint64_t* line, std::string* fault) {
  for (;;) {
    CsvNext verdict = CsvNext::kEnd;
    if (status_.ok() && parse(fields, line, fault, &verdict)) return verdict;
    if (!status_.ok()) return CsvNext::kStopped;
    // Reached only when the record does not end within the bytes held. Together with fill() adding
    // one read at a time, it keeps the buffer below kMaxRecordBytes + kReadBytes.
    if (end_ - at_ >= kMaxRecordBytes) {
      status_ = Status::failure("line " + std::to_string(line_) + ": the record is longer than " +
                                std::to_string(kMaxRecordBytes) + " bytes (a quote left open?)");
      return CsvNext::kStopped;
    }
    if (!fill()) return CsvNext::kStopped;
  }
}

bool CsvReader::parse(std::vector<CsvField>* fields, uint64_t* line, std::string* fault, CsvNext* verdict) {
  const char* b = buffer_.data();
  // Once all input is in the buffer, end_ also ends a field or record. Before that, reaching end_
  // proves nothing, so the checks below return false and wait for more.
  const bool atEnd = offset_ >= size_;
  size_t p = at_;
  uint64_t ln = line_;
  // Lines that are no records, each passed for good once it is whole.
  for (;;) {
    size_t q = p;
    while (q < end_ && isBlank(b[q])) q++;
    if (q == end_) {
      if (!atEnd) return false;
      at_ = end_;
      *verdict = CsvNext::kEnd;
      return true;
    }
    if (b[q] == '#') {
      const char* newline = static_cast<const char*>(memchr(b + q, '\n', end_ - q));
      if (newline == nullptr && !atEnd) return false;
      q = newline ? static_cast<size_t>(newline - b) : end_;
    } else if (b[q] != '\n') {
      // p stays at the start of the line, before its blanks, so that positions count them.
      break;
    }
    p = q < end_ ? q + 1 : end_;
    if (q < end_) ln++;
    // Storing the progress here keeps skipped lines from being parsed again after a fill() and
    // from counting towards the record limit.
    at_ = p;
    line_ = ln;
  }

  std::vector<FieldAt>& found = found_;
  found.clear();
  unquoted_.clear();
  size_t lineStart = p;
  *line = ln;
  // The rest of the physical line is passed after a fault.
  auto rejectAt = [&](size_t from, const std::string& why) {
    // The search starts at the fault and ignores quotes: after the fault in a"b,"x, a line end
    // inside the later quotes is where reading resumes. ln already includes the line ends inside
    // earlier quoted fields.
    const char* newline = static_cast<const char*>(memchr(b + from, '\n', end_ - from));
    if (newline == nullptr && !atEnd) return false;
    at_ = newline ? static_cast<size_t>(newline - b) + 1 : end_;
    line_ = ln + (newline ? 1 : 0);
    *fault = why;
    *verdict = CsvNext::kFault;
    return true;
  };
  for (;;) {
    if (delimiter_ == 0) {
      while (p < end_ && isBlank(b[p])) p++;
      if (p == end_ && !atEnd) return false;
      if (p == end_ || b[p] == '\n') {
        if (p < end_) p++, ln++;
        break;
      }
      const size_t begin = p;
      while (p < end_ && !isBlank(b[p]) && b[p] != '\n') p++;
      // A field that touches the end of the buffer may go on: 12 could be the start of 123.
      if (p == end_ && !atEnd) return false;
      found.push_back({begin, p - begin, false, ln, static_cast<uint32_t>(begin - lineStart + 1)});
      continue;
    }
    while (p < end_ && isPadding(b[p])) p++;
    const size_t begin = p;
    const uint64_t fieldLine = ln;
    const uint32_t position = static_cast<uint32_t>(begin - lineStart + 1);
    const size_t column = found.size() + 1;
    if (p < end_ && b[p] == '"') {
      p++;
      // Quoted text is gathered in unquoted_ by offset, not by pointer, because the string may
      // move as it grows.
      const size_t textAt = unquoted_.size();
      for (;;) {
        if (p == end_) {
          if (!atEnd) return false;
          status_ = Status::failure("line " + std::to_string(fieldLine) + where(position, column) +
                                    "the quote that opens the field is never closed");
          *verdict = CsvNext::kStopped;
          return true;
        }
        const char c = b[p];
        if (c == '"') {
          // A quote in the last byte held may be the first of a doubled pair, so it cannot be
          // taken as the closing one yet.
          if (p + 1 == end_ && !atEnd) return false;
          if (p + 1 < end_ && b[p + 1] == '"') {
            unquoted_ += '"';
            p += 2;
            continue;
          }
          p++;
          break;
        }
        // The line end stays in the field's text, but later positions in this record count from
        // the new physical line.
        if (c == '\n') {
          ln++;
          lineStart = p + 1;
        }
        unquoted_ += c;
        p++;
      }
      found.push_back({textAt, unquoted_.size() - textAt, true, fieldLine, position});
      while (p < end_ && isPadding(b[p])) p++;
      // Dropped only directly before a line end or the end of the input. Anywhere else it is text
      // after the closing quote, which is a fault.
      if (p < end_ && b[p] == '\r' && (p + 1 == end_ || b[p + 1] == '\n')) p++;
      if (p == end_ && !atEnd) return false;
      if (p < end_ && b[p] != delimiter_ && b[p] != '\n')
        return rejectAt(p, where(static_cast<uint32_t>(p - lineStart + 1), column) +
                               "text after the closing quote of a quoted field (a quote inside a field is doubled)");
    } else {
      while (p < end_ && b[p] != delimiter_ && b[p] != '\n') {
        if (b[p] == '"')
          return rejectAt(p, where(static_cast<uint32_t>(p - lineStart + 1), column) +
                                 "a quote inside a field that is not quoted (quote the whole field, and double "
                                 "the quotes inside it)");
        p++;
      }
      if (p == end_ && !atEnd) return false;
      size_t finish = p;
      // The carriage return goes first, since it hides the padding before it: for " ab \r\n" begin
      // is 1 and finish goes from 5 to 4 to 3, leaving "ab".
      if (finish > begin && b[finish - 1] == '\r' && (p == end_ || b[p] == '\n')) finish--;
      while (finish > begin && isPadding(b[finish - 1])) finish--;
      found.push_back({begin, finish - begin, false, fieldLine, position});
    }
    if (p == end_) break;
    if (b[p] == '\n') {
      p++;
      ln++;
      break;
    }
    p++;  // the delimiter: another field follows, empty or not
  }
  at_ = p;
  line_ = ln;
  fields->clear();
  // The views are made last, when unquoted_ no longer grows and nothing moves buffer_ until the
  // next call.
  for (const FieldAt& field : found) {
    const char* text = field.quoted ? unquoted_.data() + field.begin : b + field.begin;
    fields->push_back({std::string_view(text, field.length), field.line, field.position});
  }
  *verdict = CsvNext::kRecord;
  return true;
}

}  // namespace holap
