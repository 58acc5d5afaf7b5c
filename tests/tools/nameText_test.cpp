// The text of a cube's names in the holap tool, in-process: every measure
// type read from its bytes as get and dump print it, and the shortest
// floats that read back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "nameText.h"

namespace {

using holap::MeasureType;
using holap_tool::appendMeasureValue;

// The bytes of `value` (least significant first), `width` of them, after
// `offset` bytes of 0xAB that no measure may read.
std::vector<unsigned char> cellOf(uint64_t value, int width, int offset) {
  // The guard bytes differ from each other and from the value, so a read that starts early or runs
  // long changes the text.
  std::vector<unsigned char> cell(static_cast<size_t>(offset), 0xAB);
  // Byte i is the value shifted right by 8 * i bits: 0x8000 at width 2 is stored as 00 80.
  for (int i = 0; i < width; i++) cell.push_back(static_cast<unsigned char>(value >> (8 * i)));
  cell.push_back(0xCD);  // nor the byte after it
  return cell;
}

TEST(NameTextTest, EveryMeasureTypeReadsFromItsBytes) {
  struct Case {
    MeasureType type;
    int32_t scale;
    uint64_t bits;
    const char* text;
  };
  float third = 1.0f / 3;
  // memcpy takes the float's bit pattern as an integer, which a cast would round to 0; cellOf then
  // lays it out like any other value.
  uint32_t thirdBits;
  memcpy(&thirdBits, &third, 4);
  double tenth = 0.1;
  uint64_t tenthBits;
  memcpy(&tenthBits, &tenth, 8);
  // A decimal is an integer with its point moved left by the scale: 1234 at scale 2 is 12.34. The
  // sign and zeros must survive when the whole part is 0 (-5 gives -0.05), and trailing zeros stay
  // (1.200).
  const Case cases[] = {
      {MeasureType::kInt8, 0, 0x80, "-128"},
      {MeasureType::kInt8, 0, 0x7F, "127"},
      {MeasureType::kInt16, 0, 0xFFFF, "-1"},
      {MeasureType::kInt16, 0, 0x8000, "-32768"},
      {MeasureType::kInt32, 0, 0x80000000u, "-2147483648"},
      {MeasureType::kInt64, 0, 0x8000000000000000ull, "-9223372036854775808"},
      {MeasureType::kUInt8, 0, 0xFF, "255"},
      {MeasureType::kUInt16, 0, 0xFFFF, "65535"},
      {MeasureType::kUInt32, 0, 0xFFFFFFFFu, "4294967295"},
      {MeasureType::kUInt64, 0, 0xFFFFFFFFFFFFFFFFull, "18446744073709551615"},
      {MeasureType::kFloat32, 0, thirdBits, "0.33333334"},
      {MeasureType::kFloat32, 0, 0x7F800000u, "inf"},
      {MeasureType::kFloat64, 0, tenthBits, "0.1"},
      {MeasureType::kFloat64, 0, 0xC000000000000000ull, "-2"},
      {MeasureType::kDecimal, 2, 1234, "12.34"},
      {MeasureType::kDecimal, 2, static_cast<uint64_t>(-5), "-0.05"},
      {MeasureType::kDecimal, 3, 1200, "1.200"},
      {MeasureType::kDecimal, 0, static_cast<uint64_t>(-42), "-42"},
      {MeasureType::kDecimal, 18, 0x8000000000000000ull, "-9.223372036854775808"},
  };
  for (const Case& c : cases) {
    // Offset 3 is not a multiple of any width above one, so the read must also work on unaligned
    // bytes.
    for (int offset : {0, 3}) {
      SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(offset));
      const int width = holap::measureWidth(c.type);
      std::vector<unsigned char> cell = cellOf(c.bits, width, offset);
      // The leading x proves that the value is appended and earlier text is kept.
      std::string text = "x";
      appendMeasureValue(text, {c.type, offset, c.scale}, cell.data());
      EXPECT_EQ(text, std::string("x") + c.text);
      // Less the x, the longest text here is -9.223372036854775808, 21 characters, so the column
      // width can't drop below that.
      EXPECT_LE(text.size() - 1, holap_tool::kMeasureValueWidth);
    }
  }
}

TEST(NameTextTest, TheShortestRealReadsBackAsItself) {
  // 5e-324 is the smallest positive double and -2.5e-310 is subnormal too, where fewer significant
  // bits are left.
  for (double value : {0.1, 1.0 / 3, 1e300, -2.5e-310, 123456789.125, 5e-324, 0.0}) {
    const std::string text = holap_tool::shortestReal(value);
    EXPECT_EQ(strtod(text.c_str(), nullptr), value) << text;
  }
  // This sum is not the double nearest 0.3, so all 17 digits are needed to read it back.
  EXPECT_EQ(holap_tool::shortestReal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(holap_tool::shortestReal(2), "2");
  // A NaN never equals itself, so its text is compared, not a value read back.
  EXPECT_EQ(holap_tool::shortestReal(std::nan("")), "nan");
  for (float value : {0.1f, 1.0f / 3, 3.4e38f, 1e-45f}) {
    const std::string text = holap_tool::shortestFloat(value);
    EXPECT_EQ(strtof(text.c_str(), nullptr), value) << text;
  }
  // Widened to double, 0.1f would need 0.10000000149011612; the float version stops at the digits
  // a float needs.
  EXPECT_EQ(holap_tool::shortestFloat(0.1f), "0.1");
}

}  // namespace
