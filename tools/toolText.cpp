#include "toolText.h"

#include "util/utilApi.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>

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

}  // namespace

std::string escapeName(std::string_view name) { return escapeForMessage(std::string(name)); }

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

holap::Status parseDecimalOption(std::string_view text, int64_t least, int64_t most, int64_t* value) {
  std::string_view digits = trimmed(text);
  const std::string quoted = "'" + quoteInput(text) + "'";
  if (digits.empty()) return holap::Status::failure("a number is missing");
  size_t at = 0;
  bool negative = digits[0] == '-';
  if (negative) at++;
  if (at == digits.size() || !std::all_of(digits.begin() + at, digits.end(), isDigit))
    return holap::Status::failure(quoted + " is not a decimal number");
  int64_t parsed = 0;
  for (; at < digits.size(); at++) {
    if (parsed > most) break;  // far outside already; stop before overflow
    parsed = parsed * 10 + (digits[at] - '0');
  }
  if (negative) parsed = -parsed;
  if (parsed < least || parsed > most)
    return holap::Status::failure(quoted + " is outside " + std::to_string(least) + " to " + std::to_string(most));
  *value = parsed;
  return holap::Status{};
}

holap::Status parseDecimalListOption(std::string_view text, int64_t least, int64_t most, std::vector<int32_t>* values) {
  values->clear();
  size_t begin = 0;
  for (;;) {
    size_t comma = text.find(',', begin);
    std::string_view item =
        text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    int64_t value = 0;
    holap::Status parsed = parseDecimalOption(item, least, most, &value);
    if (!parsed.ok()) {
      values->clear();
      return parsed;
    }
    values->push_back(static_cast<int32_t>(value));
    if (comma == std::string_view::npos) return holap::Status{};
    begin = comma + 1;
  }
}

namespace {

// The bytes of `word` that are not decimal digits, as the high bit of
// each; bytes after the first such byte do not matter (a borrow or carry
// may have reached them).
inline uint64_t notDigitBytes(uint64_t word) {
  return ((word + 0x4646464646464646ull) | (word - 0x3030303030303030ull)) & 0x8080808080808080ull;
}

// The value of the first `digits` (1 to 7) bytes of `word`, all digits.
inline uint64_t valueOfDigits(uint64_t word, int digits) {
  // The digits in the high bytes, zeros (leading zeros) below them; then
  // pairs, fours and eights of digits are combined.
  word <<= 8 * (8 - digits);
  word = (word & 0x0F0F0F0F0F0F0F0Full) * 2561 >> 8;
  word = (word & 0x00FF00FF00FF00FFull) * 6553601 >> 16;
  return (word & 0x0000FFFF0000FFFFull) * 42949672960001ull >> 32;
}

// The 1 to 7 decimal digits at `at`, read as one word: their count in
// *count, 0 when the word does not start with fewer than eight digits (the
// caller then reads the number a byte at a time). Reads 8 bytes from `at`,
// whatever `end` says; only the digits before `end` count.
inline uint64_t wordOfDigits(const char* at, const char* end, int* count) {
  uint64_t word;
  memcpy(&word, at, sizeof word);
  uint64_t notDigit = notDigitBytes(word);
  int digits = notDigit ? __builtin_ctzll(notDigit) / 8 : 8;
  if (digits == 8 && end - at >= 8) {
    *count = 0;
    return 0;
  }
  if (digits > end - at) digits = static_cast<int>(end - at);
  *count = digits;
  if (digits == 0) return 0;
  return valueOfDigits(word, digits);
}

}  // namespace

bool parseTuple(std::string_view text, int numDimensions, int64_t* coordinates, bool readablePast) {
  // get spends its time here when lookups are quick: a comma-separated
  // tuple of short numbers takes the word-at-a-time path with few branches.
  const char* at = text.data();
  const char* end = at + text.size();
  int count = 0;
  for (;;) {
    int digits = 0;
    int64_t value = 0;
    if (readablePast && at < end) value = static_cast<int64_t>(wordOfDigits(at, end, &digits));
    if (digits > 0) {
      at += digits;
    } else {
      while (at < end && isBlank(*at)) at++;
      bool negative = false;
      if (at < end && (*at == '-' || *at == '+')) negative = *at++ == '-';
      const char* first = at;
      for (; at < end && isDigit(*at); at++)
        if (value < INT64_MAX / 100) value = value * 10 + (*at - '0');
      if (at == first) return false;
      if (negative) value = -value;
    }
    if (count == numDimensions) return false;
    coordinates[count++] = value;
    if (at == end) break;
    if (*at == ',') {
      at++;
      continue;
    }
    const char* afterNumber = at;
    while (at < end && isBlank(*at)) at++;
    if (at == end) break;
    if (*at == ',')
      at++;
    else if (at == afterNumber)
      return false;  // a sign or a letter straight after the number: "3-4", "3x"
  }
  return count == numDimensions;
}

const char* parsePlainTupleLine(const char* line, int numDimensions, const int32_t* dimensionSizes,
                                int32_t* coordinates) {
  // get spends its time here when lookups are quick: a line of short
  // numbers takes a word each, with a few branches that rarely miss.
  const char* at = line;
  for (int d = 0;; d++) {
    uint64_t word;
    memcpy(&word, at, sizeof word);
    uint64_t notDigit = notDigitBytes(word);
    if (notDigit == 0 || (notDigit & 0x80) != 0) return nullptr;  // eight digits or more, or none
    const int digits = __builtin_ctzll(notDigit) / 8;
    const uint64_t value = valueOfDigits(word, digits);
    if (value >= static_cast<uint64_t>(dimensionSizes[d])) return nullptr;
    coordinates[d] = static_cast<int32_t>(value);
    const char after = at[digits];
    at += digits + 1;
    if (d + 1 < numDimensions) {
      if (after != ',') return nullptr;
      continue;
    }
    if (after == '\n') return at;
    return after == '\r' && *at == '\n' ? at + 1 : nullptr;
  }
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

holap::Status parseBox(std::string_view boxText, int numDimensions, const int32_t* dimensionSizes, Box& box) {
  std::vector<std::string_view> ranges;
  std::string_view rest(boxText);
  for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
    ranges.push_back(rest.substr(0, comma));
  ranges.push_back(rest);
  if (static_cast<int>(ranges.size()) != numDimensions)
    return holap::Status::failure("--box gives " + counted(ranges.size(), "range", "ranges") + ", the cube has " +
                                  counted(static_cast<size_t>(numDimensions), "dimension", "dimensions"));
  box = Box{};
  for (int d = 0; d < numDimensions; d++) {
    const std::string where = "--box: dimension " + std::to_string(d) + ": '" + quoteInput(trimmed(ranges[d])) + "' ";
    int64_t low, high;
    if (!parseRange(ranges[d], dimensionSizes[d], low, high))
      return holap::Status::failure(where + "is not lo:hi, a single coordinate or *");
    if (low > high) return holap::Status::failure(where + "has its low end above its high end");
    if (low < 0 || high >= dimensionSizes[d])
      return holap::Status::failure(where + "leaves the cube (0 to " + std::to_string(dimensionSizes[d] - 1) + ")");
    box.low.push_back(static_cast<int32_t>(low));
    box.high.push_back(static_cast<int32_t>(high));
  }
  return holap::Status{};
}

bool insideBox(const Box& box, const int32_t* coordinates) {
  for (size_t d = 0; d < box.low.size(); d++)
    if (coordinates[d] < box.low[d] || coordinates[d] > box.high[d]) return false;
  return true;
}

namespace {

// The eight decimal digits of `value` (below 10^8), zeros leading, as the
// bytes of a word, the first digit in the lowest: the two halves of four
// digits are split into pairs, then into digits, in the lanes of one word
// (n / 100 as n * 5243 >> 19, n / 10 as n * 103 >> 10, exact for these n).
inline uint64_t eightDigits(uint32_t value) {
  uint64_t lanes = value / 10000 | uint64_t{value % 10000} << 32;
  const uint64_t hundreds = (lanes * 5243 >> 19) & 0x0000007F0000007Full;
  lanes = hundreds | (lanes - hundreds * 100) << 16;
  const uint64_t tens = (lanes * 103 >> 10) & 0x000F000F000F000Full;
  lanes = tens | (lanes - tens * 10) << 8;
  return lanes | 0x3030303030303030ull;
}

}  // namespace

char* writeInteger(char* at, int64_t value) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static constexpr std::array<uint64_t, 20> kPowersOfTen = [] {
    std::array<uint64_t, 20> powers{};
    uint64_t power = 1;
    for (uint64_t& entry : powers) {
      entry = power;
      power *= 10;  // wraps after the last, unused
    }
    return powers;
  }();
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (value < 0) *at++ = '-';
  // The digits from the bit length (1233 / 4096 is just below log10 2),
  // then one comparison, instead of a division per digit. The lowest bit
  // set changes no count and keeps 0 at one digit.
  const int guess = (64 - __builtin_clzll(magnitude | 1)) * 1233 >> 12;
  const int digits = guess + 1 - ((magnitude | 1) < kPowersOfTen[guess]);
  if (magnitude < 100000000) {
    // The common values, in one store of eight bytes: the digits, then
    // bytes that what follows overwrites.
    const uint64_t text = eightDigits(static_cast<uint32_t>(magnitude)) >> (8 * (8 - digits));
    memcpy(at, &text, sizeof text);
    return at + digits;
  }
  // In place, last digits first, two at a time: a call to copy a few bytes
  // would cost more than the digits.
  char* end = at + digits;
  char* digit = end;
  for (; magnitude >= 100; magnitude /= 100) {
    digit -= 2;
    memcpy(digit, kPairs + 2 * (magnitude % 100), 2);
  }
  if (magnitude >= 10) {
    digit -= 2;
    memcpy(digit, kPairs + 2 * magnitude, 2);
  } else {
    *--digit = static_cast<char>('0' + magnitude);
  }
  return end;
}

char* writeCellValue(char* at, const unsigned char* cell, int cellSize) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (cellSize == 4) {  // the common cell, read as it is stored
    int32_t value;
    memcpy(&value, cell, sizeof value);
    return writeInteger(at, value);
  }
#endif
  if (cellSize <= 4) {
    uint32_t value = 0;
    for (int i = cellSize - 1; i >= 0; i--) value = value << 8 | cell[i];
    return writeInteger(at, cellSize == 4 ? int64_t{static_cast<int32_t>(value)} : int64_t{value});
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < cellSize; i++) {
    if (i) *at++ = ' ';
    *at++ = kHex[cell[i] >> 4];
    *at++ = kHex[cell[i] & 15];
  }
  return at;
}

void appendInteger(std::string& out, int64_t value) {
  char text[kIntegerWidth + 1];
  out.append(text, static_cast<size_t>(writeInteger(text, value) - text));
}

void appendCellValue(std::string& out, const unsigned char* cell, int cellSize) {
  size_t length = out.size();
  out.resize(length + cellValueWidth(cellSize));
  out.resize(static_cast<size_t>(writeCellValue(&out[length], cell, cellSize) - out.data()));
}

std::string sharePercent(uint64_t part, uint64_t whole) {
  if (part == 0 || whole == 0) return "0%";
  if (part >= whole) return "100%";
  const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  if (percent < 0.05) return "<0.1%";
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", std::min(percent, 99.9));
  return text;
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

// The optimal string alignment distance: the fewest insertions, deletions,
// substitutions and swaps of two neighbouring letters that turn `a` into
// `b`, no letter edited twice. A swap is one slip of the fingers ("inof"),
// not two.
size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: the one two back, for swaps, the one before
  // and the one being filled.
  std::vector<size_t> twoBack(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) previous[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], twoBack[j - 2] + 1);
    }
    std::swap(twoBack, previous);
    std::swap(previous, row);
  }
  return previous[b.size()];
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
