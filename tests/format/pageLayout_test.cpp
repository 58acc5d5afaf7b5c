// The page layout against the decoder's walk: entries laid out by
// DataPageLayout are found again by EntryChain, page after page, with their
// payloads, and the page index names each page's first entry.
#include "format/pageLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/chunkDecoder.h"

namespace {

using namespace holap;

// Data pages laid out one after another in memory (no header page).
class MemorySink : public PageSink {
 public:
  unsigned char* nextPage() override {
    bytes.resize(bytes.size() + HOLAP_PAGE_SIZE);
    return &bytes[bytes.size() - HOLAP_PAGE_SIZE];
  }
  Status pageDone() override {
    pages++;
    return Status{};
  }
  // The data pages behind a blank header page, as a file holds them.
  std::string image() const { return std::string(HOLAP_PAGE_SIZE, '\0') + std::string(bytes.begin(), bytes.end()); }
  std::vector<unsigned char> bytes;
  int32_t pages = 0;
};

// Whether the walk of the page's chain ends short of the data area's end
// with no room for a header.
bool chainEndsInside(const unsigned char* page) {
  EntryChain chain(page);
  while (!chain.done()) chain.advance(chain.header().payloadSize);
  return chain.reach() > HOLAP_LAST_HEADER_POSITION && chain.reach() < HOLAP_DATA_AREA_SIZE;
}

struct Walked {
  uint32_t chunk;
  int32_t size;
  uint8_t encoding;
  std::string payload;
};

// Every entry of every page's chain, its payload read across the data areas.
// A chain must leave a page before the last at the end of the data area or
// past it: an end in the last 8 bytes would leave the next header across the
// page end. (On the last page the zeros after the last entry read as entries
// of payload 0 up to wherever they end.)
std::vector<Walked> walk(const std::string& image, int32_t numPages) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(image.data());
  MemoryPages pages(data, static_cast<int64_t>(image.size()), numPages);
  std::vector<Walked> found;
  for (int32_t p = 0; p < numPages; p++) {
    const unsigned char* page = pages.page(p);
    for (EntryChain chain(page); !chain.done();) {
      EntryHeader header = chain.header();
      PayloadBytes payload = PayloadBytes::mapped(data, static_cast<int64_t>(image.size()),
                                                  payloadAreaStart(p, chain.position()), header.payloadSize);
      std::string bytes;
      for (int64_t i = 0; i < header.payloadSize; i++) bytes += static_cast<char>(payload.byte(i));
      found.push_back({header.chunkNum, header.payloadSize, header.encoding, bytes});
      chain.advance(header.payloadSize);
    }
    if (p + 1 < numPages && chainEndsInside(page))
      ADD_FAILURE() << "page " << p << " ends its chain in the last bytes of its data area";
  }
  return found;
}

std::string payloadOf(uint32_t chunk, int32_t size) {
  std::string bytes;
  for (int32_t i = 0; i < size; i++) bytes += static_cast<char>(1 + (chunk * 7 + i) % 251);
  return bytes;
}

TEST(PageLayoutTest, TheChainFindsEveryEntryLaidOut) {
  constexpr int32_t kArea = HOLAP_DATA_AREA_SIZE;
  constexpr int32_t kHeader = CHUNK_ENTRY_HEADER_SIZE;
  struct Case {
    const char* name;
    std::vector<int32_t> sizes;  // payload sizes of chunks 0, 1, 2, ... (the chunk number times 3)
  };
  const std::vector<Case> cases = {
      {"small entries on one page", {10, 0, 200, 7}},
      {"a payload that fills the data area", {kArea - kHeader, 5}},
      {"an end in the last 8 bytes moves the page's entries up", {100, kArea - kHeader - 100 - kHeader - 3, 40}},
      {"an end with exactly a header's room left", {kArea - 2 * kHeader, 12}},
      {"a header that no longer fits goes to the next page", {kArea - kHeader - 5, 30}},
      {"a payload across three pages", {20, 2 * kArea + 100, 8}},
      {"a payload that ends at a page end, then more", {kArea - kHeader + kArea, 16, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    DataPageLayout layout(sink);
    std::vector<Walked> laid;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      uint32_t chunk = static_cast<uint32_t>(3 * i);
      uint8_t encoding = static_cast<uint8_t>(1 + i % 3);
      std::string payload = payloadOf(chunk, c.sizes[i]);
      ASSERT_TRUE(layout
                      .addEntry(chunk, encoding, reinterpret_cast<const unsigned char*>(payload.data()),
                                static_cast<uint32_t>(payload.size()))
                      .ok());
      laid.push_back({chunk, c.sizes[i], encoding, payload});
    }
    const uint32_t finalBase = static_cast<uint32_t>(3 * c.sizes.size());
    ASSERT_TRUE(layout.finish(finalBase).ok());
    ASSERT_EQ(sink.pages, static_cast<int32_t>(layout.pageIndex().size()));
    const std::string image = sink.image();
    std::vector<Walked> walked = walk(image, sink.pages);
    // After the last entry the zeros of the last page read as entries of
    // the final base, above every chunk laid out.
    while (!walked.empty() && walked.back().chunk == finalBase && walked.back().size == 0) walked.pop_back();
    ASSERT_EQ(walked.size(), laid.size());
    for (size_t i = 0; i < laid.size(); i++) {
      EXPECT_EQ(walked[i].chunk, laid[i].chunk) << i;
      EXPECT_EQ(walked[i].size, laid[i].size) << i;
      EXPECT_EQ(walked[i].encoding, laid[i].encoding) << i;
      EXPECT_EQ(walked[i].payload, laid[i].payload) << i;
    }
    // Each page's index entry is its first entry's chunk, or the one before
    // when no entry begins on it.
    const unsigned char* data = reinterpret_cast<const unsigned char*>(image.data());
    MemoryPages pages(data, static_cast<int64_t>(image.size()), sink.pages);
    for (int32_t p = 0; p < sink.pages; p++) {
      EntryChain chain(pages.page(p));
      int32_t expected =
          chain.done() ? (p == 0 ? 0 : layout.pageIndex()[p - 1]) : static_cast<int32_t>(chain.header().chunkNum);
      EXPECT_EQ(layout.pageIndex()[p], expected) << "page " << p;
    }
  }
}

TEST(PageLayoutTest, TheChainBeginsAtFirstEntryOffsetAndEndsWhereAHeaderNoLongerFits) {
  struct Case {
    uint32_t firstEntryOffset;
    int64_t first;  // the chain's first position, -1 when it is done at once
  };
  const uint32_t last = HOLAP_PAGE_HEADER_SIZE + HOLAP_LAST_HEADER_POSITION;
  const std::vector<Case> cases = {
      {0, -1},
      {1, -1},
      {7, -1},
      {8, 0},
      {last, HOLAP_LAST_HEADER_POSITION},
      {last + 1, -1},
      {HOLAP_PAGE_SIZE, -1},
      {0xFFFFFFFFu, -1},
  };
  for (const Case& c : cases) {
    unsigned char page[HOLAP_PAGE_SIZE] = {};
    encodePageHeader(page, 0, c.firstEntryOffset);
    EntryChain chain(page);
    EXPECT_EQ(chain.done(), c.first < 0) << c.firstEntryOffset;
    if (c.first >= 0) {
      EXPECT_EQ(chain.position(), c.first) << c.firstEntryOffset;
    }
  }

  // Steps: to the next header while one fits, off the chain after that,
  // and reach() tells where each step landed.
  unsigned char page[HOLAP_PAGE_SIZE] = {};
  encodePageHeader(page, 100, HOLAP_PAGE_HEADER_SIZE);
  EntryChain chain(page);
  chain.advance(HOLAP_LAST_HEADER_POSITION - CHUNK_ENTRY_HEADER_SIZE);
  ASSERT_FALSE(chain.done());
  EXPECT_EQ(chain.position(), HOLAP_LAST_HEADER_POSITION);
  chain.advance(0);
  EXPECT_TRUE(chain.done());
  EXPECT_EQ(chain.reach(), HOLAP_LAST_HEADER_POSITION + CHUNK_ENTRY_HEADER_SIZE);
}

TEST(PageLayoutTest, TheEntryHeaderDecodesWhatItEncodes) {
  unsigned char page[HOLAP_PAGE_SIZE] = {};
  encodePageHeader(page, 0xFFFFFFF0u, HOLAP_PAGE_HEADER_SIZE + 40);
  encodeEntryHeader(page, 40, 1234, 0x00000005u, 0xFFFFFFF0u, CHUNK_MIXED);  // relChunkNum wraps
  EntryChain chain(page);
  ASSERT_FALSE(chain.done());
  EXPECT_EQ(chain.position(), 40);
  EntryHeader header = chain.header();
  EXPECT_EQ(header.payloadSize, 1234);
  EXPECT_EQ(header.chunkNum, 5u);
  EXPECT_EQ(header.encoding, CHUNK_MIXED);
}

}  // namespace
