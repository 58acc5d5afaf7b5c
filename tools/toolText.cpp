#include "toolText.h"

#include <stdio.h>

#include <algorithm>

namespace holap_tool {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void skipBlanks(std::string_view text, size_t& at) {
  while (at < text.size() && isBlank(text[at])) at++;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
  }
  if (c < 0x20 || c == 0x7f) {
    char escape[8];
    snprintf(escape, sizeof escape, "\\x%02x", c);
    out += escape;
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string escapeName(std::string_view name) {
  std::string escaped;
  escaped.reserve(name.size());
  for (char c : name) appendEscaped(escaped, static_cast<unsigned char>(c));
  return escaped;
}

std::string quoteInput(std::string_view input) {
  std::string quoted = escapeName(input.substr(0, kQuotedInputLimit));
  if (input.size() > kQuotedInputLimit) quoted += "...";
  return quoted;
}

bool parseInteger(std::string_view text, size_t& at, int64_t& value) {
  skipBlanks(text, at);
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  size_t digits = at;
  value = 0;
  while (at < text.size() && isDigit(text[at])) {
    if (value < INT64_MAX / 100) value = value * 10 + (text[at] - '0');
    at++;
  }
  if (at == digits) return false;
  if (negative) value = -value;
  skipBlanks(text, at);
  return true;
}

std::string parseDecimalOption(std::string_view text, int64_t least, int64_t most, int64_t* value) {
  std::string_view digits = trimmed(text);
  const std::string quoted = "'" + quoteInput(text) + "'";
  if (digits.empty()) return "a number is missing";
  size_t at = 0;
  bool negative = digits[0] == '-';
  if (negative) at++;
  if (at == digits.size() || !std::all_of(digits.begin() + at, digits.end(), isDigit))
    return quoted + " is not a decimal number";
  int64_t parsed = 0;
  for (; at < digits.size(); at++) {
    if (parsed > most) break;  // far outside already; stop before overflow
    parsed = parsed * 10 + (digits[at] - '0');
  }
  if (negative) parsed = -parsed;
  if (parsed < least || parsed > most)
    return quoted + " is outside " + std::to_string(least) + " to " + std::to_string(most);
  *value = parsed;
  return "";
}

std::string parseDecimalListOption(std::string_view text, int64_t least, int64_t most,
                                   std::vector<int32_t>* values) {
  values->clear();
  size_t begin = 0;
  for (;;) {
    size_t comma = text.find(',', begin);
    std::string_view item = text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    int64_t value = 0;
    std::string fault = parseDecimalOption(item, least, most, &value);
    if (!fault.empty()) {
      values->clear();
      return fault;
    }
    values->push_back(static_cast<int32_t>(value));
    if (comma == std::string_view::npos) return "";
    begin = comma + 1;
  }
}

bool parseTuple(std::string_view text, int numDimensions, std::vector<int64_t>& coordinates) {
  coordinates.clear();
  size_t at = 0;
  while (true) {
    int64_t value;
    if (!parseInteger(text, at, value)) return false;
    coordinates.push_back(value);
    if (static_cast<int>(coordinates.size()) > numDimensions) return false;
    if (at == text.size()) break;
    if (text[at] == ',') {
      at++;
    } else if (!isBlank(text[at - 1])) {
      return false;  // a sign or digit straight after the number: "3-4", "3x"
    }
  }
  return static_cast<int>(coordinates.size()) == numDimensions;
}

Box wholeCube(int numDimensions, const int32_t* dimensionSizes) {
  Box box;
  for (int d = 0; d < numDimensions; d++) {
    box.low.push_back(0);
    box.high.push_back(dimensionSizes[d] - 1);
  }
  return box;
}

namespace {

// Reads one range, "lo:hi", "n" or "*", of a dimension `size` long.
bool parseRange(std::string_view text, int32_t size, int64_t& low, int64_t& high) {
  if (trimmed(text) == "*") {
    low = 0;
    high = int64_t{size} - 1;
    return true;
  }
  size_t at = 0;
  if (!parseInteger(text, at, low)) return false;
  if (at == text.size()) {
    high = low;
    return true;
  }
  if (text[at++] != ':') return false;
  return parseInteger(text, at, high) && at == text.size();
}

std::string counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string parseBox(std::string_view boxText, int numDimensions, const int32_t* dimensionSizes, Box& box) {
  std::vector<std::string_view> ranges;
  std::string_view rest(boxText);
  for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
    ranges.push_back(rest.substr(0, comma));
  ranges.push_back(rest);
  if (static_cast<int>(ranges.size()) != numDimensions)
    return "--box gives " + counted(ranges.size(), "range", "ranges") + ", the cube has " +
           counted(static_cast<size_t>(numDimensions), "dimension", "dimensions");
  box = Box{};
  for (int d = 0; d < numDimensions; d++) {
    const std::string where = "--box: dimension " + std::to_string(d) + ": '" + quoteInput(trimmed(ranges[d])) + "' ";
    int64_t low, high;
    if (!parseRange(ranges[d], dimensionSizes[d], low, high)) return where + "is not lo:hi, a single coordinate or *";
    if (low > high) return where + "has its low end above its high end";
    if (low < 0 || high >= dimensionSizes[d])
      return where + "leaves the cube (0 to " + std::to_string(dimensionSizes[d] - 1) + ")";
    box.low.push_back(static_cast<int32_t>(low));
    box.high.push_back(static_cast<int32_t>(high));
  }
  return "";
}

bool insideBox(const Box& box, const int32_t* coordinates) {
  for (size_t d = 0; d < box.low.size(); d++)
    if (coordinates[d] < box.low[d] || coordinates[d] > box.high[d]) return false;
  return true;
}

void appendInteger(std::string& out, int64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) *--at = '-';
  out.append(at, static_cast<size_t>(end - at));
}

void appendCellValue(std::string& out, const unsigned char* cell, int cellSize) {
  if (cellSize <= 4) {
    uint32_t value = 0;
    for (int i = cellSize - 1; i >= 0; i--) value = value << 8 | cell[i];
    appendInteger(out, cellSize == 4 ? int64_t{static_cast<int32_t>(value)} : int64_t{value});
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < cellSize; i++) {
    if (i) out += ' ';
    out += kHex[cell[i] >> 4];
    out += kHex[cell[i] & 15];
  }
}

std::string jsonString(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string jsonArray(const int32_t* values, int32_t count) {
  std::string text = "[";
  for (int32_t i = 0; i < count; i++) {
    if (i > 0) text += ", ";
    appendInteger(text, values[i]);
  }
  return text + "]";
}

namespace {

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string closestName(std::string_view given, const std::vector<std::string>& names) {
  std::string best;
  size_t bestDistance = 0;
  for (const std::string& name : names) {
    size_t distance = editDistance(given.substr(0, 64), name);
    if (best.empty() || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  // Two slips in a word of five or more letters, one in a shorter one.
  size_t allowed = best.size() >= 5 ? 2 : 1;
  return !best.empty() && bestDistance <= allowed ? best : "";
}

}  // namespace holap_tool
