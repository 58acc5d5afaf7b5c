#include "build/rowParser.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "util/utils.h"

namespace holap {

namespace {

constexpr size_t kMaxQuoted = 80;

// Any larger magnitude is out of every range, so digits beyond it need not count.
constexpr uint64_t kSaturated = uint64_t{1} << 40;

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isSeparatorLike(char c) { return c == ',' || c == ';' || c == '|'; }
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

struct Field {
  const char* begin;
  const char* end;
};

// Finds the field that begins at or after `at` and moves `at` past it;
// false when the line holds no more. With a delimiter every delimiter opens
// one more field, so an empty part of the line is a field too.
bool nextField(const char*& at, const char* end, char delimiter, Field* field) {
  if (delimiter == 0) {
    while (at < end && isBlank(*at)) at++;
    if (at == end) return false;
    field->begin = at;
    while (at < end && !isBlank(*at)) at++;
    field->end = at;
    return true;
  }
  if (at > end) return false;
  const char* stop = static_cast<const char*>(memchr(at, delimiter, static_cast<size_t>(end - at)));
  if (stop == nullptr) stop = end;
  const char* begin = at;
  const char* finish = stop;
  while (begin < finish && (*begin == ' ' || *begin == '\t')) begin++;
  while (finish > begin && (finish[-1] == ' ' || finish[-1] == '\t')) finish--;
  field->begin = begin;
  field->end = finish;
  at = stop + 1;  // past the delimiter, or one past the end after the last field
  return true;
}

// Byte kinds for RowParser::parseRows.
enum ByteKind : uint8_t {
  kOtherByte,
  kBlankByte,  // separates fields, or is trimmed around a delimited field
  kDelimiterByte,
  kNewlineByte,
  kReturnByte,  // a carriage return that is not a blank: only before the newline of a delimited line
};

// An optional sign and up to 18 digits (more go to the careful path, which
// saturates) at `at`, which it moves past them; false when there are none.
inline bool readInteger(const char*& at, int64_t* value) {
  const char* p = at;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  const char* digits = p;
  uint64_t magnitude = 0;
  for (unsigned digit; (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10; p++)
    magnitude = magnitude * 10 + digit;
  if (p == digits || p - digits > 18) return false;
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  at = p;
  return true;
}

std::string positionText(const char* line, const char* at, int role) {
  return ", position " + std::to_string(at - line + 1) + " (column " + std::to_string(role + 1) + "): ";
}

}  // namespace

std::string quoteToken(const char* text, size_t length) {
  std::string shown = escapeForMessage(std::string(text, std::min(length, kMaxQuoted)));
  return "'" + shown + (length > kMaxQuoted ? "..." : "") + "'";
}

std::string cellWord(int32_t cellSize) { return cellSize == 1 ? "1 byte" : std::to_string(cellSize) + " bytes"; }

std::string cellRange(int32_t cellSize) {
  if (cellSize >= 4) return "-2147483648 to 2147483647";
  return "0 to " + std::to_string((int64_t{1} << (8 * cellSize)) - 1);
}

RowParser::RowParser(const std::vector<int32_t>& dimensionSizes, int32_t cellSize, const RowLayout& layout,
                     bool sizesFromData)
    : sizes_(dimensionSizes),
      cellSize_(cellSize),
      layout_(layout),
      sizesFromData_(sizesFromData),
      roleCount_(static_cast<int>(sizes_.size()) + 1) {
  if (layout_.columns.empty()) {
    for (int r = 0; r < roleCount_; r++) roleOf_.push_back(r);
    fieldsNeeded_ = roleCount_;
    layout_.fieldCount = roleCount_;
  } else {
    fieldsNeeded_ = *std::max_element(layout_.columns.begin(), layout_.columns.end()) + 1;
    roleOf_.assign(static_cast<size_t>(fieldsNeeded_), -1);
    for (int r = 0; r < roleCount_; r++) roleOf_[static_cast<size_t>(layout_.columns[static_cast<size_t>(r)])] = r;
  }
  measureLow_ = cellSize_ >= 4 ? INT32_MIN : 0;
  measureHigh_ = cellSize_ >= 4 ? INT32_MAX : (int64_t{1} << (8 * cellSize_)) - 1;

  for (int32_t size : sizes_) {
    rangeOf_.push_back({0, static_cast<uint64_t>(size) - 1});
  }
  rangeOf_.push_back({measureLow_, static_cast<uint64_t>(measureHigh_ - measureLow_)});
  const char delimiter = layout_.delimiter;
  // A delimiter that can be part of a number or of a line's end is left to
  // the careful path.
  quick_ = !(isDigit(delimiter) || delimiter == '+' || delimiter == '-' || delimiter == '\n' || delimiter == '\r');
  if (delimiter == 0) {
    for (char c : {' ', '\t', '\r', '\v', '\f'}) kindOf_[static_cast<unsigned char>(c)] = kBlankByte;
  } else {
    for (char c : {' ', '\t'}) kindOf_[static_cast<unsigned char>(c)] = kBlankByte;
    kindOf_['\r'] = kReturnByte;
    kindOf_[static_cast<unsigned char>(delimiter)] = kDelimiterByte;
  }
  kindOf_['\n'] = kNewlineByte;
}

std::string RowParser::countFault(int fields) const {
  int expected = layout_.fieldCount > 0 ? layout_.fieldCount : fieldsNeeded_;
  std::string text = ": " + std::to_string(fields) + (fields == 1 ? " column" : " columns") + " where " +
                     (layout_.fieldCount > 0 ? "" : "at least ") + std::to_string(expected) +
                     (expected == 1 ? " is" : " are") + " expected";
  if (layout_.columns.empty())
    text +=
        " (" + std::to_string(roleCount_ - 1) + (roleCount_ == 2 ? " coordinate" : " coordinates") + " and a measure)";
  return text;
}

// Converts the field of role `role` (a coordinate, or the measure when it
// is the last role) and checks its range.
bool RowParser::readValue(const char* begin, const char* end, int role, const char* line, int32_t* out,
                          RowFault* fault) const {
  const Field field{begin, end};
  const bool isMeasure = role == roleCount_ - 1;
  const char* kind = isMeasure ? "measure " : "coordinate ";
  const char* p = field.begin;
  bool negative = false;
  if (p < field.end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  const char* digits = p;
  uint64_t magnitude = 0;
  while (p < field.end && isDigit(*p)) {
    if (magnitude < kSaturated) magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    p++;
  }
  size_t length = static_cast<size_t>(field.end - field.begin);
  if (p != field.end || p == digits) {
    const char* at = p == field.end ? field.begin : p;
    if (length == 0) {
      fault->text = positionText(line, field.begin, role) + kind + "is empty";
      return false;
    }
    fault->text = positionText(line, at, role) + kind + quoteToken(field.begin, length) + " is not an integer";
    for (const char* c = field.begin; c < field.end; c++) {
      if (isLetter(*c)) fault->notNumeric = true;
      if (layout_.delimiter == 0 && isSeparatorLike(*c)) fault->delimiterHint = *c;
    }
    return false;
  }
  int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  const char* why = nullptr;
  std::string range;
  if (isMeasure) {
    if (value < measureLow_ || value > measureHigh_) {
      why = " does not fit a cell of ";
      range = cellWord(cellSize_) + " (" + cellRange(cellSize_) + ")";
    }
  } else if (value < 0) {
    why = " is negative";
  } else if (sizesFromData_ && value > kMaxCoordinate) {
    why = " is outside 0 to ";
    range = std::to_string(kMaxCoordinate) + ", the coordinates a cube can have";
  } else if (value >= sizes_[static_cast<size_t>(role)]) {
    why = " is outside 0 to ";
    range = std::to_string(sizes_[static_cast<size_t>(role)] - 1);
  }
  if (why != nullptr) {
    fault->text = positionText(line, field.begin, role) + kind + quoteToken(field.begin, length) + why + range;
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

LineVerdict RowParser::parse(const char* line, size_t length, int32_t* coordinates, int32_t* measure,
                             RowFault* fault) const {
  const char* end = line + length;
  if (end > line && end[-1] == '\r') end--;
  const char* first = line;
  while (first < end && isBlank(*first)) first++;
  if (first == end || *first == '#') return LineVerdict::kNoRow;

  const char* at = line;
  int fields = 0;
  Field field;
  bool valid = true;
  const int measureRole = roleCount_ - 1;
  while (nextField(at, end, layout_.delimiter, &field)) {
    int role = fields < fieldsNeeded_ ? roleOf_[static_cast<size_t>(fields)] : -1;
    fields++;
    if (role < 0 || !valid) continue;
    int32_t* out = role == measureRole ? measure : coordinates + role;
    valid = readValue(field.begin, field.end, role, line, out, fault);
  }
  bool countWrong = layout_.fieldCount > 0 ? fields != layout_.fieldCount : fields < fieldsNeeded_;
  if (countWrong) {
    // A wrong count says more than a token fault it may have caused.
    *fault = RowFault{countFault(fields), 0, false};
    if (layout_.delimiter == 0 && fields < layout_.fieldCount)
      for (const char* c = end; c-- > line;)
        if (isSeparatorLike(*c)) fault->delimiterHint = *c;
    return LineVerdict::kRejected;
  }
  return valid ? LineVerdict::kRow : LineVerdict::kRejected;
}

// One row at `at`, which lies before a newline, into `values`; on success
// `at` moves past the newline. False for a line that is anything else but a
// valid row, or that may be: a blank line, a comment, a number of more
// than 18 digits.
template <bool kDelimited>
bool RowParser::readRow(const char*& at, int32_t* values) const {
  const std::array<uint8_t, 256>& kindOf = kindOf_;
  auto kind = [&](const char* p) { return kindOf[static_cast<unsigned char>(*p)]; };
  const char* p = at;
  const char* first = p;
  while (isBlank(*first)) first++;
  if (*first == '#' || *first == '\n') return false;
  int fields = 0;
  for (;;) {
    while (kind(p) == kBlankByte) p++;
    if (!kDelimited && kind(p) == kNewlineByte) break;
    int role = fields < fieldsNeeded_ ? roleOf_[static_cast<size_t>(fields)] : -1;
    fields++;
    if (role >= 0) {
      int64_t value;
      if (!readInteger(p, &value) || !rangeOf_[static_cast<size_t>(role)].holds(value)) return false;
      values[role] = static_cast<int32_t>(value);
      if (kDelimited) {
        while (kind(p) == kBlankByte) p++;
      } else if (kind(p) != kBlankByte && kind(p) != kNewlineByte) {
        return false;
      }
    } else {
      if (layout_.fieldCount > 0 && fields > layout_.fieldCount) return false;
      // A field that no role reads is not judged.
      uint8_t stop = kDelimited ? kDelimiterByte : kBlankByte;
      while (kind(p) != stop && kind(p) != kNewlineByte) p++;
    }
    if (kDelimited) {
      if (kind(p) == kDelimiterByte) {
        p++;
        continue;
      }
      if (kind(p) == kReturnByte && kind(p + 1) == kNewlineByte) p++;
      if (kind(p) != kNewlineByte) return false;
      break;
    }
  }
  if (layout_.fieldCount > 0 ? fields != layout_.fieldCount : fields < fieldsNeeded_) return false;
  at = p + 1;
  return true;
}

// readRow for rows whose fields are the coordinates and the measure, in
// that order and no others: no field to count or pass over, and a line
// that begins with anything but a number (a comment, a blank line) is
// left at its first field.
template <bool kDelimited>
bool RowParser::readRowInOrder(const char*& at, int32_t* values) const {
  const std::array<uint8_t, 256>& kindOf = kindOf_;
  auto kind = [&](const char* p) { return kindOf[static_cast<unsigned char>(*p)]; };
  const char* p = at;
  for (int role = 0;; role++) {
    while (kind(p) == kBlankByte) p++;
    int64_t value;
    if (!readInteger(p, &value) || !rangeOf_[static_cast<size_t>(role)].holds(value)) return false;
    values[role] = static_cast<int32_t>(value);
    if (role + 1 == roleCount_) break;
    if (kDelimited) {
      while (kind(p) == kBlankByte) p++;
      if (kind(p) != kDelimiterByte) return false;
      p++;
    } else if (kind(p) != kBlankByte) {
      return false;
    } else {
      p++;
    }
  }
  while (kind(p) == kBlankByte) p++;
  if (kDelimited && kind(p) == kReturnByte) p++;
  if (kind(p) != kNewlineByte) return false;
  at = p + 1;
  return true;
}

template <bool kDelimited, bool kInOrder>
size_t RowParser::parseRowsIn(const char* at, const char* last, size_t maxLineBytes, int32_t* values, size_t maxRows,
                              const char** next) const {
  const size_t stride = static_cast<size_t>(roleCount_);
  size_t rows = 0;
  while (rows < maxRows && at <= last) {
    const char* line = at;
    bool read = kInOrder ? readRowInOrder<kDelimited>(at, values + rows * stride)
                         : readRow<kDelimited>(at, values + rows * stride);
    if (!read) break;
    if (static_cast<size_t>(at - line) - 1 > maxLineBytes) {
      at = line;
      break;
    }
    rows++;
  }
  *next = at;
  return rows;
}

size_t RowParser::parseRows(const char* at, const char* end, size_t maxLineBytes, int32_t* values, size_t maxRows,
                            const char** next) const {
  *next = at;
  // Every scan stops at a newline, so none reads past the last one.
  const char* last =
      quick_ && at < end ? static_cast<const char*>(memrchr(at, '\n', static_cast<size_t>(end - at))) : nullptr;
  if (last == nullptr) return 0;
  const bool inOrder = layout_.columns.empty();
  if (layout_.delimiter == 0)
    return inOrder ? parseRowsIn<false, true>(at, last, maxLineBytes, values, maxRows, next)
                   : parseRowsIn<false, false>(at, last, maxLineBytes, values, maxRows, next);
  return inOrder ? parseRowsIn<true, true>(at, last, maxLineBytes, values, maxRows, next)
                 : parseRowsIn<true, false>(at, last, maxLineBytes, values, maxRows, next);
}

std::vector<std::string> splitHeaderFields(const char* line, size_t length, char delimiter) {
  const char* end = line + length;
  if (end > line && end[-1] == '\r') end--;
  std::vector<std::string> names;
  const char* at = line;
  for (Field field; nextField(at, end, delimiter, &field);) names.emplace_back(field.begin, field.end);
  return names;
}

}  // namespace holap
