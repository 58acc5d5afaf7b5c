// A regular file cut into blocks at fixed offsets, each block read on its
// own: together the blocks give the lines that LineReader gives reading the
// file from end to end, wherever the cuts fall.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fileBlocks.h"
#include "lineReader.h"
#include "support/testSupport.h"

namespace {

using holap_tool::BlockLines;
using holap_tool::FileBlocks;
using holap_tool::LineReader;
using holap_tool::ReadBuffer;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr size_t kMaxLine = LineReader::kMaxLine;

// A line as a reader gives it: its text (the kept start of an overlong one)
// and whether it was overlong.
using Line = std::pair<std::string, bool>;

std::vector<Line> linesOfReader(int fd) {
  std::vector<Line> lines;
  LineReader reader(fd, size_t{128} << 10);
  for (bool more = true; more;) {
    more = reader.fill();
    std::string_view line;
    bool overlong = false;
    while (reader.nextLine(line, overlong)) lines.emplace_back(std::string(line), overlong);
  }
  EXPECT_EQ(reader.error(), 0);
  return lines;
}

// The lines of every block, complete ones cut as the tuple batch cuts them;
// `next` receives where the last block ends.
std::vector<Line> linesOfBlocks(int fd, int64_t start, int64_t size, size_t blockBytes, int64_t* next) {
  std::vector<Line> lines;
  FileBlocks blocks(fd, start, size, blockBytes);
  ReadBuffer buffer;
  *next = start;
  for (size_t k = 0; k < blocks.count(); k++) {
    BlockLines block;
    EXPECT_EQ(blocks.read(k, buffer, block), 0);
    const char* data = buffer.bytes.get();
    // What may be read past the lines is there, and zero past the bytes read.
    EXPECT_GE(buffer.capacity, block.end + LineReader::kReadablePast);
    for (size_t at = block.begin; at < block.end;) {
      const char* newline = static_cast<const char*>(memchr(data + at, '\n', block.end - at));
      EXPECT_NE(newline, nullptr);
      if (!newline) break;
      std::string line(data + at, static_cast<size_t>(newline - (data + at)));
      bool overlong = line.size() > kMaxLine;
      if (overlong) line.resize(LineReader::kKeptOfOverlong);
      lines.emplace_back(line, overlong);
      at = static_cast<size_t>(newline - data) + 1;
    }
    if (block.hasLine) lines.emplace_back(std::string(block.line), block.overlong);
    *next = block.next;
  }
  return lines;
}

class FileBlocksTest : public ::testing::Test {
 protected:
  // The file holding `text`, opened for reading and positioned at `start`.
  int openWith(const std::string& text, int64_t start = 0) {
    const std::string path = dir.file("lines.txt");
    writeFile(path, text);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, start, SEEK_SET), start);
    return fd;
  }

  // Checks the blocks of `text` against the reader, for every block size.
  void expectReaderLines(const std::string& text, const std::vector<size_t>& blockSizes, int64_t start = 0) {
    int fd = openWith(text, start);
    const std::vector<Line> expected = linesOfReader(fd);
    for (size_t blockBytes : blockSizes) {
      SCOPED_TRACE("blocks of " + std::to_string(blockBytes) + " bytes from " + std::to_string(start));
      int64_t next = -1;
      const std::vector<Line> got = linesOfBlocks(fd, start, static_cast<int64_t>(text.size()), blockBytes, &next);
      EXPECT_EQ(next, static_cast<int64_t>(text.size()));
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].second, expected[i].second) << "line " << i;
        EXPECT_TRUE(got[i].first == expected[i].first) << "line " << i;
      }
    }
    close(fd);
  }

  TempDir dir;
};

TEST_F(FileBlocksTest, ShortLinesGiveTheReadersLinesWhereverTheCutsFall) {
  const std::vector<std::string> texts = {
      "", "\n", "\n\n\n", "1,2,3", "1,2,3\n", "1,2,3\r\n4 5 6\r\n", "1,2,3\n\n4,5,6\n7", "12\n3\n\n456\n7890\n1\n23\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE("'" + text + "'");
    expectReaderLines(text, {1, 2, 3, 4, 5, 7, 64});
    if (text.size() > 2) expectReaderLines(text, {1, 3, 64}, 2);
  }
  // A position past the end of the file: no block, and the end stays put.
  int fd = openWith("1,2\n");
  int64_t next = -1;
  EXPECT_TRUE(linesOfBlocks(fd, 9, 4, 1, &next).empty());
  EXPECT_EQ(next, 9);
  close(fd);
}

TEST_F(FileBlocksTest, LongLinesAreCutAsTheReaderCutsThem) {
  std::mt19937 rng(5);
  std::string text;
  auto add = [&](size_t length, char fill) { text += std::string(length, fill) + "\n"; };
  auto ordinary = [&](int count) {
    for (int i = 0; i < count; i++) text += std::to_string(rng() % 1000) + "," + std::to_string(rng() % 100) + "\n";
  };
  ordinary(3000);
  add(kMaxLine, '1');      // the longest line kept whole
  add(kMaxLine + 1, '2');  // the shortest overlong one
  ordinary(2000);
  add(kMaxLine - 1, '3');
  add(300000, '4');  // longer than several blocks
  ordinary(10);
  add(70000, '5');
  add(kMaxLine + 1, '6');
  ordinary(5000);
  text += std::string(kMaxLine + 10, '7');  // the last line, overlong, without a newline
  const std::vector<size_t> sizes = {4096, 5000, 65536, 65537, 100000, 131072, 1 << 20};
  expectReaderLines(text, sizes);
  expectReaderLines(text, {4096, 131072}, 12345);
  // The same, ending in a long line that is not overlong, or in a newline.
  text.resize(text.size() - 11);
  expectReaderLines(text, sizes);
  text += "\n";
  expectReaderLines(text, sizes);
}

TEST_F(FileBlocksTest, AFileThatShrinksGivesWhatIsThere) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += std::to_string(i) + ",1,2\n";
  int fd = openWith(text);
  FileBlocks blocks(fd, 0, static_cast<int64_t>(text.size()), 4096);
  int writer = open(dir.file("lines.txt").c_str(), O_WRONLY);
  ASSERT_EQ(ftruncate(writer, 10000), 0);
  close(writer);
  ReadBuffer buffer;
  BlockLines lines;
  size_t held = 0;
  for (size_t k = 0; k < blocks.count(); k++) {
    ASSERT_EQ(blocks.read(k, buffer, lines), 0);
    held += lines.end - lines.begin + (lines.hasLine ? lines.line.size() : 0);
    if (k >= 3) {
      EXPECT_EQ(lines.end, lines.begin);
    }
  }
  EXPECT_EQ(held, 10000u);
  close(fd);
}

TEST_F(FileBlocksTest, AFailedReadGivesItsError) {
  const std::string path = dir.file("lines.txt");
  writeFile(path, "1,2,3\n");
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  FileBlocks blocks(fd, 0, 6, 4096);
  ReadBuffer buffer;
  BlockLines lines;
  EXPECT_EQ(blocks.read(0, buffer, lines), EBADF);
  close(fd);
}

}  // namespace
