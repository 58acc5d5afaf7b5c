// A build's input file cut into blocks: read in place from a mapping of the
// file, the blocks hold the very lines that reads by pread give them, long
// lines cut alike; and a file that shrinks under the mapping is reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "build/buildInput.h"
#include "support/testSupport.h"
#include "util/mappedGuard.h"

namespace {

using holap::FileBlockSource;
using holap::InputBlock;
using testing_support::TempDir;
using testing_support::writeFile;

struct Block {
  uint64_t index;
  std::string bytes;
  bool lastLineCut;
  uint64_t inputBytes;
};

// Every block of the file, read through a mapping or by pread.
std::vector<Block> blocksOf(const std::string& path, size_t blockBytes, bool mapped, bool skipHeader) {
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  off_t size = lseek(fd, 0, SEEK_END);
  std::vector<Block> blocks;
  {
    FileBlockSource source(fd, static_cast<uint64_t>(size), blockBytes);
    EXPECT_EQ(source.mapped(), size > 0);
    if (!mapped) source.unmap();
    if (skipHeader) {
      std::string line;
      bool cut;
      source.readFirstLine(&line, &cut);
    }
    InputBlock block;
    auto read = [&] {
      while (source.next(&block))
        blocks.push_back({block.index, std::string(block.data(), block.size()), block.lastLineCut, block.inputBytes});
      return 0;
    };
    if (source.mapped()) {
      EXPECT_EQ(holap::guardedCall(source.guard(), read, nullptr), STATUS_OK);
    } else {
      read();
    }
    EXPECT_TRUE(source.status().ok());
  }
  close(fd);
  return blocks;
}

TEST(BuildInputTest, MappedBlocksHoldTheLinesThatReadsGive) {
  TempDir dir;
  std::mt19937 random(3);
  for (int round = 0; round < 24; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Short lines, empty ones, and some longer than the limit by a little or much.
    std::string text;
    size_t lines = random() % 40;
    for (size_t i = 0; i < lines; i++) {
      size_t length = random() % 4 == 0 ? holap::kMaxLineBytes - 2 + random() % 5 : random() % 30;
      if (random() % 29 == 0) length = holap::kMaxLineBytes * 3 + random() % 1000;
      text += std::string(length, static_cast<char>('a' + i % 26));
      if (i + 1 < lines || random() % 2) text += '\n';
    }
    writeFile(dir.file("input.txt"), text);
    for (size_t blockBytes : {size_t{1}, size_t{7}, size_t{4096}, holap::kMaxLineBytes - 1, size_t{1} << 20}) {
      if (blockBytes < 4096 && text.size() > 20000) continue;  // as many blocks as bytes: a small file only
      SCOPED_TRACE("blocks of " + std::to_string(blockBytes));
      for (bool header : {false, true}) {
        std::vector<Block> read = blocksOf(dir.file("input.txt"), blockBytes, false, header);
        std::vector<Block> mapped = blocksOf(dir.file("input.txt"), blockBytes, true, header);
        ASSERT_EQ(read.size(), mapped.size());
        for (size_t b = 0; b < read.size(); b++) {
          EXPECT_EQ(read[b].index, mapped[b].index);
          EXPECT_TRUE(read[b].bytes == mapped[b].bytes) << "block " << b;
          EXPECT_EQ(read[b].lastLineCut, mapped[b].lastLineCut) << "block " << b;
          EXPECT_EQ(read[b].inputBytes, mapped[b].inputBytes) << "block " << b;
        }
      }
    }
  }
}

TEST(BuildInputTest, AFileThatShrinksUnderTheMappingIsReported) {
  TempDir dir;
  std::string text;
  while (text.size() < (1 << 20)) text += "1 2 3\n";
  writeFile(dir.file("input.txt"), text);
  int fd = open(dir.file("input.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  {
    FileBlockSource source(fd, text.size(), 1 << 18);
    ASSERT_TRUE(source.mapped());
    InputBlock block;
    ASSERT_TRUE(source.next(&block));
    ASSERT_TRUE(source.next(&block));  // the second quarter
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    size_t newlines = 0;
    auto read = [&] {
      for (size_t i = 0; i < block.size(); i++) newlines += block.data()[i] == '\n';
      return 0;
    };
    EXPECT_EQ(holap::guardedCall(source.guard(), read, nullptr), ERR_READ);
    EXPECT_EQ(newlines, 0u);  // the lost pages read as zeros
    source.shrank();
    EXPECT_EQ(source.status().message, "the input shrank while it was read");
    EXPECT_FALSE(source.next(&block));
  }
  close(fd);
}

}  // namespace
